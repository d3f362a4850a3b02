// SyncMap Load of established keys (by Any and by text) against a
// std::unordered_map guarded by a std::shared_mutex, from 1, 2, 4 and 8
// threads.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/any.h"
#include "utils/sync_map.h"

namespace {

using ephgate::Any;
using ephgate::AnyHash;

constexpr int kKeys = 1024;

// Keys like the registries use: short texts.
const std::vector<Any>& keys() {
  static const std::vector<Any>* const k = [] {
    auto* v = new std::vector<Any>;
    for (int i = 0; i < kKeys; ++i) v->emplace_back("sat-" + std::to_string(i));
    return v;
  }();
  return *k;
}

ephgate::utils::SyncMap& syncMap() {
  static ephgate::utils::SyncMap* const m = [] {
    auto* m = new ephgate::utils::SyncMap;
    for (int i = 0; i < kKeys; ++i) m->Store(keys()[i], Any(i));
    for (int i = 0; i < kKeys; ++i) m->Load(keys()[i]);  // promote into the snapshot
    return m;
  }();
  return *m;
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<Any, Any, AnyHash> m;
};
LockedMap& lockedMap() {
  static LockedMap* const m = [] {
    auto* m = new LockedMap;
    for (int i = 0; i < kKeys; ++i) m->m.emplace(keys()[i], Any(i));
    return m;
  }();
  return *m;
}

void BM_SyncMapLoad(benchmark::State& st) {
  auto& m = syncMap();
  const auto& k = keys();
  size_t i = size_t(st.thread_index()) * 131;
  for (auto _ : st) {
    auto r = m.Load(k[i++ % kKeys]);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyncMapLoad)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same keys looked up by their text, as the HTTP handler table does.
void BM_SyncMapLoadString(benchmark::State& st) {
  auto& m = syncMap();
  const auto& k = keys();
  size_t i = size_t(st.thread_index()) * 131;
  for (auto _ : st) {
    auto r = m.LoadString(k[i++ % kKeys].Str());
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyncMapLoadString)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_SharedMutexMapLoad(benchmark::State& st) {
  auto& m = lockedMap();
  const auto& k = keys();
  size_t i = size_t(st.thread_index()) * 131;
  for (auto _ : st) {
    std::pair<Any, bool> r;
    {
      std::shared_lock<std::shared_mutex> lk(m.mu);
      auto it = m.m.find(k[i++ % kKeys]);
      if (it != m.m.end()) r = {it->second, true};
    }
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SharedMutexMapLoad)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
