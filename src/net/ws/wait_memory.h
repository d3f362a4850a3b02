#pragma once
// The memory of an operation a connection runs one at a time (waitMemory)
// and the handler allocator over it (waitAllocator, given with
// asio::bind_allocator): its wait for a full socket, so that a connection
// that parks on its socket's writability allocates nothing each time it
// does, and the drain its send queue posts to its strand.
//
// Each room serves one allocation at a time. Asio frees an operation's
// memory before its handler runs; the completion's pass to the connection's
// strand asks the same allocator for the strand's entry and, when the
// strand is idle, for the strand's own pass to its io_context (whose
// executor is concrete and so takes the allocator too), so two rooms serve
// the wait or the post and then that pass, whatever thread starts it. An
// allocation larger than a room or aligned more strictly, or one that asks
// while both rooms are taken, gets the heap.
// Threads: the task that starts the operation, then the I/O thread that
// completes it, one at a time. Shared by the connection and every copy of
// its allocator: the strand's pass may outlive the connection's last
// handler (an io_context torn down with it pending frees it last).
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace ephgate::net::internal {

class waitMemory {
 public:
  // The rooms' alignment: a pointer's; an allocation that needs more gets
  // the heap.
  static constexpr size_t kAlign = alignof(void*);

  void* allocate(size_t n) {
    if (n <= kRoom) {
      for (size_t i = 0; i < kRooms; ++i) {
        if (!taken_[i].exchange(true, std::memory_order_acquire)) return rooms_[i];
      }
    }
    return ::operator new(n);
  }
  void deallocate(void* p) noexcept {
    for (size_t i = 0; i < kRooms; ++i) {
      if (p == rooms_[i]) {
        taken_[i].store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr size_t kRooms = 2;
  static constexpr size_t kRoom = 256;
  alignas(kAlign) unsigned char rooms_[kRooms][kRoom];
  std::atomic<bool> taken_[kRooms] = {};
};

template <class T>
class waitAllocator {
 public:
  using value_type = T;
  explicit waitAllocator(std::shared_ptr<waitMemory> m) noexcept : mem_(std::move(m)) {}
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
  const std::shared_ptr<waitMemory>& memory() const noexcept { return mem_; }

  template <class U>
  bool operator==(const waitAllocator<U>& o) const noexcept {
    return mem_ == o.memory();
  }
  template <class U>
  bool operator!=(const waitAllocator<U>& o) const noexcept {
    return mem_ != o.memory();
  }

 private:
  std::shared_ptr<waitMemory> mem_;
};

}  // namespace ephgate::net::internal
