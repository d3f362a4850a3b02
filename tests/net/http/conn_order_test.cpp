// A connection's counts whatever order its events come in: a body read whose
// completion is queued when the body's deadline or a close ends the
// connection gives back every byte it counted (and its head buffer once); an
// answer's done that runs after the close leaves nothing armed; a write's done
// that throws leaves the thread's later dones inline. The events are put in
// their order through the connection's own calls on an I/O thread of the
// test, not by timing; one test does the same with real peers.
#include "net/http/conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"

namespace ephgate::net {

// What the tests reach of a connection (see Conn).
struct ConnTestAccess {
  // The connection's deadline passes, as the thread's deadlines run it
  // (disarmed first); nothing once it is not armed, as after the close.
  static void DeadlinePasses(Conn& c) {
    if (!c.deadline_.Armed()) return;
    c.threadDeadlines().Cancel(c.deadline_);
    Conn::deadlinePassed(&c);
  }
  static bool DeadlineArmed(const Conn& c) { return c.deadline_.Armed(); }
  static int InlineWrites() { return Conn::inlineWrites(); }
};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection of a server that does not listen, on an I/O thread of the
// test's own (its deadlines, turns and stocks fresh), and its peer's socket,
// which the test thread uses blocking.
class Rig {
 public:
  Rig() {
    srv_->handler = MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); });
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.connect(a.local_endpoint());
    a.accept(sock_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Rig() {
    boost::system::error_code ec;
    peer_.close(ec);
    io_.stop();
    thread_.join();
  }

  // Sends text from the peer and waits until the connection's socket holds
  // all of it, so that the first read takes it whole.
  void Send(const std::string& text) {
    asio::write(peer_, asio::buffer(text));
    sent_ += text.size();
    ASSERT_TRUE(testing::WaitUntil([&] { return sock_.available() >= sent_; }, 60000));
  }

  // The connection, of the socket as it is now.
  std::shared_ptr<Conn> Take() {
    PeerOf p;
    p.ep = sock_.remote_endpoint();
    p.remote = p.ep.address().to_string() + ":" + std::to_string(p.ep.port());
    p.ip = p.key = p.ep.address().to_string();
    p.loopback = true;
    return std::make_shared<Conn>(srv_, std::move(sock_), std::move(p), true);
  }

  // Runs f on the I/O thread and waits for it to return.
  void OnIo(std::function<void()> f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      f = nullptr;  // what it holds goes with it, on the I/O thread
      done.set_value();
    });
    done.get_future().wait();
  }

  asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context peerIo_;
  tcp::socket peer_{peerIo_};
  tcp::socket sock_{io_};
  size_t sent_ = 0;
  std::shared_ptr<GoHttpServ::Impl> srv_ = std::make_shared<GoHttpServ::Impl>();
  std::thread thread_;
};

// What the connection holds of the process-wide counts, read on its I/O
// thread once the connection is gone.
struct Counts {
  int64_t body = 0;
  int64_t headBuffers = 0;
  bool operator==(const Counts&) const = default;
};
Counts countsNow() { return {HttpBodyBytesHeld(), internal::HeadBuffersHeld()}; }

void waitGone(const std::weak_ptr<Conn>& c) {
  ASSERT_TRUE(testing::WaitUntil([&] { return c.expired(); }, 60000)) << "the connection stays";
}

// The events that end the wait for a body: a completion queued already (of
// the body read, or of the "100 Continue" written before it), the body's
// deadline and a close (the server's, or a failed write's).
enum class Ev { completion, deadline, close };

std::string orderText(const std::vector<Ev>& order) {
  std::string s;
  for (Ev e : order) s += e == Ev::completion ? "completion " : e == Ev::deadline ? "deadline " : "close ";
  return s;
}

TEST(HttpConnOrder, BodyBytesAndHeadBufferGoBackInEveryOrderOfCompletionDeadlineAndClose) {
  constexpr Ev done = Ev::completion, deadline = Ev::deadline, shut = Ev::close;
  const std::vector<std::vector<Ev>> orders = {
      {done, deadline, shut}, {done, shut, deadline}, {deadline, done, shut},
      {deadline, shut, done}, {shut, done, deadline}, {shut, deadline, done},
  };
  // Each request's head is parsed at once and the body's deadline armed;
  // then a completion is first in the I/O thread's queue.
  const struct {
    const char* completion;
    std::string request;
    int64_t bodyBytes;  // what the completion reads of the body
  } firsts[] = {
      // Its first bytes came with the head: the read finds them in the buffer.
      {"body read", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'b'), 10},
      // The socket takes it at once; the body is read after.
      {"100 Continue written", "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n", 0},
  };
  for (const auto& first : firsts) {
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(first.completion) + ": " + orderText(order));
      Rig r;
      Counts before;
      r.OnIo([&] { before = countsNow(); });
      r.Send(first.request);
      std::shared_ptr<Conn> c = r.Take();
      const std::weak_ptr<Conn> weak = c;
      int64_t countedByCompletion = -1;
      r.OnIo([&, c = std::move(c)] {
        auto run = [](Conn& conn, Ev e) {
          if (e == Ev::deadline) ConnTestAccess::DeadlinePasses(conn);
          if (e == Ev::close) conn.Cut();
        };
        c->Start();
        bool queued = false;  // what follows runs after the completion
        for (Ev e : order) {
          if (e == Ev::completion) {
            queued = true;
            asio::post(r.Executor(), [&] { countedByCompletion = HttpBodyBytesHeld() - before.body; });
          } else if (!queued) {
            run(*c, e);
          } else {
            asio::post(r.Executor(), [c, e, run] { run(*c, e); });
          }
        }
      });
      waitGone(weak);
      Counts after;
      r.OnIo([&] { after = countsNow(); });
      // Held while the connection is open; nothing for a completion that
      // finds it closed.
      EXPECT_EQ(countedByCompletion, order.front() == Ev::completion ? first.bodyBytes : 0);
      EXPECT_EQ(after.body, before.body);
      EXPECT_EQ(after.headBuffers, before.headBuffers);
    }
  }
}

// An answer's last write completed, and its done runs after the deadline
// closed the connection: the connection stays closed, arms no deadline
// (which would hold it for the idle time-out) and goes.
TEST(HttpConnOrder, AnswerDoneAfterTheCloseArmsNothing) {
  Rig r;
  Counts before;
  r.OnIo([&] { before = countsNow(); });
  std::shared_ptr<Conn> c = r.Take();
  const std::weak_ptr<Conn> weak = c;
  r.OnIo([&, c = std::move(c)] {
    c->Cut();
    c->AnswerDone(true, false, false);
    EXPECT_TRUE(c->Closed());
    EXPECT_FALSE(ConnTestAccess::DeadlineArmed(*c));
    c->Cut();  // lets go of an armed deadline, so that a failure stays within this test
  });
  waitGone(weak);
  Counts after;
  r.OnIo([&] { after = countsNow(); });
  EXPECT_EQ(after, before);
}

// A done that throws (the I/O thread goes on past it) still ends its inline
// write: the next write's done on the thread runs inside that write again
// instead of through the queue.
TEST(HttpConnInlineWrites, AfterADoneThatThrowsTheNextDoneRunsInline) {
  Rig r;
  std::shared_ptr<Conn> c = r.Take();
  const std::weak_ptr<Conn> weak = c;
  r.OnIo([&, c = std::move(c)] {
    static constexpr std::string_view kBytes = "x";
    const std::vector<asio::const_buffer> bufs{asio::buffer(kBytes.data(), kBytes.size())};
    EXPECT_THROW(c->Write(bufs, [](bool) { throw std::runtime_error("done failed"); }), std::runtime_error);
    EXPECT_EQ(ConnTestAccess::InlineWrites(), 0);
    enum Ran { no, inWrite, after };
    auto ran = std::make_shared<Ran>(no);
    auto writing = std::make_shared<bool>(true);
    c->Write(bufs, [ran, writing](bool ok) {
      EXPECT_TRUE(ok);
      *ran = *writing ? inWrite : after;
    });
    *writing = false;
    EXPECT_EQ(*ran, inWrite) << "the done did not run inside its write";
    c->Cut();
  });
  waitGone(weak);
}

// Real peers: bodies sent a byte at a time, slower than a small read
// time-out, end by their deadlines with body reads under way; once every
// connection has ended, no byte of their bodies stays counted, and a small
// body fits a budget of a few bytes more than its own.
TEST(HttpConnOrder, SlowBodiesEndedByTheirDeadlineGiveTheirBytesBack) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) { w.WriteString(std::to_string(r.ContentLength)); });
  testing::TestServer s(h, [](GoHttpServ& srv) { srv.ReadTimeout = Millisecond * 20; });
  const int64_t before = HttpBodyBytesHeld();
  constexpr int kConns = 40;
  for (int round = 0; round < 20; round++) {
    std::vector<int> fds;
    for (int i = 0; i < kConns; i++) {
      int fd = testing::Dial(s.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(testing::SendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nb"));
      fds.push_back(fd);
    }
    // A byte to each open one every millisecond, until the server has ended
    // them all (it answers nothing: what comes is the end). The guard is
    // for a server that never ends them.
    size_t open = fds.size();
    std::vector<bool> ended(fds.size(), false);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (open > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << open << " connections were not ended";
      for (size_t i = 0; i < fds.size(); i++) {
        if (ended[i]) continue;
        pollfd p{fds[i], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 || !testing::SendAll(fds[i], "b")) {
          ended[i] = true;
          open--;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : fds) ::close(fd);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return HttpBodyBytesHeld() == before; }, 60000))
      << HttpBodyBytesHeld() - before << " bytes stay counted";
  SetHttpBodyBudget(before + 10 + 5);
  struct Restore {
    ~Restore() { SetHttpBodyBudget(int64_t(256) * 1024 * 1024); }
  } restore;
  const std::string a = testing::Exchange(
      s.port, "POST /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789", 10000);
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a.substr(0, 200);
}

}  // namespace
}  // namespace ephgate::net
