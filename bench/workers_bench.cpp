// Tasks per second through DefaultWorkers, spread round-robin over 1, 16 and
// 256 groups, from the moment the first task is posted until the last has run.
// A post refused because its group already holds 8192 tasks is retried, so
// the figure includes the time the poster waits for the groups to drain.
// Work type 1 starts a task (a thread) each time a group becomes ready, which
// is most of the cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "tasks/multi_group_task.h"

namespace {

using namespace ephgate;
using namespace ephgate::tasks;

constexpr int kTasks = 100000;

void BM_DefaultWorkers(benchmark::State& st) {
  const auto& w = DefaultWorkers();
  const int groups = int(st.range(0));
  int64_t retries = 0;
  for (auto _ : st) {
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
      const Any group = Any::Int(i % groups);
      while (w->PostTaskFunc(group, [&done] { done.fetch_add(1, std::memory_order_relaxed); })) {
        ++retries;
        std::this_thread::yield();
      }
    }
    while (done.load(std::memory_order_relaxed) < kTasks) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  st.SetItemsProcessed(st.iterations() * kTasks);
  st.counters["refused_posts"] = double(retries);
}
BENCHMARK(BM_DefaultWorkers)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
