#include "utils/counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

TEST(Counters, FirstNumberIsOne) {
  if (counters_detail::objectDNA.load() != 0 || counters_detail::objectDNA64.load() != 0 ||
      counters_detail::operaSN.load() != 0 || counters_detail::snUint32.load() != 0) {
    GTEST_SKIP() << "counters already used in this process";
  }
  EXPECT_EQ(NewObjectDNA(), 1u);
  EXPECT_EQ(NewObjectDNA(), 2u);
  EXPECT_EQ(NewObjectDNA64(), 1u);
  EXPECT_EQ(NewOperaSN(), 1u);
  EXPECT_EQ(SNNewUint32(), 1u);
  EXPECT_EQ(DebugMode.load(), 0);
  EXPECT_FALSE(IsDebugMode());
}

TEST(Counters, WrapToZero) {
  counters_detail::objectDNA.store(UINT32_MAX - 1);
  EXPECT_EQ(NewObjectDNA(), UINT32_MAX);
  EXPECT_EQ(NewObjectDNA(), 0u);
  EXPECT_EQ(NewObjectDNA(), 1u);
  counters_detail::objectDNA64.store(UINT64_MAX - 1);
  EXPECT_EQ(NewObjectDNA64(), UINT64_MAX);
  EXPECT_EQ(NewObjectDNA64(), 0u);
  counters_detail::snUint32.store(UINT32_MAX);
  EXPECT_EQ(SNNewUint32(), 0u);
}

TEST(Counters, ConcurrentCallersNeverShareANumber) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&got, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(NewObjectDNA());
    });
  }
  for (auto& t : ts) t.join();
  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(Counters, AtomicDecUint32) {
  std::atomic<uint32_t> online{2};
  AtomicDecUint32(online);
  EXPECT_EQ(online.load(), 1u);
  AtomicDecUint32(online);
  AtomicDecUint32(online);
  EXPECT_EQ(online.load(), UINT32_MAX);
}

TEST(Counters, DebugModeReadersCompareWithOne) {
  DebugMode.store(1);
  EXPECT_TRUE(IsDebugMode());
  DebugMode.store(2);
  EXPECT_FALSE(IsDebugMode());
  DebugMode.store(0);
}

}  // namespace
}  // namespace ephgate::utils
