// A server (GoHttpServ): Listen makes its listening socket, Serve starts its
// listener (listener.cpp) and waits, Close and Shutdown end the listener and
// the connections.
#include "net/http/server.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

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

}  // namespace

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
  auto acc = std::make_unique<tcp::acceptor>(ioPool().Accepting());
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && network == "tcp") acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(listenBacklog(), ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  if (!ec) acc->non_blocking(true, ec);
  auto local = ec ? tcp::endpoint() : acc->local_endpoint(ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed;
  const size_t threads = ioPool().Size();
  impl_->acceptor = std::move(acc);
  impl_->reofferTimer = std::make_unique<asio::steady_timer>(ioPool().Accepting());
  impl_->onThread.assign(threads, 0);
  impl_->offered.assign(threads, 0);
  impl_->ran.assign(threads, 0);
  impl_->listenAddr = endpointText(local);
  port_.store(local.port());
  return Error();
}

Error GoHttpServ::Serve() {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) return ErrServerClosed;
    if (!impl->acceptor) return Error::New("http: Serve called before Listen");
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
  asio::post(ioPool().Accepting(), [impl] { impl->accept(); });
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
  // The listening socket closes on the accepting thread, whose work it is
  // part of; the port is free once it did.
  if (impl->acceptor) {
    auto& accepting = ioPool().Accepting();
    if (accepting.get_executor().running_in_this_thread()) {
      impl->closeListener();
    } else {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      asio::post(accepting, [&] {
        impl->closeListener();
        std::lock_guard lk(m);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return done; });
    }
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
