#pragma once
// What an I/O thread keeps for the requests of its connections, so that a
// connection between requests holds none of it and serving one allocates
// none: head buffers, and the storage of a request's parser and message.
// Each stock is of the thread that uses it (I/O threads, which never end).
// Internal to the sources of src/net/http.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/http/request_arena.h"

namespace ephgate::net::internal {

// The buffer a request head is read into: taken when its first bytes are
// there, given back to the I/O thread's stock when the connection waits for
// its next request with nothing left in it, so that an idle connection holds
// none and serving a request allocates none.
constexpr size_t kHeadReadBytes = 4096;
extern std::atomic<int64_t> g_headBuffersHeld;  // by connections (taken and not given back)
inline std::vector<boost::beast::flat_buffer>& bufferStock() {
  thread_local std::vector<boost::beast::flat_buffer> st;  // of I/O threads, which never end
  return st;
}

// What only a request under way needs of its connection (its parser, the
// message read): as std::optional, but its storage comes from the thread's
// stock when it is made and goes back when it is reset, so that a
// connection between requests holds none of it and serving one allocates
// none.
template <class T>
class RequestSlot {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  RequestSlot() = default;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot() { reset(); }

  template <class... A>
  T& emplace(A&&... a) {
    reset();
    void* mem = stock().Take();
    try {
      p_ = new (mem) T(std::forward<A>(a)...);
    } catch (...) {
      stock().Give(mem);
      throw;
    }
    return *p_;
  }
  void reset() {
    if (!p_) return;
    T* p = std::exchange(p_, nullptr);
    p->~T();
    stock().Give(p);
  }
  explicit operator bool() const { return p_ != nullptr; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  struct Stock {
    std::vector<void*> free;
    ~Stock() {
      for (void* m : free) ::operator delete(m);
    }
    void* Take() {
      if (free.empty()) return ::operator new(sizeof(T));
      void* m = free.back();
      free.pop_back();
      return m;
    }
    void Give(void* m) {
      if (free.size() < internal::kKeptPerThread) {
        free.push_back(m);
      } else {
        ::operator delete(m);
      }
    }
  };
  static Stock& stock() {
    thread_local Stock st;
    return st;
  }
  T* p_ = nullptr;
};

}  // namespace ephgate::net::internal
