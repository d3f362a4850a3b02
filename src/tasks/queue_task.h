#pragma once
// QueueTask: an elastic set of worker tasks over one bounded queue of argument
// lists.
//
// Producers Push argument lists. Workers either pop them one at a time and
// hand each to a callback (work or task callback), or, in interval mode, call
// the interval callback, which pops for itself (PopTaskArg,
// PopTaskArgMaxFunc). A push that leaves more than grow_worker_if_task_num
// lists queued starts one more worker, up to max_work_cnt; a worker above the
// minimum ends after more than a second of idleness.
//
// Workers run under the panic capture while it is on: a callback that panics
// leaves a dump and ends its worker, which is not replaced until a push asks
// for growth. Callbacks and monitors may be changed at any time; the workers
// take the change at their next turn.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/task.h"
#include "base/time.h"
#include "tasks/speed_rec.h"
#include "tasks/worker_count.h"
#include "utils/queues.h"

namespace ephgate::tasks {

class QueueTask;

// One running worker, handed to the work and idle callbacks.
class WorkerRec {
 public:
  QueueTask* owner = nullptr;
  // Idle since the last popped list.
  Duration idletime;
  // 1 while the worker runs, 0 once it ended.
  uint8_t state = 0;
  // Free for the callbacks.
  Any TagPtr;

  uint8_t State() const { return state; }
  Duration IdleTime() const { return idletime; }
  QueueTask* Owner() const { return owner; }
};

// "任务已经请求停止！": a push after Stop (one sentinel).
const Error& ErrQueueTaskStopped();

class QueueTask : public Object {
 public:
  using queue_cb_event = std::function<void(const AnyList& args)>;
  using WorkCallBack = std::function<void(WorkerRec& worker, const AnyList& args)>;
  using IdleCallBack = std::function<void(WorkerRec& worker)>;
  using IntervalCallBack = std::function<void()>;
  using PopFunc = std::function<bool(const AnyList& args)>;

  QueueTask();
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;

  WorkerCount worker_num;
  std::atomic<int32_t> min_work_cnt{0};
  std::atomic<int32_t> max_work_cnt{0};
  std::atomic<int32_t> push_fail_cnt{0};
  std::atomic<int32_t> grow_worker_if_task_num{1};
  std::atomic<uint8_t> isTerminated{0};
  std::atomic<int64_t> max_queue_size{1024};
  // Free name; not used by the queue task itself.
  std::string Id;

  // ---- Configuration ----
  void ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop, std::shared_ptr<MonitorSpeedNTimeRec> push);
  QueueTask& ConfigTaskCallBackFunc(queue_cb_event cb);
  QueueTask& ConfigWorkCallBackCallBackFunc(WorkCallBack cb);
  QueueTask& ConfigIdleCallBackFunc(IdleCallBack cb);
  // The pass interval d (100 ms when d <= 0) and the interval callback.
  QueueTask& ConfigIntervalCallBack(Duration d, IntervalCallBack cb);
  // A worker's sleep when idle (100 ms when d <= 0).
  QueueTask& ConfigIdleSleepTime(Duration d);
  Duration IdleSleepTime() const { return Duration(interval_idle_sleep_ns.load()); }
  QueueTask& ConfigMaxQueueSize(int64_t n);
  QueueTask& ConfigWorkNum(int32_t min, int32_t max);
  QueueTask& ConfigMaxNum(int32_t max);

  // ---- Running ----
  // Clears the stop flag and starts workers up to the minimum (at least 1).
  QueueTask& Start();
  // Marks the task stopped and waits until every worker has ended; queued
  // lists stay queued.
  void Stop();

  // ---- Queue ----
  // Queues one argument list: "任务已经请求停止！" after Stop,
  // "队列超过堆积数量[%d]！" when max_queue_size lists are queued.
  Error Push(AnyList args);
  // The oldest list; empty when nothing was queued.
  AnyList PopTaskArg();
  // Pops up to max lists, calling fn with each until it returns false (that
  // list counts); the number popped.
  int64_t PopTaskArgMaxFunc(int64_t max, const PopFunc& fn);
  int32_t Count() const { return dataQueue.Count(); }

  // "max_size:%d,remain:%d,worknum:%d/%d" and the optional pieces.
  std::string StatusString();
  // The same figures as a JSON object.
  std::string String() const override;

  // Starts one more worker unless max_work_cnt run.
  bool checkGrowWork();

 private:
  struct Hooks {
    queue_cb_event ontaskcb;
    WorkCallBack on_work_task_cb;
    IdleCallBack on_idle_cb;
    IntervalCallBack onIntervalCb;
    std::shared_ptr<MonitorSpeedNTimeRec> monitor_pop;
    std::shared_ptr<MonitorSpeedNTimeRec> monitor_push;
  };
  using HooksPtr = std::shared_ptr<const Hooks>;

  HooksPtr hooks() const;
  void changeHooks(const std::function<void(Hooks&)>& change);
  void doWorker();
  // Runs the worker's loop; false when it ended as surplus (already counted out).
  bool workLoop(WorkerRec& rec, HooksPtr& h);
  // Sleeps d unless Stop comes first.
  void idleSleep(Duration d);
  std::pair<bool, AnyList> popOne(const HooksPtr& h);
  std::string statusText(const HooksPtr& h, bool json) const;

  std::atomic<int64_t> interval_idle_sleep_ns{100 * 1000000LL};
  // Its count is read by the const status text.
  mutable utils::SyncQueue dataQueue;
  WaitGroup closeWg;

  // Check and append of a push are one step, so the limit holds under
  // concurrent pushes.
  std::mutex push_mu_;

  mutable std::mutex hooks_mu_;
  HooksPtr hooks_;
  // Bumped by every change of hooks_; workers reload when it moved.
  std::atomic<uint64_t> hooks_ver_{0};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
};

using QueueTaskPtr = std::shared_ptr<QueueTask>;

// A queue task without workers, not started: queue limit 1024, growth above 1
// queued list, idle sleep 100 ms, no callbacks, no monitors.
QueueTaskPtr NewQueueTaskFunc();

}  // namespace ephgate::tasks
