#include "tasks/multi_group_task.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "tasks/patrol_task.h"
#include "tasks/stderr_text.h"
#include "tasks/task_pool.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

constexpr Duration kIdleSleep{100 * 1000000LL};
// Work type 2: more messages than this waiting in the pool ask it to grow.
constexpr int64_t kPoolGrowIfWaiting = 20;
// Spare group records kept for reuse.
constexpr size_t kMaxSpareChannels = 64;

GroupChannelPtr asChannel(const Any& v) { return std::static_pointer_cast<multi_group_task_channel>(v.Obj()); }

}  // namespace

const Error& ErrWorkStopped() {
  static const NoDestructor<Error> e(Error::New("[停止工作]不能压入任务"));
  return *e;
}

const Error& ErrTaskAfterStop() {
  static const NoDestructor<Error> e(Error::New("[工作停止]请勿执行耗时操作"));
  return *e;
}

MultiGroupTask::MultiGroupTask() : Monitor_push(NewMonitorSpeedNTimeRec()) {}

std::shared_ptr<MultiGroupTask> NewMultiGroupTask() { return std::make_shared<MultiGroupTask>(); }

std::shared_ptr<MultiGroupTask> MultiGroupTask::self() {
  return std::static_pointer_cast<MultiGroupTask>(shared_from_this());
}

// ---- Configuration -----------------------------------------------------------

MultiGroupTask& MultiGroupTask::ConfigMinWork(int32_t n) {
  config_min_work_num.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigMaxWork(int32_t n) {
  config_max_work_num.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigGrowIfTaskPiled(int32_t n) {
  config_grow_work_if_task_num.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxQueueSize(int32_t n) {
  channel_max_queue_size.store(n);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigFreeChannelTimeout(double secs) {
  free_channel_timeout_secs.store(secs);
  return *this;
}

MultiGroupTask& MultiGroupTask::ConfigChannelMaxWorkNum(const Any& groupID, int32_t n) {
  config_channel_max_work_num.Store(groupID, Any::Int32(n));
  // A negative limit would refuse every worker and strand the group's tasks.
  if (GroupChannelPtr ch = GetChannel(groupID)) ch->work_max_cnt.store(n < 0 ? 1 : n);
  return *this;
}

// ---- Group records -------------------------------------------------------------

GroupChannelPtr MultiGroupTask::onNewChannel() {
  auto ch = std::make_shared<multi_group_task_channel>(channel_max_queue_size.load(), utils::IsDebugMode());
  channelPool_newN.fetch_add(1);
  return ch;
}

void MultiGroupTask::releaseChannel(const GroupChannelPtr& ch) {
  if (!ch) return;
  const int32_t n = ch->task_current_work_cnt.load();
  if (n != 0) WriteStderr(Sprintf("releaseChannel err: task_current_work_cnt(%d)", n));
  std::lock_guard<std::mutex> lk(pool_mu_);
  if (channelPool.size() < kMaxSpareChannels) channelPool.push_back(ch);
}

void MultiGroupTask::retireChannel(const GroupChannelPtr& ch) {
  const int32_t n = ch->task_current_work_cnt.load();
  if (n != 0) WriteStderr(Sprintf("releaseChannel err: task_current_work_cnt(%d)", n));
}

GroupChannelPtr MultiGroupTask::GetChannel(const Any& groupID) {
  auto [v, ok] = channelMap.Load(groupID);
  if (!ok) return nullptr;
  return asChannel(v);
}

GroupChannelPtr MultiGroupTask::getOrMakeChannel(const Any& groupID) {
  if (GroupChannelPtr ch = GetChannel(groupID)) return ch;
  GroupChannelPtr spare;
  {
    std::lock_guard<std::mutex> lk(pool_mu_);
    if (!channelPool.empty()) {
      spare = std::move(channelPool.back());
      channelPool.pop_back();
    }
  }
  if (!spare) spare = onNewChannel();
  // Made a group before it is published, so no poster sees a half-made one.
  spare->reset();
  spare->setId(groupID);
  auto limitOf = [&]() -> int32_t {
    auto [lv, has] = config_channel_max_work_num.Load(groupID);
    if (!has) return 1;
    const int64_t n = lv.Int();
    return n < 0 ? 1 : int32_t(n);
  };
  spare->work_max_cnt.store(limitOf());
  spare->last_activity.StoreNow();
  auto [got, loaded] = channelMap.LoadOrStore(groupID, Any(spare));
  if (loaded) {
    releaseChannel(spare);
    return asChannel(got);
  }
  channel_size.fetch_add(1);
  // A limit configured while the record was being made.
  spare->work_max_cnt.store(limitOf());
  return spare;
}

// ---- Posting -------------------------------------------------------------------

Error MultiGroupTask::PostTask(const Any& groupID, const MultiGroupTaskRecPtr& rec) {
  if (isTerminated.load() == 1) return ErrWorkStopped();
  if (!rec) Panic(Any("MultiGroupTask.PostTask: no task record"));
  if (utils::IsDebugMode()) rec->SetCallStack(Sprintf("[%s]%s", utils::NowString(), utils::GetCallStack()));
  rec->groupID = groupID;
  GroupChannelPtr ch = getOrMakeChannel(groupID);
  Monitor_push->Delta(1);
  taskcnt.fetch_add(1);
  if (Error err = ch->Push(rec)) {
    taskcnt.fetch_sub(1);
    pushfailcnt.fetch_add(1);
    return err;
  }
  if (WorkType.load() != 0) {
    // A group that just became ready with no worker: the dispatcher starts it
    // now instead of after its idle sleep (at most one wake-up per pass).
    if (ch->queue_size.load() == 1 && ch->task_current_work_cnt.load() == 0 && !dispatcher_wake_pending_.exchange(true))
      dispatcher_sleep_.Wake();
    return Error();
  }
  // A group that needs a worker while workers sleep: one of them takes it
  // now instead of after its idle sleep. A group being drained needs none, so
  // a burst into one group costs no wake-ups.
  if (idle_workers_.load() > 0 && ch->needWorker()) wakeIdleWorker();
  if (FixedWorker.load() != 0) return Error();
  const int32_t grow = config_grow_work_if_task_num.load();
  // Grow requests are counted and handed to the patrol task as one command
  // at a time: its queue holds 128 commands, and a post must not wait for it
  // to make room. The command grows one worker per request while groups
  // still need one. A post to a group that a worker drains asks for nothing
  // (the command would find that the group needs no worker).
  if (grow > 0 && taskcnt.load() > grow && ch->needWorker() && grow_requests_.fetch_add(1) == 0) {
    const std::shared_ptr<PatrolTask>& patrol = DefaultPatrolTask();
    // Started here too: on an engine that was never started nobody else
    // would, and the request would then wait for ever.
    if (!patrol->Started()) patrol->CheckStart();
    std::weak_ptr<MultiGroupTask> weak = self();
    patrol->AddTaskOnceA1(
        [weak](const Any&) {
          auto engine = weak.lock();
          if (!engine) return;
          for (int64_t n = engine->grow_requests_.exchange(0); n > 0; --n) {
            if (!engine->anyGroupNeedsWorker() || !engine->checkGrowWork()) break;
          }
        },
        groupID);
  }
  return Error();
}

Error MultiGroupTask::PostTaskFunc(const Any& groupID, MultiGroupTaskRec::FuncNoArgs fn) {
  auto rec = NewMultiGroupTaskRec();
  rec->paramFunc = std::move(fn);
  rec->Cb = onTaskFuncNoArgs;
  return PostTask(groupID, rec);
}

Error MultiGroupTask::PostTaskFuncArgs(const Any& groupID, MultiGroupTaskRec::FuncArgs fn, AnyList args) {
  auto rec = NewMultiGroupTaskRec();
  rec->Args = std::move(args);
  rec->paramFunc = std::move(fn);
  rec->Cb = onTaskFuncArgs;
  return PostTask(groupID, rec);
}

Error MultiGroupTask::PostTaskArgs(const Any& groupID, MultiGroupTaskRec::CallBackFunc cb, AnyList args) {
  auto rec = NewMultiGroupTaskRec();
  rec->Args = std::move(args);
  rec->Cb = std::move(cb);
  return PostTask(groupID, rec);
}

Error MultiGroupTask::PostTaskArgsEx(const Any& groupID, MultiGroupTaskRec::FuncArgs fn, AnyList args) {
  auto rec = NewMultiGroupTaskRec();
  rec->Args = std::move(args);
  rec->Cb = [fn = std::move(fn)](MultiGroupTaskRec& r) {
    if (fn) fn(r.Args);
  };
  return PostTask(groupID, rec);
}

// ---- Running -------------------------------------------------------------------

Error MultiGroupTask::Start() {
  if (WorkType.load() == 0) {
    DefaultPatrolTask()->CheckStart();
    isTerminated.store(0);
    while (worker_num.load() < config_min_work_num.load()) {
      if (!checkGrowWork()) break;
    }
    return Error();
  }
  isTerminated.store(0);
  return checkStart();
}

void MultiGroupTask::Stop() {
  isTerminated.store(1);
  dispatcher_sleep_.Wake();
  wakeAllIdle();
  closeWg.Wait();
}

void MultiGroupTask::Terminate() {
  isTerminated.store(1);
  dispatcher_sleep_.Wake();
  wakeAllIdle();
}

Error MultiGroupTask::checkStart() {
  int32_t expected = 0;
  if (!started.compare_exchange_strong(expected, 1)) return Error();
  auto me = self();
  // The dispatcher runs no user code, so it runs without the panic capture.
  Error err = Go([me] { me->dispatcherLoop(); }, "mgt-dispatch");
  if (err) started.store(0);  // nothing was started: a later Start may try again
  return err;
}

std::shared_ptr<TaskPool> MultiGroupTask::GetTaskPool() const {
  std::lock_guard<std::mutex> lk(task_pool_mu_);
  return taskPool;
}

void MultiGroupTask::dispatcherLoop() {
  std::shared_ptr<TaskPool> pool;
  if (WorkType.load() == 2) {
    pool = NewTaskPool(channel_max_queue_size.load());
    // At least one worker: the pool grows only while 20 messages wait, so
    // without one a single ready group would never run.
    pool->WorkMin.store(std::max<int32_t>(1, config_min_work_num.load()));
    pool->WorkMax.store(config_max_work_num.load());
    {
      std::lock_guard<std::mutex> lk(task_pool_mu_);
      taskPool = pool;
    }
    pool->RunMinWorkers();
  }
  int64_t idle_passes = 0;
  while (isTerminated.load() == 0) {
    dispatcher_wake_pending_.store(false);  // a post from now on wakes the next sleep
    int started_now = 0;
    bool at_limit = false;
    // Each pass starts at the group the previous one stopped at, so with more
    // ready groups than slots every group gets its turn, not only the first
    // ones of the map's order.
    const int64_t stopped = rangeGroupsFrom(dispatch_cursor_, [&](const GroupChannelPtr& ch) {
      if (!ch->tryBeginWork()) return true;
      const int32_t n = worker_num.fetch_add(1) + 1;
      if (n < config_max_work_num.load()) {
        if (startGroup(ch, pool.get())) {
          ++started_now;
          return true;
        }
      } else {
        at_limit = true;
        // Before the slot goes back: a group task that ends from now on
        // sees it and wakes this loop.
        groups_waiting_.store(true);
      }
      // Limit reached (or no task could be started): the rest wait for a later pass.
      worker_num.fetch_sub(1);
      ch->endWork();
      return false;
    });
    if (stopped >= 0) {
      dispatch_cursor_ = stopped;
    } else {
      groups_waiting_.store(false);
    }
    if (started_now > 0 || (at_limit && worker_num.load() + 1 < config_max_work_num.load())) {
      std::this_thread::yield();
      continue;
    }
    if (++idle_passes % 10 == 0) doIdle();
    dispatcher_sleep_.SleepFor(kIdleSleep);
  }
  if (pool) {
    // Groups already handed to the pool drain first (their tasks carry the
    // stop error); closing at once would drop them and leave Stop waiting.
    closeWg.Wait();
    pool->Close();
  }
}

bool MultiGroupTask::startGroup(const GroupChannelPtr& ch, TaskPool* pool) {
  closeWg.Add(1);  // counted before the start, so Stop cannot miss the task
  auto me = self();
  if (pool) {
    // Work type 2: the group runs as one message of the worker pool.
    const bool posted = pool->PostTask(
        [me](TaskWorker& w, const AnyList& args) { me->runGroup(asChannel(args.at(0)), w.GoID); }, AnyList{Any(ch)});
    if (!posted) closeWg.Done();
    if (pool->GetTaskNum() > kPoolGrowIfWaiting) {
      pool->CheckRunWorker();
    } else {
      pool->CheckReleaseWorker();
    }
    return posted;
  }
  Error err =
      utils::GoFunc2([me, ch] { me->runGroup(ch, utils::IsDebugMode() ? utils::GetCurrentTaskID() : 0); }, "mgt-group");
  if (err) {
    closeWg.Done();
    return false;
  }
  return true;
}

void MultiGroupTask::runGroup(const GroupChannelPtr& ch, uint64_t goid) {
  // closeWg goes last, so that once Stop returns the counts are down too.
  AtExit out{[&] {
    worker_num.fetch_sub(1);
    ch->endWork();
    // The freed slot goes to a waiting group (or back to this one, when its
    // turn ended with tasks left) without waiting out the idle sleep.
    if (groups_waiting_.load() || ch->queue_size.load() > 0) dispatcher_sleep_.Wake();
    closeWg.Done();
  }};
  ch->last_goroute_id.store(goid);
  ch->last_exec_start_T.StoreNow();
  doChannelWork(*ch, true);
}

void MultiGroupTask::doChannelWork(multi_group_task_channel& ch) { doChannelWork(ch, false); }

void MultiGroupTask::doChannelWork(multi_group_task_channel& ch, bool yield_turn) {
  const int64_t start = yield_turn ? MonoNanos() : 0;
  while (MultiGroupTaskRecPtr rec = ch.Pop()) {
    taskcnt.fetch_sub(1);
    popcnt.fetch_add(1);
    if (isTerminated.load() == 1) rec->err = ErrTaskAfterStop();
    rec->CallBack();
    rec.reset();
    // A group that always has work would otherwise keep its slot for ever
    // while ready groups wait at the limit. Its remaining tasks keep their
    // order: the group runs again at its next turn.
    if (yield_turn && groups_waiting_.load() && isTerminated.load() == 0 &&
        MonoNanos() - start >= kGroupTurn.Nanoseconds())
      return;
  }
}

bool MultiGroupTask::checkGrowWork() {
  const int32_t n = worker_num.fetch_add(1) + 1;
  if (n > config_max_work_num.load()) {
    worker_num.fetch_sub(1);
    return false;
  }
  closeWg.Add(1);
  auto me = self();
  Error err = utils::GoFunc2([me] { me->doWorker(); }, "mgt-worker");
  if (err) {
    closeWg.Done();
    worker_num.fetch_sub(1);
    return false;
  }
  return true;
}

void MultiGroupTask::doWorker() {
  AtExit out{[&] {
    worker_num.fetch_sub(1);
    closeWg.Done();
  }};
  const uint64_t tid = utils::GetCurrentTaskID();
  int64_t idle = 0;
  for (;;) {
    if (GroupChannelPtr ch = PickChannel()) {
      AtExit end{[&] { ch->endWork(); }};
      ch->last_goroute_id.store(tid);
      ch->last_exec_start_T.StoreNow();
      doChannelWork(*ch);
      idle = 0;
      continue;
    }
    if (isTerminated.load() == 1) return;
    if (++idle % 10 == 0) {
      if (FixedWorker.load() == 0 && worker_num.load() > config_min_work_num.load()) return;
      doIdle();
    }
    idleWait(kIdleSleep);
  }
}

void MultiGroupTask::idleWait(Duration d) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lk(idle_mu_);
    seen = idle_wakes_;
  }
  idle_workers_.fetch_add(1);
  // A post made after this worker's last look found nobody to wake: look once
  // more now that the count shows this worker.
  if (!anyGroupNeedsWorker()) {
    std::unique_lock<std::mutex> lk(idle_mu_);
    CondWaitFor(idle_cv_, lk, d, [&] { return idle_wakes_ != seen; });
  }
  idle_workers_.fetch_sub(1);
}

bool MultiGroupTask::anyGroupNeedsWorker() {
  bool ready = false;
  channelMap.Range([&](const Any&, const Any& v) {
    ready = asChannel(v)->needWorker();
    return !ready;
  });
  return ready;
}

void MultiGroupTask::wakeIdleWorker() {
  {
    std::lock_guard<std::mutex> lk(idle_mu_);
    ++idle_wakes_;
  }
  idle_cv_.notify_one();
}

void MultiGroupTask::wakeAllIdle() {
  {
    std::lock_guard<std::mutex> lk(idle_mu_);
    ++idle_wakes_;
  }
  idle_cv_.notify_all();
}

int64_t MultiGroupTask::rangeGroupsFrom(int64_t from, const std::function<bool(const GroupChannelPtr&)>& fn) {
  int64_t idx = 0;
  int64_t stopped = -1;
  channelMap.Range([&](const Any&, const Any& v) {
    if (idx < from) {
      ++idx;
      return true;
    }
    if (!fn(asChannel(v))) {
      stopped = idx;
      return false;
    }
    ++idx;
    return true;
  });
  if (stopped >= 0 || from <= 0) return stopped;
  // Wrapped round: the groups before the start.
  idx = 0;
  channelMap.Range([&](const Any&, const Any& v) {
    if (idx >= from) return false;
    if (!fn(asChannel(v))) {
      stopped = idx;
      return false;
    }
    ++idx;
    return true;
  });
  return stopped;
}

GroupChannelPtr MultiGroupTask::PickChannel() {
  GroupChannelPtr picked;
  const int64_t at = rangeGroupsFrom(pick_cursor_.load(), [&](const GroupChannelPtr& ch) {
    if (!ch->tryBeginWork()) return true;
    picked = ch;
    return false;
  });
  if (picked) pick_cursor_.store(at + 1);
  return picked;
}

// ---- Idle clean-up -------------------------------------------------------------

void MultiGroupTask::doIdle() {
  const double timeout = free_channel_timeout_secs.load();
  if (timeout <= 0) return;
  int32_t expected = 0;
  if (!free_channel_flag.compare_exchange_strong(expected, 1)) return;
  if (last_free_channel_t.IsZero() || Since(last_free_channel_t).Seconds() > timeout) {
    cleanup(timeout);
    last_free_channel_t = Now();
  }
  free_channel_flag.store(0);
}

int MultiGroupTask::cleanup(double timeout_secs) {
  int removed = 0;
  channelMap.Range([&](const Any& key, const Any& v) {
    GroupChannelPtr ch = asChannel(v);
    if (!ch->tryMarkCleanup(timeout_secs)) return true;
    channelMap.Delete(key);
    channel_size.fetch_sub(1);
    // Posts and the mark are exclusive, so this does not happen; kept as a
    // guard that nothing is dropped unseen.
    const int32_t left = ch->queue_size.load();
    if (left > 0) {
      std::string text =
          Sprintf("[BUG][%s][%s]清理完后,队列中居然还有任务:%d\n", utils::NowString(), Sprintf("%p", key), left);
      {
        std::lock_guard<std::mutex> lk(text_mu_);
        warnmsg = text;
      }
      WriteStderr(text);
      const Error err = Error::New(text);
      while (MultiGroupTaskRecPtr rec = ch->Pop()) {
        taskcnt.fetch_sub(1);
        popcnt.fetch_add(1);
        if (OnFatalCallBack) utils::PanicHandler([&] { OnFatalCallBack(*this, *rec, err); });
      }
    }
    retireChannel(ch);
    ++removed;
    return true;
  });
  if (removed > 0) {
    std::string msg = Sprintf("[%s]清理[%d]没有使用的通道", utils::NowString(), removed);
    std::lock_guard<std::mutex> lk(text_mu_);
    latestcleanupmsg.swap(msg);
  }
  return removed;
}

std::string MultiGroupTask::LatestCleanupMsg() const {
  std::lock_guard<std::mutex> lk(text_mu_);
  return latestcleanupmsg;
}

std::string MultiGroupTask::WarnMsg() const {
  std::lock_guard<std::mutex> lk(text_mu_);
  return warnmsg;
}

int64_t MultiGroupTask::SignCount() { return utils::SyncMapLength(signMap); }
int64_t MultiGroupTask::SignGroupCount() { return utils::SyncMapLength(signGroupMap); }

// ---- The process-wide engine -----------------------------------------------------

namespace {

const std::shared_ptr<MultiGroupTask>* makeDefaultWorkers() {
  try {
    auto w = NewMultiGroupTask();
    w->ConfigMaxWork(128).ConfigMinWork(20).ConfigChannelMaxQueueSize(8192);
    w->WorkType.store(1);
    if (w->Start()) return nullptr;
    return new std::shared_ptr<MultiGroupTask>(std::move(w));  // never destroyed
  } catch (...) {
    return nullptr;
  }
}

const std::shared_ptr<MultiGroupTask>* defaultWorkersSlot() {
  // Made once; a caller that comes meanwhile waits for the maker.
  static const std::shared_ptr<MultiGroupTask>* const slot = makeDefaultWorkers();
  return slot;
}

}  // namespace

bool checkDefaultWorkers() { return defaultWorkersSlot() != nullptr; }

const std::shared_ptr<MultiGroupTask>& DefaultWorkers() {
  const std::shared_ptr<MultiGroupTask>* slot = defaultWorkersSlot();
  if (!slot) Panic(Any("DefaultWorkers创建失败!!!"));
  return *slot;
}

}  // namespace ephgate::tasks
