// The refusal log: one warning line per reason and period.
#include "net/http/refusal_log.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "net/http/io_pool.h"

namespace ephgate::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using internal::ioPool;

namespace {

// The listener's warnings about refused or evicted connections, one reason
// apart from another: the first refusal after a quiet period is written at
// once, those after it are counted and written as one line a period after
// that one (by a timer, so that the end of a burst is told too).
class RefusalLog {
 public:
  void Note(std::string_view why, const std::string& peer, std::string_view what) {
    std::unique_lock lk(mu_);
    Reason& r = reasons_.try_emplace(std::string(why)).first->second;
    const auto now = Clock::now();
    if (r.pending == 0 && !r.waits && (r.last == Clock::time_point{} || now - r.last >= period_)) {
      r.last = now;
      lk.unlock();
      write(why, peer, 1, what);
      return;
    }
    r.pending++;
    r.peer = peer;
    r.what.assign(what);
    if (r.waits) return;
    r.waits = true;
    r.timer = ++timers_;
    auto t = std::make_shared<asio::steady_timer>(ioPool().First(), r.last + period_);
    t->async_wait([this, t, key = std::string(why), id = r.timer](boost::system::error_code) { flush(key, id); });
  }

  // Every reason's count written now, every reason forgotten.
  void FlushAll() {
    std::unique_lock lk(mu_);
    std::map<std::string, Reason> all;
    all.swap(reasons_);
    lk.unlock();
    for (const auto& [why, r] : all) {
      if (r.pending > 0) write(why, r.peer, r.pending, r.what);
    }
  }

  void SetPeriod(Clock::duration d) {
    std::lock_guard lk(mu_);
    period_ = d;
  }

 private:
  struct Reason {
    Clock::time_point last{};  // of its last line
    int64_t pending = 0;       // refused since
    std::string peer;          // the last of them
    std::string what;          // the last one's own text
    bool waits = false;        // a timer writes them
    uint64_t timer = 0;        // that timer
  };

  void flush(const std::string& why, uint64_t timer) {
    std::unique_lock lk(mu_);
    auto it = reasons_.find(why);
    // A timer of a reason forgotten since (FlushAll) has nothing to write.
    if (it == reasons_.end() || it->second.timer != timer) return;
    Reason& r = it->second;
    const int64_t n = std::exchange(r.pending, 0);
    const std::string peer = std::move(r.peer);
    const std::string what = std::move(r.what);
    r.waits = false;
    r.last = Clock::now();
    lk.unlock();
    if (n > 0) write(why, peer, n, what);
  }

  static void write(std::string_view why, const std::string& peer, int64_t n, std::string_view what) {
    if (what.empty()) {
      logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line)", std::string(why), peer, n);
    } else {
      logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line): %s", std::string(why), peer,
                                           n, std::string(what));
    }
  }

  std::mutex mu_;
  Clock::duration period_ = std::chrono::seconds(10);
  std::map<std::string, Reason> reasons_;  // a few fixed texts
  uint64_t timers_ = 0;                     // timers set so far
};

RefusalLog& refusalLog() {
  static NoDestructor<RefusalLog> l;
  return *l;
}

}  // namespace

void internal::NoteConnRefusal(std::string_view why, const std::string& peer, std::string_view what) {
  refusalLog().Note(why, peer, what);
}
void internal::SetConnRefusalPeriod(Duration d) { refusalLog().SetPeriod(d.Chrono()); }
void internal::FlushConnRefusals() { refusalLog().FlushAll(); }

}  // namespace ephgate::net
