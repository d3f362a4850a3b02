#pragma once
// Chan<T>: a queue between tasks.
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the
// value (the owner of a structure takes commands this way, and the sender knows
// they arrived). Capacity N > 0 is a bounded FIFO: Send waits while N values are
// queued. Values of one sender arrive in the order sent; blocked senders and
// receivers are served first come, first served.
//
// Close wakes every waiting sender and receiver. Unlike a Go channel, sending on
// a closed channel does not panic: Send and TrySend return false and the value
// is dropped; a sender that was waiting when Close came returns false too,
// unless a receiver took its value before it woke. Receivers still get the
// values queued before Close, then nullopt. Closing twice is harmless.
//
// All operations are thread-safe. T must be movable (not necessarily
// default-constructible).
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/time.h"

namespace ephgate {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() = default;  // nobody may still wait on a channel being destroyed

  // Blocks until the value is queued (capacity > 0) or taken by a receiver
  // (capacity 0). False when the channel is or gets closed first.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (offerLocked(v)) return true;
    if (closed_) return false;
    Sender s(std::move(v));
    senders_.push_back(&s);
    s.cv.wait(lk, [&] { return s.done || closed_; });
    if (s.done) return true;
    erase(senders_, &s);
    return false;
  }

  // As Send, but never waits: false when the value cannot be handed over now
  // (capacity 0: no receiver waiting; capacity N: queue full) or when closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    return offerLocked(v);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and empty.
  std::optional<T> Recv() { return recvWait(nullptr); }

  // As Recv, but gives up after `timeout` (nullopt; see Closed() to tell the
  // two apart). A timeout <= 0 is a TryRecv.
  std::optional<T> RecvFor(Duration timeout) { return recvWait(&timeout); }

  // Takes a value that is ready now (queued, or offered by a waiting sender).
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (Sender* s : senders_) s->cv.notify_one();
    for (Receiver* r : receivers_) r->cv.notify_one();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values queued now (always 0 for a rendezvous channel).
  size_t Len() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  struct Sender {
    explicit Sender(T v) : value(std::move(v)) {}
    T value;
    bool done = false;
    std::condition_variable cv;
  };
  struct Receiver {
    std::optional<T> value;
    std::condition_variable cv;
  };

  template <class P>
  static void erase(std::deque<P*>& q, P* p) {
    q.erase(std::find(q.begin(), q.end(), p));
  }

  // Hands v to a waiting receiver or queues it; false (v untouched) when
  // neither is possible now.
  bool offerLocked(T& v) {
    if (closed_) return false;
    if (!receivers_.empty()) {
      // A receiver waits only while the queue is empty, so order is kept.
      Receiver* r = receivers_.front();
      receivers_.pop_front();
      r->value.emplace(std::move(v));
      r->cv.notify_one();
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Takes the next value: from the queue (refilled from the first waiting
  // sender) or, for a rendezvous, straight from the first waiting sender.
  std::optional<T> takeLocked() {
    std::optional<T> out;
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {
        Sender* s = senders_.front();
        senders_.pop_front();
        buf_.push_back(std::move(s->value));
        s->done = true;
        s->cv.notify_one();
      }
    } else if (!senders_.empty()) {
      Sender* s = senders_.front();
      senders_.pop_front();
      out.emplace(std::move(s->value));
      s->done = true;
      s->cv.notify_one();
    }
    return out;
  }

  std::optional<T> recvWait(const Duration* timeout) {
    std::unique_lock lk(mu_);
    if (auto v = takeLocked()) return v;
    if (closed_ || (timeout && timeout->Nanoseconds() <= 0)) return std::nullopt;
    Receiver r;
    receivers_.push_back(&r);
    auto ready = [&] { return r.value.has_value() || closed_; };
    if (timeout) {
      CondWaitFor(r.cv, lk, *timeout, ready);
    } else {
      r.cv.wait(lk, ready);
    }
    // A value handed over wins over a close or time-out that came with it.
    if (!r.value) erase(receivers_, &r);
    return std::move(r.value);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<Sender*> senders_;
  std::deque<Receiver*> receivers_;
};

}  // namespace ephgate
