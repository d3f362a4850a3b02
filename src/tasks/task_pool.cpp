#include "tasks/task_pool.h"

#include <utility>

#include "utils/panic_capture.h"
#include "utils/text.h"

namespace ephgate::tasks {

namespace {

// Messages that must wait before CheckRunWorker adds a worker.
constexpr int64_t kGrowIfWaiting = 20;

size_t capacityOf(int64_t capacity) { return capacity < 0 ? 0 : size_t(capacity); }

}  // namespace

TaskPool::TaskPool(int64_t capacity) : maxCache(capacity < 0 ? 0 : capacity), taskChan(capacityOf(capacity)) {}

TaskPoolPtr NewTaskPool(int64_t capacity) { return std::make_shared<TaskPool>(capacity); }

bool TaskPool::PostTask(RunableProc proc, AnyList args) {
  if (Terminated.load() == 1) return false;
  // A message without a procedure would read as an end message.
  if (!proc) return false;
  TaskPush.fetch_add(1);
  Message m{std::move(proc), std::move(args)};
  // With a limit the queue's capacity is that limit: a full queue refuses at
  // once, also when two posters race for the last place.
  const bool sent = maxCache > 0 ? taskChan.TrySend(std::move(m)) : taskChan.Send(std::move(m));
  if (!sent) TaskPush.fetch_sub(1);
  return sent;
}

bool TaskPool::sendEnd() {
  TaskPush.fetch_add(1);
  if (taskChan.TrySend(Message{})) return true;
  TaskPush.fetch_sub(1);
  return false;
}

bool TaskPool::startWorker() {
  std::lock_guard<std::mutex> lk(start_mu_);
  if (Terminated.load() == 1) return false;
  auto me = std::static_pointer_cast<TaskPool>(shared_from_this());
  return WorkN.Start(WorkMax.load(), [&]() -> Error {
    closeW.Add(1);
    Error err = utils::GoFunc2([me] { me->doWorker(); }, "task-pool");
    if (err) closeW.Done();
    return err;
  });
}

void TaskPool::doWorker() {
  // Counted by startWorker; counted out here on every way out unless the
  // worker already left as surplus.
  bool counted = true;
  struct Out {
    TaskPool& p;
    bool& counted;
    ~Out() {
      if (counted) p.WorkN.Leave();
      p.closeW.Done();
    }
  } out{*this, counted};
  TaskWorker w;
  w.GoID = utils::GetCurrentTaskID();
  w.Owner = std::static_pointer_cast<TaskPool>(shared_from_this());
  for (;;) {
    std::optional<Message> m = taskChan.Recv();
    if (!m) return;  // closed and drained
    TaskPop.fetch_add(1);
    if (!m->proc) {
      if (Terminated.load() == 1) return;
      // An end message that comes when the pool is already at its minimum
      // (two release checks counted the same surplus) is ignored.
      if (WorkN.TryLeaveAbove(WorkMin.load())) {
        counted = false;
        return;
      }
      continue;
    }
    if (Terminated.load() == 1) continue;
    m->proc(w, m->args);
  }
}

void TaskPool::RunMinWorkers() {
  while (Terminated.load() == 0 && WorkN.Load() < WorkMin.load()) {
    if (!startWorker()) break;
  }
}

void TaskPool::CheckRunWorker() {
  if (maxCache > 0 && WorkN.Load() < WorkMax.load() && GetTaskNum() >= kGrowIfWaiting && Terminated.load() == 0)
    startWorker();
}

void TaskPool::CheckReleaseWorker() {
  if (maxCache < 1 || GetTaskNum() != 0) return;
  const int64_t surplus = int64_t(WorkN.Load()) - WorkMin.load();
  for (int64_t i = 0; i < surplus; ++i) {
    if (!sendEnd()) break;
  }
}

void TaskPool::Close() {
  {
    std::lock_guard<std::mutex> lk(start_mu_);
    Terminated.store(1);
  }
  const int32_t n = WorkN.Load();
  for (int32_t i = 0; i < n; ++i) {
    if (!sendEnd()) break;
  }
  // Ends the workers whose end message found no room, after they have
  // dropped what is still queued.
  taskChan.Close();
  closeW.Wait();
}

}  // namespace ephgate::tasks
