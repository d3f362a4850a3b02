#include "utils/sync_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

// Counts its live instances, so tests can see when the map lets a value go.
struct Tracked : Object {
  static inline std::atomic<int> live{0};
  explicit Tracked(int64_t v) : value(v) { live.fetch_add(1); }
  ~Tracked() override {
    value = -1;
    live.fetch_sub(1);
  }
  int64_t value;
};

TEST(SyncMap, NeverUsedMapFindsNothing) {
  SyncMap m;
  EXPECT_FALSE(m.Load(Any("k")).second);
  EXPECT_FALSE(m.LoadAndDelete(Any("k")).second);
  EXPECT_FALSE(m.Remove(Any("k")));
  m.Delete(Any("k"));
  int calls = 0;
  m.Range([&](const Any&, const Any&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(SyncMapLength(m), 0);
}

TEST(SyncMap, KeysCompareByKindAndValue) {
  SyncMap m;
  m.Store(Any("1"), Any("text"));
  m.Store(Any(1), Any("int"));
  m.Store(Any::Int32(1), Any("int32"));
  m.Store(Any::Uint64(1), Any("uint64"));
  EXPECT_EQ(m.Load(Any("1")).first, Any("text"));
  EXPECT_EQ(m.Load(Any(1)).first, Any("int"));
  EXPECT_EQ(m.Load(Any::Int32(1)).first, Any("int32"));
  EXPECT_EQ(m.Load(Any::Uint64(1)).first, Any("uint64"));
  EXPECT_FALSE(m.Load(Any::Int64(1)).second);
  EXPECT_EQ(SyncMapLength(m), 4);
}

TEST(SyncMap, StoreLoadOnAnotherThreadDeleteAndRevive) {
  SyncMap m;
  m.Store(Any("k"), Any("v"));
  Any seen;
  std::thread([&] { seen = m.Load(Any("k")).first; }).join();
  EXPECT_EQ(seen, Any("v"));
  // The load above missed the snapshot once: with one dirty key that promotes.
  EXPECT_FALSE(m.GetStats().amended);

  m.Delete(Any("k"));
  EXPECT_FALSE(m.Load(Any("k")).second);
  // A new key copies the snapshot into a dirty map: the deleted k is expunged.
  m.Store(Any("other"), Any(1));
  SyncMap::Stats s = m.GetStats();
  EXPECT_TRUE(s.amended);
  EXPECT_EQ(s.dirty_keys, 1);
  EXPECT_FALSE(m.Load(Any("k")).second);

  // Storing k again brings the expunged entry back into the dirty map.
  m.Store(Any("k"), Any("w"));
  EXPECT_EQ(m.GetStats().dirty_keys, 2);
  EXPECT_EQ(m.Load(Any("k")), std::make_pair(Any("w"), true));
  EXPECT_EQ(SyncMapLength(m), 2);
}

TEST(SyncMap, LoadOrStoreOnDeletedKeyStoresAgain) {
  SyncMap m;
  m.Store(Any("k"), Any(1));
  m.Load(Any("k"));  // promote
  m.Delete(Any("k"));
  EXPECT_EQ(m.LoadOrStore(Any("k"), Any(2)), std::make_pair(Any(2), false));
  EXPECT_EQ(m.LoadOrStore(Any("k"), Any(3)), std::make_pair(Any(2), true));
  // And on a key that lives only in the dirty map.
  EXPECT_EQ(m.LoadOrStore(Any("d"), Any(4)), std::make_pair(Any(4), false));
  EXPECT_EQ(m.LoadOrStore(Any("d"), Any(5)), std::make_pair(Any(4), true));
}

TEST(SyncMap, NthMissPromotesDirtyKeys) {
  SyncMap m;
  for (int i = 0; i < 3; ++i) m.Store(Any(i), Any(i * 10));
  SyncMap::Stats s = m.GetStats();
  EXPECT_TRUE(s.amended);
  EXPECT_EQ(s.snapshot_keys, 0);
  EXPECT_EQ(s.dirty_keys, 3);

  EXPECT_EQ(m.Load(Any(0)).first, Any(0));
  EXPECT_EQ(m.Load(Any(1)).first, Any(10));
  s = m.GetStats();
  EXPECT_TRUE(s.amended);
  EXPECT_EQ(s.misses, 2);

  EXPECT_EQ(m.Load(Any(2)).first, Any(20));  // third miss of three dirty keys
  s = m.GetStats();
  EXPECT_FALSE(s.amended);
  EXPECT_EQ(s.snapshot_keys, 3);
  EXPECT_EQ(s.dirty_keys, -1);
  EXPECT_EQ(s.misses, 0);

  // From now on the keys are read from the snapshot: no more misses.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.Load(Any(i)).second);
  EXPECT_FALSE(m.Load(Any(99)).second);
  EXPECT_EQ(m.GetStats().misses, 0);
}

// Keys that hold objects (subscribers keyed by their connection) and leave
// while others stay and no new key comes: the deleted keys go from the map,
// and what they hold with them, a quarter of the snapshot at a time while
// they are deleted, and all of them by the next walk of the map.
TEST(SyncMap, DeletedKeysDoNotStayWithoutNewKeys) {
  SyncMap m;
  constexpr int kStay = 20, kWave = 2000;
  const int before = Tracked::live.load();
  std::vector<std::shared_ptr<Tracked>> stay;
  std::vector<std::weak_ptr<Tracked>> wave;
  for (int i = 0; i < kStay + kWave; ++i) {
    auto t = std::make_shared<Tracked>(i);
    m.Store(Any(std::static_pointer_cast<Object>(t)), Any(true));
    if (i < kStay) {
      stay.push_back(t);
    } else {
      wave.push_back(t);
    }
  }
  EXPECT_EQ(SyncMapLength(m), kStay + kWave);  // the walk promotes them all
  ASSERT_FALSE(m.GetStats().amended);
  ASSERT_EQ(m.GetStats().snapshot_keys, kStay + kWave);
  ASSERT_EQ(Tracked::live.load() - before, kStay + kWave);  // the map holds the wave alone
  for (auto& w : wave) {
    auto t = w.lock();
    ASSERT_TRUE(t);
    EXPECT_TRUE(m.Remove(Any(std::static_pointer_cast<Object>(t))));
  }
  // At most a quarter of the snapshot, and never more than the keys that stay.
  EXPECT_LT(m.GetStats().snapshot_keys, kStay + kStay);
  EXPECT_LT(Tracked::live.load() - before, kStay + kStay);
  EXPECT_EQ(SyncMapLength(m), kStay);
  EXPECT_EQ(m.GetStats().snapshot_keys, kStay);
  EXPECT_EQ(Tracked::live.load() - before, kStay);
  for (const auto& t : stay) EXPECT_TRUE(m.Load(Any(std::static_pointer_cast<Object>(t))).second);
}

TEST(SyncMap, RangeOnAmendedMapSeesEveryKey) {
  SyncMap m;
  m.Store(Any("a"), Any(1));
  m.Load(Any("a"));  // a into the snapshot
  m.Store(Any("b"), Any(2));
  m.Store(Any("c"), Any(3));
  ASSERT_TRUE(m.GetStats().amended);
  std::set<std::string> keys;
  m.Range([&](const Any& k, const Any&) {
    keys.insert(k.Str());
    return true;
  });
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(m.GetStats().amended);
}

TEST(SyncMap, RangeStopsWhenFnSaysSo) {
  SyncMap m;
  for (int i = 0; i < 10; ++i) m.Store(Any(i), Any(i));
  int calls = 0;
  m.Range([&](const Any&, const Any&) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
}

TEST(SyncMap, RangeCallbackMayChangeTheMap) {
  SyncMap m;
  for (int i = 0; i < 20; ++i) m.Store(Any(i), Any(i));
  int visited = 0;
  m.Range([&](const Any& k, const Any&) {
    ++visited;
    m.Delete(k);
    m.Store(Any(int(1000 + k.Int())), Any(0));
    return true;
  });
  EXPECT_EQ(visited, 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(m.Load(Any(i)).second);
    EXPECT_TRUE(m.Load(Any(1000 + i)).second);
  }
}

TEST(SyncMap, RemoveReportsPresenceOnce) {
  SyncMap m;
  EXPECT_FALSE(m.Remove(Any("x")));
  m.Store(Any("x"), Any(1));
  EXPECT_TRUE(m.Remove(Any("x")));
  EXPECT_FALSE(m.Remove(Any("x")));
  m.Store(Any("y"), Any(2));
  EXPECT_EQ(m.LoadAndDelete(Any("y")), std::make_pair(Any(2), true));
  EXPECT_EQ(m.LoadAndDelete(Any("y")), std::make_pair(Any(), false));
}

TEST(SyncMap, NilValueIsPresent) {
  SyncMap m;
  m.Store(Any("k"), Any());
  EXPECT_EQ(m.Load(Any("k")), std::make_pair(Any(), true));
  EXPECT_EQ(SyncMapLength(m), 1);
  EXPECT_EQ(m.LoadOrStore(Any("k"), Any(5)), std::make_pair(Any(), true));
}

TEST(SyncMap, ReplacedAndDeletedValuesAreReleased) {
  ASSERT_EQ(Tracked::live.load(), 0);
  {
    SyncMap m;
    m.Store(Any("a"), Any(std::make_shared<Tracked>(1)));
    m.Load(Any("a"));  // into the snapshot: the next store is lock-free
    m.Store(Any("a"), Any(std::make_shared<Tracked>(2)));
    EXPECT_EQ(Tracked::live.load(), 1);
    m.Delete(Any("a"));
    EXPECT_EQ(Tracked::live.load(), 0);

    m.Store(Any("b"), Any(std::make_shared<Tracked>(3)));  // dirty only
    m.Store(Any("b"), Any(std::make_shared<Tracked>(4)));
    EXPECT_EQ(Tracked::live.load(), 1);
    m.LoadAndDelete(Any("b"));
    EXPECT_EQ(Tracked::live.load(), 0);
    m.Store(Any("c"), Any(std::make_shared<Tracked>(5)));
  }
  EXPECT_EQ(Tracked::live.load(), 0);  // the map's destructor releases the rest
}

// A value whose destructor uses the map it was stored in: released values are
// destroyed outside the map's locks.
struct ReentrantValue : Object {
  explicit ReentrantValue(SyncMap* m) : map(m) {}
  ~ReentrantValue() override {
    map->Load(Any("probe"));
    map->Store(Any("destroyed"), Any(true));
  }
  SyncMap* map;
};

TEST(SyncMap, ValueDestructorMayUseTheMap) {
  SyncMap m;
  m.Store(Any("k"), Any(std::make_shared<ReentrantValue>(&m)));
  m.Delete(Any("k"));
  EXPECT_EQ(m.Load(Any("destroyed")), std::make_pair(Any(true), true));
}

// A text finds only its String key, from the snapshot and from the dirty map,
// and its misses count as Load's do.
TEST(SyncMap, LoadStringFindsTheStringKeyOnly) {
  SyncMap never;
  EXPECT_FALSE(never.LoadString("k").second);

  SyncMap m;
  m.Store(Any("1"), Any("text"));
  m.Store(Any(1), Any("int"));
  m.Store(Any(Bytes{'b'}), Any("bytes"));
  m.Store(Any(""), Any("empty"));
  m.Store(Any(std::string("nul\0in", 6)), Any("nul"));
  struct {
    std::string_view key;
    bool ok;
    const char* value;
  } cases[] = {
      {"1", true, "text"}, {"b", false, ""},  {"", true, "empty"}, {std::string_view("nul\0in", 6), true, "nul"},
      {"nul", false, ""},  {"11", false, ""},
  };
  for (bool promoted : {false, true}) {
    for (const auto& c : cases) {
      auto [v, ok] = m.LoadString(c.key);
      EXPECT_EQ(ok, c.ok) << c.key << " promoted " << promoted;
      if (c.ok) {
        EXPECT_EQ(v, Any(c.value)) << c.key;
      }
    }
    // Every miss above looked into the dirty map: they promoted it.
    EXPECT_FALSE(m.GetStats().amended);
  }
  m.Delete(Any("1"));
  EXPECT_FALSE(m.LoadString("1").second);
  m.Store(Any("1"), Any("again"));
  EXPECT_EQ(m.LoadString("1"), std::make_pair(Any("again"), true));
}

// VisitString sees the value in place, from the snapshot and from the dirty
// map; a value replaced while fn looks at it stays whole until fn returns.
TEST(SyncMap, VisitStringSeesTheValueInPlace) {
  SyncMap m;
  int calls = 0;
  EXPECT_FALSE(m.VisitString("k", [&](const Any&) { ++calls; }));
  m.Store(Any("k"), Any(std::make_shared<Tracked>(1)));  // dirty only
  m.Store(Any(1), Any("not a text key"));
  int64_t seen = 0;
  EXPECT_TRUE(m.VisitString("k", [&](const Any& v) { seen = v.ObjAs<Tracked>()->value; }));
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(m.VisitString("1", [&](const Any&) { ++calls; }));
  while (m.GetStats().amended) m.Load(Any("missing"));  // promote
  EXPECT_TRUE(m.VisitString("k", [&](const Any& v) {
    const Tracked* t = v.ObjAs<Tracked>().get();
    m.Store(Any("k"), Any(std::make_shared<Tracked>(2)));  // the map lets t's box go
    seen = t->value;
  }));
  EXPECT_EQ(seen, 1);
  m.Delete(Any("k"));
  EXPECT_FALSE(m.VisitString("k", [&](const Any&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  m.Store(Any("z"), Any(0));  // a write after the visit releases what it held
  EXPECT_EQ(Tracked::live.load(), 0);
}

// ---- Under threads ------------------------------------------------------------

TEST(ConcurrencySyncMap, ReadersSeeConsistentValuesWhileWritersChurn) {
  SyncMap m;
  constexpr int kKeys = 64;
  for (int k = 0; k < kKeys; ++k) m.Store(Any(k), Any(std::make_shared<Tracked>(k * 1000)));
  for (int k = 0; k < kKeys; ++k) m.Load(Any(k));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      int64_t i = r;
      while (!stop.load(std::memory_order_relaxed)) {
        const int k = int(i++ % kKeys);
        auto [v, ok] = m.Load(Any(k));
        if (ok) {
          auto t = v.ObjAs<Tracked>();
          if (!t || t->value / 1000 != k) bad.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      int64_t n = 0;
      m.Range([&](const Any& k, const Any& v) {
        auto t = v.ObjAs<Tracked>();
        if (k.IsSigned() && k.Int() < kKeys && (!t || t->value / 1000 != k.Int())) bad.fetch_add(1);
        ++n;
        return true;
      });
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        const int k = (i * 7 + w) % kKeys;
        switch (i % 5) {
          case 0: m.Store(Any(k), Any(std::make_shared<Tracked>(k * 1000 + i % 1000))); break;
          case 1: m.Delete(Any(k)); break;
          case 2: m.LoadOrStore(Any(k), Any(std::make_shared<Tracked>(k * 1000 + 1))); break;
          case 3: m.Store(Any(std::string("new") + std::to_string(w * 100000 + i)), Any(i)); break;
          case 4: m.LoadAndDelete(Any(std::string("new") + std::to_string(w * 100000 + i - 1))); break;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (int k = 0; k < kKeys; ++k) m.Delete(Any(k));
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Writers store and delete keys while readers load them: a load that starts
// after a change has returned sees that change or a later one, never an
// earlier state, through the snapshot and through the dirty map alike (a third
// writer keeps adding keys, so the map is amended most of the time).
TEST(ConcurrencySyncMap, LoadSeesEveryFinishedChange) {
  SyncMap m;
  constexpr int kKeys = 4;
  constexpr int64_t kChanges = 4000;
  // Per key: the change started last (begun) and the one finished last (done).
  // Change i stores i when odd and deletes the key when even.
  struct alignas(64) Progress {
    std::atomic<int64_t> begun{0};
    std::atomic<int64_t> done{0};
  };
  Progress progress[kKeys];
  const std::string names[kKeys] = {"/k0", "/k1", "/k2", "/k3"};
  std::atomic<int> writing{kKeys};
  std::atomic<int64_t> bad{0};
  std::atomic<int64_t> loads{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kKeys; ++k) {
    threads.emplace_back([&, k] {
      for (int64_t i = 1; i <= kChanges; ++i) {
        progress[k].begun.store(i);
        if (i % 2) {
          m.Store(Any(names[k]), Any(i));
        } else if (i % 4 == 0) {
          m.Delete(Any(names[k]));
        } else {
          m.LoadAndDelete(Any(names[k]));
        }
        progress[k].done.store(i);
      }
      writing.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; writing.load() > 0; ++i) m.Store(Any("fresh" + std::to_string(i)), Any(i));
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int64_t n = r; writing.load() > 0; ++n) {
        const int k = int(n % kKeys);
        const int64_t done = progress[k].done.load();
        auto [v, ok] = (n / kKeys) % 2 ? m.LoadString(names[k]) : m.Load(Any(names[k]));
        const int64_t begun = progress[k].begun.load();
        if (ok) {
          // A stored value between the last finished change and the last begun.
          if (!v.IsSigned() || v.Int() < done || v.Int() > begun) bad.fetch_add(1);
        } else if (done % 2 == 1 && begun == done) {
          bad.fetch_add(1);  // the finished store is lost
        }
        loads.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << loads.load() << " loads";
  for (int k = 0; k < kKeys; ++k) EXPECT_FALSE(m.LoadString(names[k]).second);
}

TEST(ConcurrencySyncMap, LoadOrStoreRaceHasOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  SyncMap m;
  for (int round = 0; round < kRounds; ++round) {
    std::barrier start(kThreads);
    std::vector<std::pair<Any, bool>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = m.LoadOrStore(Any(round), Any(t));
      });
    }
    for (auto& th : threads) th.join();
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (!got[t].second) {
        ++winners;
        EXPECT_EQ(got[t].first, Any(t));
      }
      EXPECT_EQ(got[t].first, got[0].first);
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(m.Load(Any(round)).first, got[0].first);
  }
}

TEST(ConcurrencySyncMap, StoreDeleteRangeKeepCountsRight) {
  SyncMap m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Any k(int64_t(t) * kPerThread + i);
        m.Store(k, Any(i));
        if (i % 2 == 1) {
          EXPECT_TRUE(m.Remove(k));
        }
        if (i % 50 == 0) SyncMapLength(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SyncMapLength(m), kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace ephgate::utils
