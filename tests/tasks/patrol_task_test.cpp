#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/patrol_task.h"
#include "tasks/poll_until.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

namespace {

std::shared_ptr<PatrolTask> started() {
  auto p = NewPatrolTask();
  EXPECT_TRUE(p->CheckStart());
  EXPECT_TRUE(p->CheckStart());  // a second start does nothing
  return p;
}

TEST(PatrolTaskTest, RunOnceRunsOnThePatrolTask) {
  auto p = started();
  std::atomic<int> got{0};
  std::thread::id where;
  std::mutex mu;
  p->AddTaskOnceA1(
      [&](const Any& v) {
        std::lock_guard<std::mutex> lk(mu);
        where = std::this_thread::get_id();
        got = int(v.Int());
      },
      Any(42));
  ASSERT_TRUE(PollUntil([&] { return got.load() == 42; }, 30000));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(PatrolTaskTest, ItemRunsAtMostOncePerInterval) {
  auto p = started();
  // Shared with the callback: the patrol task outlives the test.
  struct Runs {
    std::mutex mu;
    std::vector<int64_t> ms;  // monotonic
  };
  auto runs = std::make_shared<Runs>();
  p->AddPatrolItem("item", 400 * Millisecond,
                   [runs](const Any& id, const AnyList& args) {
                     EXPECT_EQ(id, Any("item"));
                     EXPECT_EQ(args, (AnyList{1, "x"}));
                     std::lock_guard<std::mutex> lk(runs->mu);
                     runs->ms.push_back(MonoNanos() / 1000000);
                   },
                   {1, "x"});
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(runs->mu);
    return runs->ms.size() >= 3;
  }));
  p->RemovePatrolItem("item");
  EXPECT_TRUE(PollUntil([&] { return p->ItemCount() == 0; }));
  std::lock_guard<std::mutex> lk(runs->mu);
  for (size_t i = 1; i < runs->ms.size(); ++i) EXPECT_GE(runs->ms[i] - runs->ms[i - 1], 400);
}

using Counter = std::shared_ptr<std::atomic<int>>;  // shared with callbacks that may outlive a test
Counter counter() { return std::make_shared<std::atomic<int>>(0); }

TEST(PatrolTaskTest, ReplaceAndRemove) {
  auto p = started();
  Counter a = counter(), b = counter();
  p->AddPatrolItem("i", 100 * Hour, [a](const Any&, const AnyList&) { ++*a; }, {});
  ASSERT_TRUE(PollUntil([&] { return a->load() == 1; }));
  // Replacing keeps the last run: the new callback does not run early.
  p->AddPatrolItem("i", 100 * Hour, [b](const Any&, const AnyList&) { ++*b; }, {});
  p->RemovePatrolItem("absent");
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(a->load(), 1);
  EXPECT_EQ(b->load(), 0);
  EXPECT_EQ(p->ItemCount(), 1);
  p->RemovePatrolItem("i");
  ASSERT_TRUE(PollUntil([&] { return p->ItemCount() == 0; }));
  // Code 10 runs a callback once with the id and arguments.
  Counter once = counter();
  p->CallOnce(Any::Int(5), [once](const Any& id, const AnyList& args) { *once = int(id.Int() + args.at(0).Int()); },
              {Any(1)});
  ASSERT_TRUE(PollUntil([&] { return once->load() == 6; }));
  PatrolCmd unknown;
  unknown.code = 99;
  p->innerPushCmd(unknown);
}

TEST(PatrolTaskTest, AFailingItemDoesNotEndThePatrol) {
  Counter panics = counter();
  utils::SetPanicHook([panics](const Any&, const AnyList&) {
    ++*panics;
    return true;
  });
  auto p = started();
  Counter good = counter(), after = counter();
  p->AddPatrolItem("bad", Duration(), [](const Any&, const AnyList&) { Panic(Any("item failed")); }, {});
  p->AddPatrolItem("good", Duration(), [good](const Any&, const AnyList&) { ++*good; }, {});
  EXPECT_TRUE(PollUntil([&] { return good->load() >= 3; }));
  p->AddTaskOnceA1([](const Any&) { Panic(Any("once failed")); }, {});
  p->AddTaskOnceA1([after](const Any&) { ++*after; }, {});
  EXPECT_TRUE(PollUntil([&] { return after->load() == 1; }));
  p->RemovePatrolItem("bad");
  p->RemovePatrolItem("good");
  EXPECT_TRUE(PollUntil([&] { return p->ItemCount() == 0; }));
  utils::SetPanicHook({});
  EXPECT_GE(panics->load(), 4);
}

TEST(PatrolTaskTest, ProcessWideInstance) {
  ASSERT_TRUE(checkDefaultPatrol());
  EXPECT_EQ(DefaultPatrolTask().get(), DefaultPatrolTask().get());
}

TEST(ConcurrencyPatrolTask, ManySendersOneReader) {
  auto p = started();
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) p->AddTaskOnceA1([&](const Any&) { ++n; }, {});
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(PollUntil([&] { return n.load() == 2000; }));
}

}  // namespace
