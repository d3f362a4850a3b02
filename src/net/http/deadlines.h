#pragma once
// The deadlines of the connections of one I/O thread, under one timer.
// Internal to the sources of src/net/http; only asio.
#include <chrono>
#include <cstdint>
#include <deque>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ephgate::net::internal {

struct DeadlineLane;

// One deadline of an owner (a connection), linked into its thread's
// deadlines while armed. The owner must stay while it is armed (a
// connection holds a reference to itself for it); due(owner) runs on the
// thread once the deadline passed, the deadline disarmed by then.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(void (*due)(void* owner), void* owner) : due_(due), owner_(owner) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool Armed() const { return lane_ != nullptr; }
  Clock::time_point At() const { return at_; }

 private:
  friend class DeadlineLanes;
  void (*due_)(void*);
  void* owner_;
  DeadlineLane* lane_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point at_{};
};

struct DeadlineLane {
  Deadline::Clock::duration span{};
  Deadline* head = nullptr;
  Deadline* tail = nullptr;
};

// Armed deadlines in one list per span (a time-out's length). A deadline of
// a span is mostly "now + span", so its list stays in order by appending;
// one set a little earlier is put in place from the end. Setting, cancelling
// and finding the earliest cost no allocation (a list is made at the first
// use of its span and kept: the spans are the servers' time-outs).
class DeadlineLanes {
 public:
  using Clock = Deadline::Clock;
  DeadlineLanes() = default;
  DeadlineLanes(const DeadlineLanes&) = delete;
  DeadlineLanes& operator=(const DeadlineLanes&) = delete;

  // Arms d for at in the list of span (moved there when armed already).
  void Set(Deadline& d, Clock::time_point at, Clock::duration span);
  void Cancel(Deadline& d);
  // The earliest armed deadline; time_point::max() when none is.
  Clock::time_point Earliest() const;
  // Disarms and runs every deadline at or before now, each list in order.
  void Expire(Clock::time_point now);

 private:
  static void unlink(Deadline& d);
  std::deque<DeadlineLane> lanes_;  // stays in place as it grows
};

// The deadlines of one thread with one timer, moved only for a deadline
// earlier than the one it waits for. A cancelled deadline leaves the timer:
// it fires early, finds nothing due and waits for the earliest left, so
// short-lived connections cost about one timer move per time-out, not one
// each. Used on the executor's one thread only.
class DeadlineTimer {
 public:
  using Clock = Deadline::Clock;
  explicit DeadlineTimer(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void Set(Deadline& d, Clock::time_point at, Clock::duration span) {
    lanes_.Set(d, at, span);
    if (at < armed_) wait(at);
  }
  void Cancel(Deadline& d) { lanes_.Cancel(d); }

 private:
  void wait(Clock::time_point at);
  DeadlineLanes lanes_;
  boost::asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  uint64_t gen_ = 0;
};

}  // namespace ephgate::net::internal
