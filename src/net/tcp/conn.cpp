#include "net/tcp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace ephgate::net {

namespace {

std::string errnoText(int e) {
  char buf[256];
  // The GNU form returns the text (not always in buf).
  return std::string(strerror_r(e, buf, sizeof buf));
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return {};
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss);
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss);
}

int familyOf(const std::string& network, bool& ok) {
  ok = true;
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  ok = false;
  return AF_UNSPEC;
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

Error resolve(const std::string& op, const std::string& network, const std::string& address, bool passive,
              AddrInfoList& out) {
  bool ok = false;
  const int family = familyOf(network, ok);
  if (!ok) return Errorf("%s %s: unknown network %s", op, network, network);
  std::string host, port;
  if (Error e = SplitHostPort(address, host, port)) return Errorf("%s %s: %s", op, network, e.Text());
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags |= AI_PASSIVE;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.head);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc));
    return Errorf("%s %s: lookup %s: %s", op, network, address, why);
  }
  if (!out.head) return Errorf("%s %s: lookup %s: no such host", op, network, address);
  return {};
}

// Connects fd (non-blocking) to ai within the deadline (monotonic ns, 0: none).
Error connectOne(int fd, const addrinfo* ai, int64_t deadline, const DialCancel* cancel) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return Error::New("connect: " + errnoText(errno));
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel ? cancel->WaitFd() : -1, POLLIN, 0}};
    int wait_ms = -1;
    if (deadline > 0) {
      const int64_t left = deadline - MonoNanos();
      if (left <= 0) return Error::New("i/o timeout");
      wait_ms = int((left + 999999) / 1000000);
      if (wait_ms > 1000) wait_ms = 1000;
    } else {
      wait_ms = 1000;
    }
    if (cancel && cancel->Cancelled()) return Error::New("operation was canceled");
    const int rc = ::poll(p, cancel ? 2 : 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::New("poll: " + errnoText(errno));
    }
    if (cancel && cancel->Cancelled()) return Error::New("operation was canceled");
    if (rc == 0) continue;
    if (p[0].revents != 0) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) return {};
      return Error::New("connect: " + errnoText(soerr));
    }
  }
}

}  // namespace

Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", address, why); };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find('[') != std::string::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string::npos) return fail("unexpected ']' in address");
  }
  port = address.substr(colon + 1);
  if (port.find(']') != std::string::npos) return fail("unexpected ']' in address");
  return {};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd), remote_(peerText(fd)), local_(localText(fd)) {}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<size_t, Error> TcpConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Error::New("read tcp: empty buffer")};
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {size_t(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return {0, Errorf("read tcp %s->%s: %s", local_, remote_, errnoText(errno))};
  }
}

std::pair<size_t, Error> TcpConn::Write(std::span<const uint8_t> b) {
  std::lock_guard<std::mutex> lk(write_mu_);
  size_t off = 0;
  const int64_t timeout = send_timeout_ns_.load(std::memory_order_relaxed);
  int64_t deadline = timeout > 0 ? MonoNanos() + timeout : 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      if (timeout > 0) deadline = MonoNanos() + timeout;  // the peer took something
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait_ms = -1;
      if (deadline > 0) {
        const int64_t left = deadline - MonoNanos();
        if (left <= 0) return {off, Errorf("write tcp %s->%s: i/o timeout", local_, remote_)};
        wait_ms = int((left + 999999) / 1000000);
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, wait_ms);
      continue;
    }
    return {off, Errorf("write tcp %s->%s: %s", local_, remote_, errnoText(n < 0 ? errno : EPIPE))};
  }
  return {off, {}};
}

std::pair<size_t, Error> TcpConn::WriteSome(std::span<const uint8_t> b) {
  std::unique_lock<std::mutex> lk(write_mu_, std::try_to_lock);
  if (!lk.owns_lock() || b.empty()) return {0, {}};
  for (;;) {
    const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {size_t(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}};
    return {0, Errorf("write tcp %s->%s: %s", local_, remote_, errnoText(errno))};
  }
}

void TcpConn::Close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::SetSendTimeout(Duration d) { send_timeout_ns_.store(d.Nanoseconds(), std::memory_order_relaxed); }

// ---- DialCancel ----

DialCancel::DialCancel() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DialCancel::~DialCancel() {
  if (efd_ >= 0) ::close(efd_);
}

void DialCancel::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  if (efd_ >= 0) [[maybe_unused]]
    auto r = ::write(efd_, &one, sizeof one);
}

void DialCancel::Reset() {
  uint64_t v = 0;
  if (efd_ >= 0) [[maybe_unused]]
    auto r = ::read(efd_, &v, sizeof v);
  cancelled_.store(false, std::memory_order_release);
}

// ---- dial ----

std::pair<TcpConnPtr, Error> DialTcp(const std::string& network, const std::string& address, Duration timeout,
                                     const DialCancel* cancel) {
  if (address.empty()) return {nullptr, Errorf("dial %s: missing address", network)};
  if (cancel && cancel->Cancelled()) return {nullptr, Errorf("dial %s %s: operation was canceled", network, address)};
  const int64_t deadline = timeout.Nanoseconds() > 0 ? MonoNanos() + timeout.Nanoseconds() : 0;
  AddrInfoList list;
  if (Error e = resolve("dial", network, address, false, list)) return {nullptr, e};
  Error last;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New("socket: " + errnoText(errno));
      continue;
    }
    if (Error e = connectOne(fd, ai, deadline, cancel)) {
      ::close(fd);
      last = e;
      if (e.Text() == "operation was canceled" || e.Text() == "i/o timeout") break;
      continue;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {std::make_shared<TcpConn>(fd), {}};
  }
  return {nullptr, Errorf("dial %s %s: %s", network, address, last.Text())};
}

// ---- listener ----

TcpListener::TcpListener(int fd) : fd_(fd), addr_(localText(fd)) {}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<TcpListenerPtr, Error> TcpListener::Listen(const std::string& network, const std::string& address) {
  AddrInfoList list;
  if (Error e = resolve("listen", network, address, true, list)) return {nullptr, e};
  Error last;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New("socket: " + errnoText(errno));
      continue;
    }
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::New("bind: " + errnoText(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::New("listen: " + errnoText(errno));
      ::close(fd);
      continue;
    }
    return {TcpListenerPtr(new TcpListener(fd)), {}};
  }
  return {nullptr, Errorf("listen %s %s: %s", network, address, last.Text())};
}

std::pair<TcpConnPtr, Error> TcpListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return {nullptr, Errorf("accept tcp %s: use of closed network connection", addr_)};
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {std::make_shared<TcpConn>(fd), {}};
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (closed_.load(std::memory_order_acquire)) {
      return {nullptr, Errorf("accept tcp %s: use of closed network connection", addr_)};
    }
    return {nullptr, Errorf("accept tcp %s: %s", addr_, errnoText(e))};
  }
}

void TcpListener::Close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ephgate::net
