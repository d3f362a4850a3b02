// Bounded load: many concurrent connections to one server that echoes
// through its send queues; every byte must come back in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <thread>

#include "net/tcp/server.h"
#include "net/tcp/test_util.h"
#include "tasks/poll_until.h"

using namespace ephgate;
using namespace ephgate::net;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kWanted = 100;
#else
constexpr int kWanted = 1000;
#endif
constexpr size_t kPerClient = 256 * 1024;
constexpr size_t kMaxInFlight = 32 * 1024;
constexpr int kDrivers = 4;

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Client {
  int fd = -1;
  std::vector<uint8_t> data;
  uint64_t rnd = 0;
  size_t sent = 0, received = 0;
  bool bad = false;
};

// Raises the soft descriptor limit to the hard one; the connections it allows.
int connectionsAllowed() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  // Two descriptors per connection (both ends live here) and some spare.
  const int64_t room = (int64_t(r.rlim_cur) - 200) / 2;
  return int(std::min<int64_t>(kWanted, std::max<int64_t>(room, 0)));
}

// Drives its clients with poll until all are done or the deadline passes.
void drive(std::vector<Client*> mine, std::chrono::steady_clock::time_point deadline) {
  std::vector<uint8_t> buf(64 * 1024);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> pfds;
    std::vector<Client*> who;
    for (Client* c : mine) {
      if (c->bad || c->received == c->data.size()) continue;
      short ev = POLLIN;
      if (c->sent < c->data.size() && c->sent - c->received < kMaxInFlight) ev |= POLLOUT;
      pfds.push_back({c->fd, ev, 0});
      who.push_back(c);
    }
    if (pfds.empty()) return;
    if (poll(pfds.data(), pfds.size(), 100) < 0) continue;
    for (size_t i = 0; i < pfds.size(); ++i) {
      Client* c = who[i];
      if (pfds[i].revents & POLLOUT) {
        size_t piece = 1 + splitmix(c->rnd) % 8192;
        piece = std::min({piece, c->data.size() - c->sent, kMaxInFlight - (c->sent - c->received)});
        const ssize_t n = send(c->fd, c->data.data() + c->sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c->sent += size_t(n);
      }
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          c->bad = true;
          continue;
        }
        if (n < 0) continue;
        if (c->received + size_t(n) > c->sent || memcmp(buf.data(), c->data.data() + c->received, size_t(n)) != 0) {
          c->bad = true;  // a byte out of order, lost or made up
          continue;
        }
        c->received += size_t(n);
      }
    }
  }
}

}  // namespace

TEST(ConcurrencyTcpLoad, ManyConnectionsEchoEveryByteInOrder) {
  const int n = connectionsAllowed();
  if (n < kWanted) std::printf("descriptor limit allows %d connections of %d\n", n, kWanted);
  ASSERT_GT(n, 0);
  auto s = NewTcpServerEx("load");
  s->UseQueueSend = true;
  std::atomic<int64_t> refused{0};
  s->OnRecvBufEvent = [&](const TcpSvrConnPtr& c, const SharedBytes& b) {
    if (c->Send(b.view())) ++refused;
  };
  s->SetAddress("127.0.0.1:0");
  s->Start();
  ASSERT_TRUE(testutil::PollUntil([&] { return !s->ListenAddr().empty(); }));

  const std::string la = s->ListenAddr();
  const int port = std::stoi(la.substr(la.rfind(':') + 1));
  std::vector<Client> clients;
  clients.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    Client& c = clients[size_t(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "connection " << i;
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    c.rnd = 0x1234567ULL + uint64_t(i) * 7919;
    c.data.resize(kPerClient);
    uint64_t seed = c.rnd ^ 0xABCDEF;
    for (size_t k = 0; k < c.data.size(); k += 8) {
      const uint64_t v = splitmix(seed);
      std::memcpy(c.data.data() + k, &v, std::min<size_t>(8, c.data.size() - k));
    }
  }
  ASSERT_TRUE(testutil::PollUntil([&] { return s->GetOnlineCnt() == uint32_t(n); }, 30000));

  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + std::chrono::seconds(150);
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    std::vector<Client*> mine;
    for (int i = d; i < n; i += kDrivers) mine.push_back(&clients[size_t(i)]);
    drivers.emplace_back(drive, std::move(mine), deadline);
  }
  for (auto& t : drivers) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int done = 0, bad = 0;
  for (auto& c : clients) {
    done += c.received == c.data.size();
    bad += c.bad;
  }
  std::printf("%d connections, %zu KiB each way per connection, %.1f s\n", n, kPerClient / 1024, secs);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(done, n);
  EXPECT_EQ(refused.load(), 0);
  for (auto& c : clients) close(c.fd);
  EXPECT_TRUE(testutil::PollUntil([&] { return s->GetOnlineCnt() == 0; }, 30000));
  s->Stop();
}
