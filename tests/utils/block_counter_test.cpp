#include "utils/block_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "utils/time_text.h"

__attribute__((noinline)) ephgate::utils::BlockItemPtr EphgateBlockTestHolder(ephgate::utils::BlockCounter& c) {
  auto item = c.BeginUse2();
  asm volatile("" ::: "memory");
  return item;
}

namespace ephgate::utils {
namespace {

TEST(BlockCounter, GateOfFive) {
  auto c = NewBlockCounter(5);
  EXPECT_EQ(c->UseCnt(), 0);
  EXPECT_EQ(c->Max(), 5);
  for (int i = 0; i < 5; ++i) c->BeginUse();
  EXPECT_EQ(c->UseCnt(), 5);
  EXPECT_FALSE(c->TryBeginUse());
  EXPECT_EQ(c->UseCnt(), 5);

  std::atomic<bool> in{false};
  std::thread sixth([&] {
    c->BeginUse();
    in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in.load()) << "the sixth holder must wait";
  EXPECT_TRUE(c->EndUse());
  sixth.join();
  EXPECT_TRUE(in.load());
  EXPECT_EQ(c->UseCnt(), 5);
}

TEST(BlockCounter, ReleaseWithoutTakeNeitherBlocksNorGrowsTheGate) {
  auto c = NewBlockCounter(2);
  EXPECT_FALSE(c->EndUse());
  EXPECT_FALSE(c->EndUse());
  EXPECT_EQ(c->UseCnt(), 0);
  EXPECT_TRUE(c->TryBeginUse());
  EXPECT_TRUE(c->TryBeginUse());
  EXPECT_FALSE(c->TryBeginUse()) << "extra give-backs must not add slots";
  EXPECT_TRUE(c->EndUse());
  EXPECT_EQ(c->UseCnt(), 1);
}

TEST(BlockCounter, ItemEndUseCountsOnce) {
  auto c = NewBlockCounter(2);
  auto a = c->BeginUse2();
  auto b = c->BeginUse2();
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(c->UseCnt(), 2);
  a->EndUse();
  a->EndUse();
  EXPECT_EQ(c->UseCnt(), 1) << "b still holds its slot";
  b->EndUse();
  EXPECT_EQ(c->UseCnt(), 0);
}

TEST(BlockCounter, ReportListsHoldersOldestFirst) {
  auto c = NewBlockCounter(5);
  c->ConfigID("db");
  EXPECT_EQ(c->Id(), "db");
  EXPECT_EQ(c->String(), "max:5, block cnt:0\r\n");

  c->BeginUse();  // counted, not listed
  auto older = EphgateBlockTestHolder(*c);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto newer = c->BeginUse2();
  older->SetDebugInfo("conn 1");
  EXPECT_EQ(older->DebugInfo(), "conn 1");

  const std::string report = c->String();
  const std::string head = "max:5, block cnt:3\r\n";
  ASSERT_EQ(report.rfind(head, 0), 0u) << report;
  const std::string first = Sprintf("id:%d, start block time:%s, debuginfo:conn 1, callstack:\r\n%s\r\n\r\n",
                                    older->Id(), DateTimeString2(older->BeginTime()), older->CallStack());
  const std::string second = Sprintf("id:%d, start block time:%s, debuginfo:, callstack:\r\n%s\r\n\r\n", newer->Id(),
                                     DateTimeString2(newer->BeginTime()), newer->CallStack());
  EXPECT_EQ(report, head + first + second);
  EXPECT_NE(older->CallStack().find("EphgateBlockTestHolder"), std::string::npos) << older->CallStack();

  older->EndUse();
  EXPECT_EQ(c->String(), "max:5, block cnt:2\r\n" + second);
}

TEST(BlockCounter, ItemOutlivingItsGate) {
  BlockItemPtr item;
  {
    auto c = NewBlockCounter(1);
    item = c->BeginUse2();
  }
  item->EndUse();  // nothing to give back to; must not fail
  EXPECT_FALSE(item->String().empty());
}

TEST(BlockCounter, NegativeSizeIsAnEmptyGate) {
  auto c = NewBlockCounter(-3);
  EXPECT_EQ(c->Max(), 0);
  EXPECT_FALSE(c->TryBeginUse());
  EXPECT_FALSE(c->EndUse());
}

TEST(ConcurrencyBlockCounter, NeverMoreHoldersThanSlots) {
  constexpr int kSlots = 3, kThreads = 8, kRounds = 300;
  auto c = NewBlockCounter(kSlots);
  std::atomic<int> active{0}, peak{0};
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) {
      const std::string r = c->String();
      EXPECT_EQ(r.rfind("max:3, block cnt:", 0), 0u);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        BlockItemPtr item;
        if (t % 2) {
          item = c->BeginUse2();
          item->SetDebugInfo("t");
        } else {
          c->BeginUse();
        }
        const int now = ++active;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        --active;
        if (item) {
          item->EndUse();
          item->EndUse();  // the second call counts nothing
        } else {
          c->EndUse();
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  stop = true;
  reporter.join();
  EXPECT_LE(peak.load(), kSlots);
  EXPECT_EQ(c->UseCnt(), 0);
  EXPECT_EQ(c->String(), "max:3, block cnt:0\r\n");
}

}  // namespace
}  // namespace ephgate::utils
