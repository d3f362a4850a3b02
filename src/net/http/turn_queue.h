#pragma once
// Owners (connections) of one I/O thread that wait for a turn on it, served
// in the order they asked, a bounded batch per turn of the event loop.
// Internal to the sources of src/net/http; only asio.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ephgate::net::internal {

// An owner's place in its thread's TurnQueue: queued at most once at a time;
// run(owner) is called on the thread when its turn comes.
class Turn {
 public:
  Turn(void (*run)(void* owner), void* owner) : run_(run), owner_(owner) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool Queued() const { return hold_ != nullptr; }

 private:
  friend class TurnQueue;
  void (*run_)(void*);
  void* owner_;
  std::shared_ptr<void> hold_;  // the owner, while queued
  Turn* next_ = nullptr;
};

// The queue of one thread's turns: the owners are served first in, first
// out, at most kBatch in one handler, which then goes behind the work the
// event loop queued meanwhile (the poller's reports among it). So a queue
// of many owners costs one post per batch, and the owners that wait on the
// poller get the same share of the thread as those queued here, whatever
// their numbers: an owner queued again within a batch waits for the next.
// Used on the executor's one thread only.
class TurnQueue {
 public:
  static constexpr size_t kBatch = 64;

  explicit TurnQueue(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Queues t at the end, holding its owner (hold) until its turn.
  void Push(Turn& t, std::shared_ptr<void> hold);
  size_t Size() const { return size_; }

 private:
  void post();
  void runBatch();

  boost::asio::any_io_executor ex_;
  Turn* head_ = nullptr;
  Turn* tail_ = nullptr;
  size_t size_ = 0;
  bool posted_ = false;  // a batch is posted
};

}  // namespace ephgate::net::internal
