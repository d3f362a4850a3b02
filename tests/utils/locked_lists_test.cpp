#include "utils/locked_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

std::vector<std::string> firstTexts(SyncCycleList& l) {
  std::vector<std::string> out;
  l.Range([&](const AnyList& args) {
    out.push_back(args.empty() ? "" : args[0].Str());
    return true;
  });
  return out;
}

TEST(SafeList, RemoveTakesOnlyTheFirstEqualElement) {
  auto l = NewSafeList();
  auto a = std::make_shared<Object>();
  auto b = std::make_shared<Object>();
  l->Add(Any(a));
  l->Add(Any(b));
  l->Add(Any(a));
  EXPECT_TRUE(l->Remove(Any(a)));
  std::vector<Any> left;
  l->ForEach([&](const Any& v) { left.push_back(v); });
  EXPECT_EQ(left, (std::vector<Any>{Any(b), Any(a)}));
  EXPECT_TRUE(l->Remove(Any(a)));
  EXPECT_FALSE(l->Remove(Any(a)));
  EXPECT_EQ(l->Count(), 1);
}

TEST(SafeList, AddIfNoExistsAndEqualityByKind) {
  SafeList l;
  EXPECT_TRUE(l.AddIfNoExists(Any(1)));
  EXPECT_FALSE(l.AddIfNoExists(Any(1)));
  EXPECT_TRUE(l.AddIfNoExists(Any("1")));
  EXPECT_TRUE(l.AddIfNoExists(Any::Int32(1)));
  EXPECT_EQ(l.Count(), 3);
  EXPECT_TRUE(l.Exists(Any("1")));
  EXPECT_FALSE(l.Exists(Any::Int64(1)));
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(SafeList, WalkCallbacksMayChangeTheList) {
  SafeList l;
  for (int i = 0; i < 4; ++i) l.Add(Any(i));
  int calls = 0;
  l.Range([&](const Any& v) {
    ++calls;
    l.Remove(v);
    l.Add(Any(100 + v.Int()));
    return v.Int() < 2;
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(l.Count(), 4);
}

TEST(SyncCycleList, TrimsOldestAndReportsThem) {
  auto l = NewSyncCycleList();
  l->ConfigMaxSize(3);
  std::vector<std::string> removed;
  l->OnRemoveEvent = [&](const AnyList& args) { removed.push_back(args[0].Str()); };
  for (const char* s : {"a", "b", "c", "d", "e"}) l->Push(s);
  EXPECT_EQ(firstTexts(*l), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "b"}));
}

TEST(SyncCycleList, DefaultLimitAndNoLimit) {
  SyncCycleList l;
  EXPECT_EQ(l.MaxSize(), 1024);
  for (int i = 0; i < 1030; ++i) l.Push(i);
  EXPECT_EQ(l.Count(), 1024);
  l.ConfigMaxSize(0);
  for (int i = 0; i < 10; ++i) l.Push(i);
  EXPECT_EQ(l.Count(), 1034);
}

TEST(SyncCycleList, LoweredLimitTrimsAtTheNextPush) {
  SyncCycleList l;
  l.ConfigMaxSize(10);
  for (int i = 0; i < 10; ++i) l.Push(i);
  std::vector<int64_t> removed;
  l.OnRemoveEvent = [&](const AnyList& args) { removed.push_back(args[0].Int()); };
  l.ConfigMaxSize(2);
  EXPECT_EQ(l.Count(), 10);
  l.Push(10);
  EXPECT_EQ(l.Count(), 2);
  EXPECT_EQ(removed, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SyncCycleList, RangeDescStopsAndCountsTheStoppingCall) {
  SyncCycleList l;
  for (const char* s : {"a", "b", "c"}) l.Push(s);
  std::vector<std::string> seen;
  EXPECT_EQ(l.RangeDesc([&](const AnyList& args) {
    seen.push_back(args[0].Str());
    return args[0].Str() != "b";
  }),
            2);
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(l.Range([](const AnyList&) { return false; }), 1);
}

TEST(SyncCycleList, ClearReportsEachEntry) {
  SyncCycleList l;
  int reported = 0;
  l.OnRemoveEvent = [&](const AnyList&) { ++reported; };
  EXPECT_EQ(l.Clear(), 0);
  for (int i = 0; i < 5; ++i) l.Push(i);
  EXPECT_EQ(l.Clear(), 5);
  EXPECT_EQ(reported, 5);
  EXPECT_EQ(l.Count(), 0);
}

TEST(SyncCycleList, EntriesAreArgumentLists) {
  SyncCycleList l;
  EXPECT_EQ(l.PeekFirst(), std::make_pair(false, AnyList()));
  EXPECT_EQ(l.RemoveFirst(), std::make_pair(false, AnyList()));
  l.Push("text", 42);
  EXPECT_EQ(l.PeekFirst(), std::make_pair(true, AnyList{Any("text"), Any(42)}));
  EXPECT_EQ(l.Count(), 1);
  EXPECT_EQ(l.RemoveFirst(), std::make_pair(true, AnyList{Any("text"), Any(42)}));
  l.Push();
  EXPECT_EQ(l.PeekFirst(), std::make_pair(true, AnyList()));
}

TEST(SyncCycleList, TrimmedEntriesKeepNothingAlive) {
  SyncCycleList l;
  l.ConfigMaxSize(1);
  auto obj = std::make_shared<Object>();
  std::weak_ptr<Object> watch = obj;
  l.Push(obj);
  obj.reset();
  l.Push(1);
  EXPECT_TRUE(watch.expired());
}

TEST(SyncCycleList, LogMsgStampsLocalTime) {
  SyncCycleList l;
  l.LogMsg("value %d of %s", 7, "x");
  auto [ok, args] = l.PeekFirst();
  ASSERT_TRUE(ok);
  ASSERT_EQ(args.size(), 1u);
  // "[2024-03-05 07:08:09]value 7 of x"
  const std::string& text = args[0].Str();
  const std::string form = "[dddd-dd-dd dd:dd:dd]";
  ASSERT_EQ(text.size(), form.size() + 12) << text;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], form[i]) << text;
    }
  }
  EXPECT_EQ(text.substr(form.size()), "value 7 of x");
}

TEST(ConcurrencySyncCycleList, PushesWalksAndTrimsAgree) {
  SyncCycleList l;
  l.ConfigMaxSize(50);
  std::atomic<int> removed{0};
  l.OnRemoveEvent = [&](const AnyList&) { removed.fetch_add(1); };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) l.Push(t, i);
    });
  }
  std::thread walker([&] {
    while (!stop.load()) {
      l.Range([](const AnyList& args) { return args.size() == 2; });
      l.RangeDesc([](const AnyList& args) { return args.size() == 2; });
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  walker.join();
  EXPECT_EQ(l.Count(), 50);
  EXPECT_EQ(removed.load() + l.Count(), 4 * 2000);
}

TEST(ConcurrencySafeList, AddRemoveWhileWalking) {
  SafeList l;
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) l.ForEach([](const Any& v) { (void)v.IsNil(); });
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const Any v(int64_t(t) * 10000 + i);
        l.Add(v);
        if (i % 2) {
          EXPECT_TRUE(l.Remove(v));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  walker.join();
  EXPECT_EQ(l.Count(), 3 * 500);
}

}  // namespace
}  // namespace ephgate::utils
