#include "utils/mem_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

Bytes pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

std::vector<size_t> blockSizes(MemBlockSyncList& l) {
  std::vector<size_t> out;
  while (MemBlockPtr b = l.PopMemBlock()) out.push_back(b->GetBytes().size());
  return out;
}

TEST(MemBlockSyncList, WritesFillBlocksCompletely) {
  auto pool = NewMemBlockPool(1024);
  auto l = NewMemBlockSyncListEx(pool);
  const Bytes first = pattern(2500), second = pattern(600, 7);
  EXPECT_EQ(l->Write(first), std::make_pair(size_t(2500), Error()));
  EXPECT_EQ(l->Count(), 3);
  EXPECT_EQ(l->Size(), 2500);
  EXPECT_EQ(l->CacheInfo(), "3, 2500(B)");
  EXPECT_EQ(l->Write(second).first, 600u);
  EXPECT_EQ(l->Size(), 3100);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(l->GetBytes(), all);
  EXPECT_EQ(blockSizes(*l), (std::vector<size_t>{1024, 1024, 1024, 28}));
  EXPECT_EQ(l->Size(), 0);
  EXPECT_EQ(l->PopMemBlock(), nullptr);
  EXPECT_EQ(l->Size(), 0);
}

TEST(MemBlockSyncList, LimitRefusesWholeWrites) {
  MemBlockSyncList l(NewMemBlockPool(1024));
  l.ConfigMaxSize(10240);
  ASSERT_EQ(l.Write(pattern(10000)).first, 10000u);
  auto [n, err] = l.Write(pattern(241));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "超过最大允许写入大小[10240], 写入失败!");
  EXPECT_EQ(l.Size(), 10000);
  EXPECT_EQ(l.Write(pattern(240)), std::make_pair(size_t(240), Error()));
  EXPECT_EQ(l.Size(), 10240);
  l.Reset();
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Write(pattern(10240)).first, 10240u);
}

TEST(MemBlockSyncList, ConfigMaxSizeRange) {
  MemBlockSyncList l(NewMemBlockPool(1024));
  EXPECT_EQ(l.MaxSize(), 0);  // no limit until configured
  struct Case {
    int64_t n, want;
  } cases[] = {{1024, 10240}, {1025, 1025}, {0, 10240}, {-5, 10240}, {20 << 20, 10240}, {10 << 20, 10 << 20}};
  for (const auto& c : cases) {
    l.ConfigMaxSize(c.n);
    EXPECT_EQ(l.MaxSize(), c.want) << c.n;
  }
}

TEST(MemBlockSyncList, PopCopyBufGivesBlocksBack) {
  auto pool = NewMemBlockPool(16);
  MemBlockSyncList l(pool);
  EXPECT_FALSE(l.PopCopyBuf().has_value());
  l.Write(pattern(20));
  EXPECT_EQ(l.PopCopyBuf(), pattern(16));
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(l.PopCopyBuf(), pattern(4, 16));
  EXPECT_EQ(l.Size(), 0);
}

TEST(MemBlockSyncList, ZeroBlockSizeRefusesInsteadOfLooping) {
  auto pool = NewMemBlockPool(0);
  MemBlockSyncList l(pool);
  auto [n, err] = l.Write(pattern(10));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err);
  EXPECT_EQ(l.Size(), 0);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.Write(Bytes()), std::make_pair(size_t(0), Error()));

  // A pool switched to size 0 while it holds idle blocks: a write that would
  // need more blocks than it has is refused whole.
  auto p2 = NewMemBlockPool(8);
  MemBlockSyncList l2(p2);
  p2->GetBlock()->Release2Pool();
  l2.Write(pattern(3));
  p2->ConfigMemBlockSize(0);
  EXPECT_TRUE(l2.Write(pattern(30)).second);
  EXPECT_EQ(l2.Size(), 3);
  EXPECT_EQ(l2.GetBytes(), pattern(3));
  EXPECT_EQ(l2.Write(pattern(5)).first, 5u);  // fits into the newest block
  EXPECT_EQ(l2.Count(), 1);
}

TEST(MemBlock, WriteTakesWhatFits) {
  auto pool = NewMemBlockPool(4);
  MemBlockPtr b = pool->GetBlock();
  EXPECT_EQ(b->Write(pattern(3)).first, 3u);
  EXPECT_EQ(b->Write(pattern(3)).first, 1u);
  EXPECT_EQ(b->Write(pattern(3)).first, 0u);
  EXPECT_EQ(b->GetBytes().size(), 4u);
  EXPECT_EQ(b->WriteIdx(), 4);
  EXPECT_EQ(b->ReadIdx(), 0);
}

TEST(MemBlock, ReusedBlocksAreResetAndTagsCleared) {
  auto pool = NewMemBlockPool(8);
  MemBlockPtr b = pool->GetBlock();
  b->Write(pattern(5));
  auto obj = std::make_shared<Object>();
  std::weak_ptr<Object> watch = obj;
  b->Tag() = Any(std::move(obj));
  MemBlock* raw = b.get();
  b->Release2Pool();
  EXPECT_TRUE(watch.expired());
  b.reset();
  MemBlockPtr again = pool->GetBlock();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->WriteIdx(), 0);
  EXPECT_TRUE(again->Tag().IsNil());
  EXPECT_EQ(again->Data().size(), 8u);
}

TEST(MemBlock, BlocksOfAnotherSizeAreDetached) {
  auto pool = NewMemBlockPool(8);
  MemBlockPtr b = pool->GetBlock();
  b->Data().assign(3, 0);  // a buffer of another length
  b->Release2Pool();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(b->OwnerPool(), nullptr);
  EXPECT_TRUE(b->Data().empty());

  // Detached: Release2Pool changes nothing, ReleaseAuto still clears the tag.
  b->Tag() = Any("t");
  b->Release2Pool();
  EXPECT_EQ(b->Tag(), Any("t"));
  b->ReleaseAuto();
  EXPECT_TRUE(b->Tag().IsNil());
  EXPECT_EQ(b->Write(pattern(2)).first, 0u);

  // Blocks of the old size are detached once the pool's size changed.
  MemBlockPtr old = pool->GetBlock();
  pool->ConfigMemBlockSize(16);
  old->ReleaseAuto();
  EXPECT_EQ(old->OwnerPool(), nullptr);
  EXPECT_EQ(pool->GetBlock()->Data().size(), 16u);
}

TEST(MemBlock, BlockOutlivingItsPoolIsSafe) {
  MemBlockPtr b;
  {
    auto pool = NewMemBlockPool(8);
    b = pool->GetBlock();
  }
  b->Write(pattern(2));
  b->Release2Pool();
  b->ReleaseAuto();
  EXPECT_EQ(b->GetBytes().size(), 2u);
}

// Writers append whole records while one sender pops blocks; the bytes the
// sender sees are whole records, each writer's in order.
TEST(ConcurrencyMemBlockSyncList, WritersAndOneSender) {
  constexpr int kWriters = 4;
  constexpr int kRecords = 1500;
  auto pool = NewMemBlockPool(64);
  MemBlockSyncList l(pool);
  l.ConfigMaxSize(4096);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRecords; ++i) {
        const uint8_t len = uint8_t(1 + (i * 37 + w) % 150);
        Bytes rec{uint8_t(w), uint8_t(i & 0xff), len};
        for (int k = 0; k < len; ++k) rec.push_back(uint8_t(w * 50 + i + k));
        while (l.Write(rec).second) std::this_thread::yield();  // full: retry
      }
      writing.fetch_sub(1);
    });
  }
  Bytes stream;
  std::thread sender([&] {
    while (writing.load() > 0 || l.Size() > 0) {
      MemBlockPtr b = l.PopMemBlock();
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      auto bytes = b->GetBytes();
      stream.insert(stream.end(), bytes.begin(), bytes.end());
      if (stream.size() % 2) b->ReleaseAuto();  // some go back, some are dropped
    }
  });
  for (auto& t : threads) t.join();
  sender.join();

  std::vector<int> next(kWriters, 0);
  size_t pos = 0;
  while (pos + 3 <= stream.size()) {
    const int w = stream[pos];
    ASSERT_LT(w, kWriters);
    const int i = next[w]++;
    ASSERT_EQ(stream[pos + 1], uint8_t(i & 0xff)) << "writer " << w;
    const uint8_t len = stream[pos + 2];
    ASSERT_EQ(len, uint8_t(1 + (i * 37 + w) % 150));
    ASSERT_LE(pos + 3 + len, stream.size());
    for (int k = 0; k < len; ++k) ASSERT_EQ(stream[pos + 3 + k], uint8_t(w * 50 + i + k));
    pos += 3 + len;
  }
  EXPECT_EQ(pos, stream.size());
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kRecords);
}

}  // namespace
}  // namespace ephgate::utils
