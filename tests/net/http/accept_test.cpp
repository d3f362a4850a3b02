// The listener and the I/O threads: a flood of connecting clients must not
// bury the reads of those already taken; a thread held up by a handler
// delays no new connection; new connections go to the thread with the
// fewest, counting a connection taken over where it lives; an exception in
// an accept costs that connection only. Each case runs in a process of its
// own (the namespace runner starts one), so that it sets the I/O threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/server_impl.h"
#include "net/http/server_internal.h"
#include "net/http/test_util.h"

namespace ephgate::net {

struct ListenerTestAccess {
  static void SetAcceptFault(GoHttpServ& s, std::function<void()> f) { s.impl_->acceptFault = std::move(f); }
};

namespace {

using testing::Dial;
using testing::ReadsOkAnswer;
using testing::SendAll;

constexpr int kGuardMs = 60000;  // failure guards only

// A handler on the I/O thread that holds its thread until Release (or,
// failing the case, twice the guard of the reads).
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void Wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::milliseconds(2 * kGuardMs), [&] { return released; });
    released = true;
  }
  bool WaitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(kGuardMs), [&] { return entered; });
  }
  bool Release() {
    std::lock_guard lk(mu);
    const bool wasHeld = !released;
    released = true;
    cv.notify_all();
    return wasHeld;
  }
};

// Small numbers for the I/O threads, in the order they first answer.
struct Threads {
  std::mutex mu;
  std::map<std::thread::id, int> ids;
  int Here() {
    std::lock_guard lk(mu);
    return ids.emplace(std::this_thread::get_id(), int(ids.size())).first->second;
  }
};

TEST(HttpAcceptNamespace, ServesTakenConnectionsBeforeTheQueueIsEmpty) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  SetHttpIoThreads(1);
  std::atomic<int64_t> connsAtFirst{-1};
  auto h = NonBlockingHandler([&](ResponseWriter& w, Request&) {
    int64_t none = -1;
    connsAtFirst.compare_exchange_strong(none, HttpConns());
    w.WriteString("ok");
  });
  auto srv = NewGoHttpServ("127.0.0.1:0", h);
  ASSERT_FALSE(srv->Listen("tcp4"));
  // Every client is in the listen queue with its request sent before the
  // server takes the first one.
  constexpr int kClients = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kClients; i++) {
    int fd = testing::Dial(srv->Port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  std::thread t([&] { (void)srv->Serve(); });  // ends with ErrServerClosed at Close
  for (int fd : fds) {
    EXPECT_NE(testing::ReadAvailable(fd, 10000).find("\r\n\r\nok"), std::string::npos);
    ::close(fd);
  }
  EXPECT_FALSE(srv->Close());
  t.join();
  // The first answer came after a few rounds of accepts, not after all.
  EXPECT_GT(connsAtFirst.load(), 0);
  EXPECT_LE(connsAtFirst.load(), kClients / 2);
}

TEST(ConcurrencyHttpAcceptNamespace, ThreadHeldByAHandlerDelaysNoNewConnection) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  SetHttpIoThreads(4);
  auto hold = std::make_shared<Hold>();
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/hold", NonBlockingHandler([hold](ResponseWriter& w, Request&) {
                hold->Wait();
                w.WriteString("ok");
              }));
  mux->Handle("/fast", NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  testing::TestServer ts(mux);
  const int held = Dial(ts.port);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(SendAll(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(hold->WaitEntered());
  // New connections, more than the threads so that the held one's turn
  // comes, each answered while the hold lasts.
  for (int round = 0; round < 3; round++) {
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(Dial(ts.port));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(SendAll(fds.back(), "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    }
    for (size_t i = 0; i < fds.size(); i++) {
      EXPECT_TRUE(ReadsOkAnswer(fds[i], kGuardMs)) << "round " << round << ", connection " << i;
      ::close(fds[i]);
    }
  }
  EXPECT_TRUE(hold->Release()) << "the hold ended before the new connections were answered";
  EXPECT_TRUE(ReadsOkAnswer(held, kGuardMs));
  ::close(held);
}

TEST(ConcurrencyHttpAcceptNamespace, NewConnectionsGoToTheThreadWithTheFewest) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  SetHttpIoThreads(4);
  auto threads = std::make_shared<Threads>();
  std::mutex takenMu;
  std::vector<std::unique_ptr<internal::TakenStream>> taken;
  auto mux = std::make_shared<ServeMux>();
  mux->Handle("/where", NonBlockingHandler([threads](ResponseWriter& w, Request&) {
                w.WriteString("ok" + std::to_string(threads->Here()));
              }));
  // A connection taken over (as a WebSocket upgrade takes it) stays on its
  // thread and counts there.
  mux->Handle("/take", NonBlockingHandler([&, threads](ResponseWriter& w, Request&) {
                threads->Here();
                auto t = internal::TakeOverStream(w);
                std::lock_guard lk(takenMu);
                if (t) taken.push_back(std::move(t));
              }));
  testing::TestServer ts(mux);
  const int first = Dial(ts.port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAll(first, "GET /take HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lk(takenMu);
        return !taken.empty();
      },
      kGuardMs));
  // Kept alive one after another: each is counted before the next comes.
  std::map<int, int> perThread{{0, 1}};
  std::vector<int> fds;
  for (int i = 0; i < 7; i++) {
    fds.push_back(Dial(ts.port));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(SendAll(fds.back(), "GET /where HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string a = testing::ReadAvailable(fds.back(), 200, kGuardMs);
    const size_t at = a.find("\r\n\r\nok");
    ASSERT_NE(at, std::string::npos) << a;
    perThread[std::stoi(a.substr(at + 6))]++;
  }
  ASSERT_EQ(perThread.size(), 4u);
  for (auto [thread, n] : perThread) EXPECT_EQ(n, 2) << "thread " << thread;
  for (int fd : fds) ::close(fd);
  ::close(first);
  std::lock_guard lk(takenMu);
  taken.clear();
}

TEST(ConcurrencyHttpAcceptNamespace, ExceptionInAnAcceptCostsThatConnectionOnly) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  SetHttpIoThreads(2);
  std::atomic<int> faults{0};
  testing::TestServer ts(NonBlockingHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }),
                         [&](GoHttpServ& s) {
                           ListenerTestAccess::SetAcceptFault(s, [&] {
                             if (faults.fetch_add(1) == 0) throw std::bad_alloc();
                           });
                         });
  const int lost = Dial(ts.port);
  ASSERT_GE(lost, 0);
  ASSERT_TRUE(SendAll(lost, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(testing::WaitClosed(lost, kGuardMs)) << "the connection of the failed accept stays open";
  ::close(lost);
  for (int i = 0; i < 3; i++) {
    const int fd = Dial(ts.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(ReadsOkAnswer(fd, kGuardMs)) << "connection " << i << " after the fault";
    ::close(fd);
  }
  // The failed accept gave its admission back: nothing stays counted.
  EXPECT_TRUE(testing::WaitUntil([] { return HttpConns() == 0; }, kGuardMs)) << HttpConns();
}

}  // namespace
}  // namespace ephgate::net
