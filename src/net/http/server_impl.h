#pragma once
// A server's state (GoHttpServ::Impl): its settings as Serve took them, its
// listening sockets and its connection table with the connection bounds.
// The listener (server.cpp) accepts, the table (conn_table.cpp) admits and
// counts, and connections read the settings. Internal to the sources of
// src/net/http.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/time.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace ephgate::net {

using tcp = boost::asio::ip::tcp;

class Conn;

// A new connection's peer, as its accept gave it.
struct PeerOf {
  tcp::endpoint ep;
  std::string remote;  // "ip:port"
  std::string ip;
  std::string key;  // of the per-address bounds
  bool loopback = false;
};

struct GoHttpServ::Impl : std::enable_shared_from_this<GoHttpServ::Impl> {
  HandlerPtr handler;
  Duration readTimeout, writeTimeout, headerTimeout, idleTimeout, rateWindow;
  int64_t maxHeader = 0, maxBody = 0, minRate = 0;
  // The listening socket, once per I/O thread (descriptors of the one
  // listen queue), of which one at a time waits for new connections (see
  // acceptRound). One queue, not one per thread: a second process asking
  // for the port is refused it, never shares it.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::string listenAddr;

  std::mutex mu;
  std::condition_variable cv;
  // Set under mu; read without it where a late sight only costs a check
  // under mu after.
  std::atomic<bool> closed{false};
  bool serving = false;
  // The connection table: a list through the connections themselves, so
  // that a connection's entry and exit allocate nothing (under mu).
  Conn* conns = nullptr;
  // Connections in the table by the acceptor that took them (its I/O
  // thread), so that a thread ahead of the others takes fewer (under mu).
  std::vector<int64_t> tableOf;
  int maxPerPeer = 0;
  std::set<std::string> trusted;
  std::map<std::string, int> perPeer;  // connections by PeerKey (not exempt ones)

  // Waits for connections on acceptors[i], then takes them (acceptRound);
  // i is also the place of that thread's count in tableOf.
  void accept(size_t i);
  void acceptRound(size_t i);
  void acceptLater(size_t i);
  // Counts a new connection of peer in unless a bound refuses it (under mu);
  // *exempt tells whether the per-peer bound left it out.
  bool admit(const PeerOf& peer, bool* exempt);
  // Takes c, counted in by admit and accepted by acceptor i, into the
  // connection table (under mu); returns the acceptor to take the next
  // ones: i, or the one whose thread holds the fewest when thread i holds
  // more than its share of the table's connections now (see acceptRound).
  size_t enter(const std::shared_ptr<Conn>& c, bool exempt, size_t i);
  void remove(const std::shared_ptr<Conn>& c);
  // Takes c out of the table; returns the table's hold of it (under mu).
  std::shared_ptr<Conn> leave(Conn& c);
  // Leaves c out of the table, but counted while the result is held.
  std::shared_ptr<void> handOver(const std::shared_ptr<Conn>& c);
  // Drops a connection of peer from the counts it is in (under mu).
  void uncount(const std::string& peer, bool counted, bool countedPeer);
};

}  // namespace ephgate::net
