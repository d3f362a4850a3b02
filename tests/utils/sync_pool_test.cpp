#include "utils/sync_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

TEST(SyncPool, MakesWhenEmptyAndReusesWhatIsPut) {
  int made = 0;
  auto pool = NewSyncPool<std::vector<int>>([&made] {
    made++;
    return std::make_unique<std::vector<int>>(16);
  });
  auto a = pool->Get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(made, 1);
  std::vector<int>* raw = a.get();
  pool->Put(std::move(a));
  EXPECT_EQ(pool->IdleCount(), 1u);
  auto b = pool->Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(made, 1);
  pool->Put(nullptr);
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST(SyncPool, DropsObjectsBeyondItsLimit) {
  SyncPool<int> pool([] { return std::make_unique<int>(7); }, 2);
  for (int i = 0; i < 5; i++) pool.Put(std::make_unique<int>(i));
  EXPECT_EQ(pool.IdleCount(), 2u);
  SyncPool<int> none(nullptr);
  EXPECT_EQ(none.Get(), nullptr);
}

TEST(SyncPool, ConcurrentGetAndPut) {
  std::atomic<int> made{0};
  SyncPool<int> pool([&made] {
    made++;
    return std::make_unique<int>(0);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&pool] {
      for (int i = 0; i < 2000; i++) {
        auto p = pool.Get();
        (*p)++;
        pool.Put(std::move(p));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(made.load(), 4);
  EXPECT_EQ(pool.IdleCount(), size_t(made.load()));
}

}  // namespace
}  // namespace ephgate::utils
