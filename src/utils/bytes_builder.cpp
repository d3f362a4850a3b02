#include "utils/bytes_builder.h"

#include "base/panic.h"

namespace ephgate::utils {

BytesBuilder::BytesBuilder(BytesBuilder&& o) noexcept : buf_(std::move(o.buf_)) {
  // The owner hands over its identity; a copy stays a copy wherever it moves.
  addr_ = o.addr_ == &o ? this : o.addr_;
  o.addr_ = nullptr;
  o.buf_.clear();
}

BytesBuilder& BytesBuilder::operator=(BytesBuilder&& o) noexcept {
  if (this != &o) {
    buf_ = std::move(o.buf_);
    addr_ = o.addr_ == &o ? this : o.addr_;
    o.addr_ = nullptr;
    o.buf_.clear();
  }
  return *this;
}

std::string& BytesBuilder::writable() {
  if (addr_ == nullptr) {
    addr_ = this;
  } else if (addr_ != this) {
    Panic(Any("utils: illegal use of non-zero BytesBuilder copied by value"));
  }
  return buf_;
}

std::pair<size_t, Error> BytesBuilder::Write(const uint8_t* p, size_t n) {
  std::string& out = writable();
  if (n > 0) out.append(reinterpret_cast<const char*>(p), n);
  return {n, Error()};
}

std::pair<size_t, Error> BytesBuilder::WriteString(std::string_view s) {
  writable().append(s);
  return {s.size(), Error()};
}

BytesBuilder& BytesBuilder::AppendStr(std::string_view s) {
  writable().append(s);
  return *this;
}

BytesBuilder& BytesBuilder::AppendLine(std::string_view s) {
  std::string& out = writable();
  out.append(s);
  out.append("\r\n");
  return *this;
}

std::string BytesBuilder::TakeString() {
  writable();
  std::string s = std::move(buf_);
  buf_.clear();
  addr_ = nullptr;
  return s;
}

}  // namespace ephgate::utils
