#pragma once
// A peer of the fuzz targets that serve on 127.0.0.1: one connection that
// sends its bytes in segments while it reads what comes back, then ends its
// stream (half-close) and reads to the end. With a handshake, the bytes
// after its first part wait until what came back holds `until` (a WebSocket
// client waits for the server's 101). Blocking, on the caller's task.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"

// As in every program that serves: SIGPIPE ignored before any thread starts,
// so that a write to a peer that has gone is an error, not the end.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

struct PeerExchange {
  std::string received;
  // The server reset the connection (it closed with bytes unread): what was
  // still on its way may be cut.
  bool reset = false;
};

// A TCP connection to 127.0.0.1:port without Nagle's delay; a receive
// buffer of receiveBuffer bytes when it is not 0 (set before the connect,
// so that the window is that small from the start).
inline int ConnectTo(int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0, "socket: %s", strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A signal (libFuzzer's timer) may interrupt it: the connect goes on, and
    // the socket turns writable once it is done.
    FUZZ_CHECK(errno == EINTR, "connect: %s", strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) FUZZ_CHECK(errno == EINTR, "poll: %s", strerror(errno));
    int err = 0;
    socklen_t n = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    FUZZ_CHECK(err == 0, "connect: %s", strerror(err));
  }
  return fd;
}

inline PeerExchange ExchangeWith(int port, std::string_view out, size_t segment, size_t firstPart = 0,
                                 std::string_view until = {}) {
  const int fd = ConnectTo(port);
  PeerExchange ex;
  size_t sent = 0;
  bool writing = !out.empty();
  if (!writing) shutdown(fd, SHUT_WR);
  char buf[65536];
  while (true) {
    const bool held = sent == firstPart && !until.empty() && ex.received.find(until) == std::string::npos;
    pollfd p{fd, short(POLLIN | (writing && !held ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      FUZZ_CHECK(errno == EINTR, "poll: %s", strerror(errno));
      continue;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ex.received.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      ex.reset = n < 0;
      break;
    }
    if (writing && (p.revents & POLLOUT)) {
      size_t n = std::min(segment, out.size() - sent);
      if (sent < firstPart) n = std::min(n, firstPart - sent);
      ssize_t w = send(fd, out.data() + sent, n, MSG_NOSIGNAL);
      if (w > 0) sent += size_t(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == out.size()) {
        writing = false;  // all sent, or the server closed
        shutdown(fd, SHUT_WR);
      }
    }
  }
  close(fd);
  return ex;
}

// Waits until done() holds (the server's gauges once a connection is gone);
// ten seconds without it is a fault, told by what(), a text of what is left
// (before libFuzzer's time-out of scripts/fuzz, 20 s, ends the input).
template <class F, class W>
void WaitFor(F done, W what) {
  for (int i = 0; !done(); ++i) {
    FUZZ_CHECK(i < 10000, "not back to 0 after ten seconds: %s", what().c_str());
    usleep(1000);
  }
}
