// The polling workers: limits, start to the minimum, growth, idle shrink,
// close, and work functions that panic.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "tasks/poll_until.h"
#include "tasks/poll_workers.h"
#include "utils/panic_capture.h"

using namespace ephgate;
using namespace ephgate::tasks;
using testutil::PollUntil;

TEST(PollWorkersTest, MinimumAndMaximumFollowEachOther) {
  WorkersPtr w = NewWorkers();
  EXPECT_EQ(w->StatusString(), "worker:1|0|10");
  w->ConfigMin(10);
  w->ConfigMax(500);
  EXPECT_EQ(w->worker_min.load(), 10);
  EXPECT_EQ(w->WorkMax(), 500);
  w->ConfigMax(5);
  EXPECT_EQ(w->worker_min.load(), 5);
  EXPECT_EQ(w->WorkMax(), 5);
  w->ConfigMin(8);
  EXPECT_EQ(w->WorkMax(), 8);
  EXPECT_EQ(w->StatusString(), "worker:8|0|8");
}

TEST(PollWorkersTest, CheckStartBringsTheSetToItsMinimumAndCloseEndsIt) {
  WorkersPtr w = NewWorkers();
  std::atomic<int64_t> calls{0};
  w->SetOnWork([&] {
    ++calls;
    return false;
  });
  w->ConfigMin(10);
  w->ConfigMax(500);
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 10; }));
  EXPECT_EQ(w->StatusString(), "worker:10|10|500");
  ASSERT_TRUE(PollUntil([&] { return calls.load() >= 10; }));
  // Idle workers at the minimum stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(w->WorkNum(), 10);
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
  // Started again after the close.
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 10; }));
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}

TEST(PollWorkersTest, CloseRightAfterCheckStartThenCheckStartAgainIsNotLost) {
  WorkersPtr w = NewWorkers();
  w->SetOnWork([] { return false; });
  w->ConfigMin(3);
  for (int i = 0; i < 20; ++i) {
    w->CheckStart();
    w->Close();
  }
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 3; }));
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}

TEST(PollWorkersTest, WorkersAboveTheMinimumEndOnTheirSecondIdleTurn) {
  WorkersPtr w = NewWorkers();
  w->SetOnWork([] { return false; });
  w->ConfigMin(6);
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 6; }));
  w->ConfigMin(2);
  // Two idle turns above the minimum take about 200 ms.
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 2; }, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(w->WorkNum(), 2);
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}

TEST(PollWorkersTest, CheckGrowAddsAWorkerOnlyWhenNoneWasIdleRecently) {
  WorkersPtr w = NewWorkers();
  std::atomic<bool> busy{true};
  w->SetOnWork([&] {
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return busy.load();
  });
  w->ConfigMax(3);
  // Never idle yet: each call adds one, up to the maximum.
  for (int i = 0; i < 4; ++i) w->CheckGrow();
  EXPECT_EQ(w->WorkNum(), 3);
  busy = false;
  ASSERT_TRUE(PollUntil([&] { return !w->lastIdleT.IsZero(); }));
  // Above the minimum of 1, idle workers end; a fresh idle time holds growth back.
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 1; }, 30000));
  w->CheckGrow();
  EXPECT_EQ(w->WorkNum(), 1);
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}

TEST(PollWorkersTest, PanickingWorkFunctionIsCapturedAndTheSetGoesOn) {
  std::atomic<int> panics{0};
  utils::SetPanicHook([&](const Any& v, const AnyList&) {
    if (v == Any("work failed") || v == Any("std failure")) ++panics;
    return true;
  });
  WorkersPtr w = NewWorkers();
  std::atomic<int> calls{0};
  w->SetOnWork([&] {
    const int n = ++calls;
    if (n == 1) Panic(Any("work failed"));
    if (n == 2) throw std::runtime_error("std failure");
    return false;
  });
  w->ConfigMin(1);
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return calls.load() >= 5; }));
  EXPECT_EQ(panics.load(), 2);
  EXPECT_EQ(w->WorkNum(), 1);
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
  utils::SetPanicHook({});
}

TEST(PollWorkersTest, WithoutAWorkFunctionWorkersWaitForOne) {
  WorkersPtr w = NewWorkers();
  w->CheckStart();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 1; }));
  std::atomic<int> calls{0};
  w->SetOnWork([&] {
    ++calls;
    return false;
  });
  ASSERT_TRUE(PollUntil([&] { return calls.load() > 0; }));
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}

TEST(ConcurrencyPollWorkers, EveryUnitOfWorkIsDoneOnce) {
  WorkersPtr w = NewWorkers();
  constexpr int64_t kUnits = 20000;
  std::atomic<int64_t> next{0}, done{0};
  w->SetOnWork([&] {
    if (next.fetch_add(1) >= kUnits) return false;
    ++done;
    return true;
  });
  w->ConfigMin(4);
  w->ConfigMax(8);
  w->CheckStart();
  std::vector<std::thread> growers;
  for (int i = 0; i < 4; ++i)
    growers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) w->CheckGrow();
    });
  for (auto& t : growers) t.join();
  EXPECT_LE(w->WorkNum(), 8);
  ASSERT_TRUE(PollUntil([&] { return done.load() == kUnits; }));
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 4; }, 30000));
  w->Close();
  ASSERT_TRUE(PollUntil([&] { return w->WorkNum() == 0; }, 30000));
}
