#pragma once
// The HTTP server (GoHttpServ) and the platform request multiplexer under it.
//
// Serving runs on a process-wide pool of I/O threads: they accept, read
// requests and write answers asynchronously. A handler runs on a task of its
// own unless it is marked non-blocking (then on the I/O thread). Every phase
// of a connection has its deadline (see GoHttpServ), so a peer that sends
// nothing, or sends slowly, cannot hold it. Close ends the listener and every
// connection except those an upgrade handler took over.
//
// A program that serves ignores SIGPIPE, in main before any thread starts
// (as the service and the test programs do): file answers go out by
// sendfile, which raises it when the peer has gone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http/handler.h"
#include "net/http/serving_bounds.h"

namespace ephgate::net {

// What ServeHttp returns after Close: "http: Server closed".
extern const Error& ErrServerClosed;

// The platform multiplexer: exact patterns and subtrees ("/x/" serves all of
// "/x/..."), longest pattern first. "/x" is redirected (301) to "/x/" when
// only the subtree is registered; a path that is not clean ("//", "/./") is
// redirected to its cleaned form. Registering a pattern twice panics.
// Routing takes no lock: patterns are only ever added, into lists that
// readers walk while a registration links a new entry in. A request the
// server routed first (see Route) is served by the pick noted then.
class ServeMux : public Router {
 public:
  ServeMux() = default;
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;
  void Handle(const std::string& pattern, HandlerPtr h);
  void HandleFunc(const std::string& pattern, HandlerFunc fn);
  // The handler for r and the pattern that matched (a redirect or 404
  // handler when nothing matched, with an empty pattern).
  std::pair<HandlerPtr, std::string> FindHandler(const Request& r) const;
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  void Find(const Request& r, Route& route) const override;
  // For tests: from now on each walk of the patterns adds one to *n (null:
  // none is counted).
  void CountWalks(std::atomic<int64_t>* n) { walks_.store(n, std::memory_order_relaxed); }

 private:
  // Fixed once linked in, but for next, which a registration may move on to
  // a new entry; entries live as long as the multiplexer.
  struct Entry {
    std::string pattern;
    HandlerPtr h;
    std::atomic<Entry*> next{nullptr};
  };
  // The walk: the entry that serves r, or (when none does, *found null) the
  // redirect or 404 handler that answers it.
  HandlerPtr find(const Request& r, const Entry** found) const;
  // find's handler for serving: an entry's without an owner (it lives as
  // long as the multiplexer).
  HandlerPtr pick(const Request& r) const;
  std::atomic<std::atomic<int64_t>*> walks_{nullptr};
  std::mutex mu_;  // one registration at a time
  std::atomic<Entry*> exact_{nullptr};
  std::atomic<Entry*> prefixes_{nullptr};  // patterns ending in "/", longest first
};

// An answer made once and sent to many requests: a status, headers and a
// shared body. Its wire text (status line and headers as the server sends
// them, Content-Length and a sniffed Content-Type added, all but the Date) is
// made here, so the server sends it with the Date and the body in one gather
// write, copying nothing. A request that needs another form (HEAD, HTTP/1.0,
// Connection: close, headers the handler set) gets the same answer the usual
// way, as does any other writer.
class PreparedAnswer {
 public:
  PreparedAnswer(int status, Header headers, SharedBytes body);
  int Status() const { return status_; }
  const Header& Headers() const { return headers_; }
  const SharedBytes& Body() const { return body_; }
  // Whether the wire text applies (else the answer goes the usual way), and
  // its two pieces: the status line and headers up to the Date value, and
  // what follows that value to the end of the headers.
  bool HasWireText() const { return wire_; }
  const std::string& WireHead() const { return head_; }
  const std::string& WireTail() const { return tail_; }

 private:
  int status_;
  Header headers_;
  SharedBytes body_;
  bool wire_ = false;  // the wire text below applies (else: the usual way)
  std::string head_;   // status line and headers up to the Date value
  std::string tail_;   // after the Date value, to the end of the headers
};
using PreparedAnswerPtr = std::shared_ptr<const PreparedAnswer>;

// Answers with a prepared answer (see PreparedAnswer).
void WritePrepared(ResponseWriter& w, const PreparedAnswerPtr& a);

// The process-wide platform multiplexer (made once, never freed).
ServeMux& DefaultServeMux();

// The server: address, handler (empty: DefaultServeMux), time-outs and limits.
class GoHttpServ : public std::enable_shared_from_this<GoHttpServ> {
 public:
  GoHttpServ(std::string addr, HandlerPtr handler);
  ~GoHttpServ();
  GoHttpServ(const GoHttpServ&) = delete;
  GoHttpServ& operator=(const GoHttpServ&) = delete;

  // Settings; change them before serving.
  std::string Addr;
  HandlerPtr Handler;
  // A connection waiting for the first byte of its next request (a new one
  // or a kept-alive one) is closed after IdleTimeout; from that byte to the
  // end of the headers it has ReadHeaderTimeout; a body the handler gets
  // whole must arrive within ReadTimeout after the headers. A streamed body
  // has ReadTimeout for each read, and is cut when a MinBodyRateWindow of
  // waiting for the peer brought less than MinBodyRate bytes per second
  // (0: no rate). An answer must be written within WriteTimeout.
  Duration IdleTimeout = Second * 10;
  Duration ReadHeaderTimeout = Second * 10;
  Duration ReadTimeout = Second * 120;
  Duration WriteTimeout = Second * 120;
  int64_t MinBodyRate = 1024;
  Duration MinBodyRateWindow = Second * 30;
  int64_t MaxHeaderBytes = 64 * 1024;       // above: 431
  int64_t MaxBodyBytes = 32 * 1024 * 1024;  // above: 413
  // Connections one peer address may hold, all of an IPv6 peer's /64
  // together (0: any number); loopback peers and the addresses in
  // TrustedProxies (IP texts, e.g. a reverse proxy) are not counted. One
  // more is closed at once.
  int MaxConnsPerPeer = 512;
  std::vector<std::string> TrustedProxies;

  // Listens on the network ("tcp", "tcp4", "tcp6") at Addr and serves until
  // Close: returns the listen error at once, else ErrServerClosed after Close.
  Error ServeHttp(const std::string& network);
  // The two steps of ServeHttp apart (tests listen on "127.0.0.1:0", read
  // Port() and serve on another task).
  Error Listen(const std::string& network);
  Error Serve();
  // The port listened on; 0 before Listen.
  int Port() const { return port_.load(); }
  // "ip:port" listened on; "" before Listen.
  std::string ListenAddr() const;
  // Ends the listener and all connections not taken over; Serve returns.
  Error Close();
  // As Close, but a connection whose request is being read or answered
  // finishes that answer before it closes (idle ones close at once), so a
  // request that moved the server elsewhere still gets its answer.
  Error Shutdown();

  struct Impl;

 private:
  // The tests' way to the listener, to put a fault into an accept round.
  friend struct ListenerTestAccess;
  Error stop(bool gentle);
  std::shared_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

std::shared_ptr<GoHttpServ> NewGoHttpServ(std::string addr, HandlerPtr handler);

}  // namespace ephgate::net
