// The refusal log: one warning line per reason (or key) and period.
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

// The line of a listener's refusal, standing for n of them.
void writeRefusal(std::string_view why, const std::string& peer, int64_t n, std::string_view what) {
  if (what.empty()) {
    logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line)", std::string(why), peer, n);
  } else {
    logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line): %s", std::string(why), peer,
                                         n, std::string(what));
  }
}

// The listener's warnings about refused or evicted connections (and other
// limited warnings), one reason apart from another: the first refusal after
// a quiet period is written at once, those after it are counted and the last
// of them written as one line a period after that one (by a timer, so that
// the end of a burst is told too).
class RefusalLog {
 public:
  void Note(std::string_view why, internal::LimitedLine line) {
    std::unique_lock lk(mu_);
    Reason& r = reasons_.try_emplace(std::string(why)).first->second;
    const auto now = Clock::now();
    if (r.pending == 0 && !r.waits && (r.last == Clock::time_point{} || now - r.last >= period_)) {
      r.last = now;
      lk.unlock();
      line(1);
      return;
    }
    r.pending++;
    r.line = std::move(line);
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
      if (r.pending > 0) r.line(r.pending);
    }
  }

  void SetPeriod(Clock::duration d) {
    std::lock_guard lk(mu_);
    period_ = d;
  }

 private:
  struct Reason {
    Clock::time_point last{};    // of its last line
    int64_t pending = 0;         // refused since
    internal::LimitedLine line;  // writes the last of them
    bool waits = false;          // a timer writes them
    uint64_t timer = 0;          // that timer
  };

  void flush(const std::string& why, uint64_t timer) {
    std::unique_lock lk(mu_);
    auto it = reasons_.find(why);
    // A timer of a reason forgotten since (FlushAll) has nothing to write.
    if (it == reasons_.end() || it->second.timer != timer) return;
    Reason& r = it->second;
    const int64_t n = std::exchange(r.pending, 0);
    const internal::LimitedLine line = std::exchange(r.line, nullptr);
    r.waits = false;
    r.last = Clock::now();
    lk.unlock();
    if (n > 0) line(n);
  }

  std::mutex mu_;
  Clock::duration period_ = std::chrono::seconds(10);
  std::map<std::string, Reason> reasons_;  // a few fixed texts
  uint64_t timers_ = 0;                    // timers set so far
};

RefusalLog& refusalLog() {
  static NoDestructor<RefusalLog> l;
  return *l;
}

}  // namespace

void internal::NoteConnRefusal(std::string_view why, const std::string& peer, std::string_view what) {
  refusalLog().Note(
      why, [why = std::string(why), peer, what = std::string(what)](int64_t n) { writeRefusal(why, peer, n, what); });
}
void internal::NoteLimitedWarning(std::string_view key, LimitedLine line) { refusalLog().Note(key, std::move(line)); }
void internal::SetConnRefusalPeriod(Duration d) { refusalLog().SetPeriod(d.Chrono()); }
void internal::FlushConnRefusals() { refusalLog().FlushAll(); }

}  // namespace ephgate::net
