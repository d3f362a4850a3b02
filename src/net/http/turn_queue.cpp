// A thread's queue of turns (see turn_queue.h).
#include "net/http/turn_queue.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/post.hpp>

namespace ephgate::net::internal {

void TurnQueue::Push(Turn& t, std::shared_ptr<void> hold) {
  assert(!t.Queued() && hold);
  t.hold_ = std::move(hold);
  t.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &t;
  tail_ = &t;
  size_++;
  if (!posted_) post();
}

void TurnQueue::post() {
  posted_ = true;
  boost::asio::post(ex_, [this] { runBatch(); });
}

void TurnQueue::runBatch() {
  posted_ = false;
  // Those queued before the batch began: one queued again meanwhile (its
  // answer went out at once) waits for the next batch.
  for (size_t n = std::min(size_, kBatch); n > 0; n--) {
    Turn& t = *head_;
    head_ = t.next_;
    if (!head_) tail_ = nullptr;
    t.next_ = nullptr;
    size_--;
    // Its turn may queue it again, or drop the last other reference.
    std::shared_ptr<void> hold = std::move(t.hold_);
    try {
      t.run_(t.owner_);
    } catch (...) {
      // The rest keep their turns however this batch ends.
      if (size_ > 0 && !posted_) post();
      throw;
    }
  }
  if (size_ > 0 && !posted_) post();
}

}  // namespace ephgate::net::internal
