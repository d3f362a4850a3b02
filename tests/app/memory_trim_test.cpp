// The heap trim after waves of connections: when it is due, and that the
// memory of waves of WebSocket subscribers comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/memory_trim.h"
#include "app/service.h"
#include "net/http/server.h"
#include "net/http/test_util.h"
#include "net/ws/handler.h"

namespace ephgate::app {
namespace {

namespace t = net::testing;

TEST(MemoryTrimPolicy, Table) {
  const MemoryTrimPolicy dflt;
  const MemoryTrimPolicy quick{Second, 1};
  struct Case {
    const char* name;
    const MemoryTrimPolicy& p;
    int64_t now, before, peak;
    Duration since;
    bool due;
  } cases[] = {
      {"a wave gone", dflt, 0, 0, 4096, 11 * Second, true},
      {"the gap just passed", dflt, 0, 0, 4096, 10 * Second, true},
      {"too soon after the last trim", dflt, 0, 0, 4096, 10 * Second - Millisecond, false},
      {"too soon, long since the start", dflt, 0, 0, 100000, Second, false},
      {"a wave still leaving", dflt, 1000, 1001, 4096, Minute, false},
      {"a wave gone, others coming", dflt, 20, 10, 4096, Minute, true},
      {"the least drop", dflt, 0, 0, 256, Hour, true},
      {"one less than the least drop", dflt, 0, 0, 255, Hour, false},
      {"a quarter of a crowd gone", dflt, 7500, 7500, 10000, Minute, true},
      {"less than a quarter gone", dflt, 7501, 7501, 10000, Minute, false},
      {"as many as at the most", dflt, 3000, 3000, 3000, Minute, false},
      {"idle all along", dflt, 0, 0, 0, Hour, false},
      {"one gone, least drop 1", quick, 0, 0, 1, Second, true},
      {"none gone, least drop 1", quick, 0, 0, 0, Second, false},
      {"half gone, least drop 1", quick, 1, 1, 2, 2 * Second, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimDue(c.p, c.now, c.before, c.peak, c.since), c.due) << c.name;
  }
}

// This process's resident size in KiB; -1 when unreadable.
int64_t rssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atoll(line + 6);
  }
  std::fclose(f);
  return kib;
}

// Sends the opening handshake on fd; true when the answer's header (the
// first byte waited for up to a minute) switches protocols.
bool upgraded(int fd, const std::string& upgrade) {
  if (!t::SendAll(fd, upgrade)) return false;
  std::string head;
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 60000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // nothing comes after the header unasked
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  return head.rfind("HTTP/1.1 101 ", 0) == 0;
}

// A masked client text frame (key 0) of n bytes, 126 <= n < 65536.
std::string maskedText(size_t n) {
  std::string f{char(0x81), char(0x80 | 126), char(n >> 8), char(n & 0xff), 0, 0, 0, 0};
  return f + std::string(n, 's');
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr int kPerWave = 150;
#else
constexpr bool kSanitized = false;
constexpr int kPerWave = 1000;
#endif

// Three waves of subscribers, each holding 16 KB on the server until it
// leaves: after each the trim comes and the resident size is back near idle,
// the same after the third wave as after the first.
TEST(ConcurrencyMemoryTrim, WavesOfSubscribersGiveTheirMemoryBack) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < rlim_t(2 * kPerWave + 512)) GTEST_SKIP() << "descriptor limit " << rl.rlim_max << " too low";
  rl.rlim_cur = rl.rlim_max;
  // Before the listener, which takes its connection bound from it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ConfigureProcessMemory();
  // A gap of a second instead of ten, looked at ten times a second, and any
  // drop enough: the trims go on until one has seen every subscriber gone.
  StartMemoryTrimTask({Second, 1}, 100 * Millisecond);

  auto mux = std::make_shared<net::ServeMux>();
  mux->Handle("/ws", net::NewWsHandler([] {
                net::WsHandlerPlan p;
                p.run = [](const net::WsConnPtr& c, const std::string&, std::shared_ptr<const net::Request>) {
                  std::vector<std::string> kept;  // what a subscription keeps
                  for (;;) {
                    net::WsConn::Frame m = net::ReceiveMessage(c);
                    if (m.err) break;
                    kept.emplace_back(m.payload.begin(), m.payload.end());
                  }
                };
                p.log_type = "TEST";
                return p;
              }));
  t::TestServer s(mux);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string message = maskedText(16000);

  const int64_t idle = rssKiB();
  ASSERT_GT(idle, 0);
  std::vector<int64_t> after;
  for (int wave = 0; wave < 3; wave++) {
    std::vector<int> held;
    for (int i = 0; i < kPerWave; i++) {
      int fd = t::Dial(s.port);
      ASSERT_GE(fd, 0) << "wave " << wave << ", subscriber " << i;
      held.push_back(fd);
      ASSERT_TRUE(upgraded(fd, upgrade)) << "wave " << wave << ", subscriber " << i;
      ASSERT_TRUE(t::SendAll(fd, message));
    }
    ASSERT_TRUE(t::WaitUntil([] { return net::WsConns() == kPerWave; }, 120000)) << net::WsConns();
    const int64_t trims = MemoryTrims().trims;
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(t::WaitUntil(
        [&] {
          const MemoryTrimCounts m = MemoryTrims();
          return m.trims > trims && m.liveAtLast == 0;
        },
        120000))
        << "wave " << wave << ": " << net::HttpConns() << " connections, " << net::WsConns() << " WebSocket, "
        << MemoryTrims().trims - trims << " trims";
    after.push_back(rssKiB());
  }
  if (kSanitized) GTEST_SKIP() << "resident sizes under a sanitizer say nothing about the allocator's";
  for (size_t w = 0; w < after.size(); w++) {
    EXPECT_LE(after[w], idle + 32 * 1024) << "wave " << w << ": idle " << idle << " KiB";
    EXPECT_LE(after[w], after[0] + 4 * 1024) << "wave " << w << " against the first";
  }
  std::printf("idle %lld KiB, after each wave %lld, %lld, %lld KiB\n", (long long)idle, (long long)after[0],
              (long long)after[1], (long long)after[2]);
}

}  // namespace
}  // namespace ephgate::app
