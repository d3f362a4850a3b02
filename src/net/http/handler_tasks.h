#pragma once
// The tasks that run blocking handlers, and their bounds. Internal to the
// sources of src/net/http; no Beast, no asio.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http/serving_bounds.h"

namespace ephgate::net::internal {

// Tasks for blocking handlers: an idle one takes the next handler, else a new
// one starts while fewer than the bound run, else the handler waits in a
// bounded queue; idle tasks end after a while. Within the pool, handlers that
// stream their body and the handlers of one peer have bounds of their own,
// and a reserve of tasks is kept for reserved (control) requests.

class HandlerTasks {
 public:
  struct Job {
    std::function<void()> fn;
    // Runs once fn returned and the job's places are given back: the answer's
    // end, so that a peer that sends its next request when it has the answer
    // finds them free.
    std::function<void()> then;
    std::string peer;       // counted against the per-peer bound; empty: exempt
    bool streams = false;   // counted against the streaming bound
    bool reserved = false;  // may take the reserve
  };
  enum class Admit { started, queued, busy, peerBusy, streamsBusy };

  // Starts a task running fn (Go; another one in tests): an error when none
  // could start.
  using Starter = std::function<Error(std::function<void()>)>;
  explicit HandlerTasks(Starter start = nullptr);

  // Runs j or queues it (then *ticket names it for Expire); else says which
  // bound refused it.
  Admit Run(Job j, uint64_t* ticket);

  // Takes the queued job of ticket out of the queue; false when it is no
  // longer there (it started).
  bool Expire(uint64_t ticket);

  void Configure(int maxTasks, int maxQueued) {
    std::lock_guard lk(mu_);
    maxTasks_ = std::max(maxTasks, 1);
    maxQueued_ = std::max(maxQueued, 0);
  }
  void SetBounds(const HttpHandlerBounds& b) {
    std::lock_guard lk(mu_);
    bounds_ = b;
  }
  HttpHandlerBounds Bounds() {
    std::lock_guard lk(mu_);
    return bounds_;
  }

  std::pair<int, int> Load() {
    std::lock_guard lk(mu_);
    return {running_, static_cast<int>(queued())};
  }
  // Whether no job holds a place (running, handed to a task or queued): a
  // job's places are given back just after its fn returns.
  bool Idle() {
    std::lock_guard lk(mu_);
    return busy_ == 0 && queued() == 0 && streams_ == 0 && peers_.empty();
  }

 private:
  struct Queued {
    uint64_t ticket;
    Job job;
  };
  // An idle task, waiting for a job handed to it.
  struct Worker {
    std::condition_variable cv;
    Job job;
    bool has = false;
  };

  // How many may be busy when a job of that kind starts (under mu_).
  int limit(bool reserved) const {
    if (reserved) return maxTasks_;
    return maxTasks_ - std::clamp(bounds_.reserve, 0, maxTasks_ - 1);
  }
  size_t queued() const { return q_.size() + reservedQ_.size(); }

  void count(const Job& j, int d);

  static bool takeQueued(std::deque<Queued>& q, uint64_t ticket, Job* out);

  // The next queued job that may start now (under mu_).
  bool pick(Job* out);

  void loop(Job j);

  Starter start_;
  std::mutex mu_;
  std::deque<Queued> q_, reservedQ_;
  std::vector<Worker*> idle_;
  std::map<std::string, int> peers_;  // jobs by peer, running or queued
  uint64_t lastTicket_ = 0;
  int busy_ = 0;     // tasks running a job or handed one
  int running_ = 0;  // tasks started and not ended, idle ones included
  int streams_ = 0;  // streaming jobs, running or queued
  int maxTasks_ = 256;
  int maxQueued_ = 1024;
  HttpHandlerBounds bounds_;
};

// The process-wide pool (SetHttpHandlerTasks, SetHttpHandlerBounds).
HandlerTasks& handlerTasks();

}  // namespace ephgate::net::internal
