#include "net/ws/conn_registry.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/task.h"
#include "base/time.h"
#include "net/http/refusal_log.h"
#include "net/ws/conn.h"
#include "net/ws/conn_internal.h"

namespace ephgate::net {

namespace internal {

namespace {

// Bytes of incomplete messages of all connections, and the bound on them.
std::atomic<int64_t> g_messageHeld{0};
std::atomic<int64_t> g_messageBudget{int64_t(256) * 1024 * 1024};

}  // namespace

bool holdMessageBytes(int64_t n) {
  const int64_t budget = g_messageBudget.load(std::memory_order_relaxed);
  int64_t cur = g_messageHeld.load(std::memory_order_relaxed);
  do {
    if (cur + n > budget) return false;
  } while (!g_messageHeld.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}
void releaseMessageBytes(int64_t n) { g_messageHeld.fetch_sub(n, std::memory_order_relaxed); }

openConns& liveConns() {
  static NoDestructor<openConns> l;
  return *l;
}

const Error& errGoingAway() {
  static const NoDestructor<Error> e(Error::New("going away"));
  return *e;
}

void noteSlowConsumer(std::function<void(int64_t n)> line) {
  NoteLimitedWarning("WebSocket slow consumer", std::move(line));
}

}  // namespace internal

using namespace internal;

void wsRestartSlowConsumerWarnings(Duration period) {
  internal::FlushConnRefusals();
  internal::SetConnRefusalPeriod(period);
}

int64_t CloseAllWsConns(Duration wait) {
  openConns& l = liveConns();
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.closing = true;
    for (const auto& [conn, close] : l.goAway) closes.push_back(close);
  }
  for (const auto& close : closes) close();
  int64_t left = 0;
  {
    std::unique_lock<std::mutex> lk(l.mu);
    CondWaitFor(l.cv, lk, wait, [&] { return l.goAway.empty(); });
    left = int64_t(l.goAway.size());
  }
  // The process ends after this: the warnings counted for the period's end
  // are written now.
  internal::FlushConnRefusals();
  return left;
}

void wsReopenAfterCloseAll() {
  openConns& l = liveConns();
  std::lock_guard<std::mutex> lk(l.mu);
  l.closing = false;
}

void SetWsMessageBudget(int64_t bytes) {
  g_messageBudget.store(bytes > 0 ? bytes : std::numeric_limits<int64_t>::max());
}
int64_t WsMessageBytesHeld() { return g_messageHeld.load(); }

}  // namespace ephgate::net
