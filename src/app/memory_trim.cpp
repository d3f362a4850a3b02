#include "app/memory_trim.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/task.h"
#include "logging/ilogger.h"
#include "net/http/server.h"
#include "net/ws/handler.h"

namespace ephgate::app {

namespace {

std::mutex g_mu;
int64_t g_trims = 0;       // under g_mu
int64_t g_liveAtLast = 0;  // under g_mu

// A WebSocket connection counts twice: as a listener connection until its
// socket is closed and as a WebSocket one until its task has ended too, and
// both hold memory.
int64_t liveConns() { return net::HttpConns() + net::WsConns(); }

// The process's threads. A connection leaves the counts when its task has
// ended, but its thread keeps its stack until it has exited, which on a busy
// machine comes later: counted beside the connections, a wave is trimmed once
// its threads are gone too.
int64_t processThreads() {
  int64_t n = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "r")) {
    char buf[1024];
    const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = 0;
    // After the command's closing parenthesis: state, then 16 fields, then
    // the thread count.
    if (const char* p = std::strrchr(buf, ')')) {
      long long v = 0;
      if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %lld", &v) == 1) {
        n = v;
      }
    }
  }
  return n;
}

int64_t liveNow() { return liveConns() + processThreads(); }

// glibc keeps the stacks of ended threads for reuse up to its cache size (40
// MiB) and frees the rest when a thread ends or is joined; but a thread that
// ends finds those ending beside it still on their stacks, so a wave of tasks
// ending together leaves hundreds cached (about 20 KiB of each resident)
// until the next thread ends. Joining one puts the cache back to its size.
void releaseCachedStacks() {
  try {
    std::thread t([] {});
    t.join();
  } catch (const std::system_error&) {
    // No thread now: the cache waits for the next one that ends.
  }
}

void trimLoop(MemoryTrimPolicy p, Duration tick) {
  int64_t lastTrim = MonoNanos();
  int64_t peak = liveNow();
  int64_t before = peak;
  while (true) {
    Sleep(tick);
    const int64_t live = liveNow();
    peak = std::max(peak, live);
    const int64_t now = MonoNanos();
    const bool due = TrimDue(p, live, std::exchange(before, live), peak, Duration(now - lastTrim));
    if (!due) continue;
    releaseCachedStacks();
    malloc_trim(0);
    {
      std::lock_guard lk(g_mu);
      g_trims++;
      g_liveAtLast = liveConns();
    }
    lastTrim = MonoNanos();
    peak = before = liveNow();
  }
}

}  // namespace

bool TrimDue(const MemoryTrimPolicy& p, int64_t liveNow, int64_t liveBefore, int64_t peakSinceTrim,
             Duration sinceTrim) {
  const int64_t drop = peakSinceTrim - liveNow;
  return sinceTrim >= p.minGap && liveNow >= liveBefore && drop >= p.minDrop && drop >= 1 && drop * 4 >= peakSinceTrim;
}

void StartMemoryTrimTask(const MemoryTrimPolicy& p, Duration tick) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // A small stack: the loop only counts and calls malloc_trim.
    Error err = Go([p, tick] { trimLoop(p, tick); }, "mem-trim", 256 * 1024);
    if (err) logging::DefaultILogger()->ErrTypef("STATE", "memory trim task: %s", err.Text());
  });
}

MemoryTrimCounts MemoryTrims() {
  std::lock_guard lk(g_mu);
  return {g_trims, g_liveAtLast};
}

}  // namespace ephgate::app
