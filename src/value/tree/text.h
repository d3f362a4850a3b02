#pragma once
// Text and byte payloads of value nodes.
//
// A Text is 24 bytes and trivially copyable; the node that holds it manages its
// lifetime explicitly (Release). It is one of:
//   - inline: up to 22 bytes stored in the Text itself;
//   - borrowed: a view of memory that the value cache of the holding node keeps
//     alive (the cache's arena, or an input buffer the cache holds);
//   - counted: a view of memory kept alive by a reference-counted holder (a
//     heap copy, or an input buffer shared by the caller); the Text owns one
//     reference.
// Texts never point into memory that nobody keeps alive.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace ephgate::value {

class ValueCache;

// Something that keeps bytes alive for the texts that point into it.
class RefHolder {
 public:
  RefHolder(const RefHolder&) = delete;
  RefHolder& operator=(const RefHolder&) = delete;
  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() noexcept {
    if (refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      onZero();
    }
  }

 protected:
  explicit RefHolder(int64_t initial) : refs_(initial) {}
  virtual ~RefHolder() = default;
  // Called once when the last reference goes.
  virtual void onZero() noexcept = 0;
  std::atomic<int64_t> refs_;
};

// A heap copy of bytes with its count; the bytes follow the header.
class HeapBlob final : public RefHolder {
 public:
  // A new blob holding a copy of s, with one reference.
  static HeapBlob* Make(const char* s, size_t n);
  // A new blob of n uninitialised bytes, with one reference.
  static HeapBlob* Alloc(size_t n);
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  size_t size() const { return size_; }

 private:
  explicit HeapBlob(size_t n) : RefHolder(1), size_(n) {}
  void onZero() noexcept override;
  size_t size_;
};

// A caller's buffer kept alive by a shared_ptr (the share mode of the readers).
class SharedInput final : public RefHolder {
 public:
  static SharedInput* Make(std::shared_ptr<const void> keep) { return new SharedInput(std::move(keep)); }

 private:
  explicit SharedInput(std::shared_ptr<const void> keep) : RefHolder(1), keep_(std::move(keep)) {}
  void onZero() noexcept override { delete this; }
  std::shared_ptr<const void> keep_;
};

class Text {
 public:
  static constexpr size_t kInlineMax = 22;

  // The empty text (also what a zero-filled Text is).
  static Text Empty() {
    Text t;
    std::memset(t.b_, 0, sizeof t.b_);
    return t;
  }
  // An owned copy of s: inline when short, else a new heap blob.
  static Text Copy(std::string_view s);
  // Up to kInlineMax bytes copied into the text.
  static Text Inline(const char* s, size_t n) {
    Text t = Empty();
    if (n) std::memcpy(t.b_, s, n);
    t.b_[23] = static_cast<unsigned char>(n);
    return t;
  }
  // A view kept alive by the cache of the node that will hold it (n < 4 GiB).
  static Text Borrowed(const char* s, size_t n) { return makeLong(s, n, nullptr, kBorrowed); }
  // A view kept alive by h; takes a new reference on h (n < 4 GiB).
  static Text Counted(const char* s, size_t n, RefHolder* h) {
    h->Ref();
    return makeLong(s, n, h, kCounted);
  }
  // Takes over the reference of a fresh blob.
  static Text FromBlob(HeapBlob* b);

  size_t size() const {
    unsigned char tag = b_[23];
    if (tag <= kInlineMax) return tag;
    if (tag == kBig) return static_cast<const HeapBlob*>(holder())->size();
    uint32_t n;
    std::memcpy(&n, b_ + 16, 4);
    return n;
  }
  const char* data() const {
    if (b_[23] <= kInlineMax) return reinterpret_cast<const char*>(b_);
    const char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  std::string_view view() const { return std::string_view(data(), size()); }
  bool empty() const { return size() == 0; }

  // Drops what this text owns and leaves it empty.
  void Release() noexcept {
    unsigned char tag = b_[23];
    if (tag == kCounted || tag == kBig) holder()->Unref();
    std::memset(b_, 0, sizeof b_);
  }

  // A copy of src, held by a node of src_cache, for a node of holder_cache
  // (null: a node on its own). Counted texts share their holder; borrowed texts
  // stay borrowed within the same cache, else they are copied into the arena of
  // arena_cache (a cache the caller owns) or onto the heap.
  static Text Share(const Text& src, const ValueCache* src_cache, const ValueCache* holder_cache,
                    ValueCache* arena_cache);

 private:
  static constexpr unsigned char kBorrowed = 0xFD, kCounted = 0xFE, kBig = 0xFF;
  static Text makeLong(const char* s, size_t n, RefHolder* h, unsigned char tag) {
    Text t;
    std::memcpy(t.b_, &s, sizeof s);
    std::memcpy(t.b_ + 8, &h, sizeof h);
    uint32_t n32 = static_cast<uint32_t>(n);
    std::memcpy(t.b_ + 16, &n32, 4);
    t.b_[20] = t.b_[21] = t.b_[22] = 0;
    t.b_[23] = tag;
    return t;
  }
  RefHolder* holder() const {
    RefHolder* h;
    std::memcpy(&h, b_ + 8, sizeof h);
    return h;
  }

  alignas(8) unsigned char b_[24];
};

static_assert(sizeof(Text) == 24);

}  // namespace ephgate::value
