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
void writeRefusal(std::string_view why, std::string_view peer, int64_t n, std::string_view what) {
  if (what.empty()) {
    logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line)", std::string(why),
                                         std::string(peer), n);
  } else {
    logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line): %s", std::string(why),
                                         std::string(peer), n, std::string(what));
  }
}

// The listener's warnings about refused or evicted connections (and other
// limited warnings), one reason apart from another: the first refusal after
// a quiet period is written at once, those after it are counted and the last
// of them written as one line a period after that one (by a timer, so that
// the end of a burst is told too).
class RefusalLog {
 public:
  // A listener's refusal: its line tells the last one's peer and text. What
  // a refusal keeps is copied into its reason's strings, which keep their
  // room, so that a burst of refusals allocates nothing under the lock.
  void NoteRefusal(std::string_view why, std::string_view peer, std::string_view what) {
    std::unique_lock lk(mu_);
    Reason& r = reason(why);
    if (firstOfPeriod(r)) {
      lk.unlock();
      writeRefusal(why, peer, 1, what);
      return;
    }
    r.peer.assign(peer);
    r.what.assign(what);
    r.line = nullptr;
    counted(r, why);
  }

  void Note(std::string_view why, internal::LimitedLine line) {
    std::unique_lock lk(mu_);
    Reason& r = reason(why);
    if (firstOfPeriod(r)) {
      lk.unlock();
      line(1);
      return;
    }
    r.line = std::move(line);
    counted(r, why);
  }

  // Every reason's count written now, every reason forgotten.
  void FlushAll() {
    std::unique_lock lk(mu_);
    Reasons all;
    all.swap(reasons_);
    lk.unlock();
    for (const auto& [why, r] : all) {
      if (r.pending > 0) write(why, r, r.pending);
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
    internal::LimitedLine line;  // writes the last of them (a limited warning's)
    std::string peer, what;      // the last refusal's, when line is empty
    bool waits = false;          // a timer writes them
    uint64_t timer = 0;          // that timer
  };
  using Reasons = std::map<std::string, Reason, std::less<>>;  // a few fixed texts

  Reason& reason(std::string_view why) {
    auto it = reasons_.find(why);
    if (it == reasons_.end()) it = reasons_.emplace(std::string(why), Reason{}).first;
    return it->second;
  }

  // The first after a quiet period, written at once (under mu_).
  bool firstOfPeriod(Reason& r) {
    const auto now = Clock::now();
    if (r.pending != 0 || r.waits || (r.last != Clock::time_point{} && now - r.last < period_)) return false;
    r.last = now;
    return true;
  }

  // Counts one more for the line a period after the last (under mu_).
  void counted(Reason& r, std::string_view why) {
    r.pending++;
    if (r.waits) return;
    r.waits = true;
    r.timer = ++timers_;
    auto t = std::make_shared<asio::steady_timer>(ioPool().First(), r.last + period_);
    t->async_wait([this, t, key = std::string(why), id = r.timer](boost::system::error_code) { flush(key, id); });
  }

  static void write(std::string_view why, const Reason& r, int64_t n) {
    if (r.line) {
      r.line(n);
    } else {
      writeRefusal(why, r.peer, n, r.what);
    }
  }

  void flush(const std::string& why, uint64_t timer) {
    std::unique_lock lk(mu_);
    auto it = reasons_.find(why);
    // A timer of a reason forgotten since (FlushAll) has nothing to write.
    if (it == reasons_.end() || it->second.timer != timer) return;
    Reason& r = it->second;
    const int64_t n = std::exchange(r.pending, 0);
    Reason last;  // what the line tells, written after the lock
    last.line = std::exchange(r.line, nullptr);
    last.peer = r.peer;
    last.what = r.what;
    r.waits = false;
    r.last = Clock::now();
    lk.unlock();
    if (n > 0) write(why, last, n);
  }

  std::mutex mu_;
  Clock::duration period_ = std::chrono::seconds(10);
  Reasons reasons_;
  uint64_t timers_ = 0;  // timers set so far
};

RefusalLog& refusalLog() {
  static NoDestructor<RefusalLog> l;
  return *l;
}

}  // namespace

void internal::NoteConnRefusal(std::string_view why, const std::string& peer, std::string_view what) {
  refusalLog().NoteRefusal(why, peer, what);
}
void internal::NoteLimitedWarning(std::string_view key, LimitedLine line) { refusalLog().Note(key, std::move(line)); }
void internal::SetConnRefusalPeriod(Duration d) { refusalLog().SetPeriod(d.Chrono()); }
void internal::FlushConnRefusals() { refusalLog().FlushAll(); }

}  // namespace ephgate::net
