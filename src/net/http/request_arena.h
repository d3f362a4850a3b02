#pragma once
// What a request is read into: the per-request arena of a connection, the
// kept objects of an I/O thread, and the body and parser types over them.
// Internal to the sources of src/net/http.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "net/http/request.h"

namespace ephgate::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// A request's parsed header lives in its connection's arena (see
// RequestArena); a taken-over stream gets a copy on the heap.
using ArenaAlloc = std::pmr::polymorphic_allocator<char>;

// A request body read whole, as Beast's vector_body except that it grows with
// the bytes that came instead of reserving the declared length at once: a
// body refused or left unfinished has not cost a mapping of the size its
// peer claimed.
struct ArrivingBody {
  using value_type = std::vector<uint8_t>;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) ec = bhttp::error::buffer_overflow;
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t len = body_.size();
      if (n > body_.max_size() - len) {
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
      ec = {};
      body_.resize(len + n);
      return asio::buffer_copy(asio::buffer(body_.data() + len, n), buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ReqMessage = bhttp::request<ArrivingBody, bhttp::basic_fields<ArenaAlloc>>;
using ReqParser = bhttp::request_parser<ArrivingBody, ArenaAlloc>;
using StreamParser = bhttp::request_parser<bhttp::buffer_body, ArenaAlloc>;

// What finished requests leave to the next ones on the same I/O thread
// (requests, writers, header storage), so that serving a request allocates
// nothing while a connection between requests holds none of it: what is kept
// follows the requests under way, not the connections open.
constexpr size_t kKeptPerThread = 128;

template <class T>
class Kept {
 public:
  std::shared_ptr<T> Take() {
    if (v_.empty()) return std::make_shared<T>();
    auto p = std::move(v_.back());
    v_.pop_back();
    return p;
  }
  // Keeps p unless someone else still holds it or enough are kept.
  void Give(std::shared_ptr<T>& p) {
    if (p && p.use_count() == 1 && v_.size() < kKeptPerThread) v_.push_back(std::move(p));
    p.reset();
  }

 private:
  std::vector<std::shared_ptr<T>> v_;
};

// Storage for the parsed header of one request at a time: bump allocation
// from blocks of the I/O thread's stock. Freeing waits for Reset, which
// gives the blocks back (one grown large for a large header is freed).
class RequestArena : public std::pmr::memory_resource {
 public:
  RequestArena() = default;
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;
  ~RequestArena() override { freeFrom(cur_); }

  // Everything allocated is dead (on the thread that allocated it).
  void Reset() {
    Stock& st = stock();
    while (cur_) {
      Block* b = cur_;
      cur_ = b->prev;
      if (b->size == kBlock && st.n < kKeptPerThread) {
        b->prev = st.head;
        st.head = b;
        st.n++;
      } else {
        ::operator delete(b);
      }
    }
    used_ = 0;
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    size_t size;  // bytes after the block's head
  };
  static constexpr size_t kBlock = 1024;
  struct Stock {
    Block* head = nullptr;
    size_t n = 0;
  };
  static Stock& stock() {
    thread_local Stock st;  // of I/O threads, which never end
    return st;
  }

  void* do_allocate(size_t n, size_t align) override {
    if (void* p = carve(n, align)) return p;
    Block* b = nullptr;
    Stock& st = stock();
    if (n + align <= kBlock && st.head) {
      b = st.head;
      st.head = b->prev;
      st.n--;
    } else {
      const size_t want = std::max(n + align, cur_ ? std::max(cur_->size * 2, kBlock) : kBlock);
      b = static_cast<Block*>(::operator new(sizeof(Block) + want));
      b->size = want;
    }
    b->prev = cur_;
    cur_ = b;
    used_ = 0;
    return carve(n, align);
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

  void* carve(size_t n, size_t align) {
    if (!cur_) return nullptr;
    auto base = reinterpret_cast<uintptr_t>(cur_ + 1);
    size_t at = ((base + used_ + align - 1) & ~(uintptr_t(align) - 1)) - base;
    if (at + n > cur_->size) return nullptr;
    used_ = at + n;
    return reinterpret_cast<void*>(base + at);
  }
  static void freeFrom(Block* b) {
    while (b) {
      Block* prev = b->prev;
      ::operator delete(b);
      b = prev;
    }
  }

  Block* cur_ = nullptr;
  size_t used_ = 0;
};

inline Kept<Request>& keptRequests() {
  thread_local Kept<Request> k;
  return k;
}

}  // namespace ephgate::net::internal
