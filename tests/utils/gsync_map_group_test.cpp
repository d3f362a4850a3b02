#include "utils/gsync_map_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <thread>
#include <vector>

#include "base/format.h"
#include "utils/safe_sort.h"

namespace ephgate::utils {
namespace {

// A value that orders itself by rank and matches searches for its tag.
struct Ranked : Object, ICompareLess, ISearchVal {
  Ranked(int r, std::string t) : rank(r), tag(std::move(t)) {}
  bool CompareLess(const Any& other) const override {
    auto o = other.ObjAs<Ranked>();
    return o ? rank < o->rank : false;
  }
  bool SearchVal(const Any& search) const override { return search.IsString() && search.Str() == tag; }
  int rank;
  std::string tag;
};

std::vector<std::string> texts(const AnyList& l) {
  std::vector<std::string> out;
  for (const auto& v : l) out.push_back(v.IsString() ? v.Str() : ToText(v));
  return out;
}

TEST(GSyncMapGroup, GetDistinguishesAbsentFromStoredNil) {
  GSyncMapGroup g;
  EXPECT_EQ(g.Get(Any("k"), Any("def")), Any("def"));
  g.Set(Any("k"), Any());
  EXPECT_EQ(g.Get(Any("k"), Any("def")), Any());
  EXPECT_TRUE(g.Contain(Any("k")));
  EXPECT_FALSE(g.Contain(Any("other")));
}

TEST(GSyncMapGroup, TypedGettersConvertOrFallBack) {
  GSyncMapGroup g;
  g.Store(Any("n"), Any(2.5));
  g.Store(Any("t"), Any("abc"));
  g.Store(Any("i"), Any(42));
  EXPECT_EQ(g.AsInt32(Any("n"), -1), 3);
  EXPECT_EQ(g.AsInt32(Any("t"), -1), -1);
  EXPECT_EQ(g.AsInt32(Any("absent"), -7), -7);
  EXPECT_EQ(g.AsString(Any("i"), "def"), "42");
  EXPECT_EQ(g.AsString(Any("t"), "def"), "abc");
  EXPECT_EQ(g.AsString(Any("absent"), "def"), "def");
}

TEST(GSyncMapGroup, BatchSetFromStrStoresTextPairs) {
  GSyncMapGroup g;
  g.BatchSetFromStr("a=1;b=x=y;;c");
  EXPECT_EQ(g.Count(), 4);
  EXPECT_EQ(g.Get(Any("a")), Any("1"));
  EXPECT_EQ(g.Get(Any("b")), Any("x=y"));
  EXPECT_EQ(g.Get(Any("")), Any(""));
  EXPECT_EQ(g.Get(Any("c")), Any(""));
  g.BatchSetFromStr("a=2;a=3");
  EXPECT_EQ(g.Get(Any("a")), Any("3"));
}

TEST(GSyncMapGroup, ValAsStringJoinsOnlyTexts) {
  GSyncMapGroup g;
  EXPECT_EQ(g.ValAsString(",", nullptr, nullptr), "");
  g.Store(Any(1), Any(10));
  g.Store(Any(2), Any(2.5));
  EXPECT_EQ(g.ValAsString(",", nullptr, nullptr), "");
  EXPECT_EQ(g.ValAsString2(",", nullptr, 0), "");

  g.Store(Any("x"), Any("b"));
  g.Store(Any("y"), Any("a"));
  g.Store(Any("z"), Any("c"));
  EXPECT_EQ(g.ValAsString2(",", nullptr, 1), "c,b,a");
  EXPECT_EQ(g.ValAsString2(",", nullptr, 0), "a,b,c");
  auto notX = [](const Any& k, const Any&) { return !(k == Any("x")); };
  // 10 and 2.5 are listed too but take no separator.
  const std::string joined = g.ValAsString("|", notX, nullptr);
  EXPECT_TRUE(joined == "a|c" || joined == "c|a") << joined;
  auto notA = [](const Any&, const Any& v) { return !(v == Any("a")); };
  EXPECT_EQ(g.ValAsString2("-", notA, 0), "b-c");
}

TEST(GSyncMapGroup, FilterAndSortKeepsValuesWithoutSearch) {
  GSyncMapGroup g;
  g.Store(Any("r3"), Any(std::make_shared<Ranked>(3, "x")));
  g.Store(Any("r1"), Any(std::make_shared<Ranked>(1, "y")));
  g.Store(Any("r2"), Any(std::make_shared<Ranked>(2, "x")));
  auto ranks = [](const AnyList& l) {
    std::vector<int> out;
    for (const auto& v : l) out.push_back(v.ObjAs<Ranked>() ? v.ObjAs<Ranked>()->rank : -1);
    return out;
  };
  EXPECT_EQ(ranks(g.FilterAndSort(Any())), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ranks(g.FilterAndSort(Any("x"))), (std::vector<int>{2, 3}));
  // A plain value does not offer the search, so every search keeps it.
  g.Store(Any("plain"), Any("text"));
  EXPECT_EQ(g.FilterAndSort(Any("y")).size(), 2u);
  // Sorted: the plain text first (rank objects count it as less), then 2, 3.
  std::vector<int> seen;
  g.FilterAndSortRange(Any("x"), [&](int index, const Any& v) {
    seen.push_back(index);
    return v.ObjAs<Ranked>() == nullptr;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(GSyncMapGroup, CompareLessRules) {
  auto r1 = Any(std::make_shared<Ranked>(1, ""));
  auto r2 = Any(std::make_shared<Ranked>(2, ""));
  const double nan = std::nan("");
  struct Case {
    Any a, b;
    bool want;
    const char* what;
  } cases[] = {
      {Any::Int64(9), Any::Int64(10), true, "int64 numerically"},
      {Any(9), Any(10), true, "platform int numerically"},
      {Any(9), Any("10"), true, "int against a numeric text"},
      {Any::Int32(10), Any::Int32(9), true, "int32 by text: 10 before 9"},
      {Any::Uint64(10), Any::Uint64(9), true, "uint64 by text"},
      {Any(1.5), Any(2), true, "float64 against int"},
      {Any::Float32(1.0f), Any(1e300), true, "float32 against a huge float64"},
      {Any::Float32(1.0f), Any(-1e300), false, "float32 against a huge negative"},
      {Any(nan), Any(1.0), false, "NaN first"},
      {Any(1.0), Any(nan), false, "NaN second"},
      {Any("abc"), Any("abd"), true, "texts byte by byte"},
      {Any("b"), Any("a"), false, "texts byte by byte, reversed"},
      {r1, r2, true, "a's own order"},
      {r1, Any(5), false, "a's own order against a plain value"},
      {Any(5), r1, true, "b's order negated: equal counts as less"},
      {r2, r1, false, "a's own order, reversed"},
      {r2, r2, false, "equal by a's own order"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareLess(c.a, c.b), c.want) << c.what;
}

TEST(GSyncMapGroup, ListingsFilterSortAndStop) {
  GSyncMapGroup g;
  for (int i = 0; i < 10; ++i) g.Store(Any(i), Any(i * 10));
  auto less = [](const Any& a, const Any& b) { return a.Int() < b.Int(); };
  auto even = [](const Any& k, const Any&) { return k.Int() % 2 == 0; };
  EXPECT_EQ(g.List().size(), 10u);
  EXPECT_EQ(texts(g.ListEx(even, less)), (std::vector<std::string>{"0", "20", "40", "60", "80"}));
  EXPECT_EQ(g.ListSorted(less).front(), Any(0));
  EXPECT_EQ(g.PickFirst(even, [](const Any& a, const Any& b) { return a.Int() > b.Int(); }), Any(80));
  EXPECT_EQ(g.CountFunc(even), 5);

  std::vector<int64_t> keys;
  g.ListRangeV2(
      even, [](const Any& k1, const Any&, const Any& k2, const Any&) { return k1.Int() > k2.Int(); },
      [&](const Any& k, const Any&) {
        keys.push_back(k.Int());
        return keys.size() < 3;
      });
  EXPECT_EQ(keys, (std::vector<int64_t>{8, 6, 4}));
}

TEST(GSyncMapGroup, PickFirstOfNothingIsNil) {
  GSyncMapGroup g;
  EXPECT_EQ(g.PickFirst(nullptr, nullptr), Any());
  g.Store(Any(1), Any(1));
  EXPECT_EQ(g.PickFirst([](const Any&, const Any&) { return false; }, nullptr), Any());
}

TEST(GSyncMapGroup, InconsistentLessFunctionsAreSafe) {
  GSyncMapGroup g;
  for (int i = 0; i < 300; ++i) g.Store(Any(i), Any(i % 7 == 0 ? std::nan("") : double(i % 13)));
  // Always "less", random answers, and NaN-laden numbers: each must give a
  // permutation of the values without touching memory out of bounds.
  uint32_t seed = 12345;
  std::vector<GSyncMapGroup::Less> lesses = {
      [](const Any&, const Any&) { return true; },
      [&seed](const Any&, const Any&) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 1;
      },
      [](const Any& a, const Any& b) { return CompareLess(a, b); },
      [](const Any& a, const Any& b) { return !(a.Float() > b.Float()); },
  };
  for (const auto& less : lesses) EXPECT_EQ(g.ListEx(nullptr, less).size(), 300u);
  EXPECT_EQ(g.FilterAndSort(Any()).size(), 300u);
}

TEST(SafeSort, AnyComparatorGivesAPermutation) {
  std::vector<int> v;
  for (int i = 0; i < 1000; ++i) v.push_back((i * 7919) % 1000);
  std::vector<int> sorted = v;
  SafeSort(sorted, [](int, int) { return true; });
  std::vector<int> a = v, b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);

  SafeSort(sorted, [](int x, int y) { return x < y; });
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));

  // A throwing comparison leaves the elements as they were.
  std::vector<std::string> s = {"c", "a", "b"};
  EXPECT_THROW(SafeSort(s, [](const std::string&, const std::string&) -> bool { throw 1; }), int);
  EXPECT_EQ(s, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(GSyncMapGroup, SliceIndexFindsByDeepEquality) {
  const AnyList inner{Any(1), Any("x")};
  const Any list(AnyList{Any("a"), Any(1), Any(inner), Any(1)});
  struct Case {
    Any list, v;
    int want;
  } cases[] = {
      {list, Any(1), 1},
      {list, Any(AnyList{Any(1), Any("x")}), 2},
      {list, Any::Int32(1), -1},
      {list, Any("zz"), -1},
      {Any(AnyList{}), Any(1), -1},
      {Any("not a list"), Any("n"), -1},
      {Any(Bytes{5, 6, 7}), Any::Uint8(7), 2},
      {Any(Bytes{5, 6, 7}), Any(7), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(SliceIndex(c.list, c.v), c.want) << ToText(c.list) << " " << ToText(c.v);
}

TEST(GSyncMapGroup, RemoveClearAndCount) {
  GSyncMapGroup g;
  for (int i = 0; i < 5; ++i) g.Store(Any(i), Any(i));
  EXPECT_EQ(g.RemoveAndGet(Any(0)), std::make_pair(Any(0), true));
  EXPECT_EQ(g.RemoveAndGet(Any(0)), std::make_pair(Any(), false));
  EXPECT_TRUE(g.RemoveEx(Any(1)));
  EXPECT_FALSE(g.RemoveEx(Any(1)));
  g.Remove(Any(2));
  EXPECT_EQ(g.Count(), 2);
  g.Clear();
  EXPECT_EQ(g.Count(), 0);
}

TEST(GSyncMapGroup, LoadOrStoreFuncOnPresentKeyNeverMakes) {
  GSyncMapGroup g;
  g.Store(Any("k"), Any(1));
  int made = 0;
  auto [v, loaded] = g.LoadOrStoreFunc2(Any("k"), [&] { return ++made, Any(2); });
  EXPECT_EQ(v, Any(1));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(g.LoadOrStoreFunc(Any("new"), [&] { return ++made, Any(3); }), Any(3));
  EXPECT_EQ(made, 1);
}

// ---- Under threads ------------------------------------------------------------

TEST(ConcurrencyGSyncMapGroup, LoadOrStoreFunc2RaceKeepsOneValue) {
  constexpr int kThreads = 8;
  GSyncMapGroup g;
  for (int round = 0; round < 30; ++round) {
    std::barrier start(kThreads);
    std::atomic<int> discarded{0};
    std::vector<std::pair<Any, bool>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = g.LoadOrStoreFunc2(
            Any(round), [t] { return Any(std::make_shared<Ranked>(t, "")); },
            [&](const Any& fresh) {
              EXPECT_NE(fresh, g.Get(Any(round)));
              discarded.fetch_add(1);
            });
      });
    }
    for (auto& th : threads) th.join();
    int stored = 0, loaded = 0;
    for (const auto& [v, l] : got) {
      EXPECT_EQ(v, got[0].first);
      (l ? loaded : stored)++;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(loaded, kThreads - 1);
    // Losers either found the value at once or made one that was discarded.
    EXPECT_LE(discarded.load(), kThreads - 1);
    EXPECT_EQ(g.Get(Any(round)), got[0].first);
  }
}

TEST(ConcurrencyGSyncMap, CheckGetGroupGivesEveryCallerTheSameGroup) {
  constexpr int kThreads = 8;
  GSyncMap groups;
  for (int round = 0; round < 30; ++round) {
    std::barrier start(kThreads);
    std::vector<GSyncMapGroupPtr> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = groups.CheckGetGroup(Any("g" + std::to_string(round)));
        got[t]->Store(Any(t), Any(t));
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(got[0]->Count(), kThreads);
  }
}

}  // namespace
}  // namespace ephgate::utils
