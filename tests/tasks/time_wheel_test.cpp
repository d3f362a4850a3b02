// The time wheel: slot arithmetic, placement, once and repeating tasks, the
// fixed grid of whole seconds, removal, refusals, and the default wheel's
// scheduling functions with their no-overlap guarantee.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/task.h"
#include "tasks/capture_fd.h"
#include "tasks/default_time_wheel.h"
#include "tasks/poll_until.h"
#include "tasks/time_wheel.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A started wheel, stopped at the end of the test.
struct LiveWheel {
  explicit LiveWheel(Duration roll, ExecTaskFunc exec = nullptr) : tw(NewTW(roll)) {
    if (exec) tw->ConfigExecTaskFunc(std::move(exec));
    TimeWheelPtr w = tw;
    EXPECT_FALSE(Go([w] { w->Start(); }));
  }
  ~LiveWheel() {
    tw->Stop();
    tw->WaitFor();
  }
  TimeWheelPtr tw;
};

// Runs shared by a callback and the test (callbacks may outlive a failing test).
struct WheelRuns {
  std::atomic<int> n{0};
  std::mutex mu;
  std::vector<Time> at;
  void Hit() {
    std::lock_guard lk(mu);
    at.push_back(Now());
    ++n;
  }
  std::vector<Time> Times() {
    std::lock_guard lk(mu);
    return at;
  }
};

// Whether text is exactly one "[时间轮]" notice with three time texts.
bool isLateNotice(const std::string& text) {
  const char* parts[] = {"[时间轮]插入任务时间(", ")比当前时(", ")间更早, 自动往后到下一个时间点触发(", ")\r\n"};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t at = text.find(parts[i], pos);
    if (at == std::string::npos || (i == 0 && at != 0)) return false;
    if (i > 0) {
      const std::string t = text.substr(pos, at - pos);  // "2026-12-15 10:01:05.001"
      if (t.size() < 19 || t.find_first_not_of("0123456789-: .") != std::string::npos) return false;
    }
    pos = at + std::strlen(parts[i]);
  }
  return pos == text.size();
}

}  // namespace

// ---- Arithmetic ---------------------------------------------------------------

TEST(TimeWheelTest, RollTimeBelowOneNanosecondBecomes100ms) {
  EXPECT_EQ(NewTW(Duration(0))->rollt, 100 * Millisecond);
  EXPECT_EQ(NewTW(Duration(-5))->rollt, 100 * Millisecond);
  EXPECT_EQ(NewTW(Duration(1))->rollt, Duration(1));
  EXPECT_EQ(NewTW(250 * Millisecond)->rollt, 250 * Millisecond);
}

TEST(TimeWheelTest, CalcuTWSlot) {
  const Time now = Now();
  struct Case {
    int64_t idx;
    Duration ahead;
    int64_t slot, turns;
  } cases[] = {
      {0, 350 * Millisecond, 3, 0},          {0, 250 * Second, 452, 2},
      {1023, 100 * Millisecond, 0, 0},       {1023, 99 * Millisecond, 1023, 0},
      {10, 1024 * 100 * Millisecond, 10, 1}, {5, Duration(0), 5, 0},
  };
  for (const auto& c : cases) {
    auto [slot, turns] = CalcuTWSlot(c.idx, 1024, now, now.Add(c.ahead), 100 * Millisecond);
    EXPECT_EQ(slot, c.slot) << c.idx << " " << c.ahead.String();
    EXPECT_EQ(turns, c.turns) << c.idx << " " << c.ahead.String();
  }
  Recovered r = Recover([&] { CalcuTWSlot(0, 1024, now, now.Add(-Nanosecond), 100 * Millisecond); });
  ASSERT_TRUE(r);
  EXPECT_NE(r.value.Str().find(") must after now time("), std::string::npos) << r.value.Str();
  EXPECT_EQ(r.value.Str().rfind("next_t(", 0), 0u);
}

TEST(TimeWheelTest, NextTimeIsTheFirstGridPointAtOrAfterNow) {
  const Time base = Time::Unix(1700000000, 0);
  struct Case {
    Duration now_off, step, want_off;
  } cases[] = {
      {Duration(0), 10 * Second, 10 * Second},                                             // now equals base
      {25 * Second, 10 * Second, 30 * Second},   {30 * Second, 10 * Second, 30 * Second},  // on a grid point
      {-25 * Second, 10 * Second, -20 * Second}, {Nanosecond, Hour, Hour},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(NextTime(base, base.Add(c.now_off), c.step).Equal(base.Add(c.want_off))) << c.now_off.String();
  }
  EXPECT_TRUE(Recover([&] { NextTime(base, base.Add(Second), Duration(0)); }));
}

// ---- Placement, driven by hand on a wheel whose loop never runs ----------------

// A record goes where the first tick at or after its due time dispatches it,
// counted from the ticker's own phase. The roll time is long, so the ticker of
// this hand-driven wheel does not come round during the test. Due times lie a
// quarter roll off a tick: the wheel maps wall-clock due times to its
// monotonic ticks, and a thread preempted between reading the two clocks
// shifts that mapping by as long as it waited.
TEST(TimeWheelTest, InsertPlacesRecordsAtTheFirstTickNotBeforeTheirTime) {
  const Duration roll = 10 * Second;
  const Duration q = roll / 4;
  struct Case {
    Duration after_next_tick;
    int64_t slot, turns;
  } cases[] = {
      {-q, 1, 0},  // before the next tick: that tick
      {q, 2, 0},   // after it: the one after
      {2 * roll - q, 3, 0},
      {2 * roll + q, 4, 0},
      {1022 * roll + q, 0, 0},  // the 1024th tick: this slot, one whole turn
      {1023 * roll + q, 1, 1},
      {2500 * roll - q, 453, 2},
  };
  for (const auto& c : cases) {
    auto tw = NewTW(roll);
    auto rec = std::make_shared<TWTaskRec>(1, Any("r"), TWFunc([] {}));
    tw->insertTask(rec, tw->NextTickTime().Add(c.after_next_tick));
    ASSERT_EQ(tw->SlotRecords(uint16_t(c.slot)).size(), 1u) << c.after_next_tick.String();
    EXPECT_EQ(rec->n, c.turns) << c.after_next_tick.String();
    EXPECT_EQ(rec->info_idx, c.slot);
    EXPECT_EQ(tw->RecordCount(), 1);
  }
}

TEST(TimeWheelTest, PastDueTimeGoesToTheNextSlotWithOneNotice) {
  auto tw = NewTW(100 * Millisecond);
  auto rec = std::make_shared<TWTaskRec>(1, Any("late"), TWFunc([] {}));
  testutil::CaptureFd err(2);
  tw->insertTask(rec, Now().Add(-3 * Second));
  const std::string text = err.Text();
  EXPECT_TRUE(isLateNotice(text)) << text;
  EXPECT_EQ(tw->SlotRecords(1).size(), 1u);
}

TEST(TimeWheelTest, DueAtTheNextTickFromTheLastSlotWrapsToSlotZero) {
  auto tw = NewTW(10 * Second);
  for (int i = 0; i < 1023; ++i) tw->tickHandler();
  ASSERT_EQ(tw->SlotIdx(), 1023);
  auto rec = std::make_shared<TWTaskRec>(1, Any("w"), TWFunc([] {}));
  tw->insertTask(rec, Now().Add(5 * Second));  // under one tick ahead
  EXPECT_EQ(tw->SlotRecords(0).size(), 1u);
  int runs = 0;
  tw->ConfigExecTaskFunc([&](const TWTaskRecPtr&) { ++runs; });
  tw->tickHandler();
  EXPECT_EQ(tw->SlotIdx(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(tw->RecordCount(), 0);
}

// A record due by the d-th tick (a quarter roll before it, as above) is
// dispatched by exactly that tick, also when d is a whole number of turns.
TEST(TimeWheelTest, RecordRunsAtItsTick) {
  const Duration roll = 10 * Second;
  for (int64_t d : {1, 3, 1023, 1024, 1025, 2048, 2500}) {
    auto tw = NewTW(roll);
    for (int i = 0; i < 17; ++i) tw->tickHandler();  // start away from slot 0
    int runs = 0;
    tw->ConfigExecTaskFunc([&](const TWTaskRecPtr&) { ++runs; });
    tw->insertTask(std::make_shared<TWTaskRec>(1, Any(int(d)), TWFunc([] {})),
                   tw->NextTickTime().Add(roll * (d - 1) - roll / 4));
    for (int64_t i = 1; i < d; ++i) tw->tickHandler();
    EXPECT_EQ(runs, 0) << d;
    tw->tickHandler();
    EXPECT_EQ(runs, 1) << d;
    EXPECT_EQ(tw->RecordCount(), 0) << d;
  }
}

TEST(TimeWheelTest, DoTaskByCallbackKind) {
  int calls = 0;
  TWTaskRec once(1, Any(1), TWFunc([&] { ++calls; }));
  once.DoTask();
  once.DoTask();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(once.breakflag.load(), 0);

  TWTaskRec rep(2, Any("rep"), TWBoolFunc([&] { return ++calls < 4; }));
  rep.DoTask();  // 3
  EXPECT_EQ(rep.breakflag.load(), 0);
  rep.DoTask();  // 4: false
  EXPECT_EQ(rep.breakflag.load(), 1);
  rep.DoTask();  // no call once broken
  EXPECT_EQ(calls, 4);

  TWTaskRec none(3, Any(), TWCallback{});
  none.DoTask();
  EXPECT_EQ(none.String(), "<nil>");
  EXPECT_EQ(rep.String(), "rep");

  // A panicking callback is captured; the task ends normally.
  std::vector<std::string> caught;
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    caught.push_back(v.Str());
    return true;
  });
  TWTaskRec bad(4, Any(4), TWFunc([] { Panic(Any("boom")); }));
  EXPECT_FALSE(Recover([&] { bad.DoTask(); }));
  utils::SetPanicHook({});
  EXPECT_EQ(caught, std::vector<std::string>{"boom"});
}

// ---- Refusals -----------------------------------------------------------------

TEST(TimeWheelTest, RefusedIntervalsWriteTheirRuleAndGiveNoHandle) {
  auto tw100 = NewTW(100 * Millisecond);
  auto tw2s = NewTW(2 * Second);
  auto cb = [] { return true; };
  struct Case {
    std::function<uint32_t()> add;
    std::string text;
  } cases[] = {
      {[&] { return tw100->AddTaskInterval("x", cb, 50 * Millisecond, Time()); },
       "interval must be > roll time[100ms]"},
      {[&] { return tw100->AddTaskAfterInterval("x", Second, 99 * Millisecond, cb); },
       "interval must be > roll time[100ms]"},
      {[&] { return tw100->AddTaskFixedInterval("x", 500 * Millisecond, cb); },
       "interval must be > roll time[100ms] and a second"},
      {[&] { return tw2s->AddTaskFixedInterval("x", 1500 * Millisecond, cb); },
       "interval must be > roll time[2s] and a second"},
  };
  for (const auto& c : cases) {
    testutil::CaptureFd err(2);
    EXPECT_EQ(c.add(), 0u);
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(TimeWheelTest, DefaultFunctionsReportARefusal) {
  testutil::CaptureFd err(2);
  EXPECT_FALSE(AddTaskFxiedInterval("refused", 500 * Millisecond, [] { return true; }));
  EXPECT_EQ(err.Text(), "interval must be > roll time[100ms] and a second");
  EXPECT_FALSE(AddTaskInterval("refused", [] { return true; }, 10 * Millisecond, Time()));
  EXPECT_FALSE(AddTaskAfterInterval("refused", Second, 10 * Millisecond, [] { return true; }));
}

// ---- A running wheel ------------------------------------------------------------

TEST(TimeWheelTest, OnceTasksRunOnce) {
  LiveWheel w(10 * Millisecond);
  auto runs = std::make_shared<WheelRuns>();
  const uint32_t h1 = w.tw->AddTaskNextSlot("a", [runs] { runs->Hit(); });
  const uint32_t h2 = w.tw->AddTaskNextTime("b", [runs] { runs->Hit(); }, Now().Add(50 * Millisecond));
  EXPECT_NE(h1, 0u);
  EXPECT_NE(h2, 0u);
  EXPECT_NE(h1, h2);
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 2; }));
  sleepMs(100);
  EXPECT_EQ(runs->n.load(), 2);
}

TEST(TimeWheelTest, PastTimeRunsAtTheNextTickWithOneNotice) {
  LiveWheel w(10 * Millisecond);
  auto runs = std::make_shared<WheelRuns>();
  w.tw->AddTaskNextSlot("warm-up", [runs] { runs->Hit(); });  // the loop runs from here on
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 1; }));
  testutil::CaptureFd err(2);
  w.tw->AddTaskNextTime("past", [runs] { runs->Hit(); }, Now().Add(-Second));
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 2; }));
  EXPECT_TRUE(isLateNotice(err.Text())) << err.Text();
}

TEST(TimeWheelTest, IntervalTaskEndsWhenItsCallbackReturnsFalse) {
  LiveWheel w(10 * Millisecond);
  auto runs = std::make_shared<WheelRuns>();
  EXPECT_NE(w.tw->AddTaskInterval(
                "iv",
                [runs] {
                  runs->Hit();
                  return runs->n.load() < 3;
                },
                30 * Millisecond, Time()),
            0u);
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 3; }));
  sleepMs(200);
  EXPECT_EQ(runs->n.load(), 3);
}

TEST(TimeWheelTest, AfterIntervalWaitsForTheDelayFirst) {
  LiveWheel w(10 * Millisecond);
  auto runs = std::make_shared<WheelRuns>();
  w.tw->AddTaskNextSlot("warm-up", [] {});
  const Time t0 = Now();
  EXPECT_NE(w.tw->AddTaskAfterInterval("ai", 200 * Millisecond, 50 * Millisecond,
                                       [runs] {
                                         runs->Hit();
                                         return runs->n.load() < 2;
                                       }),
            0u);
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 2; }));
  const auto at = runs->Times();
  // Due after the delay plus one roll time, and never run before it.
  EXPECT_GE(at[0].Sub(t0), 210 * Millisecond);
  // The second run keeps to the interval after the due time, however late the
  // first one ran on a busy machine.
  EXPECT_GE(at[1].Sub(t0), 230 * Millisecond);
}

TEST(TimeWheelTest, FixedIntervalRunsOnWholeSecondsOnce) {
  // The wheel's task notes the point each run was due at as it dispatches it.
  auto dues = std::make_shared<WheelRuns>();
  std::mutex mu;
  std::vector<Time> due;
  LiveWheel w(10 * Millisecond, [&, dues](const TWTaskRecPtr& rec) {
    {
      std::lock_guard lk(mu);
      due.push_back(rec->due_t);
    }
    dues->Hit();
    Func_ExecTask_ASync(rec);
  });
  auto runs = std::make_shared<WheelRuns>();
  EXPECT_NE(w.tw->AddTaskFixedInterval("grid", Second,
                                       [runs] {
                                         runs->Hit();
                                         return runs->n.load() < 2;
                                       }),
            0u);
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 2; }, 60000));
  std::vector<Time> d;
  {
    std::lock_guard lk(mu);
    d = due;
  }
  ASSERT_GE(d.size(), 2u);
  const auto dispatched = dues->Times();
  const auto ran = runs->Times();
  for (size_t k = 0; k < 2; ++k) {
    // Due on a whole second, and never run before it.
    EXPECT_EQ(d[k].UnixNano() % Second.Nanoseconds(), 0) << d[k].UnixMilli();
    EXPECT_GE(ran[k].Sub(d[k]), Duration(0)) << k;
  }
  // The grid keeps its cadence: the next whole second, none twice; only a run
  // dispatched a whole interval late (ticks lost) goes on from now.
  if (dispatched[0].Before(d[0].Add(Second))) {
    EXPECT_EQ(d[1].Sub(d[0]), Second);
  } else {
    EXPECT_TRUE(d[1].After(d[0]));
  }
}

// Whatever the ticker's phase, a task never runs before its time. Where the
// ticks put a record is the hand-driven tests' business; here a run is only
// held to come within seconds (a busy machine delays tasks; a record put a
// whole turn too far would come 1024 roll times, 20 s, late).
TEST(TimeWheelTest, TasksNeverRunBeforeTheirTime) {
  const Duration roll = 20 * Millisecond;
  LiveWheel w(roll);
  auto warm = std::make_shared<WheelRuns>();
  w.tw->AddTaskNextSlot("warm-up", [warm] { warm->Hit(); });
  ASSERT_TRUE(PollUntil([&] { return warm->n.load() == 1; }));
  const int delays_ms[] = {1, 7, 19, 20, 21, 33, 39, 40, 41, 55, 99, 100, 101, 133, 250, 401};
  struct Run {
    Time due;
    std::shared_ptr<WheelRuns> at = std::make_shared<WheelRuns>();
  };
  std::vector<Run> once;
  for (int round = 0; round < 3; ++round) {
    for (int d : delays_ms) {
      Run r;
      r.due = Now().Add(Millisecond * d);
      auto at = r.at;
      ASSERT_NE(w.tw->AddTaskNextTime(Any(d), [at] { at->Hit(); }, r.due), 0u);
      once.push_back(r);
    }
    sleepMs(7);  // the next round meets the ticker in another phase
  }
  // A repeating task: every run at or after its share of the intervals, and
  // no drift beyond one roll time.
  const Duration interval = 50 * Millisecond;
  auto rep = std::make_shared<WheelRuns>();
  const Time t0 = Now();
  ASSERT_NE(w.tw->AddTaskInterval(
                "iv",
                [rep] {
                  rep->Hit();
                  return rep->n.load() < 6;
                },
                interval, Time()),
            0u);
  ASSERT_TRUE(PollUntil([&] {
    for (const Run& r : once)
      if (r.at->n.load() == 0) return false;
    return rep->n.load() == 6;
  }));
  for (const Run& r : once) {
    const Time ran = r.at->Times().at(0);
    const Duration late = ran.Sub(r.due);
    EXPECT_GE(late, Duration(0)) << "ran " << (-late).String() << " early";
    EXPECT_LT(late, roll + 5 * Second) << late.String();
  }
  const auto at = rep->Times();
  for (size_t k = 0; k < at.size(); ++k) {
    const Duration since = at[k].Sub(t0);
    EXPECT_GE(since, interval * int64_t(k + 1)) << k;
    EXPECT_LT(since, interval * int64_t(k + 1) + roll + 5 * Second) << k;
  }
}

// The default wheel's one-shot runs, posted through DefaultWorkers, are not
// early either.
TEST(TimeWheelTest, AfterExecuteNeverRunsBeforeItsTime) {
  auto warm = std::make_shared<WheelRuns>();  // the first call may wait for the wheel to start
  ASSERT_TRUE(AfterExecute(Any("after-warm-up"), Millisecond, [warm] { warm->Hit(); }));
  ASSERT_TRUE(PollUntil([&] { return warm->n.load() == 1; }));
  const int delays_ms[] = {30, 150, 1000};
  std::vector<std::pair<Time, std::shared_ptr<WheelRuns>>> runs;
  for (int d : delays_ms) {
    auto r = std::make_shared<WheelRuns>();
    const Time due = Now().Add(Millisecond * d);
    ASSERT_TRUE(AfterExecute(Any("after-" + std::to_string(d)), Millisecond * d, [r] { r->Hit(); }));
    runs.emplace_back(due, r);
  }
  ASSERT_TRUE(PollUntil([&] {
    for (auto& [due, r] : runs)
      if (r->n.load() == 0) return false;
    return true;
  }));
  for (auto& [due, r] : runs) {
    const Duration late = r->Times().at(0).Sub(due);
    EXPECT_GE(late, Duration(0)) << "ran " << (-late).String() << " early";
    EXPECT_LT(late, 5 * Second) << late.String();  // a busy machine delays tasks
  }
}

TEST(TimeWheelTest, RemoveByIdComparesKindAndValue) {
  // Runs of the text id the wheel has handed out (counted on the wheel's own
  // thread, which also carries out the removal).
  auto dispatched = std::make_shared<std::atomic<int>>(0);
  LiveWheel w(10 * Millisecond, [dispatched](const TWTaskRecPtr& rec) {
    if (rec->id == Any("1")) ++*dispatched;
    Func_ExecTask_ASync(rec);
  });
  auto text1 = std::make_shared<WheelRuns>();
  auto int1 = std::make_shared<WheelRuns>();
  w.tw->AddTaskInterval(
      Any("1"),
      [text1] {
        text1->Hit();
        return true;
      },
      20 * Millisecond, Time());
  w.tw->AddTaskInterval(
      Any("1"),
      [text1] {
        text1->Hit();
        return true;
      },
      20 * Millisecond, Time());
  w.tw->AddTaskInterval(
      Any(1),
      [int1] {
        int1->Hit();
        return true;
      },
      20 * Millisecond, Time());
  ASSERT_TRUE(PollUntil([&] { return text1->n.load() >= 4 && int1->n.load() >= 2; }));
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  w.tw->RemoveByID(Any("1"), wg);
  wg->Wait();
  const int frozen = dispatched->load();
  // The runs handed out before the removal complete; no other comes.
  ASSERT_TRUE(PollUntil([&] { return text1->n.load() == frozen; })) << text1->n.load() << " of " << frozen;
  const int before = int1->n.load();
  ASSERT_TRUE(PollUntil([&] { return int1->n.load() >= before + 3; }));
  EXPECT_EQ(text1->n.load(), frozen);
  EXPECT_EQ(dispatched->load(), frozen);
}

TEST(TimeWheelTest, RemoveByHandleAndWait) {
  LiveWheel w(10 * Millisecond);
  auto gone = std::make_shared<WheelRuns>();
  auto kept = std::make_shared<WheelRuns>();
  const uint32_t h = w.tw->AddTaskInterval(
      "same",
      [gone] {
        gone->Hit();
        return true;
      },
      20 * Millisecond, Time());
  w.tw->AddTaskInterval(
      "same",
      [kept] {
        kept->Hit();
        return true;
      },
      20 * Millisecond, Time());
  ASSERT_TRUE(PollUntil([&] { return gone->n.load() >= 2; }));
  w.tw->RemoveByHandleAndWait(h);
  sleepMs(300);  // a run already handed out completes, also on a busy machine
  const int frozen = gone->n.load();
  const int before = kept->n.load();
  sleepMs(200);
  EXPECT_EQ(gone->n.load(), frozen);
  EXPECT_GT(kept->n.load(), before);
}

TEST(TimeWheelTest, AfterStopEverythingReturnsAtOnce) {
  auto tw = NewTW(10 * Millisecond);
  TimeWheelPtr keep = tw;
  ASSERT_FALSE(Go([keep] { keep->Start(); }));
  auto runs = std::make_shared<WheelRuns>();
  ASSERT_NE(tw->AddTaskNextSlot("x", [runs] { runs->Hit(); }), 0u);
  EXPECT_TRUE(PollUntil([&] { return tw->IsActive(); }));
  tw->Stop();
  tw->WaitFor();
  EXPECT_FALSE(tw->IsActive());
  EXPECT_EQ(tw->AddTaskNextSlot("x", [] {}), 0u);
  EXPECT_EQ(tw->AddTaskInterval("x", [] { return true; }, Second, Time()), 0u);
  tw->RemoveByHandleAndWait(1);  // must not wait for ever
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  tw->RemoveByID("x", wg);
  EXPECT_TRUE(wg->WaitFor(Second));
  tw->Stop();
}

TEST(TimeWheelTest, StopBeforeStartFinishesTheWheel) {
  auto tw = NewTW(10 * Millisecond);
  tw->Stop();
  tw->Start();  // returns at once
  EXPECT_FALSE(tw->IsActive());
  EXPECT_EQ(tw->AddTaskNextSlot("x", [] {}), 0u);
}

// ---- Concurrency ----------------------------------------------------------------

TEST(ConcurrencyTimeWheel, ManyAddersGetDistinctHandlesAndEveryOnceTaskRunsOnce) {
  LiveWheel w(5 * Millisecond);
  w.tw->AddTaskNextSlot("warm-up", [] {});
  testutil::CaptureFd err(2);  // adders that wait long see "[时间轮]" notices
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  auto hits = std::make_shared<std::vector<std::atomic<int>>>(kThreads * kEach);
  std::mutex mu;
  std::set<uint32_t> handles;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int k = t * kEach + i;
        const uint32_t h =
            (i % 2) ? w.tw->AddTaskNextSlot(Any(k), [hits, k] { (*hits)[size_t(k)]++; })
                    : w.tw->AddTaskNextTime(
                          Any(k), [hits, k] { (*hits)[size_t(k)]++; }, Now().Add(Millisecond * (i % 7 + 1) * 5));
        std::lock_guard lk(mu);
        EXPECT_TRUE(handles.insert(h).second);
        EXPECT_NE(h, 0u);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(PollUntil([&] {
    for (auto& h : *hits)
      if (h.load() == 0) return false;
    return true;
  }));
  sleepMs(50);
  for (auto& h : *hits) EXPECT_EQ(h.load(), 1);
}

// Two runs of one id never overlap on the default wheel, also across two
// tasks of the same id and with a callback slower than its interval.
TEST(ConcurrencyDefaultTimeWheel, RunsOfOneIdNeverOverlap) {
  struct State {
    std::atomic<int> inflight{0};
    std::atomic<int> maxInflight{0};
    std::atomic<int> runs{0};
  };
  auto st = std::make_shared<State>();
  auto slow = [st] {
    const int now = ++st->inflight;
    int m = st->maxInflight.load();
    while (now > m && !st->maxInflight.compare_exchange_weak(m, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --st->inflight;
    return ++st->runs < 8;
  };
  EXPECT_TRUE(AddTaskInterval("no-overlap", slow, 100 * Millisecond, Time()));
  EXPECT_TRUE(AddTaskAfterInterval("no-overlap", Duration(0), 100 * Millisecond, slow));
  ASSERT_TRUE(PollUntil([&] { return st->runs.load() >= 8; }, 20000));
  EXPECT_EQ(st->maxInflight.load(), 1);
  // The last runs (and the dispatches that find the tasks ended) come within
  // a few intervals; let them pass before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(st->maxInflight.load(), 1);
}

TEST(ConcurrencyDefaultTimeWheel, FirstCallersMakeOneWheel) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<const TimeWheel*> seen(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      if (checkDefaultTimeWheel()) ++created;
      seen[size_t(t)] = DefaultTimeWheel().get();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(created.load(), 1);
  for (const TimeWheel* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FALSE(checkDefaultTimeWheel());
  EXPECT_EQ(DefaultTimeWheel()->rollt, 100 * Millisecond);
}

TEST(ConcurrencyDefaultTimeWheel, AfterExecuteWithoutDelayRunsAtTheNextTick) {
  auto runs = std::make_shared<WheelRuns>();
  ASSERT_TRUE(AfterExecute("warm-up", 10 * Millisecond, [runs] { runs->Hit(); }));
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 1; }));
  testutil::CaptureFd err(2);
  EXPECT_TRUE(AfterExecute("now", Duration(0), [runs] { runs->Hit(); }));
  EXPECT_TRUE(AfterExecute("now", 300 * Millisecond, [runs] { runs->Hit(); }));  // same id, another task
  ASSERT_TRUE(PollUntil([&] { return runs->n.load() == 3; }));
  const std::string text = err.Text();
  EXPECT_EQ(testutil::CountOf(text, "[时间轮]"), 1) << text;
}
