// The I/O threads and how many of them to start.
#include "net/http/io_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>

#include "base/panic.h"
#include "base/task.h"
#include "net/http/serving_bounds.h"

namespace ephgate::net {

namespace asio = boost::asio;

namespace {

std::atomic<int> g_io_threads{0};

// The CPUs the process may run on: its affinity mask, cut to a cgroup v2
// CPU quota (cpu.max of its cgroup or one above, rounded up) where one is
// set; at least 1. More I/O threads than that only take turns on the same
// CPUs, paying for the switches.
int usableCpus() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  std::string cg;
  if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "0::", 3) != 0) continue;
      cg.assign(line + 3);
      while (!cg.empty() && (cg.back() == '\n' || cg.back() == '\r')) cg.pop_back();
    }
    std::fclose(f);
  }
  while (!cg.empty() && cg.front() == '/') {
    if (FILE* f = std::fopen(("/sys/fs/cgroup" + cg + "/cpu.max").c_str(), "r")) {
      long long quota = 0, period = 0;
      if (std::fscanf(f, "%lld %lld", &quota, &period) == 2 && quota > 0 && period > 0) {
        n = std::min<long long>(n, (quota + period - 1) / period);
      }
      std::fclose(f);  // "max <period>": no quota at this level
    }
    if (cg == "/") break;
    size_t slash = cg.rfind('/');
    cg.resize(slash == 0 ? 1 : slash);
  }
  return std::max(n, 1);
}

}  // namespace

namespace internal {

namespace {

// Runs c on a thread of its own until the process ends.
void runOnThread(asio::io_context* c, const char* name) {
  Error err = Go(
      [c] {
        for (;;) {
          try {
            c->run();
            return;
          } catch (...) {
            // A completion handler that throws must not end the thread.
          }
        }
      },
      name);
  if (err) Panic(Any(std::string("net: cannot start the thread ") + name + ": " + err.Text()));
}

}  // namespace

IoPool::IoPool(int n) : accepting_(1), acceptingGuard_(asio::make_work_guard(accepting_)) {
  for (int i = 0; i < n; i++) {
    ctx_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_) runOnThread(c.get(), "http-io");
  runOnThread(&accepting_, "http-accept");
}

IoPool& ioPool() {
  static IoPool* p = [] {
    int n = g_io_threads.load();
    if (n <= 0) n = usableCpus();
    g_io_threads.store(n);
    return new IoPool(n);
  }();
  return *p;
}

}  // namespace internal

void SetHttpIoThreads(int n) { g_io_threads.store(n); }
int HttpIoThreads() { return g_io_threads.load(); }

}  // namespace ephgate::net
