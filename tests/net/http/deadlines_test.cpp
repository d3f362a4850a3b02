// The deadlines of an I/O thread: each list keeps its order however its
// deadlines are set, moved and cancelled, and the one timer, left armed for
// a deadline that went away, still ends every one left, none before its time.
#include "net/http/deadlines.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net::internal {
namespace {

using Clock = Deadline::Clock;
using std::chrono::milliseconds;

// A deadline's owner that notes when it came due.
struct Owner {
  explicit Owner(std::string n, std::vector<std::string>* log) : name(std::move(n)), log(log) {}
  static void due(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->log->push_back(o->name);
    if (o->onDue) o->onDue();
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<void()> onDue;
  Deadline d{&Owner::due, this};
};

TEST(HttpDeadlines, EachDueInOrderAcrossSpans) {
  const auto t0 = Clock::now();
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Owner>> owners;
  auto owner = [&](const char* n) { return owners.emplace_back(std::make_unique<Owner>(n, &log)).get(); };
  DeadlineLanes lanes;
  EXPECT_EQ(lanes.Earliest(), Clock::time_point::max());
  // Set in this order: a deadline set late for an earlier time goes in place
  // within its span's list; moving and cancelling take one out of its list.
  struct Step {
    const char* name;
    int atMs;  // -1: cancel
    int spanMs;
  };
  const std::vector<Step> steps = {
      {"h1", 100, 100},    {"i1", 300, 300}, {"h2", 120, 100},  {"w1", 200, 1000}, {"h0", 90, 100},  // late, earlier
      {"i2", 310, 300},    {"h3", 130, 100}, {"gone", 95, 100}, {"gone", -1, 0},   {"moved", 105, 100},
      {"moved", 400, 300},  // to another span, later
      {"h4", 130, 100},     // the same time as h3: after it
  };
  std::map<std::string, Owner*> byName;
  for (const Step& s : steps) {
    Owner*& o = byName[s.name];
    if (!o) o = owner(s.name);
    if (s.atMs < 0) {
      lanes.Cancel(o->d);
      EXPECT_FALSE(o->d.Armed());
    } else {
      lanes.Set(o->d, at(s.atMs), milliseconds(s.spanMs));
      EXPECT_TRUE(o->d.Armed());
    }
  }
  EXPECT_EQ(lanes.Earliest(), at(90));
  // One that comes due cancels another due at the same pass, and one arms
  // its deadline again in a span not seen before.
  byName["h2"]->onDue = [&] { lanes.Cancel(byName["w1"]->d); };
  bool again = false;
  byName["h3"]->onDue = [&] {
    if (again) return;
    again = true;
    lanes.Set(byName["h3"]->d, at(700), milliseconds(600));
  };
  struct Pass {
    int nowMs;
    std::vector<std::string> due;
    int earliestMs;  // -1: none left
  };
  const std::vector<Pass> passes = {
      {89, {}, 90},
      {125, {"h0", "h1", "h2"}, 130},
      {300, {"h3", "h4", "i1"}, 310},
      {1000, {"i2", "moved", "h3"}, -1},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.nowMs);
    log.clear();
    lanes.Expire(at(p.nowMs));
    EXPECT_EQ(log, p.due);
    EXPECT_EQ(lanes.Earliest(), p.earliestMs < 0 ? Clock::time_point::max() : at(p.earliestMs));
  }
  for (auto& o : owners) EXPECT_FALSE(o->d.Armed()) << o->name;
}

// The timer is armed for the earliest deadline; when that one is cancelled
// the timer fires early, finds nothing due and waits for the next. Every
// deadline left comes due on its time or after, cancelled ones never.
TEST(HttpDeadlines, TimerEndsEveryDeadlineLeftAfterTheEarliestWent) {
  boost::asio::io_context io;
  DeadlineTimer timer(io.get_executor());
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Owner>> owners;
  std::vector<Clock::time_point> late;
  int left = 0;
  const auto t0 = Clock::now();
  // Spans of 40, 90 and 150 ms set in turn; every third cancelled at once,
  // among them the first (the one the timer waits for).
  for (int i = 0; i < 30; i++) {
    const int spanMs = (i % 3 == 0) ? 40 : (i % 3 == 1) ? 90 : 150;
    auto& o = owners.emplace_back(std::make_unique<Owner>(std::to_string(i), &log));
    const auto at = t0 + milliseconds(spanMs + i);
    o->onDue = [&, at] {
      late.push_back(Clock::now());
      EXPECT_GE(late.back(), at);
      if (--left == 0) io.stop();
    };
    timer.Set(o->d, at, milliseconds(spanMs));
    if (i % 4 == 0) {
      timer.Cancel(o->d);
    } else {
      left++;
    }
  }
  io.run_for(std::chrono::seconds(60));  // a guard only: stopped by the last one due
  EXPECT_EQ(left, 0);
  EXPECT_EQ(log.size(), late.size());
  for (size_t i = 0; i < owners.size(); i++) {
    const bool cancelled = i % 4 == 0;
    EXPECT_EQ(std::count(log.begin(), log.end(), owners[i]->name), cancelled ? 0 : 1) << i;
  }
  // Armed again after all that, the timer still ends it.
  Owner again("again", &log);
  bool due = false;
  again.onDue = [&] {
    due = true;
    io.stop();
  };
  io.restart();
  timer.Set(again.d, Clock::now() + milliseconds(20), milliseconds(20));
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(due);
}

}  // namespace
}  // namespace ephgate::net::internal

namespace ephgate::net {
namespace {

using Clock = std::chrono::steady_clock;

// Connections of every kind of deadline opened in turn on the same threads,
// among them ones that go at once (the deadline the timer waits for may be
// theirs): each is closed by its own time-out, none before it, and what the
// peer gets is what that time-out gives.
TEST(ConcurrencyHttpServer, InterleavedDeadlinesEachEndTheirConnectionNoneEarly) {
  const auto idle = std::chrono::milliseconds(300), header = std::chrono::milliseconds(600),
             read = std::chrono::milliseconds(900), write = std::chrono::milliseconds(1200);
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> writesCut;  // by path
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path.rfind("/big/", 0) != 0) {
      w.WriteString("x");
      return;
    }
    const std::string piece(65536, 'b');
    for (int i = 0; i < 1024; i++) {
      if (w.WriteString(piece).second) break;  // the peer never reads: the write time-out ends it
    }
    std::lock_guard lk(mu);
    writesCut[r.URL.Path] = Clock::now();
    cv.notify_all();
  });
  testing::TestServer s(h, [&](GoHttpServ& srv) {
    srv.IdleTimeout = Millisecond * 300;
    srv.ReadHeaderTimeout = Millisecond * 600;
    srv.ReadTimeout = Millisecond * 900;
    srv.WriteTimeout = Millisecond * 1200;
    srv.MaxBodyBytes = 1000;
  });
  enum class Kind { gone, idle, header, body, kept, write, linger };
  struct Watched {
    Kind kind;
    int fd;
    Clock::time_point start;  // at or before its deadline began
    Clock::duration timeout;
    std::string got;  // what the peer got; a non-reading one's path
    Clock::time_point closed{};
  };
  std::vector<Watched> conns;
  int writes = 0;
  const std::vector<Kind> round = {Kind::gone, Kind::idle,  Kind::header, Kind::gone, Kind::body,
                                   Kind::kept, Kind::write, Kind::linger, Kind::idle};
  for (int r = 0; r < 3; r++) {
    for (Kind k : round) {
      const auto start = Clock::now();
      int fd = testing::Dial(s.port, k == Kind::write ? 4096 : 0);  // a non-reader takes little
      ASSERT_GE(fd, 0);
      switch (k) {
        case Kind::gone: ::close(fd); continue;
        case Kind::idle: conns.push_back({k, fd, start, idle}); break;
        case Kind::header:
          ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
          conns.push_back({k, fd, start, header});
          break;
        case Kind::body:
          ASSERT_TRUE(testing::SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
          conns.push_back({k, fd, start, read});
          break;
        case Kind::kept:
          ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
          conns.push_back({k, fd, start, idle});
          break;
        case Kind::write:
          conns.push_back({k, fd, start, write});
          conns.back().got = "/big/" + std::to_string(writes++);
          ASSERT_TRUE(testing::SendAll(fd, "GET " + conns.back().got + " HTTP/1.1\r\nHost: x\r\n\r\n"));
          break;
        case Kind::linger:
          ASSERT_TRUE(testing::SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"));
          conns.push_back({k, fd, start, {}});
          break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next round's deadlines later
  }
  // Everything the peers get, to each one's close (the non-reading ones are
  // not read: their handlers tell when their answers were cut).
  const auto guard = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::vector<pollfd> ps;
    std::vector<Watched*> of;
    for (auto& c : conns) {
      if (c.kind == Kind::write || c.closed != Clock::time_point{}) continue;
      ps.push_back({c.fd, POLLIN, 0});
      of.push_back(&c);
    }
    if (ps.empty() || Clock::now() > guard) break;
    if (::poll(ps.data(), ps.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < ps.size(); i++) {
      if (!ps[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
      if (n > 0) {
        of[i]->got.append(buf, static_cast<size_t>(n));
      } else {
        of[i]->closed = Clock::now();
      }
    }
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_until(lk, guard, [&] { return static_cast<int>(writesCut.size()) == writes; }));
    for (auto& c : conns) {
      if (c.kind == Kind::write && writesCut.count(c.got)) c.closed = writesCut[c.got];
    }
  }
  for (const auto& c : conns) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ASSERT_NE(c.closed, Clock::time_point{}) << "never closed";
    EXPECT_GE(c.closed - c.start, c.timeout);
    switch (c.kind) {
      case Kind::kept: EXPECT_EQ(c.got.substr(0, c.got.find("\r\n")), "HTTP/1.1 200 OK"); break;
      case Kind::linger: EXPECT_EQ(c.got.substr(0, c.got.find("\r\n")), "HTTP/1.1 413 Request Entity Too Large"); break;
      case Kind::write: break;
      default: EXPECT_EQ(c.got, "");
    }
  }
  // The lingering closes end too (their peers never close).
  EXPECT_TRUE(testing::WaitUntil([] { return HttpConns() == 0; }, 60000)) << HttpConns();
  for (const auto& c : conns) ::close(c.fd);
}

// An answer's deadline holds across its writes: a handler that pauses past
// it between two flushes, then writes more than its peer takes, is cut (the
// deadline that passed while no write waited is not lost).
TEST(ConcurrencyHttpServer, AnswerPausedPastItsWriteDeadlineIsCutAtItsNextWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool cut = false;
  auto h = MakeHandler([&](ResponseWriter& w, Request&) {
    w.WriteString("first");
    w.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the write time-out
    const std::string piece(65536, 'b');
    bool failed = false;
    for (int i = 0; i < 1024 && !failed; i++) failed = static_cast<bool>(w.WriteString(piece).second);
    std::lock_guard lk(mu);
    cut = failed;
    cv.notify_all();
  });
  testing::TestServer s(h, [](GoHttpServ& srv) { srv.WriteTimeout = Millisecond * 200; });
  int fd = testing::Dial(s.port, 4096);  // never read
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return cut; }));
  }
  EXPECT_TRUE(testing::WaitUntil([] { return HttpConns() == 0; }, 60000)) << HttpConns();
  ::close(fd);
}

}  // namespace
}  // namespace ephgate::net
