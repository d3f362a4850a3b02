#pragma once
// MultiGroupTask: the grouped task engine.
//
// Tasks are posted with a group id (any value usable as a map key: equal kind
// and value name the same group, so the text "1" and the integer 1 are two
// groups). Each group has a bounded FIFO and a limit of concurrent workers, 1
// by default, so one group's tasks run one after another in posting order
// while different groups run in parallel. Posts never wait on a full group:
// they are refused with an error.
//
// Work types: 0, polling workers (config_min_work_num started by Start, more
// added through the patrol task while tasks pile up, idle ones above the
// minimum end themselves); 1, one dispatcher that starts a new task for each
// group that is ready to work (DefaultWorkers); 2, a dispatcher feeding a
// worker pool.
//
// Every posted task runs under the panic capture: a failing task leaves a
// dump file and its group goes on with the next task. Groups idle for more
// than free_channel_timeout_secs are removed by the idle clean-up.
//
// The counters are atomics read without a lock by the decisions and reports;
// a report may show a value that is a moment old.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/task.h"
#include "base/time.h"
#include "tasks/group_queue.h"
#include "tasks/speed_rec.h"
#include "tasks/task_rec.h"
#include "utils/sync_map.h"

namespace ephgate::tasks {

class TaskPool;

// "[停止工作]不能压入任务": a post to a stopped engine (one sentinel).
const Error& ErrWorkStopped();
// "[工作停止]请勿执行耗时操作": the err of a task taken out after the stop.
const Error& ErrTaskAfterStop();

class MultiGroupTask : public Object {
 public:
  // Receives the tasks left in a group that the idle clean-up removed.
  using FatalCallBack = std::function<void(MultiGroupTask& engine, MultiGroupTaskRec& rec, const Error& err)>;

  MultiGroupTask();
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;

  // ---- State and counters ----
  std::atomic<int32_t> isTerminated{0};
  std::atomic<int32_t> worker_num{0};
  std::atomic<int32_t> taskcnt{0};
  std::atomic<int32_t> popcnt{0};
  std::atomic<int32_t> pushfailcnt{0};
  std::atomic<int32_t> free_channel_flag{0};
  std::atomic<int32_t> channel_size{0};
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> channelPool_newN{0};

  // ---- Settings (set before Start; the limits may change at any time) ----
  std::string Id;
  std::atomic<uint8_t> WorkType{0};
  std::atomic<uint8_t> FixedWorker{0};
  std::shared_ptr<MonitorSpeedNTimeRec> Monitor_push;
  std::atomic<int64_t> config_remove_flag{1};
  std::atomic<int32_t> config_grow_work_if_task_num{5};
  std::atomic<int32_t> config_max_work_num{128};
  std::atomic<int32_t> config_min_work_num{10};
  std::atomic<int32_t> channel_max_queue_size{4096};
  // Seconds; 0 or less disables the idle clean-up.
  std::atomic<double> free_channel_timeout_secs{120.0};
  FatalCallBack OnFatalCallBack;

  // Signal id -> signal record, signal group id -> signal group.
  utils::SyncMap signMap;
  utils::SyncMap signGroupMap;
  // Group id -> per-group worker limit (Any::Int32).
  utils::SyncMap config_channel_max_work_num;
  // Group id -> its multi_group_task_channel.
  utils::SyncMap channelMap;
  // Counts running group tasks and polling workers.
  WaitGroup closeWg;

  // ---- Running ----
  // Starts the engine: the polling workers (type 0) or the dispatcher. The
  // error is set when no task could be started.
  Error Start();
  // Marks the engine stopped, then waits until every group task and polling
  // worker has ended (running groups finish draining their queues).
  void Stop();
  // Marks the engine stopped without waiting.
  void Terminate();

  // ---- Posting ----
  Error PostTask(const Any& groupID, const MultiGroupTaskRecPtr& rec);
  // A task that calls fn.
  Error PostTaskFunc(const Any& groupID, MultiGroupTaskRec::FuncNoArgs fn);
  // A task that calls fn with args.
  Error PostTaskFuncArgs(const Any& groupID, MultiGroupTaskRec::FuncArgs fn, AnyList args);
  // A task whose callback is cb, with args in the record.
  Error PostTaskArgs(const Any& groupID, MultiGroupTaskRec::CallBackFunc cb, AnyList args);
  // A task whose callback calls fn with the record's Args.
  Error PostTaskArgsEx(const Any& groupID, MultiGroupTaskRec::FuncArgs fn, AnyList args);

  // ---- Configuration ----
  MultiGroupTask& ConfigMinWork(int32_t n);
  MultiGroupTask& ConfigMaxWork(int32_t n);
  MultiGroupTask& ConfigGrowIfTaskPiled(int32_t n);
  // The queue limit of group records made from now on.
  MultiGroupTask& ConfigChannelMaxQueueSize(int32_t n);
  int32_t GetChannelMaxQueueSize() const { return channel_max_queue_size.load(); }
  // The worker limit of one group (0: no limit), now and for the group made later.
  MultiGroupTask& ConfigChannelMaxWorkNum(const Any& groupID, int32_t n);
  // Seconds a group may stay idle before the clean-up removes it.
  MultiGroupTask& ConfigFreeChannelTimeout(double secs);
  int32_t TaskCnt() const { return taskcnt.load(); }

  // A group for which tryBeginWork succeeds; the caller then owns one work
  // slot of it and must call endWork. Null when none is ready. The search
  // starts after the group picked last, so every ready group gets its turn.
  GroupChannelPtr PickChannel();
  // The group record of an id; null when there is none.
  GroupChannelPtr GetChannel(const Any& groupID);

  // ---- Reports ----
  std::string StatusString();
  std::string StatusSimpleString();
  std::string GroupStatus(const Any& groupID);
  std::string GroupSimpleStatus(const Any& groupID);
  std::string DetailsEx2(bool all, int64_t count, const std::string& searchval, const std::string& exclusive);
  std::string DetailsEx(bool all, int64_t count) { return DetailsEx2(all, count, "", ""); }
  std::string Details(bool all) { return DetailsEx2(all, 0, "", ""); }
  // Text of the last clean-up that removed groups, and of the last internal
  // consistency warning.
  std::string LatestCleanupMsg() const;
  std::string WarnMsg() const;

  // The worker pool of work type 2, made when the dispatcher starts; null
  // before and for the other work types.
  std::shared_ptr<TaskPool> GetTaskPool() const;

  // Signals registered and signal groups.
  int64_t SignCount();
  int64_t SignGroupCount();

  // ---- Internals, public for the engine's own tasks and tests ----
  // A new group record (the record pool's constructor).
  GroupChannelPtr onNewChannel();
  // Gives a record back to the pool.
  void releaseChannel(const GroupChannelPtr& ch);
  // Starts the dispatcher once.
  Error checkStart();
  // Work type 0: one more polling worker unless the maximum is reached.
  bool checkGrowWork();
  // The idle clean-up (at most once per free_channel_timeout_secs).
  void doIdle();
  // Work types 1 and 2: how long a group task keeps its slot while other
  // groups wait for one; it then ends and its group waits for its next turn.
  static constexpr Duration kGroupTurn{50 * 1000000LL};
  // Removes the groups idle past the time-out; the number removed.
  int cleanup(double timeout_secs);
  // Runs the queued tasks of a group until its queue is empty.
  void doChannelWork(multi_group_task_channel& ch);
  // The same; with yield_turn, it returns early once the group has had its
  // turn (kGroupTurn) while other groups wait for a slot.
  void doChannelWork(multi_group_task_channel& ch, bool yield_turn);

 private:
  std::shared_ptr<MultiGroupTask> self();
  GroupChannelPtr getOrMakeChannel(const Any& groupID);
  void dispatcherLoop();
  // pool: the worker pool of work type 2; null for work type 1.
  bool startGroup(const GroupChannelPtr& ch, TaskPool* pool);
  // A removed group's record: not reused, since a poster that loaded it
  // before the removal may still push to it (and must be refused).
  void retireChannel(const GroupChannelPtr& ch);
  // goid: the task id recorded in the group as its last worker.
  void runGroup(const GroupChannelPtr& ch, uint64_t goid);
  void doWorker();
  // Visits the groups in map order from position `from`, wrapping round
  // once, until fn returns false; the position where it stopped, or -1 when
  // every group was visited.
  int64_t rangeGroupsFrom(int64_t from, const std::function<bool(const GroupChannelPtr&)>& fn);
  // Work type 0: an idle polling worker waits here for a post (or the time).
  void idleWait(Duration d);
  void wakeIdleWorker();
  bool anyGroupNeedsWorker();
  void wakeAllIdle();

  // Spare group records never handed out as a group.
  std::mutex pool_mu_;
  std::vector<GroupChannelPtr> channelPool;

  mutable std::mutex task_pool_mu_;
  std::shared_ptr<TaskPool> taskPool;

  mutable std::mutex text_mu_;
  std::string latestcleanupmsg;
  std::string warnmsg;

  // Written only under free_channel_flag.
  Time last_free_channel_t;
  Sleeper dispatcher_sleep_;
  std::atomic<bool> dispatcher_wake_pending_{false};
  // Work types 1 and 2: where the next dispatcher pass starts (dispatcher
  // only), and whether the last pass left ready groups waiting at the limit.
  int64_t dispatch_cursor_ = 0;
  std::atomic<bool> groups_waiting_{false};
  // Work type 0: where PickChannel starts; grow requests not yet carried out
  // by the patrol task; idle polling workers and their wake-ups.
  std::atomic<int64_t> pick_cursor_{0};
  std::atomic<int64_t> grow_requests_{0};
  std::atomic<int32_t> idle_workers_{0};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  uint64_t idle_wakes_ = 0;  // guarded by idle_mu_
};

using MultiGroupTaskPtr = std::shared_ptr<MultiGroupTask>;

// A new engine: work type 0, group queue limit 4096, idle groups removed after
// 120 s, 10 to 128 workers, growth above 5 queued tasks; not started.
std::shared_ptr<MultiGroupTask> NewMultiGroupTask();

// The process-wide engine, made, configured (work type 1, 20 to 128 workers,
// group queue limit 8192) and started on first use; a caller that comes while
// another makes it waits for that one. True when it exists.
bool checkDefaultWorkers();
// The process-wide engine; panics with "DefaultWorkers创建失败!!!" when it
// cannot be made. It is never stopped nor destroyed.
const std::shared_ptr<MultiGroupTask>& DefaultWorkers();

}  // namespace ephgate::tasks
