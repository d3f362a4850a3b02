#include "tasks/time_wheel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/panic.h"
#include "tasks/stderr_text.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

constexpr Duration kDefaultRoll{100 * 1000000};

int64_t satAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

}  // namespace

// ---- TWTaskRec --------------------------------------------------------------

void TWTaskRec::DoTask() {
  auto run = [this] {
    if (breakflag.load() == 1) return;
    if (const auto* f = std::get_if<TWFunc>(&cb)) {
      if (*f) (*f)();
    } else if (const auto* b = std::get_if<TWBoolFunc>(&cb)) {
      if (*b && !(*b)()) breakflag.store(1);
    }
  };
  utils::RunCaptured(run);
}

std::string TWTaskRec::String() const { return Sprintf("%v", id); }

// ---- Package functions --------------------------------------------------------

std::pair<int64_t, int64_t> CalcuTWSlot(int64_t slotIndex, int64_t slotCount, const Time& now, const Time& next,
                                        Duration roll) {
  if (now.After(next)) Panic(Any(Sprintf("next_t(%s) must after now time(%s)", Any(next), Any(now))));
  if (slotCount <= 0) Panic(Any("slot count must be > 0"));
  if (roll.Nanoseconds() <= 0) Panic(Any("roll time must be > 0"));
  const int64_t ticks = next.Sub(now) / roll;
  // slotIndex is in 0..slotCount-1 for every caller; the sum cannot overflow
  // for any practical slot count, but stays defined for any input.
  const int64_t slot = (slotIndex % slotCount + ticks % slotCount) % slotCount;
  return {slot < 0 ? slot + slotCount : slot, ticks / slotCount};
}

Time NextTime(const Time& base, const Time& now, Duration step) {
  if (step.Nanoseconds() == 0) Panic(Any("NextTime: step must not be 0"));
  if (now.Equal(base)) return base.Add(step);
  const Duration d = now.Sub(base);
  const int64_t q = d / step;
  const int64_t r = d.Nanoseconds() % step.Nanoseconds();
  return base.Add(step * (r > 0 ? satAdd(q, 1) : q));
}

void WaitForStartOfNextSecond() {
  Duration d;
  do {
    const Time now = Now();
    d = utils::FixintervalOffsetTime(now, Second, 1).Sub(now);
  } while (d.Nanoseconds() < 1);
  Sleep(d);
}

void Func_ExecTask_ASync(const TWTaskRecPtr& rec) {
  Error err = Go([rec] { rec->DoTask(); }, "tw-task");
  // The run is lost; say so rather than drop it silently.
  if (err) WriteStderr(Sprintf("[TimeWheel]start task[%v] failed: %s\n", rec->id, err.Text()));
}

TimeWheelPtr NewTW(Duration roll) { return std::make_shared<TimeWheel>(roll); }

// ---- TimeWheel: set-up and loop ----------------------------------------------

TimeWheel::TimeWheel(Duration roll) : rollt(roll.Nanoseconds() < 1 ? kDefaultRoll : roll) {
  slots.reserve(slotNum);
  for (uint16_t i = 0; i < slotNum; ++i) slots.push_back(std::make_unique<utils::DLinklist>());
  exec_task_cb = Func_ExecTask_ASync;
  next_tick_mono_.store(satAdd(MonoNanos(), rollt.Nanoseconds()));
}

void TimeWheel::ConfigExecTaskFunc(ExecTaskFunc fn) {
  std::lock_guard lk(mu_);
  exec_task_cb = std::move(fn);
}

void TimeWheel::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_ || ended_) return;
    started_ = true;
    activeflag.store(1);
    cw.Add(1);
  }
  WaitForStartOfNextSecond();
  for (;;) {
    std::unique_lock lk(mu_);
    const int64_t now = MonoNanos();
    const int64_t next_tick = next_tick_mono_.load();
    const bool tick = now >= next_tick;
    const bool cmd = !pending_.empty();
    if (!tick && !cmd) {
      // At most an hour per wait keeps the time point arithmetic in range.
      const int64_t wait = std::min<int64_t>(next_tick - now, int64_t(3600) * 1000000000);
      loop_cv_.wait_for(lk, std::chrono::nanoseconds(wait));
      continue;
    }
    // Both ready: take them in turns, so neither starves the other.
    const bool takeTick = tick && (!cmd || prefer_tick_);
    prefer_tick_ = !takeTick;
    if (takeTick) {
      // One tick is delivered however many were due; the next one comes at
      // the next point of the ticker's grid.
      const int64_t roll = rollt.Nanoseconds();
      const int64_t at = next_tick + (now - next_tick) / roll * roll;  // stays <= now
      next_tick_mono_.store(satAdd(at, roll));
      lk.unlock();
      tickHandler();
      continue;
    }
    Pending* p = pending_.front();
    pending_.pop_front();
    Cmd c = std::move(p->cmd);
    p->taken = true;
    sender_cv_.notify_all();
    lk.unlock();
    if (c.code == CmdCode::Stop) break;
    syncCmd(c);
  }
  // Records still in the slots go with the wheel (their callbacks may hold
  // references that would otherwise live as long as the wheel object).
  for (auto& s : slots) {
    while (utils::DLinkNodePtr n = s->RemoveFirst()) n->release2Pool();
  }
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    activeflag.store(0);
    sender_cv_.notify_all();
  }
  cw.Done();
}

void TimeWheel::Stop() {
  {
    std::lock_guard lk(mu_);
    if (!started_) {
      // Never started: nothing would ever take the command. The wheel is
      // finished; a later Start returns at once.
      ended_ = true;
      sender_cv_.notify_all();
      return;
    }
  }
  Cmd c;
  c.code = CmdCode::Stop;
  innerPushCmd(std::move(c));
}

void TimeWheel::WaitFor() { cw.Wait(); }

bool TimeWheel::innerPushCmd(Cmd cmd) {
  Pending p{std::move(cmd)};
  std::unique_lock lk(mu_);
  if (ended_) return false;
  pending_.push_back(&p);
  loop_cv_.notify_one();
  sender_cv_.wait(lk, [&] { return p.taken || ended_; });
  if (!p.taken) {
    pending_.erase(std::find(pending_.begin(), pending_.end(), &p));
    return false;
  }
  return true;
}

uint32_t TimeWheel::pushAdd(Cmd cmd) {
  uint32_t h = handlecnt.fetch_add(1) + 1;
  if (h == 0) h = handlecnt.fetch_add(1) + 1;  // 0 means "refused"; skip it when the counter wraps
  cmd.handle = h;
  return innerPushCmd(std::move(cmd)) ? h : 0;
}

// ---- Adding and removing ------------------------------------------------------

uint32_t TimeWheel::AddTaskNextSlot(const Any& id, TWFunc cb) { return AddTaskNextTime(id, std::move(cb), Time()); }

uint32_t TimeWheel::AddTaskNextTime(const Any& id, TWFunc cb, const Time& t) {
  Cmd c;
  c.code = CmdCode::AddOnce;
  c.id = id;
  c.cb = std::move(cb);
  c.due = t;
  return pushAdd(std::move(c));
}

uint32_t TimeWheel::AddTaskInterval(const Any& id, TWBoolFunc cb, Duration interval, const Time& start) {
  if (interval < rollt) {
    WriteStderr(Sprintf("interval must be > roll time[%s]", rollt.String()));
    return 0;
  }
  Cmd c;
  c.code = CmdCode::AddInterval;
  c.id = id;
  c.cb = std::move(cb);
  c.interval = interval;
  c.start = start;
  return pushAdd(std::move(c));
}

uint32_t TimeWheel::AddTaskAfterInterval(const Any& id, Duration delay, Duration interval, TWBoolFunc cb) {
  if (interval < rollt) {
    WriteStderr(Sprintf("interval must be > roll time[%s]", rollt.String()));
    return 0;
  }
  Cmd c;
  c.code = CmdCode::AddInterval;
  c.id = id;
  c.cb = std::move(cb);
  c.interval = interval;
  c.start = delay;
  return pushAdd(std::move(c));
}

uint32_t TimeWheel::AddTaskFixedInterval(const Any& id, Duration interval, TWBoolFunc cb) {
  if (interval < Second || interval < rollt) {
    WriteStderr(Sprintf("interval must be > roll time[%s] and a second", rollt.String()));
    return 0;
  }
  Cmd c;
  c.code = CmdCode::AddFixed;
  c.id = id;
  c.cb = std::move(cb);
  c.interval = interval;
  return pushAdd(std::move(c));
}

uint32_t TimeWheel::AddTaskEveryDayTime(const Any& id, TWBoolFunc cb, const Time& t) {
  Cmd c;
  c.code = CmdCode::AddInterval;
  c.id = id;
  c.cb = std::move(cb);
  c.interval = 24 * Hour;
  c.start = t;
  return pushAdd(std::move(c));
}

void TimeWheel::RemoveByID(const Any& id, const std::shared_ptr<WaitGroup>& wg) {
  Cmd c;
  c.code = CmdCode::RemoveByID;
  c.id = id;
  c.wg = wg;
  // A wheel that has ended holds no records: the removal is done.
  if (!innerPushCmd(std::move(c)) && wg) wg->Done();
}

void TimeWheel::RemoveByHandle(uint32_t handle, const std::shared_ptr<WaitGroup>& wg) {
  Cmd c;
  c.code = CmdCode::RemoveByHandle;
  c.handle = handle;
  c.wg = wg;
  if (!innerPushCmd(std::move(c)) && wg) wg->Done();
}

void TimeWheel::RemoveByHandleAndWait(uint32_t handle) {
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  RemoveByHandle(handle, wg);
  wg->Wait();
}

// ---- On the wheel's task ------------------------------------------------------

void TimeWheel::syncCmd(Cmd& c) {
  const Time now = Now();
  switch (c.code) {
    case CmdCode::AddOnce: {
      auto rec = std::make_shared<TWTaskRec>(c.handle, std::move(c.id), std::move(c.cb));
      if (c.due.IsZero()) {
        rec->n = 0;
        rec->info_idx = (slotIdx + 1) % slotNum;
        slots[size_t(rec->info_idx)]->Append(utils::NewDlinknodeFromPool(Any(rec)));
      } else {
        insertTask(rec, c.due);
      }
      break;
    }
    case CmdCode::AddInterval: {
      auto rec = std::make_shared<TWTaskRec>(c.handle, std::move(c.id), std::move(c.cb));
      const Duration interval = c.interval;
      rec->aftercall = [this, interval](const TWTaskRecPtr& r) { intervalAfterCall(r, interval); };
      if (const Duration* delay = std::get_if<Duration>(&c.start)) {
        insertTask(rec, now.Add(rollt).Add(*delay));
      } else {
        const Time& start = std::get<Time>(c.start);
        if (utils::TimeIsUnixZero(start)) {
          insertTask(rec, now.Add(interval));
        } else if (start.After(now)) {
          insertTask(rec, start);
        } else {
          insertTask(rec, NextTime(start, now, interval));
        }
      }
      break;
    }
    case CmdCode::AddFixed: {
      auto rec = std::make_shared<TWTaskRec>(c.handle, std::move(c.id), std::move(c.cb));
      const Duration interval = c.interval;
      rec->aftercall = [this, interval](const TWTaskRecPtr& r) { fixedAfterCall(r, interval); };
      insertTask(rec, utils::FixintervalOffsetTime(now.Add(rollt), interval, 1));
      break;
    }
    case CmdCode::RemoveByID: {
      const Any& id = c.id;
      removeWhere([&](const TWTaskRec& r) { return r.id == id; });
      if (c.wg) c.wg->Done();
      break;
    }
    case CmdCode::RemoveByHandle: {
      const uint32_t h = c.handle;
      removeWhere([&](const TWTaskRec& r) { return r.handle == h; });
      if (c.wg) c.wg->Done();
      break;
    }
    case CmdCode::Stop: break;
  }
}

void TimeWheel::removeWhere(const std::function<bool(const TWTaskRec&)>& match) {
  for (auto& s : slots) {
    if (s->Count() == 0) continue;
    s->RangeEx(
        [&](int, const Any& v, bool& remove) {
          auto rec = v.ObjAs<TWTaskRec>();
          remove = !rec || match(*rec);
          return true;
        },
        [](const utils::DLinkNodePtr& node) { node->release2Pool(); });
  }
}

void TimeWheel::insertTask(const TWTaskRecPtr& rec, const Time& due) {
  const Time now = Now();
  const int64_t mono = MonoNanos();
  rec->due_t = due;
  if (!due.After(now)) {
    const Time at = NextTime(now, now, rollt);
    WriteStderr(Sprintf("[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
                        utils::DateTimeString3(due), utils::DateTimeString3(now), utils::DateTimeString3(at)));
    insertTicks(rec, 1);
    return;
  }
  insertTicks(rec, ticksUntil(mono, satAdd(mono, due.Sub(now).Nanoseconds())));
}

Time TimeWheel::NextTickTime() const {
  const Time now = Now();
  const int64_t left = next_tick_mono_.load() - MonoNanos();
  return left > 0 ? now.Add(Duration(left)) : now;
}

int64_t TimeWheel::ticksUntil(int64_t mono_now, int64_t due_mono) const {
  const int64_t roll = rollt.Nanoseconds();
  auto ceilDiv = [roll](int64_t a) { return a / roll + (a % roll != 0 ? 1 : 0); };
  const int64_t t1 = next_tick_mono_.load();
  if (t1 > mono_now) {
    // Tick k comes at t1 + (k-1)·roll, or later when ticks are lost.
    if (due_mono <= t1) return 1;
    return satAdd(1, ceilDiv(due_mono - t1));
  }
  // A tick is waiting: it comes at once, the next one at the first point of
  // the ticker's grid after now.
  if (due_mono <= mono_now) return 1;
  const int64_t g = t1 + ((mono_now - t1) / roll + 1) * roll;
  if (due_mono <= g) return 2;
  return satAdd(2, ceilDiv(due_mono - g));
}

void TimeWheel::insertTicks(const TWTaskRecPtr& rec, int64_t k) {
  int64_t slot = 0;
  int64_t turns = 0;
  Recovered r = Recover([&] {
    if (k < 1) k = 1;
    slot = (int64_t(slotIdx) + k % slotNum) % slotNum;
    turns = k / slotNum;
    if (slot == slotIdx && !scanning_) {
      // The current slot comes up again only after a whole turn, which
      // already counts as one of the turns. (A record appended during the
      // slot's own pass is visited in that pass and loses one turn there.)
      --turns;
    }
    rec->n = turns;
    rec->info_idx = slot;
    slots[size_t(slot)]->Append(utils::NewDlinknodeFromPool(Any(rec)));
  });
  if (r) {
    const std::string line = Sprintf("[TimeWheel-insertTask]idx:%d, nc:%d, err:%v\n", slot, turns, r.value);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void TimeWheel::tickHandler() {
  slotIdx = uint16_t(slotIdx + 1 == slotNum ? 0 : slotIdx + 1);
  utils::DLinklist& lst = *slots[slotIdx];
  if (lst.Count() == 0) return;
  scanning_ = true;
  lst.RangeEx(
      [&](int, const Any& v, bool& remove) {
        auto rec = v.ObjAs<TWTaskRec>();
        if (!rec) {
          remove = true;
        } else if (rec->n > 0) {
          --rec->n;
        } else {
          execRecTask(rec);
          remove = true;
        }
        return true;
      },
      [](const utils::DLinkNodePtr& node) { node->release2Pool(); });
  scanning_ = false;
}

void TimeWheel::execRecTask(const TWTaskRecPtr& rec) {
  if (exec_task_cb) {
    exec_task_cb(rec);
  } else {
    Func_ExecTask_ASync(rec);
  }
  if (rec->aftercall) rec->aftercall(rec);
}

void TimeWheel::intervalAfterCall(const TWTaskRecPtr& rec, Duration interval) {
  if (activeflag.load() != 1 || rec->breakflag.load() != 0) return;
  // Counted in ticks from the tick that dispatched this run, so the runs
  // keep the interval instead of drifting by the dispatch time.
  const int64_t roll = rollt.Nanoseconds();
  const int64_t k = interval.Nanoseconds() / roll + (interval.Nanoseconds() % roll != 0 ? 1 : 0);
  rec->due_t = Now().Add(interval);
  insertTicks(rec, k);
}

void TimeWheel::fixedAfterCall(const TWTaskRecPtr& rec, Duration interval) {
  if (activeflag.load() != 1 || rec->breakflag.load() != 0) return;
  // The next grid point after the one this run was due at; runs never come
  // before their point, so none runs twice for one point. Far behind (ticks
  // lost), the next point after now.
  const Time now = Now();
  Time base = rec->due_t;
  if (base.IsZero() || !now.Before(base.Add(interval))) base = now;
  insertTask(rec, utils::FixintervalOffsetTime(base, interval, 1));
}

// ---- Looking in ---------------------------------------------------------------

std::vector<TWTaskRecPtr> TimeWheel::SlotRecords(uint16_t slot) const {
  std::vector<TWTaskRecPtr> out;
  if (slot >= slotNum) return out;
  for (const Any& v : slots[slot]->List()) {
    if (auto rec = v.ObjAs<TWTaskRec>()) out.push_back(std::move(rec));
  }
  return out;
}

int64_t TimeWheel::RecordCount() const {
  int64_t n = 0;
  for (const auto& s : slots) n += s->Count();
  return n;
}

}  // namespace ephgate::tasks
