#include "tasks/poll_workers.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "base/time.h"
#include "utils/panic_capture.h"

namespace ephgate::tasks {

namespace {

constexpr Duration kMs{1000000LL};
constexpr Duration kSlow{100 * 1000000LL};
// Idle calls in a row that still pause only 1 ms.
constexpr int64_t kFastIdleTurns = 10;
// Idle turns above the minimum after which a worker ends.
constexpr int64_t kIdleTurnsToEnd = 2;
// CheckGrow adds a worker only when no worker was idle for this long.
constexpr double kGrowIfBusySecs = 5.0;

}  // namespace

WorkersPtr NewWorkers() { return std::make_shared<Workers>(); }

void Workers::SetOnWork(WorkFunc fn) {
  auto p = std::make_shared<const WorkFunc>(std::move(fn));
  std::lock_guard<std::mutex> lk(work_mu_);
  OnWork = std::move(p);
  work_ver_.fetch_add(1);
}

Workers::WorkFuncPtr Workers::onWork() const {
  std::lock_guard<std::mutex> lk(work_mu_);
  return OnWork;
}

void Workers::ConfigMin(int64_t n) {
  worker_min.store(n);
  if (worker_max.load() < n) worker_max.store(n);
}

void Workers::ConfigMax(int64_t n) {
  worker_max.store(n);
  if (worker_min.load() > n) worker_min.store(n);
}

std::string Workers::StatusString() const {
  return Sprintf("worker:%d|%d|%d", worker_min.load(), worker_n.Load(), worker_max.load());
}

bool Workers::startWorker() {
  auto me = std::static_pointer_cast<Workers>(shared_from_this());
  return worker_n.Start(worker_max.load(), [&] { return utils::GoFunc2([me] { me->innerDoWork(); }, "poll-worker"); });
}

void Workers::CheckStart() {
  closeflag.store(0);
  // A fill already running takes this request over and fills once more, so
  // a CheckStart right after a Close is never lost.
  if (configflag.fetch_add(1) != 0) return;
  auto me = std::static_pointer_cast<Workers>(shared_from_this());
  Error err = Go(
      [me] {
        int32_t seen;
        do {
          seen = me->configflag.load();
          me->fillToMin();
        } while (me->configflag.fetch_sub(seen) != seen);
      },
      "poll-config");
  if (err) configflag.store(0);
}

void Workers::fillToMin() {
  while (closeflag.load() != 1 && worker_n.Load() < worker_min.load()) {
    if (!startWorker()) break;
    Sleep(kMs);
  }
}

void Workers::CheckGrow() {
  if (worker_n.Load() >= worker_max.load()) return;
  if (!lastIdleT.IsZero() && Since(lastIdleT.Load()).Seconds() <= kGrowIfBusySecs) return;
  startWorker();
}

void Workers::Close() { closeflag.store(1); }

void Workers::innerDoWork() {
  // Counted by startWorker; counted out on the way out unless the worker
  // already left as surplus.
  bool counted = true;
  struct Out {
    Workers& w;
    bool& counted;
    ~Out() {
      if (counted) w.worker_n.Leave();
    }
  } out{*this, counted};
  int64_t idle_streak = 0;
  int64_t idle_above_min = 0;  // for the worker's life; work does not reset it
  uint64_t ver = work_ver_.load();
  WorkFuncPtr fn = onWork();
  while (closeflag.load() != 1) {
    if (const uint64_t now = work_ver_.load(); now != ver) {
      ver = now;
      fn = onWork();
    }
    if (!fn || !*fn) {
      Sleep(kSlow);
      continue;
    }
    bool worked = false;
    utils::RunCaptured([&] { worked = (*fn)(); });
    if (worked) {
      idle_streak = 0;
      continue;
    }
    ++idle_streak;
    Sleep(idle_streak <= kFastIdleTurns ? kMs : kSlow);
    if (worker_n.Load() > worker_min.load()) {
      if (++idle_above_min >= kIdleTurnsToEnd) {
        if (worker_n.TryLeaveAbove(worker_min.load())) {
          counted = false;
          return;
        }
      } else {
        Sleep(kSlow);
      }
    }
    lastIdleT.StoreNow();
  }
}

}  // namespace ephgate::tasks
