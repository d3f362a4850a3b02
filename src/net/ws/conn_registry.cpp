#include "net/ws/conn_registry.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "base/task.h"
#include "base/time.h"
#include "net/ws/client_io.h"
#include "net/ws/conn.h"
#include "net/ws/conn_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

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

namespace {

// One warning line per period for one kind of warning, however many peers
// cause it: the first at once; those after it within the period are counted
// and the last of them is written with that count when the period is over
// (a timer), so a lone burst shows whole and the next line waits its turn.
class warnLimiter {
 public:
  // Writes the line, standing for n warnings.
  using Line = std::function<void(int64_t n)>;

  explicit warnLimiter(Duration period) : period_(period) {}

  void note(Line line) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (pending_ == 0 && (!lined_ || now - lineAt_ >= period_.Chrono())) {
      lined_ = true;
      lineAt_ = now;
      lk.unlock();
      line(1);
      return;
    }
    ++pending_;
    last_ = std::move(line);
    if (!armed_) armLocked(lineAt_ + period_.Chrono());
  }

  // A new period from now on: the pending line goes at once, the next
  // warning's right after it.
  void restart(Duration period) {
    std::lock_guard<std::mutex> lk(mu_);
    period_ = period;
    lined_ = false;
    if (pending_ > 0) armLocked(std::chrono::steady_clock::now());
  }

  // Writes the pending line now, the timer's or not: the stop leaves no
  // timer to do it.
  void flushPending() {
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gen = gen_;
    }
    flush(gen);
  }

 private:
  void armLocked(std::chrono::steady_clock::time_point at) {
    armed_ = true;
    const uint64_t gen = ++gen_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen](const beast::error_code& ec) {
      if (!ec) flush(gen);
    });
  }
  void flush(uint64_t gen) {
    Line line;
    int64_t n = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (gen != gen_) return;
      ++gen_;  // a timer still armed finds nothing of its own
      armed_ = false;
      if (pending_ == 0) return;
      n = pending_;
      pending_ = 0;
      line = std::move(last_);
      last_ = nullptr;
      if (lined_) lineAt_ = std::chrono::steady_clock::now();
    }
    line(n);
  }

  std::mutex mu_;
  Duration period_;
  bool lined_ = false;  // lineAt_ holds the last line's time
  std::chrono::steady_clock::time_point lineAt_;
  int64_t pending_ = 0;
  Line last_;
  bool armed_ = false;
  uint64_t gen_ = 0;
  asio::steady_timer timer_{clientIo()};
};

warnLimiter& slowConsumerLines() {
  static NoDestructor<warnLimiter> l(10 * Second);
  return *l;
}

}  // namespace

void noteSlowConsumer(std::function<void(int64_t n)> line) { slowConsumerLines().note(std::move(line)); }

}  // namespace internal

using namespace internal;

void wsRestartSlowConsumerWarnings(Duration period) { slowConsumerLines().restart(period); }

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
  slowConsumerLines().flushPending();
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
