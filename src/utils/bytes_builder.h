#pragma once
// BytesBuilder: the append-only byte buffer texts are built in (status reports,
// HTML pages, SQL text, messages), line by line or with formatted appends.
//
// A builder belongs to one task at a time and is not locked. It must not be
// copied once written: the first write records the builder's address, and a
// write through a copy made after that panics with "utils: illegal use of
// non-zero BytesBuilder copied by value". A copy made before any write is an
// independent builder. Moving is not copying: the builder moved to takes over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"

namespace ephgate::utils {

class JSONBuilder;

class BytesBuilder : public IWriter {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = default;
  BytesBuilder& operator=(const BytesBuilder&) = default;
  BytesBuilder(BytesBuilder&& o) noexcept;
  BytesBuilder& operator=(BytesBuilder&& o) noexcept;
  ~BytesBuilder() override = default;

  // Appends the bytes; never fails.
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override;
  std::pair<size_t, Error> Write(std::span<const uint8_t> b) { return Write(b.data(), b.size()); }
  std::pair<size_t, Error> WriteString(std::string_view s);
  BytesBuilder& AppendStr(std::string_view s);
  // Appends the text and "\r\n".
  BytesBuilder& AppendLine(std::string_view s);
  // Appends the text formatted by Sprintf.
  template <class... A>
  void Appendf(std::string_view format, const A&... args) {
    std::string& out = writable();
    if constexpr (sizeof...(A) == 0) {
      AppendSprintfV(out, format, nullptr, 0);
    } else {
      const Any a[] = {Any(args)...};
      AppendSprintfV(out, format, a, sizeof...(A));
    }
  }

  // The bytes written so far, not copied: valid until the next write.
  std::span<const uint8_t> Bytes() const { return {reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()}; }
  // The text written so far, not copied.
  const std::string& String() const { return buf_; }
  size_t Len() const { return buf_.size(); }
  // Moves the text out; the builder is empty (and fresh) afterwards.
  std::string TakeString();

 private:
  friend class JSONBuilder;
  // Runs the copy check and gives the buffer to append to.
  std::string& writable();

  const BytesBuilder* addr_ = nullptr;
  std::string buf_;
};

inline BytesBuilder NewBytesBuilder() { return BytesBuilder(); }

}  // namespace ephgate::utils
