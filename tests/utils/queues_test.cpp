#include "utils/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include "utils_test_util.h"

namespace ephgate::utils {
namespace {

TEST(SyncQueue, EmptyQueueGivesNothing) {
  SyncQueue q;
  EXPECT_EQ(q.Pop(), std::make_pair(false, Any()));
  EXPECT_EQ(q.Peek(), std::make_pair(false, Any()));
  int calls = 0;
  EXPECT_EQ(q.PopTaskArgMaxFunc(10, [&](const Any&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);
  q.Range([&](int, const Any&, bool&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
}

TEST(SyncQueue, FifoOrderPeekAndReset) {
  auto q = NewSyncQueue();
  for (int i = 1; i <= 3; ++i) q->Push(Any(i));
  EXPECT_EQ(q->Count(), 3);
  EXPECT_EQ(q->Peek(), std::make_pair(true, Any(1)));
  EXPECT_EQ(q->Pop(), std::make_pair(true, Any(1)));
  EXPECT_EQ(q->Pop(), std::make_pair(true, Any(2)));
  q->Push(Any(4));
  q->Reset();
  EXPECT_EQ(q->Count(), 0);
  EXPECT_FALSE(q->Pop().first);
}

TEST(SyncQueue, PopTaskArgMaxFuncCountsTheStoppingValue) {
  struct Case {
    int max;
    int stopAt;  // fn returns false on this value; 0: never
    int want, left;
  } cases[] = {{10, 0, 3, 0}, {10, 2, 2, 1}, {2, 0, 2, 1}, {0, 0, 0, 3}, {-1, 0, 0, 3}};
  for (const auto& c : cases) {
    SyncQueue q;
    for (int i = 1; i <= 3; ++i) q.Push(Any(i));
    EXPECT_EQ(q.PopTaskArgMaxFunc(c.max, [&](const Any& v) { return v.Int() != c.stopAt; }), c.want);
    EXPECT_EQ(q.Count(), c.left);
  }
}

TEST(SyncQueue, PoppedValuesAreNotKeptByPooledNodes) {
  SyncQueue q;
  auto obj = std::make_shared<Object>();
  std::weak_ptr<Object> watch = obj;
  q.Push(Any(std::move(obj)));
  q.Pop();
  EXPECT_TRUE(watch.expired());
  auto obj2 = std::make_shared<Object>();
  watch = obj2;
  q.Push(Any(std::move(obj2)));
  q.Reset();
  EXPECT_TRUE(watch.expired());
}

TEST(SyncQueue, RangeRemovesFlaggedValues) {
  SyncQueue q;
  for (int i = 0; i < 6; ++i) q.Push(Any(i));
  std::vector<int> seen;
  q.Range([&](int index, const Any& v, bool& remove) {
    seen.push_back(index);
    remove = v.Int() % 2 == 0;
    return v.Int() < 4;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  std::vector<int64_t> left;
  while (true) {
    auto [ok, v] = q.Pop();
    if (!ok) break;
    left.push_back(v.Int());
  }
  EXPECT_EQ(left, (std::vector<int64_t>{1, 3, 5}));
}

TEST(SyncQueue, RangeDoesNotRemoveAReusedNode) {
  SyncQueue q;
  q.Push(Any("old"));
  q.Range([&](int, const Any& v, bool& remove) {
    EXPECT_EQ(v, Any("old"));
    // The entry leaves the queue and its pool node is reused at once for a
    // new value: flagging the old entry must not remove the new one.
    EXPECT_EQ(q.Pop(), std::make_pair(true, Any("old")));
    q.Push(Any("new"));
    remove = true;
    return true;
  });
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(q.Peek(), std::make_pair(true, Any("new")));
}

TEST(SyncQueue, RangeCallbackMayPushAndPop) {
  SyncQueue q;
  for (int i = 0; i < 3; ++i) q.Push(Any(i));
  int calls = 0;
  q.Range([&](int, const Any&, bool&) {
    ++calls;
    q.Push(Any(100));
    q.Pop();
    return true;
  });
  EXPECT_EQ(calls, 3);  // the walk covers the entries queued when it began
  EXPECT_EQ(q.Count(), 3);
}

TEST(QueueMax, DropsOldestAtTheLimit) {
  struct Case {
    int64_t limit;
    int pushes;
    std::vector<int64_t> kept, dropped;
  } cases[] = {
      {5, 7, {3, 4, 5, 6, 7}, {1, 2}},
      {0, 3, {3}, {1, 2}},
      {-1, 4, {1, 2, 3, 4}, {}},
      {1, 2, {2}, {1}},
  };
  for (const auto& c : cases) {
    QueueMax q;
    q.ConfigMaxQueueSize(c.limit);
    std::vector<int64_t> dropped;
    q.OnRemoveFunc = [&](QueueMax& from, const Any& v) {
      EXPECT_EQ(&from, &q);
      dropped.push_back(v.Int());
    };
    for (int i = 1; i <= c.pushes; ++i) q.Push(Any(i));
    EXPECT_EQ(test::Ints(q.PeekAll()), c.kept) << "limit " << c.limit;
    EXPECT_EQ(test::Ints(q.PeekLast()), c.kept);
    EXPECT_EQ(dropped, c.dropped) << "limit " << c.limit;
    EXPECT_EQ(q.GetMaxQueueSize(), c.limit);
  }
}

TEST(QueueMax, LoweredLimitDropsOnePerPush) {
  auto q = NewQueueMax();
  q->ConfigMaxQueueSize(5);
  for (int i = 1; i <= 5; ++i) q->Push(Any(i));
  q->ConfigMaxQueueSize(2);
  EXPECT_EQ(q->Count(), 5);  // nothing trimmed yet
  q->Push(Any(6));
  EXPECT_EQ(q->Count(), 5);
  EXPECT_EQ(test::Ints(q->PeekAll()), (std::vector<int64_t>{2, 3, 4, 5, 6}));
}

TEST(QueueMax, PopAndRangeReportEveryLeavingValue) {
  QueueMax q;
  q.ConfigMaxQueueSize(-1);
  std::vector<int64_t> left;
  q.OnRemoveFunc = [&](QueueMax&, const Any& v) { left.push_back(v.Int()); };
  for (int i = 1; i <= 5; ++i) q.Push(Any(i));
  EXPECT_EQ(q.Pop(), std::make_pair(true, Any(1)));
  q.Range([](int, const Any& v, bool& remove) {
    remove = v.Int() == 3;
    return true;
  });
  EXPECT_EQ(left, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(test::Ints(q.PeekAll()), (std::vector<int64_t>{2, 4, 5}));
  EXPECT_EQ(q.Peek(), std::make_pair(true, Any(2)));
  EXPECT_EQ(q.FetchLast(), Any(5));
  EXPECT_EQ(q.FetchPre(), Any(4));
  EXPECT_EQ(q.FetchPre(), Any(2));
  EXPECT_EQ(q.FetchPre(), Any());
  QueueMax empty;
  EXPECT_EQ(empty.Pop(), std::make_pair(false, Any()));
  EXPECT_EQ(empty.FetchLast(), Any());
}

TEST(QueueMax, CheckMatchN) {
  auto eq = [](const Any& a, const Any& b) { return a == b; };
  struct Case {
    std::vector<const char*> values;
    int n;
    bool want;
  } cases[] = {
      {{"a", "b", "b", "b"}, 3, true},  {{"a", "b", "c", "c"}, 3, false}, {{"a", "b", "b", "b"}, 5, false},
      {{"a", "b", "b", "b"}, 4, false}, {{"b", "b"}, 1, false},           {{"b", "b"}, 2, true},
  };
  for (const auto& c : cases) {
    QueueMax q;
    q.ConfigMaxQueueSize(-1);
    for (const char* v : c.values) q.Push(Any(v));
    EXPECT_EQ(q.CheckMatchN(c.n, eq), c.want) << c.n;
  }
}

// ---- Under threads ------------------------------------------------------------

TEST(ConcurrencySyncQueue, PushPopAndRangeRemovalsLoseNothing) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 4000;
  SyncQueue q;
  std::atomic<int> producing{kProducers};
  std::mutex mu;
  std::vector<int64_t> popped;
  std::set<int64_t> flagged;

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Push(Any(int64_t(p) * kPerProducer + i));
      producing.fetch_sub(1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      std::vector<int64_t> mine;
      while (producing.load() > 0 || q.Count() > 0) {
        auto [ok, v] = q.Pop();
        if (ok) mine.push_back(v.Int());
      }
      std::lock_guard<std::mutex> lk(mu);
      popped.insert(popped.end(), mine.begin(), mine.end());
    });
  }
  threads.emplace_back([&] {
    std::set<int64_t> mine;
    while (producing.load() > 0) {
      q.Range([&](int, const Any& v, bool& remove) {
        remove = v.Int() % 3 == 0;
        if (remove) mine.insert(v.Int());
        return true;
      });
    }
    std::lock_guard<std::mutex> lk(mu);
    flagged.insert(mine.begin(), mine.end());
  });
  for (auto& t : threads) t.join();
  while (true) {
    auto [ok, v] = q.Pop();
    if (!ok) break;
    popped.push_back(v.Int());
  }

  // Every value left the queue once: popped, or removed because it was flagged.
  std::set<int64_t> unique(popped.begin(), popped.end());
  EXPECT_EQ(unique.size(), popped.size()) << "a value was popped twice";
  for (int64_t v = 0; v < int64_t(kProducers) * kPerProducer; ++v) {
    if (!unique.count(v)) {
      ASSERT_TRUE(flagged.count(v)) << "value " << v << " was removed without being flagged";
    }
  }
}

}  // namespace
}  // namespace ephgate::utils
