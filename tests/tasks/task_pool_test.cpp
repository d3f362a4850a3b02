// The task pool, and the grouped task engine of work type 2 that feeds one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/multi_group_task.h"
#include "tasks/poll_until.h"
#include "tasks/task_pool.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;
using testutil::TestGate;

namespace {

TaskPoolPtr makePool(int64_t capacity, int32_t min, int32_t max) {
  TaskPoolPtr p = NewTaskPool(capacity);
  p->WorkMin = min;
  p->WorkMax = max;
  return p;
}

RunableProc waitOn(TestGate& gate) {
  return [&gate](TaskWorker&, const AnyList&) { gate.Wait(); };
}

}  // namespace

TEST(TaskPoolTest, RunMinWorkersStartsTheMinimumWithinTheMaximum) {
  struct Case {
    int32_t min, max, want;
  };
  for (const Case c : {Case{20, 128, 20}, Case{5, 3, 3}, Case{0, 10, 0}}) {
    SCOPED_TRACE(c.min);
    TaskPoolPtr p = makePool(64, c.min, c.max);
    p->RunMinWorkers();
    EXPECT_EQ(p->WorkN.Load(), c.want);
    p->RunMinWorkers();  // already there: nothing more
    EXPECT_EQ(p->WorkN.Load(), c.want);
    p->Close();
    EXPECT_EQ(p->WorkN.Load(), 0);
  }
}

TEST(TaskPoolTest, CheckRunWorkerGrowsOnlyWhenTwentyWait) {
  struct Case {
    int waiting;
    int32_t grown;
  };
  for (const Case c : {Case{25, 1}, Case{19, 0}, Case{20, 1}}) {
    SCOPED_TRACE(c.waiting);
    TestGate gate;
    TaskPoolPtr p = makePool(1024, 20, 128);
    p->RunMinWorkers();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(p->PostTask(waitOn(gate), {}));
    ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 20; }));
    for (int i = 0; i < c.waiting; ++i) ASSERT_TRUE(p->PostTask(waitOn(gate), {}));
    EXPECT_EQ(p->GetTaskNum(), c.waiting);
    p->CheckRunWorker();
    EXPECT_EQ(p->WorkN.Load(), 20 + c.grown);
    gate.Open();
    p->Close();
  }
}

TEST(TaskPoolTest, CheckReleaseWorkerEndsTheSurplusButNeverGoesBelowTheMinimum) {
  TaskPoolPtr p = makePool(1024, 30, 128);
  p->RunMinWorkers();
  ASSERT_EQ(p->WorkN.Load(), 30);
  p->WorkMin = 20;
  p->CheckReleaseWorker();
  EXPECT_EQ(p->TaskPush.load(), 10);
  // A second check before the workers took their end messages counts the
  // same surplus again; the extra end messages are ignored at the minimum.
  p->CheckReleaseWorker();
  ASSERT_TRUE(PollUntil([&] { return p->TaskPop.load() == p->TaskPush.load(); }));
  EXPECT_EQ(p->WorkN.Load(), 20);
  p->CheckReleaseWorker();  // nothing surplus: no message
  EXPECT_EQ(p->TaskPop.load(), p->TaskPush.load());
  // A waiting message holds the release back.
  TestGate gate;
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(p->PostTask(waitOn(gate), {}));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 20; }));
  p->WorkMin = 10;
  const int64_t pushed = p->TaskPush.load();
  p->CheckReleaseWorker();
  EXPECT_EQ(p->TaskPush.load(), pushed);
  gate.Open();
  p->Close();
}

TEST(TaskPoolTest, PostIsRefusedWhenTheQueueHoldsMaxCache) {
  TaskPoolPtr p = NewTaskPool(8192);
  EXPECT_EQ(p->maxCache, 8192);
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(p->PostTask([](TaskWorker&, const AnyList&) {}, {}));
  EXPECT_EQ(p->GetTaskNum(), 8192);
  EXPECT_FALSE(p->PostTask([](TaskWorker&, const AnyList&) {}, {}));
  EXPECT_EQ(p->TaskPush.load(), 8192);
  p->Close();
}

TEST(TaskPoolTest, WorkersRunProceduresWithTheirArguments) {
  TaskPoolPtr p = makePool(16, 1, 1);
  p->RunMinWorkers();
  std::mutex mu;
  std::vector<int64_t> got;
  uint64_t goid = 0;
  TaskPool* owner = nullptr;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p->PostTask(
        [&](TaskWorker& w, const AnyList& args) {
          std::lock_guard<std::mutex> lk(mu);
          got.push_back(args.at(0).Int());
          goid = w.GoID;
          owner = w.Owner.get();
        },
        {i}));
  }
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return got.size() == 5;
  }));
  p->Close();
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_NE(goid, 0u);
  EXPECT_EQ(owner, p.get());
}

TEST(TaskPoolTest, CloseEndsEveryWorkerAndDropsWaitingTasks) {
  TestGate gate;
  TaskPoolPtr p = makePool(64, 2, 2);
  p->RunMinWorkers();
  std::atomic<int> ran{0};
  auto counted = [&](TaskWorker&, const AnyList&) {
    ++ran;
    gate.Wait();
  };
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(p->PostTask(counted, {}));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 2; }));
  std::thread closer([&] { p->Close(); });
  ASSERT_TRUE(PollUntil([&] { return p->Terminated.load() == 1; }));
  EXPECT_FALSE(p->PostTask(counted, {}));
  gate.Open();
  closer.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(p->WorkN.Load(), 0);
  EXPECT_EQ(p->closeW.Count(), 0);
  EXPECT_EQ(p->TaskPush.load(), 7 + 2);  // tasks and one end message per worker
  EXPECT_EQ(p->TaskPop.load(), 9);
  // Nothing starts any more.
  p->RunMinWorkers();
  EXPECT_EQ(p->WorkN.Load(), 0);
}

TEST(TaskPoolTest, CloseEndsWorkersWhoseEndMessageFoundNoRoom) {
  TestGate gate;
  TaskPoolPtr p = makePool(2, 2, 2);
  p->RunMinWorkers();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p->PostTask(waitOn(gate), {}));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 2; }));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p->PostTask(waitOn(gate), {}));  // queue full
  std::thread closer([&] { p->Close(); });
  gate.Open();
  closer.join();
  EXPECT_EQ(p->WorkN.Load(), 0);
}

TEST(TaskPoolTest, PanickingProcedureEndsItsWorkerUnderTheCapture) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    if (v == Any("proc failed")) ++panics;
    return true;
  });
  TaskPoolPtr p = makePool(64, 2, 4);
  p->RunMinWorkers();
  ASSERT_TRUE(p->PostTask([](TaskWorker&, const AnyList&) { Panic(Any("proc failed")); }, {}));
  ASSERT_TRUE(PollUntil([&] { return p->WorkN.Load() == 1 && panics.load() == 1; }));
  std::atomic<int> ran{0};
  ASSERT_TRUE(p->PostTask([&](TaskWorker&, const AnyList&) { ++ran; }, {}));
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 1; }));
  p->Close();
  utils::SetPanicHook({});
}

// ---- The engine of work type 2 ------------------------------------------------------

namespace {

struct PoolEngine {
  std::shared_ptr<MultiGroupTask> w = NewMultiGroupTask();
  PoolEngine(int32_t min, int32_t max) {
    w->ConfigMinWork(min).ConfigMaxWork(max);
    w->WorkType = 2;
    EXPECT_FALSE(w->Start());
  }
  ~PoolEngine() { w->Stop(); }
  MultiGroupTask* operator->() { return w.get(); }
};

}  // namespace

TEST(MultiGroupTaskPoolTest, GroupsRunOnThePoolWorkers) {
  PoolEngine e(3, 16);
  ASSERT_TRUE(PollUntil([&] { return e->GetTaskPool() != nullptr; }));
  TaskPoolPtr pool = e->GetTaskPool();
  EXPECT_EQ(pool->WorkMin.load(), 3);
  EXPECT_EQ(pool->WorkMax.load(), 16);
  EXPECT_EQ(pool->maxCache, e->GetChannelMaxQueueSize());
  ASSERT_TRUE(PollUntil([&] { return pool->WorkN.Load() == 3; }));
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, overlap{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(e->PostTaskFunc("g", [&, i] {
      if (++inside > 1) ++overlap;
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      --inside;
    }));
  }
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0 && e->worker_num.load() == 0; }));
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  // The group records the pool worker that ran it.
  EXPECT_NE(e->GetChannel("g")->last_goroute_id.load(), 0u);
}

TEST(MultiGroupTaskPoolTest, MinimumZeroStillRunsASingleGroup) {
  PoolEngine e(0, 16);
  std::atomic<int> ran{0};
  ASSERT_FALSE(e->PostTaskFunc("one", [&] { ++ran; }));
  ASSERT_TRUE(PollUntil([&] { return ran.load() == 1; }));
}

TEST(MultiGroupTaskPoolTest, StopWaitsForHandedOverGroupsThenClosesThePool) {
  TestGate gate;
  std::atomic<int> ran{0}, stopped_err{0};
  std::shared_ptr<MultiGroupTask> w;
  {
    PoolEngine e(2, 16);
    w = e.w;
    for (int g = 0; g < 4; ++g) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(e->PostTaskArgs(g,
                                     [&](MultiGroupTaskRec& rec) {
                                       gate.Wait();
                                       if (rec.GetError()) ++stopped_err;
                                       ++ran;
                                     },
                                     {}));
      }
    }
    // Two groups run on the two workers; two more wait in the pool's queue.
    ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 2 && e->worker_num.load() == 4; }));
    std::thread opener([&] {
      PollUntil([&] { return w->isTerminated.load() == 1; });
      gate.Open();
    });
    e->Stop();
    opener.join();
    EXPECT_EQ(ran.load(), 12);
    EXPECT_EQ(e->worker_num.load(), 0);
  }
  EXPECT_GT(stopped_err.load(), 0);
  TaskPoolPtr pool = w->GetTaskPool();
  ASSERT_TRUE(PollUntil([&] { return pool->Terminated.load() == 1 && pool->WorkN.Load() == 0; }));
}

TEST(ConcurrencyTaskPool, ManyPostersAndWorkersShareOneQueue) {
  TaskPoolPtr p = makePool(100000, 2, 8);
  p->RunMinWorkers();
  constexpr int kPosters = 6, kEach = 2000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kPosters; ++t) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) {
        if (!p->PostTask([&](TaskWorker&, const AnyList& a) { sum += a.at(0).Int(); }, {i})) ++refused;
        if (i % 100 == 0) {
          p->CheckRunWorker();
          p->CheckReleaseWorker();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 0);
  const int64_t want = int64_t(kPosters) * kEach * (kEach + 1) / 2;
  ASSERT_TRUE(PollUntil([&] { return sum.load() == want; }));
  EXPECT_GE(p->WorkN.Load(), 2);
  EXPECT_LE(p->WorkN.Load(), 8);
  p->Close();
  EXPECT_EQ(p->WorkN.Load(), 0);
}

TEST(ConcurrencyTaskPool, EngineOfWorkTypeTwoKeepsOrderPerGroup) {
  PoolEngine e(2, 32);
  constexpr int kGroups = 8, kEach = 300;
  std::vector<std::vector<int>> seen(kGroups);
  std::vector<std::thread> ts;
  for (int g = 0; g < kGroups; ++g) {
    ts.emplace_back([&, g] {
      for (int i = 0; i < kEach; ++i) {
        // One group's tasks never overlap, so its vector needs no lock.
        while (e->PostTaskFunc(g, [&, g, i] { seen[g].push_back(i); })) std::this_thread::yield();
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(PollUntil([&] { return e->TaskCnt() == 0 && e->worker_num.load() == 0; }));
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_EQ(seen[g].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[g][i], i);
  }
}
