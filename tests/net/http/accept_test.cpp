// A flood of connecting clients and the reads of those already taken: the
// server must not take the whole listen queue before it serves anyone. Runs
// in a process of its own (the namespace runner starts one), so that its
// server has a single I/O thread and the order of events is fixed.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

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

}  // namespace
}  // namespace ephgate::net
