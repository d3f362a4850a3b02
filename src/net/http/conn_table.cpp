// The connection table of a server and the connection bounds: admission of
// a new connection (process-wide and per peer address), its entry and exit,
// and the hand-over of a connection taken over by a handler.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "net/http/conn.h"
#include "net/http/refusal_log.h"
#include "net/http/server_impl.h"
#include "net/http/server_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;

namespace {

// Accepted connections of all servers, and their bound: the descriptor
// limit less a reserve for the service's own files and sockets (computed at
// the first accept, after the soft limit was raised to the hard one).
std::atomic<int64_t> g_conns{0};
std::atomic<int64_t> g_connCap{0};
constexpr int64_t kFdReserve = 256;

int64_t connCap() {
  int64_t cap = g_connCap.load(std::memory_order_relaxed);
  if (cap > 0) return cap;
  static const int64_t fromLimit = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return int64_t(1024) - kFdReserve;
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit up = rl;
      up.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
    }
    int64_t n = rl.rlim_cur == RLIM_INFINITY ? int64_t(1) << 20 : static_cast<int64_t>(rl.rlim_cur);
    return std::max<int64_t>(n - kFdReserve, 16);
  }();
  return fromLimit;
}

}  // namespace

bool GoHttpServ::Impl::admit(const PeerOf& peer, bool* exempt) {
  *exempt = peer.loopback || trusted.count(peer.ip) > 0;
  if (!*exempt && maxPerPeer > 0) {
    auto it = perPeer.find(peer.key);
    if (it != perPeer.end() && it->second >= maxPerPeer) {
      internal::NoteConnRefusal("connection refused: too many from one address", peer.ip);
      return false;
    }
  }
  if (g_conns.load(std::memory_order_relaxed) >= connCap()) {
    // Room is made by closing the connection idle the longest, as kept-alive
    // ones are the cheapest to lose; without one the new one is refused.
    std::shared_ptr<Conn> oldest;
    int64_t since = 0;
    for (Conn* o = conns; o; o = o->tableNext) {
      int64_t t = o->IdleSince();
      if (t != 0 && (since == 0 || t < since)) {
        since = t;
        oldest = o->inTable;
      }
    }
    if (!oldest) {
      internal::NoteConnRefusal("connection refused: the connection bound is reached", peer.ip);
      return false;
    }
    internal::NoteConnRefusal("idle connection closed: the connection bound is reached", oldest->PeerIp());
    oldest->Evict();
  }
  g_conns.fetch_add(1, std::memory_order_relaxed);
  if (!*exempt) perPeer[peer.key]++;
  return true;
}

size_t GoHttpServ::Impl::enter(const std::shared_ptr<Conn>& c, bool exempt, size_t i) {
  c->inTable = c;
  c->tableNext = conns;
  if (conns) conns->tablePrev = c.get();
  conns = c.get();
  c->exemptPeer = exempt;
  c->counted = true;
  c->countedPeer = !exempt;
  c->acceptedBy = i;
  const int64_t mine = ++tableOf[i];
  // Ahead: above the thread that holds the fewest by a margin that grows
  // with it, so that the threads' shares stay within a few percent.
  const auto least = std::min_element(tableOf.begin(), tableOf.end());
  if (mine <= *least + 16 + *least / 16) return i;
  return size_t(least - tableOf.begin());
}

std::shared_ptr<Conn> GoHttpServ::Impl::leave(Conn& c) {
  if (!c.inTable) return nullptr;
  if (c.tablePrev) {
    c.tablePrev->tableNext = c.tableNext;
  } else {
    conns = c.tableNext;
  }
  if (c.tableNext) c.tableNext->tablePrev = c.tablePrev;
  c.tablePrev = c.tableNext = nullptr;
  tableOf[c.acceptedBy]--;
  return std::move(c.inTable);
}

void GoHttpServ::Impl::remove(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  uncount(c->PeerKey(), std::exchange(c->counted, false), std::exchange(c->countedPeer, false));
}

std::shared_ptr<void> GoHttpServ::Impl::handOver(const std::shared_ptr<Conn>& c) {
  // What a taken connection holds in the counts, until its owner lets go.
  struct counts {
    std::shared_ptr<GoHttpServ::Impl> srv;
    std::string peer;
    bool counted, countedPeer;
    ~counts() {
      std::lock_guard lk(srv->mu);
      srv->uncount(peer, counted, countedPeer);
    }
  };
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  // (Made in place: a copy would uncount as it goes.)
  return std::shared_ptr<counts>(new counts{shared_from_this(), c->PeerKey(), std::exchange(c->counted, false),
                                            std::exchange(c->countedPeer, false)});
}

void GoHttpServ::Impl::uncount(const std::string& peer, bool counted, bool countedPeer) {
  if (counted) g_conns.fetch_sub(1, std::memory_order_relaxed);
  if (countedPeer) {
    auto it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
  }
}

void SetHttpMaxConns(int64_t n) { g_connCap.store(n > 0 ? n : 0); }
int64_t HttpMaxConns() { return connCap(); }
int64_t HttpConns() { return g_conns.load(); }
std::string internal::PeerBoundKey(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // A peer of IPv6 has at least a /64 of its own to pick addresses from.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace ephgate::net
