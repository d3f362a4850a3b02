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
  mu.AssertHeld();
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
    for (Conn* o = conns; o; o = o->tableEntry.next) {
      int64_t t = o->IdleSince();
      if (t != 0 && (since == 0 || t < since)) {
        since = t;
        oldest = o->tableEntry.hold;
      }
    }
    if (!oldest) {
      internal::NoteConnRefusal("connection refused: the connection bound is reached", peer.ip);
      return false;
    }
    internal::NoteConnRefusal("idle connection closed: the connection bound is reached", oldest->PeerIp());
    oldest->Evict();
  }
  if (!*exempt) perPeer[peer.key]++;  // (first: an insert that throws leaves nothing counted)
  g_conns.fetch_add(1, std::memory_order_relaxed);
  return true;
}

size_t GoHttpServ::Impl::pick(uint64_t skip) {
  mu.AssertHeld();
  const size_t n = onThread.size();
  // Ties go round the threads, so that an even load does not pile up on the
  // first ones; a thread with all the offers it may have comes last.
  size_t best = n;
  auto better = [&](size_t k) {
    if (best == n) return true;
    const bool fullK = offered[k] >= kOffersPerThread, fullB = offered[best] >= kOffersPerThread;
    if (fullK != fullB) return fullB;
    const int64_t lk = onThread[k] + offered[k], lb = onThread[best] + offered[best];
    return lk < lb || (lk == lb && offered[k] < offered[best]);
  };
  for (size_t j = 0; j < n; j++) {
    const size_t k = (pickFrom + j) % n;
    if (!((skip >> (k % 64)) & 1) && better(k)) best = k;
  }
  if (best != n) pickFrom = best + 1;
  return best;
}

void GoHttpServ::Impl::enter(const std::shared_ptr<Conn>& c, bool exempt, size_t k) {
  mu.AssertHeld();
  ConnTableEntry& e = c->tableEntry;
  e.hold = c;
  e.next = conns;
  if (conns) conns->tableEntry.prev = c.get();
  conns = c.get();
  e.counted = true;
  e.countedPeer = !exempt;
  e.thread = k;
  e.onThread = true;
  onThread[k]++;
}

std::shared_ptr<Conn> GoHttpServ::Impl::leave(Conn& c) {
  mu.AssertHeld();
  ConnTableEntry& e = c.tableEntry;
  if (!e.hold) return nullptr;
  if (e.prev) {
    e.prev->tableEntry.next = e.next;
  } else {
    conns = e.next;
  }
  if (e.next) e.next->tableEntry.prev = e.prev;
  e.prev = e.next = nullptr;
  return std::move(e.hold);
}

void GoHttpServ::Impl::offThread(size_t k) {
  mu.AssertHeld();
  onThread[k]--;
}

void GoHttpServ::Impl::remove(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  ConnTableEntry& e = c->tableEntry;
  if (std::exchange(e.onThread, false)) offThread(e.thread);
  uncount(c->PeerKey(), std::exchange(e.counted, false), std::exchange(e.countedPeer, false));
}

std::shared_ptr<void> GoHttpServ::Impl::handOver(const std::shared_ptr<Conn>& c) {
  // What a taken connection holds in the counts, until its owner lets go:
  // its socket stays on the same I/O thread, so it counts there too.
  struct counts {
    std::shared_ptr<GoHttpServ::Impl> srv;
    std::string peer;
    bool counted, countedPeer, onThread;
    size_t thread;
    ~counts() {
      std::lock_guard lk(srv->mu);
      if (onThread) srv->offThread(thread);
      srv->uncount(peer, counted, countedPeer);
    }
  };
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  ConnTableEntry& e = c->tableEntry;
  // (Made in place: a copy would uncount as it goes.)
  return std::shared_ptr<counts>(new counts{shared_from_this(), c->PeerKey(), std::exchange(e.counted, false),
                                            std::exchange(e.countedPeer, false), std::exchange(e.onThread, false),
                                            e.thread});
}

void GoHttpServ::Impl::uncount(const std::string& peer, bool counted, bool countedPeer) {
  mu.AssertHeld();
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
