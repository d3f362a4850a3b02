// A server stopped while clients dial it as fast as they can: once Stop
// returns nothing of it is left, round after round.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp/server.h"
#include "net/tcp/test_util.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;
using testutil::PollUntil;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 100;
#else
constexpr int kRounds = 200;
#endif
constexpr int kDialers = 4;
// Sockets a dialer keeps per round: far below the listen backlog, so no
// handshake is left half done because the accept queue was full.
constexpr size_t kPerDialer = 64;
// Failure guards only.
constexpr auto kGuard = std::chrono::seconds(20);

// The events of one round; made anew each round, so a callback that comes
// after its round's Stop touches freed memory.
struct RoundEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint32_t> online;
  int in = 0, out = 0, strays = 0;
};

// What the dialers are told and what they report, round by round.
struct Rounds {
  std::mutex mu;
  std::condition_variable cv;
  int round = 0;
  int port = 0;
  bool dialing = false;
  bool done = false;
  int finished = 0;    // dialers through with the round
  size_t sockets = 0;  // client sockets made in the round
  size_t unended = 0;  // of them, not ended by the deadline
};

void dialer(Rounds& r) {
  int seen = 0;
  for (;;) {
    int port = 0;
    {
      std::unique_lock<std::mutex> lk(r.mu);
      r.cv.wait(lk, [&] { return r.done || r.round != seen; });
      if (r.done) return;
      seen = r.round;
      port = r.port;
    }
    std::vector<int> mine;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(r.mu);
        if (!r.dialing) break;
      }
      if (mine.size() == kPerDialer) {
        std::unique_lock<std::mutex> lk(r.mu);
        r.cv.wait(lk, [&] { return !r.dialing; });
        break;
      }
      if (const int fd = tcptest::DialAndSend(port); fd >= 0) mine.push_back(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    size_t unended = 0;
    for (const int fd : mine) {
      unended += !tcptest::ReadsToEnd(fd, deadline);
      close(fd);
    }
    std::lock_guard<std::mutex> lk(r.mu);
    r.sockets += mine.size();
    r.unended += unended;
    ++r.finished;
    r.cv.notify_all();
  }
}

// The dialer threads, told to end and joined however the test leaves.
class Dialers {
 public:
  explicit Dialers(Rounds& r) : r_(r) {
    for (int i = 0; i < kDialers; ++i) t_.emplace_back([&r] { dialer(r); });
  }
  ~Dialers() {
    {
      std::lock_guard<std::mutex> lk(r_.mu);
      r_.done = true;
      r_.dialing = false;
    }
    r_.cv.notify_all();
    for (auto& t : t_) t.join();
  }
  Dialers(const Dialers&) = delete;
  Dialers& operator=(const Dialers&) = delete;

 private:
  Rounds& r_;
  std::vector<std::thread> t_;
};

}  // namespace

// Each round stops the server after a different number of connections came
// in, while the dialers go on: after Stop every connection that entered has
// left with its leave event, the port refuses, and every client socket
// (entered, accepted as Stop ran, or still queued at the listener) reads
// end of stream.
TEST(ConcurrencyTcpServerStop, StopWhileClientsDialLeavesNothingBehind) {
  auto s = NewTcpServerEx("stopdial");
  s->SetAddress("127.0.0.1:0");
  Rounds r;
  const Dialers dialers(r);
  int entered = 0;
  size_t sockets = 0;
  for (int round = 1; round <= kRounds && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ev = std::make_unique<RoundEvents>();
    RoundEvents* e = ev.get();
    // Set while stopped: no task of the last run is left to call them.
    s->OnConnEvent = [e](const TcpSvrConnPtr& c) {
      std::lock_guard<std::mutex> lk(e->mu);
      ++e->in;
      e->online.insert(c->GetHandle());
      e->cv.notify_all();
    };
    s->OnDisEvent = [e](const TcpSvrConnPtr& c) {
      std::lock_guard<std::mutex> lk(e->mu);
      ++e->out;
      e->strays += e->online.erase(c->GetHandle()) != 1;
    };
    s->Start();
    ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }, 20000));
    const std::string addr = s->ListenAddr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    {
      std::lock_guard<std::mutex> lk(r.mu);
      r.round = round;
      r.port = port;
      r.dialing = true;
      r.finished = 0;
      r.sockets = 0;
      r.unended = 0;
    }
    r.cv.notify_all();
    // Stop after 0..8 connections came in, the dialers still going.
    const int wanted = round % 9;
    {
      std::unique_lock<std::mutex> lk(e->mu);
      ASSERT_TRUE(e->cv.wait_for(lk, kGuard, [&] { return e->in >= wanted; }));
    }
    s->Stop();
    {
      std::lock_guard<std::mutex> lk(e->mu);
      EXPECT_EQ(e->in, e->out);
      EXPECT_TRUE(e->online.empty());
      EXPECT_EQ(e->strays, 0);
      entered += e->in;
    }
    EXPECT_EQ(s->GetOnlineCnt(), 0u);
    EXPECT_TRUE(s->ListenAddr().empty());
    const int late = tcptest::DialRaw(port);
    EXPECT_LT(late, 0) << "the port still takes connections";
    if (late >= 0) close(late);
    std::unique_lock<std::mutex> lk(r.mu);
    r.dialing = false;
    r.cv.notify_all();
    ASSERT_TRUE(r.cv.wait_for(lk, 2 * kGuard, [&] { return r.finished == kDialers; }));
    EXPECT_EQ(r.unended, 0u) << "of " << r.sockets << " client sockets";
    sockets += r.sockets;
  }
  RecordProperty("entered", entered);
  RecordProperty("client_sockets", int(sockets));
}

namespace {

// Where a Stop is called from: a task of the server itself.
enum class StopFrom { ConnectEvent, Receive, LeaveEvent, ConnLeaveEvent, ListenError };
struct StopCase {
  const char* name;
  StopFrom from;
};

int portOf(const TcpServer& s) {
  const std::string addr = s.ListenAddr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

}  // namespace

// Stop on one of the server's own tasks returns without waiting for that
// task; a Stop from outside then returns once that connection has left too.
TEST(ConcurrencyTcpServerStop, StopFromTheServersOwnTasks) {
  const StopCase cases[] = {{"OnConnEvent", StopFrom::ConnectEvent},
                            {"OnRecvBufEvent", StopFrom::Receive},
                            {"OnDisEvent", StopFrom::LeaveEvent},
                            {"connection's OnDisEvent", StopFrom::ConnLeaveEvent},
                            {"OnErr", StopFrom::ListenError}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewTcpServerEx("stopself");
    TcpServer* raw = s.get();
    std::atomic<int> in{0}, out{0}, returned{0};
    const auto stopHere = [raw, &returned] {
      raw->Stop();
      ++returned;
    };
    s->OnConnEvent = [&, stopHere, tc](const TcpSvrConnPtr& c) {
      ++in;
      if (tc.from == StopFrom::ConnectEvent) stopHere();
      if (tc.from == StopFrom::ConnLeaveEvent) c->OnDisEvent = [stopHere](const TcpSvrConnPtr&) { stopHere(); };
    };
    s->OnDisEvent = [&, stopHere, tc](const TcpSvrConnPtr&) {
      if (tc.from == StopFrom::LeaveEvent) stopHere();
      ++out;
    };
    s->OnRecvBufEvent = [stopHere, tc](const TcpSvrConnPtr&, const SharedBytes&) {
      if (tc.from == StopFrom::Receive) stopHere();
    };
    s->OnErr = [stopHere, tc](TcpServer&, const Error&) {
      if (tc.from == StopFrom::ListenError) stopHere();
    };
    TcpListenerPtr taken;
    int fd = -1;
    if (tc.from == StopFrom::ListenError) {
      taken = TcpListener::Listen("tcp", "127.0.0.1:0").first;
      ASSERT_TRUE(taken);
      s->SetAddress(taken->Addr());
    } else {
      s->SetAddress("127.0.0.1:0");
    }
    s->Start();
    if (tc.from != StopFrom::ListenError) {
      ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }, 20000));
      fd = tcptest::DialRaw(portOf(*s));
      ASSERT_GE(fd, 0);
      if (tc.from == StopFrom::Receive) ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
      if (tc.from == StopFrom::LeaveEvent || tc.from == StopFrom::ConnLeaveEvent) shutdown(fd, SHUT_WR);
    }
    ASSERT_TRUE(PollUntil([&] { return returned.load() == 1; }, 20000)) << "Stop on the server's task hangs";
    s->Stop();
    EXPECT_FALSE(s->GetActive());
    EXPECT_TRUE(s->ListenAddr().empty());
    EXPECT_EQ(in.load(), out.load());
    EXPECT_EQ(in.load(), tc.from == StopFrom::ListenError ? 0 : 1);
    EXPECT_EQ(s->GetOnlineCnt(), 0u);
    if (fd >= 0) {
      EXPECT_TRUE(tcptest::ReadsToEnd(fd, std::chrono::steady_clock::now() + kGuard));
      close(fd);
    }
  }
}

namespace {

// What one round of the own-task stop test saw. Every event after the
// server's own Stop returned must come on the task that called it: any
// other task would be one of the stopped server started or still running.
struct OwnStopRound {
  std::mutex mu;
  std::condition_variable cv;
  int stopAt = 0;  // the connection, by entry order, whose connect event stops
  int in = 0, out = 0, received = 0;
  bool stopping = false, returned = false;
  std::thread::id stopper;
  int inAtReturn = 0, outAtReturn = 0;
  int strays = 0;  // events after the return on another task

  // Under mu: one more event, checked against the return.
  void seen() {
    if (returned && std::this_thread::get_id() != stopper) ++strays;
  }
};

// Calls Stop unless a Stop of the round came already, and notes its return.
void stopOnce(TcpServer& s, OwnStopRound& r) {
  {
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.stopping) return;
    r.stopping = true;
  }
  s.Stop();
  std::lock_guard<std::mutex> lk(r.mu);
  r.returned = true;
  r.stopper = std::this_thread::get_id();
  r.inAtReturn = r.in;
  r.outAtReturn = r.out;
  r.cv.notify_all();
}

}  // namespace

// Round after round, the server stops itself from a connection's connect
// event or from a leave event, while other connections are online and more
// clients dial: that Stop returns once every other connection has left, no
// event of the server comes on another task after it (no reader starts),
// the stopping connection leaves when its callback returns, and every
// client reads end of stream.
TEST(ConcurrencyTcpServerStop, StopFromConnectOrLeaveEventRoundByRound) {
  const StopCase cases[] = {{"OnConnEvent", StopFrom::ConnectEvent},
                            {"OnDisEvent", StopFrom::LeaveEvent},
                            {"connection's OnDisEvent", StopFrom::ConnLeaveEvent}};
  // Dials while the Stop is under way, at most.
  constexpr int kExtraDials = 32;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewTcpServerEx("stopown");
    TcpServer* raw = s.get();
    OwnStopRound* cur = nullptr;  // the round under way; set while stopped
    s->OnConnEvent = [&cur, raw, tc](const TcpSvrConnPtr& c) {
      OwnStopRound& r = *cur;
      bool stopHere = false;
      {
        std::lock_guard<std::mutex> lk(r.mu);
        r.seen();
        ++r.in;
        stopHere = tc.from == StopFrom::ConnectEvent && r.in == r.stopAt;
        r.cv.notify_all();
      }
      if (tc.from == StopFrom::ConnLeaveEvent) {
        c->OnDisEvent = [raw, &r](const TcpSvrConnPtr&) {
          {
            std::lock_guard<std::mutex> lk(r.mu);
            r.seen();
          }
          stopOnce(*raw, r);
        };
      }
      if (stopHere) stopOnce(*raw, r);
    };
    s->OnDisEvent = [&cur, raw, tc](const TcpSvrConnPtr&) {
      OwnStopRound& r = *cur;
      {
        std::lock_guard<std::mutex> lk(r.mu);
        r.seen();
        ++r.out;
        r.cv.notify_all();
      }
      if (tc.from == StopFrom::LeaveEvent) stopOnce(*raw, r);
    };
    s->OnRecvBufEvent = [&cur](const TcpSvrConnPtr&, const SharedBytes&) {
      OwnStopRound& r = *cur;
      std::lock_guard<std::mutex> lk(r.mu);
      r.seen();
      ++r.received;
      r.cv.notify_all();
    };
    s->SetAddress("127.0.0.1:0");
    int rounds = 0;
    for (int round = 1; round <= kRounds / 2 && !testing::Test::HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      OwnStopRound r;
      // 0..3 connections online before the one that stops or leaves.
      const int before = round % 4;
      r.stopAt = before + 1;
      cur = &r;
      s->Start();
      ASSERT_TRUE(PollUntil([&] { return !s->ListenAddr().empty(); }, 20000));
      const int port = portOf(*s);
      std::vector<int> fds;
      const int online = tc.from == StopFrom::ConnectEvent ? before : before + 1;
      for (int i = 0; i < online; ++i) {
        const int fd = tcptest::DialAndSend(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
      }
      {
        // Online and read: their readers run.
        std::unique_lock<std::mutex> lk(r.mu);
        ASSERT_TRUE(r.cv.wait_for(lk, kGuard, [&] { return r.in == online && r.received == online; }));
      }
      // The leave cases: the last client ends its side, its reader sees the
      // end and leaves.
      if (tc.from != StopFrom::ConnectEvent) shutdown(fds.back(), SHUT_WR);
      // Dial on until the server's own Stop returned; in the connect case
      // the first of these to enter stops it.
      for (int i = 0; i < kExtraDials; ++i) {
        {
          std::lock_guard<std::mutex> lk(r.mu);
          if (r.returned) break;
        }
        if (const int fd = tcptest::DialAndSend(port); fd >= 0) fds.push_back(fd);
      }
      {
        std::unique_lock<std::mutex> lk(r.mu);
        ASSERT_TRUE(r.cv.wait_for(lk, kGuard, [&] { return r.returned && r.out == r.in; }))
            << "the server's own Stop, or the leave of its connection, did not come";
      }
      // From outside: waits for what the own Stop left, its task's end.
      s->Stop();
      cur = nullptr;
      {
        std::lock_guard<std::mutex> lk(r.mu);
        EXPECT_EQ(r.strays, 0) << "events of the stopped server on another task after its Stop returned";
        EXPECT_EQ(r.in, r.out);
        EXPECT_GE(r.in, r.stopAt);
        // Every other connection had left then; the server's leave event of
        // the stopping one was under way (the leave case) or still to come.
        EXPECT_EQ(r.outAtReturn, r.inAtReturn - (tc.from == StopFrom::LeaveEvent ? 0 : 1));
        EXPECT_EQ(r.inAtReturn, r.in) << "a connection entered after Stop returned";
      }
      EXPECT_EQ(s->GetOnlineCnt(), 0u);
      EXPECT_TRUE(s->ListenAddr().empty());
      const auto deadline = std::chrono::steady_clock::now() + kGuard;
      size_t unended = 0;
      for (const int fd : fds) {
        unended += !tcptest::ReadsToEnd(fd, deadline);
        close(fd);
      }
      EXPECT_EQ(unended, 0u) << "of " << fds.size() << " client sockets";
      ++rounds;
    }
    RecordProperty(std::string("rounds ") + tc.name, rounds);
  }
}
