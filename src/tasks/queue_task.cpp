#include "tasks/queue_task.h"

#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "tasks/stderr_text.h"
#include "utils/json_builder.h"
#include "utils/panic_capture.h"

namespace ephgate::tasks {

namespace {

constexpr int64_t kDefaultSleepNs = 100 * 1000000LL;
// A worker above the minimum ends once idle for longer than this.
constexpr Duration kIdleEnd{1000 * 1000000LL};

int64_t sleepOrDefault(Duration d) { return d.Nanoseconds() <= 0 ? kDefaultSleepNs : d.Nanoseconds(); }

}  // namespace

const Error& ErrQueueTaskStopped() {
  static const NoDestructor<Error> e(Error::New("任务已经请求停止！"));
  return *e;
}

QueueTask::QueueTask() : hooks_(std::make_shared<Hooks>()) {}

QueueTaskPtr NewQueueTaskFunc() { return std::make_shared<QueueTask>(); }

// ---- Configuration ---------------------------------------------------------------

QueueTask::HooksPtr QueueTask::hooks() const {
  std::lock_guard<std::mutex> lk(hooks_mu_);
  return hooks_;
}

void QueueTask::changeHooks(const std::function<void(Hooks&)>& change) {
  std::lock_guard<std::mutex> lk(hooks_mu_);
  auto next = std::make_shared<Hooks>(*hooks_);
  change(*next);
  hooks_ = std::move(next);
  hooks_ver_.fetch_add(1);
}

void QueueTask::ConfigMonitor(std::shared_ptr<MonitorSpeedNTimeRec> pop, std::shared_ptr<MonitorSpeedNTimeRec> push) {
  changeHooks([&](Hooks& h) {
    h.monitor_pop = std::move(pop);
    h.monitor_push = std::move(push);
  });
}

QueueTask& QueueTask::ConfigTaskCallBackFunc(queue_cb_event cb) {
  changeHooks([&](Hooks& h) { h.ontaskcb = std::move(cb); });
  return *this;
}

QueueTask& QueueTask::ConfigWorkCallBackCallBackFunc(WorkCallBack cb) {
  changeHooks([&](Hooks& h) { h.on_work_task_cb = std::move(cb); });
  return *this;
}

QueueTask& QueueTask::ConfigIdleCallBackFunc(IdleCallBack cb) {
  changeHooks([&](Hooks& h) { h.on_idle_cb = std::move(cb); });
  return *this;
}

QueueTask& QueueTask::ConfigIntervalCallBack(Duration d, IntervalCallBack cb) {
  interval_idle_sleep_ns.store(sleepOrDefault(d));
  changeHooks([&](Hooks& h) { h.onIntervalCb = std::move(cb); });
  return *this;
}

QueueTask& QueueTask::ConfigIdleSleepTime(Duration d) {
  interval_idle_sleep_ns.store(sleepOrDefault(d));
  return *this;
}

QueueTask& QueueTask::ConfigMaxQueueSize(int64_t n) {
  max_queue_size.store(n);
  return *this;
}

QueueTask& QueueTask::ConfigWorkNum(int32_t min, int32_t max) {
  min_work_cnt.store(min);
  max_work_cnt.store(max);
  return *this;
}

QueueTask& QueueTask::ConfigMaxNum(int32_t max) {
  max_work_cnt.store(max);
  return *this;
}

// ---- Running -----------------------------------------------------------------------

QueueTask& QueueTask::Start() {
  isTerminated.store(0);
  HooksPtr h = hooks();
  if (!h->ontaskcb && !h->onIntervalCb && !h->on_work_task_cb) WriteStderr("[QueueTask.Start()]回调事件没有赋值！");
  if (min_work_cnt.load() < 1) min_work_cnt.store(1);
  if (max_work_cnt.load() < 1) max_work_cnt.store(1);
  while (worker_num.Load() < min_work_cnt.load()) {
    if (!checkGrowWork()) break;
  }
  return *this;
}

void QueueTask::Stop() {
  {
    std::lock_guard<std::mutex> lk(stop_mu_);
    isTerminated.store(1);
  }
  stop_cv_.notify_all();
  closeWg.Wait();
}

bool QueueTask::checkGrowWork() {
  auto me = std::static_pointer_cast<QueueTask>(shared_from_this());
  return worker_num.Start(max_work_cnt.load(), [&]() -> Error {
    closeWg.Add(1);  // before the start, so Stop cannot miss the worker
    Error err = utils::GoFunc2([me] { me->doWorker(); }, "queue-task");
    if (err) closeWg.Done();
    return err;
  });
}

void QueueTask::idleSleep(Duration d) {
  std::unique_lock<std::mutex> lk(stop_mu_);
  CondWaitFor(stop_cv_, lk, d, [&] { return isTerminated.load() == 1; });
}

void QueueTask::doWorker() {
  // Counted by checkGrowWork; counted out on every way out (a callback that
  // panics included) unless the worker already left as surplus.
  bool counted = true;
  struct Out {
    QueueTask& q;
    bool& counted;
    ~Out() {
      if (counted) q.worker_num.Leave();
      q.closeWg.Done();
    }
  } out{*this, counted};
  WorkerRec rec;
  rec.owner = this;
  rec.state = 1;
  HooksPtr h;  // workLoop's current hooks
  Recovered caught;
  if (utils::PanicCaptureFlag.load() != 0) {
    caught = Recover([&] { counted = workLoop(rec, h); });
  } else {
    counted = workLoop(rec, h);
  }
  rec.state = 0;
  if (caught) utils::HandlePanic(caught);
  h = hooks();
  if (h->on_idle_cb) h->on_idle_cb(rec);
}

std::pair<bool, AnyList> QueueTask::popOne(const HooksPtr& h) {
  auto [ok, v] = dataQueue.Pop();
  if (!ok) return {false, {}};
  if (h->monitor_pop) h->monitor_pop->Delta(1);
  if (const AnyList* l = v.TryList()) return {true, *l};
  return {true, {}};
}

bool QueueTask::workLoop(WorkerRec& rec, HooksPtr& h) {
  uint64_t ver = hooks_ver_.load();
  h = hooks();
  while (isTerminated.load() != 1) {
    if (const uint64_t now = hooks_ver_.load(); now != ver) {
      ver = now;
      h = hooks();
    }
    if (h->onIntervalCb) {
      h->onIntervalCb();
      if (Count() > 0) continue;
    } else if (h->on_work_task_cb || h->ontaskcb) {
      auto [ok, args] = popOne(h);
      if (ok) {
        rec.idletime = Duration();
        if (h->on_work_task_cb) {
          h->on_work_task_cb(rec, args);
        } else {
          h->ontaskcb(args);
        }
        continue;
      }
    }
    // Idle step.
    if (rec.idletime > kIdleEnd && worker_num.TryLeaveAbove(min_work_cnt.load())) return false;
    if (h->on_idle_cb) h->on_idle_cb(rec);
    const Duration d(interval_idle_sleep_ns.load());
    idleSleep(d);
    rec.idletime += d;
  }
  return true;
}

// ---- Queue ---------------------------------------------------------------------

Error QueueTask::Push(AnyList args) {
  if (isTerminated.load() == 1) return ErrQueueTaskStopped();
  HooksPtr h = hooks();
  int32_t queued = 0;
  {
    std::lock_guard<std::mutex> lk(push_mu_);
    const int64_t limit = max_queue_size.load();
    if (dataQueue.Count() >= limit) {
      push_fail_cnt.fetch_add(1);
      return Errorf("队列超过堆积数量[%d]！", limit);
    }
    dataQueue.Push(Any(std::move(args)));
    queued = dataQueue.Count();
  }
  if (h->monitor_push) h->monitor_push->Delta(1);
  const int32_t grow = grow_worker_if_task_num.load();
  if (grow > 0 && queued > grow) checkGrowWork();
  return Error();
}

AnyList QueueTask::PopTaskArg() { return popOne(hooks()).second; }

int64_t QueueTask::PopTaskArgMaxFunc(int64_t max, const PopFunc& fn) {
  HooksPtr h = hooks();
  int64_t n = 0;
  while (n < max) {
    auto [ok, args] = popOne(h);
    if (!ok) break;
    ++n;
    if (fn && !fn(args)) break;
  }
  return n;
}

// ---- Status texts -----------------------------------------------------------------

std::string QueueTask::statusText(const HooksPtr& h, bool json) const {
  const int64_t limit = max_queue_size.load();
  const int32_t remain = dataQueue.Count();
  const int32_t workers = worker_num.Load();
  const int32_t fails = push_fail_cnt.load();
  if (json) {
    AnyList kv{Any("max_size"),    Any::Int64(limit), Any("remain"),
               Any::Int32(remain), Any("worknum"),    Any::Int32(workers)};
    if (fails > 0) kv.insert(kv.end(), {Any("push_fail_cnt"), Any::Int32(fails)});
    if (h->monitor_pop) kv.insert(kv.end(), {Any("pop"), Any(h->monitor_pop->SpeedIO())});
    if (h->monitor_push) kv.insert(kv.end(), {Any("push"), Any(h->monitor_push->SpeedIO())});
    return utils::BuildJSONString(kv);
  }
  std::string s = Sprintf("max_size:%d,remain:%d,worknum:%d/%d", limit, remain, workers, max_work_cnt.load());
  if (fails > 0) s += Sprintf(",push_fail:%d", fails);
  if (h->monitor_pop) s += Sprintf("pop:%s", h->monitor_pop->SpeedIO());
  if (h->monitor_push) s += Sprintf("push:%s", h->monitor_push->SpeedIO());
  return s;
}

std::string QueueTask::StatusString() { return statusText(hooks(), false); }

std::string QueueTask::String() const { return statusText(hooks(), true); }

}  // namespace ephgate::tasks
