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
  void Note(std::string_view why, const std::string& peer) {
    std::unique_lock lk(mu_);
    Reason& r = reasons_.try_emplace(std::string(why)).first->second;
    const auto now = Clock::now();
    if (r.pending == 0 && !r.waits && (r.last == Clock::time_point{} || now - r.last >= period_)) {
      r.last = now;
      lk.unlock();
      write(why, peer, 1);
      return;
    }
    r.pending++;
    r.peer = peer;
    if (r.waits) return;
    r.waits = true;
    auto t = std::make_shared<asio::steady_timer>(ioPool().First(), r.last + period_);
    t->async_wait([this, t, key = std::string(why)](boost::system::error_code) { flush(key); });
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
    bool waits = false;        // a timer writes them
  };

  void flush(const std::string& why) {
    std::unique_lock lk(mu_);
    Reason& r = reasons_[why];
    const int64_t n = std::exchange(r.pending, 0);
    const std::string peer = std::move(r.peer);
    r.waits = false;
    r.last = Clock::now();
    lk.unlock();
    if (n > 0) write(why, peer, n);
  }

  static void write(std::string_view why, const std::string& peer, int64_t n) {
    logging::DefaultILogger()->WarnTypef("STATE", "http: %s (%s; %d since the last line)", std::string(why), peer, n);
  }

  std::mutex mu_;
  Clock::duration period_ = std::chrono::seconds(10);
  std::map<std::string, Reason> reasons_;  // a few fixed texts
};

RefusalLog& refusalLog() {
  static NoDestructor<RefusalLog> l;
  return *l;
}

}  // namespace

void internal::NoteConnRefusal(std::string_view why, const std::string& peer) { refusalLog().Note(why, peer); }
void internal::SetConnRefusalPeriod(Duration d) { refusalLog().SetPeriod(d.Chrono()); }

}  // namespace ephgate::net
