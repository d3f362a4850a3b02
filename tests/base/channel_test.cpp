#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace ephgate {
namespace {

TEST(Chan, RendezvousSendReturnsOnlyAfterReceiverTookTheValue) {
  Chan<int> ch;                 // capacity 0
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
  EXPECT_FALSE(ch.TryRecv());   // no sender waiting

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // However long the receiver takes, the sender waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  auto v = ch.Recv();
  sender.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.load());
}

TEST(Chan, RendezvousTrySendReachesAWaitingReceiver) {
  Chan<std::unique_ptr<int>> ch;  // move-only values pass
  std::optional<std::unique_ptr<int>> got;
  std::thread receiver([&] { got = ch.Recv(); });
  while (!ch.TrySend(std::make_unique<int>(5))) std::this_thread::yield();
  receiver.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
}

TEST(Chan, BoundedKeepsEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Chan<std::pair<int, int>> ch(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send({p, i}));
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto v = ch.Recv();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
    ++next[v->first];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, BoundedFullRefusesTrySendAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Cap(), 2u);
  ch.Close();
  ch.Close();  // harmless
  EXPECT_FALSE(ch.Send(4));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(Second), std::nullopt);
}

TEST(Chan, BlockedSenderGetsInWhenRoomFrees) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread t([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  for (size_t cap : {size_t(0), size_t(3)}) {
    Chan<int> ch(cap);
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&] {
        EXPECT_EQ(ch.Recv(), std::nullopt);
        ++woke;
      });
    }
    ts.emplace_back([&] {
      EXPECT_EQ(ch.RecvFor(Hour), std::nullopt);
      ++woke;
    });
    ch.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4) << "capacity " << cap;
    EXPECT_TRUE(ch.Closed());
  }
  // A sender blocked on a rendezvous nobody comes to.
  Chan<int> ch;
  std::thread s([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  s.join();
}

TEST(Chan, RecvForTimesOutOrGetsTheValue) {
  Chan<int> ch;
  EXPECT_EQ(ch.RecvFor(Millisecond * 20), std::nullopt);
  EXPECT_EQ(ch.RecvFor(Duration(0)), std::nullopt);
  EXPECT_FALSE(ch.Closed());
  // A receiver that timed out is no longer waiting: TrySend finds nobody.
  EXPECT_FALSE(ch.TrySend(1));

  std::thread t([&] { EXPECT_TRUE(ch.Send(9)); });
  EXPECT_EQ(ch.RecvFor(Duration(INT64_MAX)), 9);
  t.join();
}

TEST(Chan, ManyToManyLosesNothing) {
  for (size_t cap : {size_t(0), size_t(4)}) {
    Chan<int> ch(cap);
    constexpr int kEach = 1000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < 3; ++p) {
      ts.emplace_back([&] {
        for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    std::vector<std::thread> rs;
    for (int r = 0; r < 3; ++r) {
      rs.emplace_back([&] {
        // Mix blocking, timed and non-blocking receives.
        for (int k = 0;; ++k) {
          std::optional<int> v = k % 3 == 0 ? ch.Recv() : k % 3 == 1 ? ch.RecvFor(Millisecond) : ch.TryRecv();
          if (v) {
            sum += *v;
            ++count;
          } else if (ch.Closed() && ch.Len() == 0) {
            return;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    while (ch.Len() > 0) std::this_thread::yield();
    ch.Close();
    for (auto& t : rs) t.join();
    EXPECT_EQ(count.load(), 3 * kEach) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 3L * kEach * (kEach + 1) / 2) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace ephgate
