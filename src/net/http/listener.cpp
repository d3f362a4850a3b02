// The listener of a server (GoHttpServ::Impl): the accepting thread takes new
// connections from the listen queue, admits them and offers each to the I/O
// thread with the fewest connections, which starts it. An offer that its
// thread has not run within kOfferPatience, while that thread ran nothing
// else we posted, goes to another thread too (its first is held up by work
// of its own: a handler that computes, a long write), and the first thread
// to run it takes it. So one busy thread delays neither the accepting nor the
// start of a connection that another thread could take.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "net/http/conn.h"
#include "net/http/endpoint_text.h"
#include "net/http/io_pool.h"
#include "net/http/server_impl.h"
#include "net/http/server_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
using internal::ioPool;

namespace {

// Connections taken from the listen queue before the accepting thread turns
// to its other work (the other servers' queues, the offers' timer).
constexpr int kAcceptsPerRound = 64;

// How long an offer may wait on a thread that runs none of the offers posted
// to it before it is offered to another.
constexpr auto kOfferPatience = std::chrono::milliseconds(2);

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

uint64_t bitOf(size_t k) { return uint64_t(1) << (k % 64); }

}  // namespace

// A new connection on its way to an I/O thread. Until a thread takes it, the
// offer owns the accepted descriptor and the connection's admission (its
// place in the bounds' counts), and gives both back when it goes.
struct ConnOffer {
  explicit ConnOffer(std::shared_ptr<GoHttpServ::Impl> s) : srv(std::move(s)) {}
  ~ConnOffer() {
    if (fd >= 0) ::close(fd);
    if (admitted) {
      std::lock_guard lk(srv->mu);
      srv->uncount(peer.key, true, !exempt);
    }
  }
  ConnOffer(const ConnOffer&) = delete;
  ConnOffer& operator=(const ConnOffer&) = delete;

  std::shared_ptr<GoHttpServ::Impl> srv;
  int fd = -1;  // until the socket of the thread that took it has it
  PeerOf peer;
  bool exempt = false;
  bool admitted = false;           // (under mu)
  std::atomic<bool> taken{false};  // set under mu
  // The accepting thread's, with the counts they were read from under mu:
  uint64_t offeredTo = 0;  // the threads posted to, a bit each (modulo 64)
  size_t thread = 0;       // the last of them
  int64_t ranThen = 0;     // its ran count when posted there (or last seen to move)
  std::chrono::steady_clock::time_point since;
  bool settled = false;  // posted to every thread it may go to: it waits
};

void GoHttpServ::Impl::accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec) {
      if (!self->closed.load(std::memory_order_relaxed)) self->acceptLater();
      return;
    }
    self->acceptRound();
  });
}

void GoHttpServ::Impl::acceptRound() {
  if (closed.load(std::memory_order_relaxed)) return;
  // What the queue holds, a round at a time, so that the other servers'
  // queues and the offers' timer get their turns in a flood.
  try {
    for (int n = 0; n < kAcceptsPerRound; n++) {
      auto o = std::make_shared<ConnOffer>(shared_from_this());
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      o->fd =
          ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (o->fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          accept();
          reofferLater();
          return;
        }
        // Gone before it was taken, or a signal: the next one.
        if (e == ECONNABORTED || e == EPROTO || e == EINTR) continue;
        acceptLater();  // out of descriptors and the like
        reofferLater();
        return;
      }
      o->peer = peerOf(sa, len);
      size_t k = 0;
      bool room = false;
      {
        std::lock_guard lk(mu);
        if (closed) return;  // o closes the descriptor
        // One that a bound refuses costs its accept and its close.
        if (!admit(o->peer, &o->exempt)) continue;
        o->admitted = true;
        k = pick();
        offered[k]++;
        room = std::any_of(offered.begin(), offered.end(), [](int64_t v) { return v < kOffersPerThread; });
        acceptPaused = !room;
        o->ranThen = ran[k];
      }
      offer(o, k);
      if (!room) {  // a thread that takes an offer starts the next round
        reofferLater();
        return;
      }
    }
    asio::post(ioPool().Accepting(), [self = shared_from_this()] { self->acceptRound(); });
  } catch (...) {
    // Out of memory in an accept, say: the connection of that accept is
    // closed (its offer goes), and the listener goes on.
    {
      std::lock_guard lk(mu);
      acceptPaused = false;
    }
    acceptLater();
  }
  reofferLater();
}

// Out of descriptors and the like: tries again shortly.
void GoHttpServ::Impl::acceptLater() {
  auto t = std::make_shared<asio::steady_timer>(ioPool().Accepting(), std::chrono::milliseconds(10));
  t->async_wait([self = shared_from_this(), t](boost::system::error_code) {
    if (!self->closed.load()) self->accept();
  });
}

void GoHttpServ::Impl::offer(const std::shared_ptr<ConnOffer>& o, size_t k) {
  o->offeredTo |= bitOf(k);
  o->thread = k;
  o->since = std::chrono::steady_clock::now();
  try {
    if (acceptFault) acceptFault();
    offers.push_back(o);
    asio::post(ioPool().At(k), [self = shared_from_this(), o, k] { self->take(o, k); });
  } catch (...) {
    std::lock_guard lk(mu);
    offered[k]--;
    throw;
  }
}

void GoHttpServ::Impl::reofferLater() {
  std::erase_if(offers, [](const std::shared_ptr<ConnOffer>& o) { return o->taken.load(std::memory_order_acquire); });
  if (reofferArmed || closed.load(std::memory_order_relaxed)) return;
  if (std::none_of(offers.begin(), offers.end(), [](const auto& o) { return !o->settled; })) return;
  reofferArmed = true;
  reofferTimer->expires_after(kOfferPatience);
  reofferTimer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->reofferArmed = false;
    if (!ec) self->reoffer();
  });
}

void GoHttpServ::Impl::reoffer() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::shared_ptr<ConnOffer>, size_t>> again;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    for (auto& o : offers) {
      if (o->settled || o->taken.load(std::memory_order_relaxed)) continue;
      if (ran[o->thread] != o->ranThen) {
        // Its thread works through its offers: it comes to this one.
        o->ranThen = ran[o->thread];
        o->since = now;
        continue;
      }
      if (now - o->since < kOfferPatience) continue;
      const size_t k = pick(o->offeredTo);
      if (k == offered.size() || offered[k] >= kOffersPerThread) {
        o->settled = k == offered.size();
        continue;
      }
      offered[k]++;
      o->ranThen = ran[k];
      again.emplace_back(o, k);
    }
  }
  for (auto& [o, k] : again) offer(o, k);
  reofferLater();
}

void GoHttpServ::Impl::take(const std::shared_ptr<ConnOffer>& o, size_t k) {
  {
    std::lock_guard lk(mu);
    offered[k]--;
    ran[k]++;
    if (acceptPaused && !closed) {
      acceptPaused = false;
      asio::post(ioPool().Accepting(), [self = shared_from_this()] { self->acceptRound(); });
    }
    if (o->taken.load(std::memory_order_relaxed) || closed) return;
    o->taken.store(true, std::memory_order_release);
  }
  // From here this thread alone has the offer. Any way out before the table
  // takes the connection leaves the offer to close it and give its
  // admission back.
  tcp::socket s(ioPool().At(k));
  boost::system::error_code ec;
  s.assign(o->peer.ep.protocol(), o->fd, ec);
  if (ec) return;
  o->fd = -1;
  auto c = std::make_shared<Conn>(shared_from_this(), std::move(s), o->peer, o->exempt);
  {
    std::lock_guard lk(mu);
    if (closed) return;  // c closes its socket as it goes
    enter(c, o->exempt, k);
    o->admitted = false;
  }
  c->Start();
}

void GoHttpServ::Impl::closeListener() {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  if (reofferTimer) reofferTimer->cancel();
  offers.clear();
}

}  // namespace ephgate::net
