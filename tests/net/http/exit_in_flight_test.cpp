// A process that leaves main while answers are in flight: its I/O threads and
// handler tasks still write and give back the bytes they held while the exit
// handlers run, so nothing they touch may be destroyed by those handlers.
// Each round is a child run of this test inside a network namespace of its
// own (the peer off the loopback, so that its bytes are counted for its
// address too); the child must end with status 0 and no sanitizer report.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace exit_in_flight_test {

constexpr const char* kPeer = "192.0.2.1";
constexpr int kConns = 16;
constexpr int kRounds = 12;
// What each connection has read before the child leaves main.
constexpr int64_t kFlowing = 64 * 1024;

// Writes its answer in small flushes for as long as the peer takes it.
class Stream : public Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request&) override {
    const std::string piece(1024, 'x');
    while (!w.WriteString(piece).second) w.Flush();
  }
};

// The child's peers: each reads its connection in small pieces until the
// process ends.
struct Readers {
  std::atomic<int64_t> got[kConns] = {};
  bool Flowing() const {
    for (const auto& g : got)
      if (g.load() < kFlowing) return false;
    return true;
  }
};

// In the child: answers streaming to kConns connections of the peer, then
// back to main, which returns with all of them still being written.
void leaveWithAnswersInFlight() {
  auto [out, rc] = gnsstest::RunShell(std::string("ip addr add ") + kPeer + "/32 dev lo");
  if (rc != 0) GTEST_SKIP() << "cannot give the namespace the address " << kPeer << ": " << out;
  // Never destroyed: the server, its connections and the readers run on
  // while the process exits, as a service's listener does.
  static auto* server = new testing::TestServer(std::make_shared<Stream>(), [](GoHttpServ& srv) {
    srv.Addr = "0.0.0.0:0";  // the loopback device of this namespace only
  });
  static auto* readers = new Readers;
  for (int i = 0; i < kConns; i++) {
    const int fd = testing::DialFrom(kPeer, kPeer, server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::thread([fd, &got = readers->got[i]] {
      char buf[512];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.fetch_add(n);
    }).detach();
  }
  ASSERT_TRUE(testing::WaitUntil([] { return readers->Flowing(); }, 60000));
}

TEST(ConcurrencyHttpExitInFlight, LeavingMainWhileAnswersAreWrittenIsClean) {
  if (gnsstest::InOwnNetns()) {
    leaveWithAnswersInFlight();
    return;
  }
  std::string why;
  const std::string unshare = gnsstest::UnshareCommand(&why);
  if (unshare.empty()) GTEST_SKIP() << "no network namespace: " << why;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  const std::string cmd = "env " + std::string(gnsstest::kNetnsEnv) + "=" + gnsstest::ShellQuote(gnsstest::NetnsId()) +
                          " " + unshare + " " + gnsstest::ShellQuote(exe) +
                          " --gtest_filter=ConcurrencyHttpExitInFlight.LeavingMainWhileAnswersAreWrittenIsClean";
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto [out, rc] = gnsstest::RunShell(cmd);
    if (rc == 0 && out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "inside the namespace: " << out;
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    ASSERT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    ASSERT_EQ(out.find("runtime error"), std::string::npos) << out;
  }
}

}  // namespace exit_in_flight_test
}  // namespace ephgate::net
