#pragma once
// A server's state (GoHttpServ::Impl): its settings as Serve took them, its
// listening socket and its connection table with the connection bounds.
// The listener (listener.cpp) accepts on the accepting thread and hands each
// new connection to an I/O thread, the table (conn_table.cpp) admits and
// counts, and connections read the settings. Internal to the sources of
// src/net/http.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/checked_mutex.h"
#include "base/time.h"
#include "net/http/handler.h"
#include "net/http/server.h"

namespace ephgate::net {

using tcp = boost::asio::ip::tcp;

class Conn;
struct ConnOffer;

// A new connection's peer, as its accept gave it.
struct PeerOf {
  tcp::endpoint ep;
  std::string remote;  // "ip:port"
  std::string ip;
  std::string key;  // of the per-address bounds
  bool loopback = false;
};

// A connection's place in its server's table. The connection holds it; the
// table alone reads and writes it, under the server's mu (which its methods
// assert in debug builds).
class ConnTableEntry {
  friend struct GoHttpServ::Impl;
  std::shared_ptr<Conn> hold;  // the table's hold of the connection while listed
  Conn* prev = nullptr;
  Conn* next = nullptr;
  size_t thread = 0;         // the I/O thread it lives on (see Impl::onThread)
  bool onThread = false;     // in that thread's count
  bool counted = false;      // in the process-wide count
  bool countedPeer = false;  // in the per-peer count
};

struct GoHttpServ::Impl : std::enable_shared_from_this<GoHttpServ::Impl> {
  // Offers an I/O thread may have posted and not yet run: past that on every
  // thread, the accepting thread leaves new connections in the listen queue
  // until one catches up, so that a flood of connecting clients cannot bury
  // the threads' other work.
  static constexpr int64_t kOffersPerThread = 64;

  HandlerPtr handler;
  Duration readTimeout, writeTimeout, headerTimeout, idleTimeout, rateWindow;
  int64_t maxHeader = 0, maxBody = 0, minRate = 0;

  // --- The listener (listener.cpp), on the accepting thread (IoPool::Accepting)
  // but where said.

  // The listening socket: one, so that a second process asking for the port
  // is refused it, and waited on by the accepting thread alone, so that a new
  // connection wakes that thread and no I/O thread's work delays it.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string listenAddr;  // (under mu)
  // Accepted connections offered to an I/O thread and maybe not yet taken,
  // and the timer that offers an untaken one to another thread.
  std::vector<std::shared_ptr<ConnOffer>> offers;
  std::unique_ptr<boost::asio::steady_timer> reofferTimer;
  bool reofferArmed = false;
  // Set when every I/O thread has as many offers not yet run as it may have:
  // the accepting thread waits for a thread to take one (under mu).
  bool acceptPaused = false;
  // Called as each admitted connection is offered: the tests' way to put a
  // fault (an exception) into an accept round. Set before Serve.
  std::function<void()> acceptFault;

  void accept();
  void acceptRound();
  void acceptLater();
  // Offers o to I/O thread k (k's offered count raised under mu already).
  void offer(const std::shared_ptr<ConnOffer>& o, size_t k);
  void reofferLater();
  void reoffer();
  // On I/O thread k: starts o's connection there unless another thread took
  // it first.
  void take(const std::shared_ptr<ConnOffer>& o, size_t k);
  // Closes the listening socket and drops the offers (on the accepting
  // thread).
  void closeListener();

  // --- The connection table and the bounds (conn_table.cpp), under mu.

  CheckedMutex mu;
  std::condition_variable_any cv;
  // Set under mu; read without it where a late sight only costs a check
  // under mu after.
  std::atomic<bool> closed{false};
  bool serving = false;
  // The connections in the table: a list through their entries, so that a
  // connection's entry and exit allocate nothing.
  Conn* conns = nullptr;
  // Per I/O thread: the connections that live on it (those in the table and
  // those handed over, while their owner holds them), the offers posted to
  // it that it has not run yet, and the offers it has run; a new connection
  // goes to the thread with the fewest connections and offers.
  std::vector<int64_t> onThread, offered, ran;
  size_t pickFrom = 0;  // where the next tie is broken from
  int maxPerPeer = 0;
  std::set<std::string> trusted;
  std::map<std::string, int> perPeer;  // connections by PeerKey (not exempt ones)

  // Counts a new connection of peer in unless a bound refuses it; *exempt
  // tells whether the per-peer bound left it out.
  bool admit(const PeerOf& peer, bool* exempt);
  // The I/O thread for a new connection, but for the threads in skip (a bit
  // each, modulo 64): of those with room for another offer the one with the
  // fewest connections and offers, then the fewest offers; one without room
  // when none has it; the number of threads when skip leaves none.
  size_t pick(uint64_t skip = 0);
  // Takes c, counted in by admit, into the table on I/O thread k.
  void enter(const std::shared_ptr<Conn>& c, bool exempt, size_t k);
  void remove(const std::shared_ptr<Conn>& c);
  // Takes c out of the list; returns the table's hold of it.
  std::shared_ptr<Conn> leave(Conn& c);
  // Leaves c out of the table, but counted (in the bounds and on its
  // thread) while the result is held.
  std::shared_ptr<void> handOver(const std::shared_ptr<Conn>& c);
  // Drops a connection of peer from the counts it is in.
  void uncount(const std::string& peer, bool counted, bool countedPeer);
  void offThread(size_t k);
};

}  // namespace ephgate::net
