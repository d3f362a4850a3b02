#pragma once
// Workers: an elastic set of identical polling worker tasks, each calling one
// work function in a loop.
//
// The work function does one unit of work and returns whether it found any.
// A worker calls it again at once after work; after an idle call it sleeps
// 1 ms, or 100 ms once more than 10 idle calls came in a row. A worker above
// the minimum ends on its second idle turn above the minimum. Growth above
// the minimum comes only from CheckGrow.
//
// A work function that panics is caught per call (dump file while the panic
// capture is on); the call counts as idle and the worker goes on. The work
// function runs on several workers at once and must be safe for that.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/object.h"
#include "tasks/atomic_time.h"
#include "tasks/worker_count.h"

namespace ephgate::tasks {

class Workers : public Object {
 public:
  using WorkFunc = std::function<bool()>;

  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // 1 after Close; workers end at their next turn.
  std::atomic<int32_t> closeflag{0};
  // Requests for the fill to the minimum; the one task that took it from 0
  // runs the fill again until no request is left.
  std::atomic<int32_t> configflag{0};
  WorkerCount worker_n;
  std::atomic<int64_t> worker_max{10};
  std::atomic<int64_t> worker_min{1};
  // Last time any worker found no work.
  AtomicTime lastIdleT;

  // The work function; may be set or replaced at any time (a worker without
  // one sleeps 100 ms per turn).
  void SetOnWork(WorkFunc fn);

  // worker_min = n, worker_max raised to n when below.
  void ConfigMin(int64_t n);
  // worker_max = n, worker_min lowered to n when above.
  void ConfigMax(int64_t n);
  int64_t WorkMax() const { return worker_max.load(); }
  int64_t WorkNum() const { return worker_n.Load(); }
  // Clears the close flag and, from a task of its own, starts workers 1 ms
  // apart until the minimum runs.
  void CheckStart();
  // One more worker when none found itself idle for more than 5 s.
  void CheckGrow();
  // Workers end at their next turn; does not wait.
  void Close();
  // "worker:%d|%d|%d": minimum, running, maximum.
  std::string StatusString() const;

 private:
  using WorkFuncPtr = std::shared_ptr<const WorkFunc>;
  WorkFuncPtr onWork() const;
  bool startWorker();
  void fillToMin();
  void innerDoWork();

  mutable std::mutex work_mu_;
  WorkFuncPtr OnWork;
  // Bumped by SetOnWork; workers reload when it moved.
  std::atomic<uint64_t> work_ver_{0};
};

using WorkersPtr = std::shared_ptr<Workers>;

// A set with minimum 1, maximum 10, no work function, no worker running.
WorkersPtr NewWorkers();

}  // namespace ephgate::tasks
