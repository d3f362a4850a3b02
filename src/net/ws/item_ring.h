#pragma once
// The items of a connection's queue in reused storage: a ring that grows to
// the most items ever waiting and keeps that room, so that a frame queued in
// the steady state costs no allocation.
// Strand-only (the owner's), as the queue that holds it.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace ephgate::net::internal {

template <class T>
class itemRing {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[n_ - 1]; }
  void push_back(T&& v) {
    grow();
    (*this)[n_] = std::move(v);
    ++n_;
  }
  void push_front(T&& v) {
    grow();
    head_ = (head_ + buf_.size() - 1) & (buf_.size() - 1);
    ++n_;
    front() = std::move(v);
  }
  void pop_front() {
    front() = T();
    head_ = (head_ + 1) & (buf_.size() - 1);
    --n_;
  }
  void pop_back() {
    back() = T();
    --n_;
  }

 private:
  void grow() {
    if (n_ < buf_.size()) return;
    std::vector<T> b(std::max<size_t>(8, buf_.size() * 2));
    for (size_t i = 0; i < n_; ++i) b[i] = std::move((*this)[i]);
    buf_.swap(b);
    head_ = 0;
  }
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t n_ = 0;
};

}  // namespace ephgate::net::internal
