// The queue task: limits, growth and idle shrink, callbacks, stop, pops and
// status texts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/capture_fd.h"
#include "tasks/poll_until.h"
#include "tasks/queue_task.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;
using testutil::TestGate;

namespace {

// Values of the lists a callback received, under a lock.
struct Seen {
  std::mutex mu;
  std::vector<int64_t> v;
  void Add(const AnyList& args) {
    std::lock_guard<std::mutex> lk(mu);
    v.push_back(args.at(0).Int());
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return v.size();
  }
};

}  // namespace

TEST(QueueTaskTest, Defaults) {
  QueueTaskPtr q = NewQueueTaskFunc();
  EXPECT_EQ(q->max_queue_size.load(), 1024);
  EXPECT_EQ(q->grow_worker_if_task_num.load(), 1);
  EXPECT_EQ(q->IdleSleepTime(), Millisecond * 100);
  EXPECT_EQ(q->worker_num.Load(), 0);
  EXPECT_EQ(q->min_work_cnt.load(), 0);
  EXPECT_EQ(q->max_work_cnt.load(), 0);
}

TEST(QueueTaskTest, IdleSleepSetters) {
  struct Case {
    int64_t first_ms, second_ms, want_ms;
  };
  for (const Case c : {Case{0, 0, 100}, Case{2000, 2000, 2000}, Case{-5, 30, 30}, Case{50, 0, 100}}) {
    QueueTaskPtr q = NewQueueTaskFunc();
    q->ConfigIdleSleepTime(Millisecond * c.first_ms).ConfigIdleSleepTime(Millisecond * c.second_ms);
    EXPECT_EQ(q->IdleSleepTime(), Millisecond * c.want_ms) << c.first_ms << " " << c.second_ms;
    QueueTaskPtr r = NewQueueTaskFunc();
    r->ConfigIntervalCallBack(Millisecond * c.second_ms, [] {});
    EXPECT_EQ(r->IdleSleepTime(), Millisecond * (c.second_ms <= 0 ? 100 : c.second_ms));
  }
}

TEST(QueueTaskTest, QueueLimitAndStatusTexts) {
  QueueTaskPtr q = NewQueueTaskFunc();
  q->grow_worker_if_task_num = 0;  // nobody takes anything
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(q->Push({i}));
  Error err = q->Push({1024});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列超过堆积数量[1024]！");
  EXPECT_EQ(q->push_fail_cnt.load(), 1);
  EXPECT_EQ(q->Count(), 1024);
  EXPECT_EQ(q->PopTaskArgMaxFunc(1021, nullptr), 1021);
  EXPECT_EQ(q->StatusString(), "max_size:1024,remain:3,worknum:0/0,push_fail:1");
  EXPECT_EQ(q->String(), R"({"max_size":1024,"remain":3,"worknum":0,"push_fail_cnt":1})");
  auto pop = NewMonitorSpeedNTimeRec();
  auto push = NewMonitorSpeedNTimeRec();
  q->ConfigMonitor(pop, push);
  ASSERT_FALSE(q->Push({7}));
  EXPECT_EQ(q->PopTaskArg(), AnyList{0 + 1021});
  EXPECT_EQ(q->StatusString(), "max_size:1024,remain:3,worknum:0/0,push_fail:1pop:0(s) 1push:0(s) 1");
  EXPECT_EQ(q->String(),
            R"({"max_size":1024,"remain":3,"worknum":0,"push_fail_cnt":1,"pop":"0(s) 1","push":"0(s) 1"})");
}

TEST(QueueTaskTest, StartWithoutCallbacksWarnsAndOnlySleeps) {
  QueueTaskPtr q = NewQueueTaskFunc();
  {
    testutil::CaptureFd err(2);
    q->Start();
    EXPECT_EQ(err.Text(), "[QueueTask.Start()]回调事件没有赋值！");
  }
  EXPECT_EQ(q->min_work_cnt.load(), 1);
  EXPECT_EQ(q->max_work_cnt.load(), 1);
  EXPECT_EQ(q->worker_num.Load(), 1);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Push({i}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(q->Count(), 3);
  EXPECT_EQ(q->StatusString(), "max_size:1024,remain:3,worknum:1/1");
  q->Stop();
  EXPECT_EQ(q->worker_num.Load(), 0);
}

TEST(QueueTaskTest, PushesGrowOneWorkerAtATimeUpToTheMaximum) {
  QueueTaskPtr q = NewQueueTaskFunc();
  q->ConfigWorkNum(0, 4).ConfigIdleSleepTime(Millisecond * 5000);  // workers without callbacks take nothing
  const std::vector<int32_t> want{0, 1, 2, 3, 4, 4, 4};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_FALSE(q->Push({int(i)}));
    EXPECT_EQ(q->worker_num.Load(), want[i]) << "after push " << i + 1;
  }
  q->Stop();  // wakes the sleeping workers
  EXPECT_EQ(q->worker_num.Load(), 0);
  EXPECT_EQ(q->Count(), 7);
}

TEST(QueueTaskTest, IdleWorkersAboveTheMinimumEndAfterASecond) {
  QueueTaskPtr q = NewQueueTaskFunc();
  std::atomic<int> idle_calls{0};
  Seen seen;
  q->ConfigWorkNum(1, 3).ConfigIdleSleepTime(Millisecond * 20);
  q->ConfigTaskCallBackFunc([&](const AnyList& a) { seen.Add(a); });
  q->ConfigIdleCallBackFunc([&](WorkerRec& w) {
    EXPECT_EQ(w.Owner(), q.get());
    ++idle_calls;
  });
  q->Start();
  ASSERT_TRUE(q->checkGrowWork());
  ASSERT_TRUE(q->checkGrowWork());
  EXPECT_FALSE(q->checkGrowWork());
  EXPECT_EQ(q->worker_num.Load(), 3);
  ASSERT_TRUE(PollUntil([&] { return q->worker_num.Load() == 1; }, 30000));
  // The last one, at the minimum, stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(q->worker_num.Load(), 1);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Push({i}));
  ASSERT_TRUE(PollUntil([&] { return seen.Size() == 5; }));
  EXPECT_GT(idle_calls.load(), 0);
  q->Stop();
}

TEST(QueueTaskTest, WorkCallbackGetsTheWorkerRecord) {
  QueueTaskPtr q = NewQueueTaskFunc();
  Seen seen;
  std::atomic<bool> state_ok{true};
  std::vector<uint8_t> exit_states;
  std::mutex mu;
  q->ConfigWorkCallBackCallBackFunc([&](WorkerRec& w, const AnyList& a) {
    if (w.State() != 1 || w.IdleTime() != Duration() || w.Owner() != q.get()) state_ok = false;
    w.TagPtr = Any("mine");
    seen.Add(a);
  });
  q->ConfigIdleCallBackFunc([&](WorkerRec& w) {
    std::lock_guard<std::mutex> lk(mu);
    exit_states.push_back(w.State());
  });
  q->ConfigIdleSleepTime(Millisecond * 10).Start();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(q->Push({i}));
  ASSERT_TRUE(PollUntil([&] { return seen.Size() == 20; }));
  q->Stop();
  EXPECT_TRUE(state_ok.load());
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(exit_states.empty());
  EXPECT_EQ(exit_states.back(), 0);  // the idle callback once more on the way out
}

TEST(QueueTaskTest, StopRefusesPushesKeepsTheQueueAndStartsAgain) {
  QueueTaskPtr q = NewQueueTaskFunc();
  TestGate gate;
  Seen seen;
  q->ConfigTaskCallBackFunc([&](const AnyList& a) {
    gate.Wait();
    seen.Add(a);
  });
  q->grow_worker_if_task_num = 0;
  q->Start();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(q->Push({i}));
  ASSERT_TRUE(PollUntil([&] { return gate.Arrived() == 1; }));
  std::thread stopper([&] { q->Stop(); });
  ASSERT_TRUE(PollUntil([&] { return q->isTerminated.load() == 1; }));
  Error err = q->Push({99});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "任务已经请求停止！");
  EXPECT_EQ(q->push_fail_cnt.load(), 0);
  gate.Open();
  stopper.join();  // Stop waited for the worker in its callback
  EXPECT_EQ(q->worker_num.Load(), 0);
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_EQ(q->Count(), 3);
  q->Start();
  ASSERT_TRUE(PollUntil([&] { return seen.Size() == 4; }));
  q->Stop();
  EXPECT_EQ(seen.v, (std::vector<int64_t>{0, 1, 2, 3}));
}

TEST(QueueTaskTest, IntervalModePopsInBatches) {
  QueueTaskPtr q = NewQueueTaskFunc();
  Seen seen;
  std::atomic<int> calls{0};
  q->ConfigIntervalCallBack(Millisecond * 10, [&] {
    ++calls;
    q->PopTaskArgMaxFunc(10, [&](const AnyList& a) {
      seen.Add(a);
      return true;
    });
  });
  q->ConfigMaxNum(1).Start();
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(q->Push({i}));
  ASSERT_TRUE(PollUntil([&] { return seen.Size() == 25; }));
  q->Stop();
  std::vector<int64_t> want;
  for (int i = 0; i < 25; ++i) want.push_back(i);
  EXPECT_EQ(seen.v, want);
  EXPECT_GE(calls.load(), 3);
}

TEST(QueueTaskTest, PopTaskArgMaxFunc) {
  QueueTaskPtr q = NewQueueTaskFunc();
  q->grow_worker_if_task_num = 0;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Push({i}));
  EXPECT_EQ(q->PopTaskArgMaxFunc(10, [](const AnyList&) { return true; }), 3);
  EXPECT_EQ(q->Count(), 0);
  EXPECT_EQ(q->PopTaskArg(), AnyList{});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Push({i}));
  // A callback that refuses stops the pop; its list counts as taken.
  EXPECT_EQ(q->PopTaskArgMaxFunc(10, [](const AnyList& a) { return a.at(0).Int() != 1; }), 2);
  EXPECT_EQ(q->Count(), 3);
  EXPECT_EQ(q->PopTaskArgMaxFunc(2, [](const AnyList&) { return true; }), 2);
  EXPECT_EQ(q->PopTaskArg(), AnyList{4});
}

TEST(QueueTaskTest, PanicInACallbackEndsTheWorkerUntilAPushGrowsOne) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    if (v == Any("queue cb failed")) ++panics;
    return true;
  });
  QueueTaskPtr q = NewQueueTaskFunc();
  Seen seen;
  q->ConfigTaskCallBackFunc([&](const AnyList& a) {
    if (a.at(0).Int() < 0) Panic(Any("queue cb failed"));
    seen.Add(a);
  });
  q->ConfigIdleSleepTime(Millisecond * 10).Start();
  ASSERT_FALSE(q->Push({-1}));
  ASSERT_TRUE(PollUntil([&] { return panics.load() == 1 && q->worker_num.Load() == 0; }));
  ASSERT_FALSE(q->Push({1}));
  ASSERT_FALSE(q->Push({2}));  // two queued: growth
  ASSERT_TRUE(PollUntil([&] { return seen.Size() == 2; }));
  q->Stop();
  utils::SetPanicHook({});
}

TEST(ConcurrencyQueueTask, ManyProducersEveryListTakenOnce) {
  QueueTaskPtr q = NewQueueTaskFunc();
  std::atomic<int64_t> sum{0}, n{0};
  q->ConfigTaskCallBackFunc([&](const AnyList& a) {
    sum += a.at(0).Int();
    ++n;
  });
  q->ConfigWorkNum(1, 6).ConfigMaxQueueSize(100000).ConfigIdleSleepTime(Millisecond * 5).Start();
  constexpr int kProducers = 6, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kProducers; ++t) {
    ts.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_FALSE(q->Push({i}));
    });
  }
  // A consumer of its own pops at the same time.
  std::atomic<bool> done{false};
  std::thread popper([&] {
    while (!done) {
      q->PopTaskArgMaxFunc(50, [&](const AnyList& a) {
        sum += a.at(0).Int();
        ++n;
        return true;
      });
    }
  });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(PollUntil([&] { return n.load() == int64_t(kProducers) * kEach; }));
  done = true;
  popper.join();
  EXPECT_EQ(sum.load(), int64_t(kProducers) * kEach * (kEach + 1) / 2);
  EXPECT_LE(q->worker_num.Load(), 6);
  q->Stop();
  EXPECT_EQ(q->worker_num.Load(), 0);
}

TEST(ConcurrencyQueueTask, LimitHoldsUnderConcurrentPushes) {
  QueueTaskPtr q = NewQueueTaskFunc();
  q->grow_worker_if_task_num = 0;
  q->ConfigMaxQueueSize(500);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (q->Push({i}) ? refused : ok)++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 500);
  EXPECT_EQ(refused.load(), 1100);
  EXPECT_EQ(q->push_fail_cnt.load(), 1100);
  EXPECT_EQ(q->Count(), 500);
}
