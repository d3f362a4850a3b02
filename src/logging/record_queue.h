#pragma once
// RecordQueue: the logger's queue of records, many producers and one
// consumer (the writer task).
//
// Intrusive and lock-free for producers: a push is one atomic exchange and one
// store, with no lock and no allocation, so a logging call never waits for
// another caller or for the writer task. The consumer pops in FIFO order (the
// order in which the pushes' exchanges happened). A pop may briefly see a
// push that is half done; it then reports Busy and the consumer tries again.
#include <atomic>

namespace ephgate::logging {

// The link every queued element carries.
struct RecordQueueNode {
  std::atomic<RecordQueueNode*> queue_next{nullptr};
};

class RecordQueue {
 public:
  RecordQueue() : head_(&stub_), tail_(&stub_) {}
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Any task.
  void Push(RecordQueueNode* n) {
    n->queue_next.store(nullptr, std::memory_order_relaxed);
    RecordQueueNode* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->queue_next.store(n, std::memory_order_release);
  }

  enum class PopResult { Item, Empty, Busy };

  // The consumer only. Item: *out is the oldest element.
  PopResult Pop(RecordQueueNode** out) {
    RecordQueueNode* tail = tail_;
    RecordQueueNode* next = tail->queue_next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (!next) return head_.load(std::memory_order_acquire) == &stub_ ? PopResult::Empty : PopResult::Busy;
      tail_ = next;
      tail = next;
      next = next->queue_next.load(std::memory_order_acquire);
    }
    if (next) {
      tail_ = next;
      *out = tail;
      return PopResult::Item;
    }
    if (tail != head_.load(std::memory_order_acquire)) return PopResult::Busy;  // a push is linking in
    Push(&stub_);
    next = tail->queue_next.load(std::memory_order_acquire);
    if (next) {
      tail_ = next;
      *out = tail;
      return PopResult::Item;
    }
    return PopResult::Busy;
  }

 private:
  RecordQueueNode stub_;
  std::atomic<RecordQueueNode*> head_;  // the newest; producers
  RecordQueueNode* tail_;               // the oldest; consumer only
};

}  // namespace ephgate::logging
