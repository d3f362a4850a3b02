// The grouped task engine: order per group, parallel groups, limits, stop,
// idle clean-up, panics in tasks, polling workers and DefaultWorkers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/multi_group_task.h"
#include "tasks/patrol_task.h"
#include "tasks/poll_until.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;
using testutil::TestGate;

namespace {

// A started engine of work type 1, stopped at the end of the test.
struct Engine {
  std::shared_ptr<MultiGroupTask> w = NewMultiGroupTask();
  explicit Engine(int32_t max_work = 128, int32_t queue = 8192) {
    w->ConfigMaxWork(max_work).ConfigChannelMaxQueueSize(queue);
    w->WorkType = 1;
  }
  void Start() { EXPECT_FALSE(w->Start()); }
  ~Engine() { w->Stop(); }
  MultiGroupTask* operator->() { return w.get(); }
};

TEST(MultiGroupTaskTest, OneGroupRunsInPostingOrderOneAtATime) {
  Engine e;
  e.Start();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, overlap{0};
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(e->PostTaskFunc("g", [&, i] {
      if (++inside > 1) ++overlap;
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      --inside;
    }));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // drains in between
  }
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0 && e->worker_num.load() == 0; }));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(order.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(e->popcnt.load(), 300);
  EXPECT_EQ(e->Monitor_push->CurrN.load(), 300);
}

TEST(MultiGroupTaskTest, GroupsRunInParallel) {
  Engine e;
  e.Start();
  // x waits for y: only possible when the two groups run at the same time.
  TestGate y_ran;
  std::atomic<int> result{-1};
  ASSERT_FALSE(e->PostTaskFunc("x", [&] { result = y_ran.Wait() ? 1 : 0; }));
  ASSERT_FALSE(e->PostTaskFunc("y", [&] { y_ran.Open(); }));
  ASSERT_TRUE(PollUntil([&] { return result.load() != -1; }, 25000));
  EXPECT_EQ(result.load(), 1);
}

TEST(MultiGroupTaskTest, TextAndIntegerIdsAreDifferentGroups) {
  Engine e;  // not started: posts stay queued
  ASSERT_FALSE(e->PostTaskFunc(Any("1"), [] {}));
  ASSERT_FALSE(e->PostTaskFunc(Any::Int(1), [] {}));
  ASSERT_FALSE(e->PostTaskFunc(Any::Int32(1), [] {}));
  ASSERT_FALSE(e->PostTaskFunc(Any("1"), [] {}));
  EXPECT_EQ(e->channel_size.load(), 3);
  EXPECT_EQ(e->GetChannel(Any("1"))->queue_size.load(), 2);
  EXPECT_EQ(e->GetChannel(Any::Int(1))->queue_size.load(), 1);
  EXPECT_EQ(e->TaskCnt(), 4);
}

TEST(MultiGroupTaskTest, ConveniencePosts) {
  Engine e;
  e.Start();
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(std::move(s));
  };
  ASSERT_FALSE(e->PostTaskFuncArgs("g", [&](const AnyList& a) { note("args:" + ToText(Any(a))); }, {1, "b"}));
  ASSERT_FALSE(e->PostTaskArgs(
      "g", [&](MultiGroupTaskRec& r) { note("rec:" + ToText(r.GetGroupID()) + ":" + ToText(Any(r.Args))); }, {2}));
  ASSERT_FALSE(e->PostTaskArgsEx("g", [&](const AnyList& a) { note("ex:" + ToText(Any(a))); }, {3}));
  auto rec = NewMultiGroupTaskRec();
  rec->Cb = [&](MultiGroupTaskRec& r) { note("plain:" + std::to_string(r.GetError().IsNil())); };
  ASSERT_FALSE(e->PostTask("g", rec));
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0 && e->worker_num.load() == 0; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"args:[1 b]", "rec:g:[2]", "ex:[3]", "plain:1"}));
  // A record is cleared once it ran.
  EXPECT_TRUE(rec->GetGroupID().IsNil());
  EXPECT_FALSE(rec->Cb);
}

TEST(MultiGroupTaskTest, StoppedEngineRefusesPosts) {
  Engine e;
  e.Start();
  e->Stop();
  const int32_t before = e->TaskCnt();
  Error err = e->PostTaskFunc("g", [] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err, ErrWorkStopped());
  EXPECT_EQ(err.Text(), "[停止工作]不能压入任务");
  EXPECT_EQ(e->TaskCnt(), before);
  EXPECT_EQ(e->Monitor_push->CurrN.load(), 0);
  EXPECT_EQ(e->pushfailcnt.load(), 0);
}

TEST(MultiGroupTaskTest, TasksTakenAfterTheStopCarryTheStopError) {
  Engine e;
  e.Start();
  TestGate gate;
  ASSERT_FALSE(e->PostTaskFunc("g", [&] { gate.Wait(); }));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  std::atomic<int> stopped_err{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(e->PostTaskArgs(
        "g", [&](MultiGroupTaskRec& r) { stopped_err += r.GetError() == ErrTaskAfterStop() ? 1 : 0; }, {}));
  e->Terminate();
  gate.Open();
  e->Stop();  // waits for the running group to drain
  EXPECT_EQ(stopped_err.load(), 3);
  EXPECT_EQ(ErrTaskAfterStop().Text(), "[工作停止]请勿执行耗时操作");
}

TEST(MultiGroupTaskTest, GroupQueueLimit) {
  Engine e(128, 8192);
  e.Start();
  TestGate gate;
  ASSERT_FALSE(e->PostTaskFunc("g", [&] { gate.Wait(); }));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  for (int i = 0; i < 8192; ++i) ASSERT_FALSE(e->PostTaskFunc("g", [] {})) << i;
  Error err = e->PostTaskFunc("g", [] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列[g]超过堆积数量[8192]！");
  EXPECT_EQ(e->pushfailcnt.load(), 1);
  EXPECT_EQ(e->TaskCnt(), 8192);
  EXPECT_EQ(e->Monitor_push->CurrN.load(), 8194);
  gate.Open();
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() < 8192; }));
  EXPECT_FALSE(e->PostTaskFunc("g", [] {}));
}

TEST(MultiGroupTaskTest, WorkerLimitHoldsBackFurtherGroups) {
  // With a maximum of 4 at most 3 group tasks run at once.
  Engine e(4);
  e.Start();
  TestGate gate;
  std::atomic<int> done{0};
  for (int g = 0; g < 5; ++g)
    ASSERT_FALSE(e->PostTaskFunc(Any::Int(g), [&] {
      gate.Wait();
      ++done;
    }));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few dispatcher passes
  EXPECT_EQ(gate.Arrived(), 3);
  EXPECT_EQ(e->worker_num.load(), 3);
  gate.Open();
  ASSERT_TRUE(PollUntil([&] { return done.load() == 5; }));
}

TEST(MultiGroupTaskTest, PerGroupWorkerLimit) {
  Engine e;
  e.Start();
  // Limit 0: the group's tasks may run in parallel, so a waits for b.
  e->ConfigChannelMaxWorkNum("free", 0);
  TestGate b_ran;
  std::atomic<int> result{-1};
  ASSERT_FALSE(e->PostTaskFunc("free", [&] { result = b_ran.Wait() ? 1 : 0; }));
  ASSERT_FALSE(e->PostTaskFunc("free", [&] { b_ran.Open(); }));
  ASSERT_TRUE(PollUntil([&] { return result.load() != -1; }, 25000));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(e->GetChannel("free")->work_max_cnt.load(), 0);
  // A negative limit counts as 1, for an existing group and a new one alike.
  e->ConfigChannelMaxWorkNum("free", -3);
  EXPECT_EQ(e->GetChannel("free")->work_max_cnt.load(), 1);
  e->ConfigChannelMaxWorkNum("later", -3);
  ASSERT_FALSE(e->PostTaskFunc("later", [] {}));
  EXPECT_EQ(e->GetChannel("later")->work_max_cnt.load(), 1);
}

TEST(MultiGroupTaskTest, PanicInATaskIsCapturedAndTheGroupGoesOn) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    if (v == Any("task failed")) ++panics;
    return true;  // no dump file
  });
  {
    Engine e;
    e.Start();
    std::atomic<int> ran{0};
    ASSERT_FALSE(e->PostTaskFunc("p", [] { Panic(Any("task failed")); }));
    ASSERT_FALSE(e->PostTaskFunc("p", [&] { ++ran; }));
    ASSERT_FALSE(e->PostTaskFunc("p", [] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(PollUntil([&] { return ran.load() == 1 && e->TaskCnt() == 0; }));
    // A task of the wrong shape is a panic too, caught the same way.
    auto rec = NewMultiGroupTaskRec();
    rec->paramFunc = MultiGroupTaskRec::FuncArgs([](const AnyList&) {});
    rec->Cb = onTaskFuncNoArgs;
    ASSERT_FALSE(e->PostTask("p", rec));
    ASSERT_FALSE(e->PostTaskFunc("q", [&] { ++ran; }));
    ASSERT_TRUE(PollUntil([&] { return ran.load() == 2 && e->TaskCnt() == 0; }));
  }
  utils::SetPanicHook({});
  EXPECT_EQ(panics.load(), 2);
}

TEST(MultiGroupTaskTest, IdleGroupsAreCleanedUp) {
  Engine e;
  e->ConfigFreeChannelTimeout(0.2);
  e.Start();
  std::atomic<int> ran{0};
  ASSERT_FALSE(e->PostTaskFunc("idle", [&] { ++ran; }));
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 1; }));
  EXPECT_EQ(e->channel_size.load(), 1);
  const int32_t made = e->channelPool_newN.load();
  // The message is written once the scan is over.
  ASSERT_TRUE(PollUntil([&] { return e->channel_size.load() == 0 && !e->LatestCleanupMsg().empty(); }, 15000));
  EXPECT_EQ(e->GetChannel("idle"), nullptr);
  EXPECT_NE(e->LatestCleanupMsg().find("清理[1]没有使用的通道"), std::string::npos) << e->LatestCleanupMsg();
  // A post to the id makes a new group.
  ASSERT_FALSE(e->PostTaskFunc("idle", [&] { ++ran; }));
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(e->channel_size.load(), 1);
  EXPECT_EQ(e->channelPool_newN.load(), made + 1);
  EXPECT_TRUE(e->WarnMsg().empty());
}

TEST(MultiGroupTaskTest, CleanupKeepsBusyAndRecentGroups) {
  Engine e;  // not started
  ASSERT_FALSE(e->PostTaskFunc("queued", [] {}));
  auto idle = e->GetChannel("queued");
  idle->Pop();  // empty now, but active just now
  e->taskcnt--;
  EXPECT_EQ(e->cleanup(60), 0);
  EXPECT_EQ(e->cleanup(0), 1);
  EXPECT_EQ(e->channel_size.load(), 0);
  // A poster that still holds the removed record is refused, not lost.
  Error err = idle->Push(NewMultiGroupTaskRec());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列[queued]被标记为不可用,请重新进行压入！");
}

TEST(MultiGroupTaskTest, PollingWorkers) {
  auto e = NewMultiGroupTask();  // work type 0
  e->ConfigMinWork(10).ConfigMaxWork(128);
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->worker_num.load(), 10);
  EXPECT_TRUE(DefaultPatrolTask()->Started());
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(e->PostTaskFunc("g", [&, i] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
    }));
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0; }));
  e->Stop();
  EXPECT_EQ(e->worker_num.load(), 0);
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(MultiGroupTaskTest, PollingWorkersStopAtTheMaximum) {
  auto e = NewMultiGroupTask();
  e->ConfigMinWork(10).ConfigMaxWork(4);
  ASSERT_FALSE(e->Start());
  EXPECT_EQ(e->worker_num.load(), 4);
  e->Stop();
  EXPECT_EQ(e->worker_num.load(), 0);
}

TEST(MultiGroupTaskTest, PollingWorkersGrowWhenTasksPileUp) {
  auto e = NewMultiGroupTask();
  e->ConfigMinWork(1).ConfigMaxWork(8).ConfigGrowIfTaskPiled(2);
  ASSERT_FALSE(e->Start());
  TestGate gate;
  for (int g = 0; g < 6; ++g) ASSERT_FALSE(e->PostTaskFunc(Any::Int(g), [&] { gate.Wait(); }));
  // The patrol task adds workers while the groups wait.
  EXPECT_TRUE(PollUntil([&] { return e->worker_num.load() >= 3; }));
  gate.Open();
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0; }));
  e->Stop();
}

TEST(MultiGroupTaskTest, PostsToAnUnstartedPollingEngineDoNotWait) {
  // Every post asks the patrol task for growth; more than its 128 pending
  // commands must not hold the poster.
  auto e = NewMultiGroupTask();
  e->ConfigGrowIfTaskPiled(1).ConfigMaxWork(0);  // growth always refused: tasks stay queued
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(e->PostTaskFunc("g", [] {}));
  EXPECT_EQ(e->TaskCnt(), 400);
  EXPECT_EQ(e->worker_num.load(), 0);
}

TEST(MultiGroupTaskTest, DefaultWorkersSettings) {
  ASSERT_TRUE(checkDefaultWorkers());
  const auto& w = DefaultWorkers();
  EXPECT_EQ(w.get(), DefaultWorkers().get());
  EXPECT_EQ(w->WorkType.load(), 1);
  EXPECT_EQ(w->config_max_work_num.load(), 128);
  EXPECT_EQ(w->config_min_work_num.load(), 20);
  EXPECT_EQ(w->GetChannelMaxQueueSize(), 8192);
  EXPECT_EQ(w->free_channel_timeout_secs.load(), 120.0);
  EXPECT_EQ(w->started.load(), 1);
  std::atomic<int> ran{0};
  ASSERT_FALSE(w->PostTaskFunc("default-test", [&] { ++ran; }));
  EXPECT_TRUE(PollUntil([&] { return ran.load() == 1; }));
}

TEST(ConcurrencyMultiGroupTask, ManyPostersKeepOrderPerPosterAndGroup) {
  Engine e;
  e.Start();
  constexpr int kPosters = 6, kGroups = 5, kEach = 400;
  std::mutex mu;
  std::vector<std::vector<int>> last(kPosters, std::vector<int>(kGroups, -1));
  std::atomic<int> bad{0}, ran{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kPosters; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int g = i % kGroups;
        Error err = e->PostTaskFunc(Any::Int(g), [&, p, g, i] {
          std::lock_guard<std::mutex> lk(mu);
          if (last[size_t(p)][size_t(g)] >= i) ++bad;
          last[size_t(p)][size_t(g)] = i;
          ++ran;
        });
        if (err) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(PollUntil([&] { return ran.load() == kPosters * kEach; }, 30000));
  EXPECT_EQ(bad.load(), 0);
}

TEST(ConcurrencyMultiGroupTask, PostsRacingTheCleanupAreNeverLost) {
  Engine e;
  e->ConfigFreeChannelTimeout(0);  // only the explicit clean-ups below
  e.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, refused{0}, ran{0}, removed{0};
  std::thread cleaner([&] {
    while (!stop.load()) removed += e->cleanup(0);
  });
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < 1500; ++i) {
        Error err = e->PostTaskFunc(Any::Int(p * 10 + i % 3), [&] { ++ran; });
        if (err) {
          ++refused;
        } else {
          ++accepted;
        }
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(PollUntil([&] { return ran.load() == accepted.load() && e->TaskCnt() == 0; }, 30000))
      << ran.load() << " of " << accepted.load();
  stop = true;
  cleaner.join();
  EXPECT_EQ(accepted.load() + refused.load(), 6000);
  EXPECT_TRUE(e->WarnMsg().empty()) << e->WarnMsg();
  EXPECT_GT(removed.load(), 0);
}

TEST(ConcurrencyMultiGroupTask, FirstUseOfDefaultWorkersFromManyTasks) {
  std::vector<std::thread> ts;
  std::vector<MultiGroupTask*> got(8, nullptr);
  for (size_t t = 0; t < got.size(); ++t) ts.emplace_back([&, t] { got[t] = DefaultWorkers().get(); });
  for (auto& t : ts) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_NE(got[0], nullptr);
}

// Ten times more busy groups than the engine runs at once: every group is
// served, none waits while others run again and again. Each task posts its
// group's next one, so no group's queue ever runs dry, and each also checks
// that its group's tasks run in order, one at a time. (A limit below
// DefaultWorkers' 128 keeps the thread count low for the sanitizers.)
TEST(ConcurrencyMultiGroupTask, EveryBusyGroupGetsItsTurn) {
  constexpr int kGroups = 300;
  struct Group {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<bool> bad{false};
  };
  struct State {
    std::vector<Group> groups = std::vector<Group>(kGroups);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
  };
  auto st = std::make_shared<State>();
  Engine e(31);
  e.Start();
  std::shared_ptr<MultiGroupTask> engine = e.w;
  std::weak_ptr<MultiGroupTask> weak = engine;
  // post(g, seq): the task that must be the seq-th run of group g.
  auto post = std::make_shared<std::function<void(int, int)>>();
  std::weak_ptr<std::function<void(int, int)>> self = post;
  *post = [st, weak, self](int g, int seq) {
    auto w = weak.lock();
    if (!w) return;
    Error err = w->PostTaskFunc(Any::Int(g), [st, self, g, seq] {
      Group& gr = st->groups[size_t(g)];
      if (gr.running.fetch_add(1) != 0 || gr.runs.load() != seq) gr.bad = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      gr.runs.fetch_add(1);
      gr.running.fetch_sub(1);
      if (st->stop.load()) return;
      if (auto p = self.lock()) (*p)(g, seq + 1);
    });
    if (err && !st->stop.load()) st->refused.fetch_add(1);
  };
  for (int g = 0; g < kGroups; ++g) (*post)(g, 0);
  const bool all = PollUntil(
      [&] {
        for (const Group& g : st->groups)
          if (g.runs.load() < 2) return false;
        return true;
      },
      30000);
  st->stop = true;
  e->Stop();
  int served = 0;
  for (const Group& g : st->groups) {
    if (g.runs.load() > 0) ++served;
    EXPECT_FALSE(g.bad.load());
  }
  EXPECT_TRUE(all) << served << " of " << kGroups << " groups ran";
  EXPECT_EQ(st->refused.load(), 0);
  // A start the dispatcher was making while Stop ran may end just after it.
  EXPECT_TRUE(PollUntil([&] { return e->worker_num.load() == 0; }));
}

}  // namespace
