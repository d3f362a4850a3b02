#pragma once
// The memory of an operation a connection runs one at a time (waitMemory)
// and the handler allocator over it (waitAllocator, given with
// asio::bind_allocator): its wait for a full socket, so that a connection
// that parks on its socket's writability allocates nothing each time it
// does, and the drain its send queue posts to its strand.
//
// Each room serves one such operation at a time. Asio frees an operation's
// memory before its handler runs, and the completion's pass to the
// connection's strand asks the same allocator, so the room serves the wait
// and then that pass, one after the other. An operation larger than the
// room or aligned more strictly, or one that asks while the room is taken,
// gets the heap.
// Threads: the task that starts the operation, then the I/O thread that
// completes it, one at a time. Owned by the connection, which outlives the
// operation (its handler holds the connection).
#include <atomic>
#include <cstddef>
#include <new>

namespace ephgate::net::internal {

class waitMemory {
 public:
  // The room's alignment: no more than the connection's own (it lives in
  // the connection), which its allocation gives.
  static constexpr size_t kAlign = alignof(void*);

  void* allocate(size_t n) {
    if (n <= sizeof(room_) && !taken_.exchange(true, std::memory_order_acquire)) return room_;
    return ::operator new(n);
  }
  void deallocate(void* p) noexcept {
    if (p == room_) {
      taken_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(kAlign) unsigned char room_[512];
  std::atomic<bool> taken_{false};
};

template <class T>
class waitAllocator {
 public:
  using value_type = T;
  explicit waitAllocator(waitMemory* m) noexcept : mem_(m) {}
  template <class U>
  waitAllocator(const waitAllocator<U>& o) noexcept : mem_(o.memory()) {}

  T* allocate(size_t n) {
    if constexpr (alignof(T) > waitMemory::kAlign) {
      return static_cast<T*>(::operator new(sizeof(T) * n, std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(mem_->allocate(sizeof(T) * n));
    }
  }
  void deallocate(T* p, size_t) noexcept {
    if constexpr (alignof(T) > waitMemory::kAlign) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      mem_->deallocate(p);
    }
  }
  waitMemory* memory() const noexcept { return mem_; }

  template <class U>
  bool operator==(const waitAllocator<U>& o) const noexcept {
    return mem_ == o.memory();
  }
  template <class U>
  bool operator!=(const waitAllocator<U>& o) const noexcept {
    return mem_ != o.memory();
  }

 private:
  waitMemory* mem_;
};

}  // namespace ephgate::net::internal
