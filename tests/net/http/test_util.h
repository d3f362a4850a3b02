#pragma once
// Helpers of the HTTP tests: a server on 127.0.0.1 with a free port, a raw
// socket exchange and curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "net/http/server.h"

namespace ephgate::net::testing {

class TestServer {
 public:
  explicit TestServer(HandlerPtr h, const std::function<void(GoHttpServ&)>& setup = {}) {
    srv = NewGoHttpServ("127.0.0.1:0", std::move(h));
    if (setup) setup(*srv);
    Error err = srv->Listen("tcp4");
    EXPECT_FALSE(err) << err.Text();
    port = srv->Port();
    thread = std::thread([this] { served = srv->Serve(); });
  }
  ~TestServer() { Stop(); }
  void Stop() {
    if (thread.joinable()) {
      EXPECT_FALSE(srv->Close());
      thread.join();
    }
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::shared_ptr<GoHttpServ> srv;
  std::thread thread;
  int port = 0;
  Error served;
};

// A connected socket to 127.0.0.1:port (with a receive buffer of rcvbuf
// bytes, set before the window is offered, unless 0); -1 on failure.
inline int Dial(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket from one address to another, both IPv4 or both IPv6
// (of this machine, or of a test's own network namespace); -1 on failure.
inline int DialFrom(const char* from, const char* to, int port) {
  const bool v6 = std::string_view(to).find(':') != std::string_view::npos;
  sockaddr_in6 src{}, dst{};  // large enough for either
  socklen_t len = sizeof(sockaddr_in);
  if (v6) {
    len = sizeof(sockaddr_in6);
    src.sin6_family = dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, from, &src.sin6_addr);
    ::inet_pton(AF_INET6, to, &dst.sin6_addr);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
    s4->sin_family = d4->sin_family = AF_INET;
    d4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, from, &s4->sin_addr);
    ::inet_pton(AF_INET, to, &d4->sin_addr);
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes or, once bytes came, nothing more came for
// waitMs. The first byte is waited for up to firstMs: a loaded machine may
// take seconds to answer, and a pause before the answer is not its end.
inline std::string ReadAvailable(int fd, int waitMs, int firstMs = 60000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, out.empty() ? std::max(waitMs, firstMs) : waitMs);
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one whole answer whose body is "ok" (to the first request on fd):
// false when the connection ended first or guardMs passed (a failure guard,
// not a time the test expects).
inline bool ReadsOkAnswer(int fd, int guardMs = 60000) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  while (out.find("\r\n\r\nok") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return out.rfind("HTTP/1.1 200", 0) == 0 && out.find("\r\n\r\nok") != std::string::npos;
}

// Reads and drops what comes until the peer closes (true) or maxMs passed
// (false).
inline bool WaitClosed(int fd, int maxMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Polls cond every 10 ms until it holds (true) or maxMs passed (false).
inline bool WaitUntil(const std::function<bool()>& cond, int maxMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sends req on a new connection and returns everything read until the server
// closes or waitMs of silence.
inline std::string Exchange(int port, const std::string& req, int waitMs = 2000) {
  int fd = Dial(port);
  if (fd < 0) return "<dial failed>";
  SendAll(fd, req);
  std::string out = ReadAvailable(fd, waitMs);
  ::close(fd);
  return out;
}

struct CurlResult {
  int status = -1;  // exit status of curl
  std::string out;
};

inline bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output.
inline std::string RunOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Runs curl with the arguments (a shell word list) and returns its output.
inline CurlResult Curl(const std::string& args) {
  CurlResult r;
  std::string cmd = "curl -sS --max-time 20 " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace ephgate::net::testing
