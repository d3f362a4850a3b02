// Signal groups on the grouped task engine, and waits with a time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/capture_fd.h"
#include "tasks/poll_until.h"
#include "tasks/signal_group.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;
using testutil::TestGate;

namespace {

// A started engine of work type 1, stopped at the end of the test.
struct StartedEngine {
  std::shared_ptr<MultiGroupTask> w = NewMultiGroupTask();
  StartedEngine() {
    w->WorkType = 1;
    EXPECT_FALSE(w->Start());
  }
  ~StartedEngine() { w->Stop(); }
  MultiGroupTask& operator*() { return *w; }
  MultiGroupTask* operator->() { return w.get(); }
};

// What done callbacks received.
struct Dones {
  std::mutex mu;
  std::vector<std::pair<Any, int64_t>> got;
  SignDoneFunc Func() {
    return [this](const Any& g, int64_t n) {
      std::lock_guard<std::mutex> lk(mu);
      got.emplace_back(g, n);
    };
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

}  // namespace

TEST(SignalGroupTest, TriggerRunsEveryCallbackWithTheValuesThenDone) {
  StartedEngine e;
  std::mutex mu;
  std::vector<std::string> calls;
  auto cb = [&](const std::string& name) {
    return [&, name](const AnyList& args) {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(name + "=" + std::to_string(args.at(0).Int()));
    };
  };
  ASSERT_TRUE(SignRegister(*e, "a", 7, cb("a")));
  ASSERT_TRUE(SignRegister(*e, "b", 7, cb("b")));
  EXPECT_EQ(e->SignCount(), 2);
  EXPECT_EQ(e->SignGroupCount(), 1);
  Dones d;
  ASSERT_TRUE(SignTrigger(*e, 7, d.Func(), {5}));
  ASSERT_TRUE(PollUntil([&] { return d.Size() == 1; }));
  EXPECT_EQ(d.got[0].first, Any(7));
  EXPECT_EQ(d.got[0].second, 2);
  std::lock_guard<std::mutex> lk(mu);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a=5", "b=5"}));
  // The integer 7 and the text "7" are different signal groups.
  EXPECT_FALSE(SignTrigger(*e, "7", nullptr, {}));
}

TEST(SignalGroupTest, RegisteringATakenIdKeepsTheFirst) {
  StartedEngine e;
  std::atomic<int> first{0}, second{0};
  ASSERT_TRUE(SignRegister(*e, "x", "g", [&](const AnyList&) { ++first; }));
  EXPECT_FALSE(SignRegister(*e, "x", "g", [&](const AnyList&) { ++second; }));
  EXPECT_FALSE(SignRegister(*e, "x", "other", [&](const AnyList&) { ++second; }));
  EXPECT_EQ(e->SignCount(), 1);
  EXPECT_EQ(e->SignGroupCount(), 1);
  Dones d;
  ASSERT_TRUE(SignTrigger(*e, "g", d.Func(), {}));
  ASSERT_TRUE(PollUntil([&] { return d.Size() == 1; }));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
}

TEST(SignalGroupTest, UnregisterAndEmptyGroups) {
  struct Case {
    int64_t remove_flag;
    int64_t groups_after_unregister;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.remove_flag);
    StartedEngine e;
    e->config_remove_flag = c.remove_flag;
    ASSERT_TRUE(SignRegister(*e, "a", 7, [](const AnyList&) {}));
    ASSERT_TRUE(SignRegister(*e, "b", 7, [](const AnyList&) {}));
    EXPECT_TRUE(SignUnRegister(*e, "a"));
    EXPECT_FALSE(SignUnRegister(*e, "a"));
    EXPECT_TRUE(SignUnRegister(*e, "b"));
    EXPECT_FALSE(SignUnRegister(*e, "never"));
    EXPECT_EQ(e->SignCount(), 0);
    EXPECT_EQ(e->SignGroupCount(), c.groups_after_unregister);
    if (c.groups_after_unregister == 1) {
      // A kept empty group still takes triggers; nothing runs.
      Dones d;
      ASSERT_TRUE(SignTrigger(*e, 7, d.Func(), {}));
      ASSERT_TRUE(PollUntil([&] { return d.Size() == 1; }));
      EXPECT_EQ(d.got[0].second, 0);
      CleanUseless(*e);
      EXPECT_EQ(e->SignGroupCount(), 0);
    }
    EXPECT_FALSE(SignTrigger(*e, 7, nullptr, {}));
    // The id is free again.
    EXPECT_TRUE(SignRegister(*e, "a", 8, [](const AnyList&) {}));
  }
}

TEST(SignalGroupTest, OverlappingExecutionReturnsMinusOneAndWarnsWhenBlocked) {
  StartedEngine e;
  TestGate gate;
  ASSERT_TRUE(SignRegister(*e, "a", 7, [&](const AnyList&) { gate.Wait(); }));
  MultiGroupTaskSignGroupPtr g = GetSignGroup(*e, 7);
  ASSERT_TRUE(g);
  int64_t first = 0;
  std::thread t([&] {
    MultiGroupTaskRec rec;
    first = g->Execute(rec);
  });
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  MultiGroupTaskRec rec;
  {
    testutil::CaptureFd err(2);
    EXPECT_EQ(g->Execute(rec), -1);
    EXPECT_EQ(err.Text(), "");  // the running one is young: no warning
    g->lastdisp_t.Store(Now().Add(Millisecond * (-11000)));
    EXPECT_EQ(g->Execute(rec), -1);
    const std::string text = err.Text();
    EXPECT_NE(text.find("[警告]信号组[7]逻辑执行堵塞, lastdispinfo:["), std::string::npos) << text;
    EXPECT_NE(text.find(", groupid:7\r\n  ->["), std::string::npos) << text;
    EXPECT_NE(text.find("]key:a\r\n\r\n"), std::string::npos) << text;
  }
  gate.Open();
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(g->Execute(rec), 1);
}

TEST(SignalGroupTest, PanickingCallbackSkipsTheDoneCallbackAndFreesTheGroup) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    if (v == Any("signal failed")) ++panics;
    return true;
  });
  {
    StartedEngine e;
    std::atomic<bool> fail{true};
    ASSERT_TRUE(SignRegister(*e, "a", 7, [&](const AnyList&) {
      if (fail) Panic(Any("signal failed"));
    }));
    Dones d;
    ASSERT_TRUE(SignTrigger(*e, 7, d.Func(), {}));
    ASSERT_TRUE(PollUntil([&] { return panics.load() == 1; }));
    fail = false;
    ASSERT_TRUE(SignTrigger(*e, 7, d.Func(), {}));
    ASSERT_TRUE(PollUntil([&] { return d.Size() == 1; }));
    EXPECT_EQ(d.got[0].second, 1);
  }
  utils::SetPanicHook({});
}

TEST(SignalGroupTest, ReleasingARecordTwicePanics) {
  MultiGroupTaskSignRecPool& pool = SignRecPool();
  MultiGroupTaskSignRecPtr rec = pool.Get();
  rec->ownerPool = &pool;
  rec->releaseflag = 1;
  rec->Release();
  Recovered r = Recover([&] { rec->Release(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value, Any("[BUG]多次归还"));
}

TEST(WaitForFuncDoneTest, RanTimedOutOrRefused) {
  StartedEngine e;
  std::atomic<int> ran{0};
  EXPECT_TRUE(WaitForFuncDone(*e, "g", Millisecond * 2000, [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);

  TestGate gate;
  const int64_t t0 = MonoNanos();
  EXPECT_FALSE(WaitForFuncDone(*e, "slow", Millisecond * 300, [&] { gate.Wait(); }));
  EXPECT_GE(MonoNanos() - t0, (Millisecond * 300).Nanoseconds());
  gate.Open();  // the task ends later and must not touch a dead counter

  // The function panics: never done.
  utils::SetPanicHook([](const Any&, const AnyList&) { return true; });
  EXPECT_FALSE(WaitForFuncDone(*e, "g", Millisecond * 200, [] { Panic(Any("wait failed")); }));
  utils::SetPanicHook({});

  e->Stop();  // a refused post: never done
  EXPECT_FALSE(WaitForFuncDone(*e, "g", Millisecond * 200, [&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(WaitWithTimeoutTest, CounterReleasedByOtherTasks) {
  EXPECT_TRUE(NewWaitWithTimeout()->WaitFor(Duration()));
  auto w = NewWaitWithTimeoutAdd1();
  w->Add(2);
  EXPECT_FALSE(w->WaitFor(Millisecond * 150));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([w] { w->Done(); });
  EXPECT_TRUE(w->WaitFor(Millisecond * 5000));
  for (auto& t : ts) t.join();
  EXPECT_EQ(w->cnt.load(), 0);
}

TEST(ConcurrencySignalGroup, RacingRegistrationsTriggersAndRemovals) {
  StartedEngine e;
  e->config_remove_flag = 0;
  constexpr int kThreads = 8, kIds = 200;
  std::atomic<int> wins{0};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Everybody races for the same id: one winner.
      if (SignRegister(*e, "shared", "s", [](const AnyList&) {})) ++wins;
      for (int i = 0; i < kIds; ++i) {
        const int64_t id = int64_t(t) * kIds + i;
        ASSERT_TRUE(SignRegister(*e, Any::Int64(id), Any::Int64(id % 4), [&](const AnyList&) { ++calls; }));
        SignTrigger(*e, Any::Int64(id % 4), nullptr, {});
        if (i % 2 == 0) {
          ASSERT_TRUE(SignUnRegister(*e, Any::Int64(id)));
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(e->SignCount(), 1 + kThreads * kIds / 2);
  // Every registered signal is in its group.
  int64_t in_groups = 0;
  e->signGroupMap.Range([&](const Any&, const Any& v) {
    in_groups += v.ObjAs<MultiGroupTaskSignGroup>()->Count();
    return true;
  });
  EXPECT_EQ(in_groups, e->SignCount());
  // Each trigger runs every signal of its group: under ThreadSanitizer, with
  // other suites running beside it, the queued triggers take 15 s and more.
  EXPECT_TRUE(PollUntil([&] { return e->TaskCnt() == 0; }, 120000));
}
