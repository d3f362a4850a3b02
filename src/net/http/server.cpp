// The listener of a server (GoHttpServ): its listening sockets, one per I/O
// thread, and the accept rounds that take new connections to the table and
// start them; Serve, Close and Shutdown.
#include "net/http/server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "net/http/conn.h"
#include "net/http/endpoint_text.h"
#include "net/http/io_pool.h"
#include "net/http/server_impl.h"
#include "net/http/server_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
using internal::ioPool;

const NoDestructor<Error> errServerClosedKept(Error::New("http: Server closed"));
const Error& ErrServerClosed = *errServerClosedKept;

namespace {

// Connections taken from the listen queue before the I/O thread turns to
// other work.
constexpr int kAcceptsPerRound = 64;

// The listen queue as long as the system allows (net.core.somaxconn caps
// what listen asks for), so that a burst of connecting clients is not dropped
// before the acceptors get to it.
int listenBacklog() {
  static const int n = [] {
    int v = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      int k = 0;
      if (std::fscanf(f, "%d", &k) == 1 && k > v) v = k;
      std::fclose(f);
    }
    return v;
  }();
  return n;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

bool loopbackAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

PeerOf peerOf(const sockaddr_storage& sa, socklen_t len) {
  PeerOf p;
  std::memcpy(p.ep.data(), &sa, std::min<size_t>(len, sizeof sa));
  p.ep.resize(std::min<size_t>(len, p.ep.capacity()));
  p.remote = endpointText(p.ep);
  auto a = p.ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  p.ip = a.to_string();
  p.key = internal::PeerBoundKey(a);
  p.loopback = loopbackAddress(a);
  return p;
}

}  // namespace

void GoHttpServ::Impl::accept(size_t i) {
  acceptors[i]->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), i](boost::system::error_code ec) {
    if (ec) {
      self->acceptLater(i);
      return;
    }
    self->acceptRound(i);
  });
}

void GoHttpServ::Impl::acceptRound(size_t i) {
  if (closed.load(std::memory_order_relaxed)) return;
  // What the queue holds, a round at a time: a flood of connecting clients
  // must not keep the thread from the reads of those it took already, so the
  // next round waits behind the work queued meanwhile. A connection stays on
  // the thread that took it, so its start is no hand-over to another thread;
  // and one that a bound refuses costs its accept and its close, nothing
  // else. One thread at a time waits on the queue: were all waiting, every
  // thread would go for each new connection, racing for it in the kernel's
  // lock of the queue (the losers' accepts find nothing). A thread that
  // holds more connections than the others by a margin hands the waiting to
  // the thread that holds the fewest, so that the threads' shares stay
  // even, and the connections of neither wait longer for their turns.
  tcp::acceptor* a = acceptors[i].get();
  for (int n = 0; n < kAcceptsPerRound; n++) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(a->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        accept(i);
        return;
      }
      // Gone before it was taken, or a signal: the next one.
      if (e == ECONNABORTED || e == EPROTO || e == EINTR) continue;
      acceptLater(i);
      return;
    }
    PeerOf peer = peerOf(sa, len);
    bool exempt = false;
    {
      std::lock_guard lk(mu);
      if (closed) {
        ::close(fd);
        return;
      }
      if (!admit(peer, &exempt)) {
        ::close(fd);
        continue;
      }
    }
    tcp::socket s(a->get_executor());
    boost::system::error_code ec;
    s.assign(peer.ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lk(mu);
      uncount(peer.key, true, !exempt);
      continue;
    }
    auto c = std::make_shared<Conn>(shared_from_this(), std::move(s), std::move(peer));
    size_t next = i;
    {
      std::lock_guard lk(mu);
      if (closed) {
        uncount(c->PeerKey(), true, !exempt);
        return;  // c closes its socket as it goes
      }
      next = enter(c, exempt, i);
    }
    c->Start();
    if (next != i) {
      asio::post(acceptors[next]->get_executor(), [self = shared_from_this(), next] { self->acceptRound(next); });
      return;
    }
  }
  asio::post(a->get_executor(), [self = shared_from_this(), i] { self->acceptRound(i); });
}

// Out of descriptors and the like: tries again shortly.
void GoHttpServ::Impl::acceptLater(size_t i) {
  auto t = std::make_shared<asio::steady_timer>(acceptors[i]->get_executor(), std::chrono::milliseconds(10));
  t->async_wait([self = shared_from_this(), i, t](boost::system::error_code) {
    std::lock_guard lk(self->mu);
    if (!self->closed) self->accept(i);
  });
}

GoHttpServ::GoHttpServ(std::string addr, HandlerPtr handler)
    : Addr(std::move(addr)), Handler(std::move(handler)), impl_(std::make_shared<Impl>()) {}

GoHttpServ::~GoHttpServ() { (void)Close(); }  // never fails

std::string GoHttpServ::ListenAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listenAddr;
}

Error GoHttpServ::Listen(const std::string& network) {
  HttpMaxConns();  // raises the descriptor limit before the first listener
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("listen " + network + ": unknown network " + network);
  }
  std::string host, port;
  size_t colon = Addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen " + network + " " + Addr + ": missing port in address");
  host = Addr.substr(0, colon);
  port = Addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  auto& io = ioPool().First();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(network == "tcp4" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver res(io);
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    auto results = network == "tcp4"   ? res.resolve(tcp::v4(), host, port, flags, ec)
                   : network == "tcp6" ? res.resolve(tcp::v6(), host, port, flags, ec)
                                       : res.resolve(host, port, flags, ec);
    if (ec || results.empty()) {
      return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec ? ec.message() : "no address"));
    }
    ep = results.begin()->endpoint();
  }
  char* end = nullptr;
  long pn = std::strtol(port.c_str(), &end, 10);
  if (!end || *end || pn < 0 || pn > 65535) return Error::New("listen " + network + " " + Addr + ": invalid port");
  ep.port(static_cast<unsigned short>(pn));
  auto acc = std::make_unique<tcp::acceptor>(io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && network == "tcp") acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(listenBacklog(), ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  auto local = acc->local_endpoint(ec);
  // Every thread's acceptor is given a descriptor of the queue, so that each
  // one's close takes its own registration out of its thread's poller (a
  // queue closed in one descriptor stays open in the others).
  const int queue = acc->release(ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  for (size_t i = 0; i < ioPool().Size(); i++) {
    const int fd = i == 0 ? queue : ::dup(queue);
    if (fd < 0) break;  // fewer acceptors: still serves
    auto a = std::make_unique<tcp::acceptor>(ioPool().At(i));
    a->assign(ep.protocol(), fd, ec);
    if (!ec) a->non_blocking(true, ec);
    if (ec) {
      ::close(fd);
      if (i == 0) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
      break;
    }
    accs.push_back(std::move(a));
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed;
  impl_->acceptors = std::move(accs);
  impl_->tableOf.assign(impl_->acceptors.size(), 0);
  impl_->listenAddr = endpointText(local);
  port_.store(local.port());
  return Error();
}

Error GoHttpServ::Serve() {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) return ErrServerClosed;
    if (impl->acceptors.empty()) return Error::New("http: Serve called before Listen");
    if (impl->serving) return Error::New("http: Serve called twice");
    impl->serving = true;
    // None: the platform multiplexer, looked up here once, not per request.
    impl->handler = Handler ? Handler : HandlerPtr(HandlerPtr(), &DefaultServeMux());
    impl->readTimeout = ReadTimeout;
    impl->writeTimeout = WriteTimeout;
    impl->headerTimeout = ReadHeaderTimeout;
    impl->idleTimeout = IdleTimeout;
    impl->minRate = MinBodyRate;
    impl->rateWindow = MinBodyRateWindow;
    impl->maxHeader = MaxHeaderBytes;
    impl->maxBody = MaxBodyBytes;
    impl->maxPerPeer = MaxConnsPerPeer;
    impl->trusted = std::set<std::string>(TrustedProxies.begin(), TrustedProxies.end());
  }
  // One acceptor waits; the others are handed the waiting in turn.
  asio::post(impl->acceptors.front()->get_executor(), [impl] { impl->accept(0); });
  std::unique_lock lk(impl->mu);
  impl->cv.wait(lk, [&] { return impl->closed.load(); });
  return ErrServerClosed;
}

Error GoHttpServ::ServeHttp(const std::string& network) {
  Error err = Listen(network);
  if (err) return err;
  return Serve();
}

Error GoHttpServ::Close() { return stop(false); }

Error GoHttpServ::Shutdown() { return stop(true); }

Error GoHttpServ::stop(bool gentle) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) return Error();
    impl->closed = true;
    while (impl->conns) conns.push_back(impl->leave(*impl->conns));
    impl->cv.notify_all();
  }
  // Each acceptor closes on its own thread; the port is free once all did.
  for (size_t i = 0; i < impl->acceptors.size(); i++) {
    auto& a = impl->acceptors[i];
    boost::system::error_code ec;
    if (ioPool().At(i).get_executor().running_in_this_thread()) {
      a->close(ec);
      continue;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(a->get_executor(), [&] {
      boost::system::error_code cec;
      a->close(cec);
      std::lock_guard lk(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
  for (auto& c : conns) {
    if (gentle) {
      c->StopWhenIdle();
    } else {
      c->Abort();
    }
  }
  return Error();
}

std::shared_ptr<GoHttpServ> NewGoHttpServ(std::string addr, HandlerPtr handler) {
  return std::make_shared<GoHttpServ>(std::move(addr), std::move(handler));
}

}  // namespace ephgate::net
