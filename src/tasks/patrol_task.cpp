#include "tasks/patrol_task.h"

#include <optional>
#include <utility>

#include "base/panic.h"
#include "utils/panic_capture.h"

namespace ephgate::tasks {

namespace {

constexpr int64_t kTickNs = 100 * 1000000LL;

}  // namespace

PatrolTask::PatrolTask() { lst.reserve(128); }

std::shared_ptr<PatrolTask> NewPatrolTask() { return std::make_shared<PatrolTask>(); }

bool PatrolTask::CheckStart() {
  int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return true;
  auto self = std::static_pointer_cast<PatrolTask>(shared_from_this());
  Error err = utils::GoFunc2([self] { self->innerFor(); }, "patrol");
  if (err) {
    startFlag.store(0);  // nothing runs: a later call may try again
    return false;
  }
  return true;
}

void PatrolTask::innerPushCmd(PatrolCmd cmd) { cmdChan.Send(std::move(cmd)); }

void PatrolTask::AddTaskOnceA1(std::function<void(const Any& value)> fn, Any value) {
  PatrolCmd c;
  c.code = 11;
  c.fn1 = std::move(fn);
  c.value = std::move(value);
  innerPushCmd(std::move(c));
}

void PatrolTask::AddPatrolItem(Any id, Duration minInterval, patrolcb cb, AnyList args) {
  PatrolCmd c;
  c.code = 0;
  c.id = std::move(id);
  c.minInterval = minInterval;
  c.cb = std::move(cb);
  c.args = std::move(args);
  innerPushCmd(std::move(c));
}

void PatrolTask::RemovePatrolItem(Any id) {
  PatrolCmd c;
  c.code = 1;
  c.id = std::move(id);
  innerPushCmd(std::move(c));
}

void PatrolTask::CallOnce(Any id, patrolcb cb, AnyList args) {
  PatrolCmd c;
  c.code = 10;
  c.id = std::move(id);
  c.cb = std::move(cb);
  c.args = std::move(args);
  innerPushCmd(std::move(c));
}

void PatrolTask::innerFor() {
  int64_t next = MonoNanos() + kTickNs;
  for (;;) {
    int64_t now = MonoNanos();
    if (now >= next) {
      innerDo();
      now = MonoNanos();
      // Ticks missed while busy are merged into this one.
      if (next <= now) next += ((now - next) / kTickNs + 1) * kTickNs;
      continue;
    }
    std::optional<PatrolCmd> cmd = cmdChan.RecvFor(Duration(next - now));
    if (cmd) utils::RunCaptured([&] { innerProcessCmd(*cmd); });
  }
}

void PatrolTask::innerDo() {
  // Commands run only on this task, so the list does not change during the walk.
  for (const auto& item : lst) checkDo(*item);
}

void PatrolTask::checkDo(patrolItem& item) {
  if (item.lastExec != 0 && MonoNanos() - item.lastExec < item.minInterval.Nanoseconds()) return;
  utils::RunCaptured([&] {
    if (item.cb) item.cb(item.id, item.args);
  });
  item.lastExec = MonoNanos();
}

void PatrolTask::innerProcessCmd(PatrolCmd& cmd) {
  switch (cmd.code) {
    case 0: {
      for (const auto& item : lst) {
        if (item->id == cmd.id) {
          item->minInterval = cmd.minInterval;
          item->cb = std::move(cmd.cb);
          item->args = std::move(cmd.args);
          return;
        }
      }
      auto item = std::make_shared<patrolItem>();
      item->id = std::move(cmd.id);
      item->minInterval = cmd.minInterval;
      item->cb = std::move(cmd.cb);
      item->args = std::move(cmd.args);
      lst.push_back(std::move(item));
      item_count_.store(int64_t(lst.size()));
      return;
    }
    case 1:
      for (auto it = lst.begin(); it != lst.end(); ++it) {
        if ((*it)->id == cmd.id) {
          lst.erase(it);
          item_count_.store(int64_t(lst.size()));
          return;
        }
      }
      return;
    case 10:
      if (cmd.cb) cmd.cb(cmd.id, cmd.args);
      return;
    case 11:
      if (cmd.fn1) cmd.fn1(cmd.value);
      return;
    default: return;
  }
}

namespace {

const std::shared_ptr<PatrolTask>* makeDefaultPatrol() {
  try {
    return new std::shared_ptr<PatrolTask>(NewPatrolTask());  // never destroyed
  } catch (...) {
    return nullptr;
  }
}

const std::shared_ptr<PatrolTask>* defaultPatrolSlot() {
  // Made once; a caller that comes meanwhile waits for the maker.
  static const std::shared_ptr<PatrolTask>* const slot = makeDefaultPatrol();
  return slot;
}

}  // namespace

bool checkDefaultPatrol() { return defaultPatrolSlot() != nullptr; }

const std::shared_ptr<PatrolTask>& DefaultPatrolTask() {
  const std::shared_ptr<PatrolTask>* slot = defaultPatrolSlot();
  if (!slot) Panic(Any("DefaultPatrolTask创建失败!!!"));
  return *slot;
}

}  // namespace ephgate::tasks
