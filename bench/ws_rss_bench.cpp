// Whether the topic server's memory comes back after a load: the server
// ("net.ws.serv"'s WsHttpService, with the service's start-up memory
// settings) runs in this process, its clients in a forked child over raw
// sockets on 127.0.0.1, so that what the clients hold is not counted.
//
// Clients: 100 readers of topic "t", one subscriber of topic "s" that never
// reads (4 KB receive buffer), and one publisher. Load: one 15 MB message on
// "t"; once every reader has it, 256 KB messages on "s" every 50 ms until the
// stalled subscriber's queue passes the bound and the server drops it. Figures (kB, from
// /proc/self/status and mallinfo2): resident size with the clients connected
// before the load, the peak, the resident size and heap some seconds after
// every reader got every message, and again after the clients have left.
//
// usage: bench_ws_rss_bench [--malloc-defaults] [--settle SECONDS]
//   --malloc-defaults  leave glibc's allocator settings as they are
// Stops by itself: the load is bounded, every wait gives up after 120 s.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "loopback_dial.h"
#include "ws_bench_server.h"

using namespace ephgate;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReaders = 100;
constexpr size_t kBigMessage = 15 * 1000 * 1000;
constexpr size_t kFillMessage = 256 * 1024;
constexpr auto kGiveUp = std::chrono::seconds(120);

long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// ---- the child: clients over raw sockets ----

bool writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// A client frame: masked with the zero key, so the payload goes as it is.
bool sendText(int fd, const std::string& payload) {
  std::string h;
  h.push_back(char(0x81));
  const uint64_t n = payload.size();
  if (n < 126) {
    h.push_back(char(0x80 | n));
  } else if (n < 65536) {
    h.push_back(char(0x80 | 126));
    h.push_back(char(n >> 8));
    h.push_back(char(n & 255));
  } else {
    h.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(char((n >> (8 * i)) & 255));
  }
  h.append(4, '\0');
  return writeAll(fd, h.data(), h.size()) && writeAll(fd, payload.data(), payload.size());
}

// Connects, upgrades and subscribes to topic (none: no subscription).
int openClient(int port, const std::string& topic, bool smallBuffer) {
  const int fd = bench::DialLoopback(port, smallBuffer ? 4096 : 0);
  if (fd < 0) return -1;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://" + host +
                          "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  char ch = 0;
  if (!writeAll(fd, req.data(), req.size())) return -1;
  while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!readAll(fd, &ch, 1)) return -1;
    head.push_back(ch);
  }
  if (head.find(" 101 ") == std::string::npos) return -1;
  if (!topic.empty() && !sendText(fd, R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + topic + R"("})"))
    return -1;
  return fd;
}

// Reads frames, counting the whole messages, until the connection ends.
void readMessages(int fd, std::atomic<int64_t>* messages) {
  std::vector<char> skip(65536);
  for (;;) {
    unsigned char h[2];
    if (!readAll(fd, h, 2)) return;
    uint64_t n = h[1] & 127;
    if (n == 126 || n == 127) {
      unsigned char e[8];
      const size_t k = n == 126 ? 2 : 8;
      if (!readAll(fd, e, k)) return;
      n = 0;
      for (size_t i = 0; i < k; ++i) n = (n << 8) | e[i];
    }
    while (n > 0) {
      const size_t take = n < skip.size() ? size_t(n) : skip.size();
      if (!readAll(fd, skip.data(), take)) return;
      n -= take;
    }
    const int op = h[0] & 15;
    if (op == 8) return;
    if ((h[0] & 0x80) && op != 9 && op != 10) messages->fetch_add(1);
  }
}

std::string readLine(int fd) {
  std::string s;
  char c = 0;
  while (readAll(fd, &c, 1) && c != '\n') s.push_back(c);
  return s;
}

void say(int fd, const std::string& s) { (void)writeAll(fd, (s + "\n").data(), s.size() + 1); }

int clientMain(int in, int out) {
  const int port = std::atoi(readLine(in).c_str());
  std::vector<int> readers;
  std::vector<std::atomic<int64_t>> counts(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = openClient(port, "t", false);
    if (fd < 0) return say(out, "FAIL a reader could not connect"), 1;
    readers.push_back(fd);
    threads.emplace_back(readMessages, fd, &counts[size_t(i)]);
  }
  const int stalled = openClient(port, "s", true);
  const int pub = openClient(port, "", false);
  if (stalled < 0 || pub < 0) return say(out, "FAIL a client could not connect"), 1;
  // Each reader's first message is the answer to its subscribe command.
  const auto until = Clock::now() + kGiveUp;
  auto all = [&](int64_t n) {
    for (auto& c : counts)
      if (c.load() < n) return false;
    return true;
  };
  while (!all(1) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  say(out, "READY");

  if (readLine(in) != "GO") return 1;
  const auto t0 = Clock::now();
  const std::string big = R"({"__topic":"t","b":")" + std::string(kBigMessage, 'x') + "\"}";
  if (!sendText(pub, big)) return say(out, "FAIL the publisher was closed"), 1;
  while (!all(2) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double bigIn = std::chrono::duration<double>(Clock::now() - t0).count();
  int whole = 0;
  for (auto& c : counts) whole += c.load() == 2 ? 1 : 0;
  int64_t fills = 0;
  const std::string fill = R"({"__topic":"s","b":")" + std::string(kFillMessage, 'y') + "\"}";
  // Fill messages until the server says the stalled subscriber is gone.
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    (void)readLine(in);
    stop.store(true);
  });
  while (!stop.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stop.load() && sendText(pub, fill)) ++fills;
  }
  watch.join();
  char text[96];
  std::snprintf(text, sizeof text, "%d of %d readers got the 15 MB message in %.2f s; %lld fill messages", whole,
                kReaders, bigIn, static_cast<long long>(fills));
  say(out, text);
  (void)readLine(in);  // the parent has measured
  for (int fd : readers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  ::close(pub);
  ::close(stalled);
  for (int fd : readers) ::close(fd);
  say(out, "LEFT");
  (void)readLine(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a peer gone fails with EPIPE (before any thread starts)
  bool defaults = false;
  int settle = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--malloc-defaults") == 0) defaults = true;
    if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) settle = std::atoi(argv[++i]);
  }
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  // The child is forked before any thread starts here.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(clientMain(down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  ::alarm(300);  // whatever happens, the bench ends

  if (!defaults) app::ConfigureProcessMemory();
  auto server = bench::StartTopicServer();
  if (server->err) {
    std::fprintf(stderr, "listen: %s\n", server->err.Text().c_str());
    return 1;
  }
  say(down[1], std::to_string(server->srv->Port()));
  std::string line = readLine(up[0]);
  if (line != "READY") {
    std::fprintf(stderr, "clients: %s\n", line.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = statusKB("VmRSS");
  const int32_t online = server->svc->Online();

  const auto t0 = Clock::now();
  say(down[1], "GO");
  while (server->svc->Online() >= online && Clock::now() - t0 < kGiveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double droppedAt = std::chrono::duration<double>(Clock::now() - t0).count();
  say(down[1], "STOP");
  line = readLine(up[0]);
  const double loadEnd = std::chrono::duration<double>(Clock::now() - t0).count();

  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long after = statusKB("VmRSS");
  const long peak = statusKB("VmHWM");
  const struct mallinfo2 mi = mallinfo2();
  say(down[1], "LEAVE");
  (void)readLine(up[0]);
  while (server->svc->Online() > 0 && Clock::now() - t0 < 2 * kGiveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long left = statusKB("VmRSS");
  const struct mallinfo2 mi2 = mallinfo2();
  std::printf(
      "settings %s  %s; stalled subscriber dropped at %.2f s, load over at %.2f s\n"
      "RSS before %ld kB  peak %ld kB  after %ds %ld kB (%+.1f %%: heap in use %zu kB, arenas %zu kB, mapped "
      "%zu kB)  clients gone %ld kB (%+.1f %%: heap in use %zu kB, arenas %zu kB, mapped %zu kB)\n",
      defaults ? "glibc-defaults" : "service", line.c_str(), droppedAt, loadEnd, before, peak, settle, after,
      100.0 * double(after - before) / double(before), mi.uordblks / 1024, mi.arena / 1024, mi.hblkhd / 1024, left,
      100.0 * double(left - before) / double(before), mi2.uordblks / 1024, mi2.arena / 1024, mi2.hblkhd / 1024);
  std::fflush(stdout);
  say(down[1], "END");
  int status = 0;
  ::waitpid(child, &status, 0);
  std::_Exit(0);
}
