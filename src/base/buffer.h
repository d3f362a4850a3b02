#pragma once
// SharedBytes: an immutable byte buffer shared between tasks without copying.
// Copies share the bytes; nobody can change them once made. The empty buffer
// holds nothing and allocates nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/any.h"

namespace ephgate {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over (no copy).
  explicit SharedBytes(Bytes b) : p_(b.empty() ? nullptr : std::make_shared<const Bytes>(std::move(b))) {}
  explicit SharedBytes(std::shared_ptr<const Bytes> p) : p_(std::move(p)) {}
  static SharedBytes Copy(const uint8_t* p, size_t n) { return SharedBytes(n ? Bytes(p, p + n) : Bytes()); }
  static SharedBytes Copy(std::string_view s) { return Copy(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  const uint8_t* data() const { return p_ ? p_->data() : nullptr; }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> view() const { return p_ ? std::span<const uint8_t>(*p_) : std::span<const uint8_t>(); }
  std::string_view str() const {
    return p_ ? std::string_view(reinterpret_cast<const char*>(p_->data()), p_->size()) : std::string_view();
  }
  // The shared buffer itself (null when empty), e.g. to keep it alive in an
  // asynchronous write or to publish it through an atomic shared_ptr.
  const std::shared_ptr<const Bytes>& ptr() const { return p_; }

  // Same bytes (not the same buffer).
  bool operator==(const SharedBytes& o) const { return str() == o.str(); }

 private:
  std::shared_ptr<const Bytes> p_;
};

}  // namespace ephgate
