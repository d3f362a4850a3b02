#pragma once
// The TCP socket layer under the reconnecting clients and the TCP server:
// one connection type, a dial with a deadline that can be cancelled, and a
// listener whose blocked accept a close wakes.
//
// A descriptor is owned by its TcpConn (or TcpListener), which is shared:
// it is closed only when the last user lets go, so a task still holding the
// connection never writes to a recycled descriptor. Closing is a shutdown of
// both directions, which wakes a reader blocked in Read (it sees EOF).
//
// Peer and local texts are "host:port", IPv6 as "[addr]:port".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/object.h"
#include "base/time.h"

namespace ephgate::net {

// Default time-outs of a dial and of a direct (blocking) write.
inline constexpr Duration kDefaultConnectTimeout{30LL * 1000000000};
inline constexpr Duration kDefaultSendTimeout{30LL * 1000000000};

class TcpConn : public Object {
 public:
  // Takes over a connected socket descriptor.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads once into buf (which must not be empty): the count read, or an
  // error; an orderly close by the peer, or Close on this side, is ErrEOF.
  std::pair<size_t, Error> Read(std::span<uint8_t> buf);
  // Writes all bytes, whole, under the connection's write lock (writers on
  // several tasks never interleave). Gives up with "i/o timeout" when the
  // peer takes nothing for the send time-out; returns the count written.
  std::pair<size_t, Error> Write(std::span<const uint8_t> b);
  // Writes what the socket takes now, without waiting: 0 with no error when
  // the socket is full or another write holds the lock.
  std::pair<size_t, Error> WriteSome(std::span<const uint8_t> b);
  // Shuts both directions down (once); a blocked Read returns EOF, a
  // blocked Write fails. The descriptor stays until the last user lets go.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Time-out of Write; 0 or less means wait for ever.
  void SetSendTimeout(Duration d);
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  std::string String() const override { return local_ + "->" + remote_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> send_timeout_ns_{kDefaultSendTimeout.Nanoseconds()};
  std::mutex write_mu_;
  std::string remote_;
  std::string local_;
};
using TcpConnPtr = std::shared_ptr<TcpConn>;

// Ends dials under way at once, and every later one, until Reset. Safe for
// concurrent use.
class DialCancel {
 public:
  DialCancel();
  ~DialCancel();
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  void Cancel();
  void Reset();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor readable while cancelled (for poll).
  int WaitFd() const { return efd_; }

 private:
  int efd_;
  std::atomic<bool> cancelled_{false};
};

// Splits "host:port" or "[v6addr]:port"; errors in the platform's words
// ("missing port in address", "too many colons in address", …).
Error SplitHostPort(const std::string& address, std::string& host, std::string& port);
// "host:port", brackets around a host that holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Dials network "tcp" (also "tcp4"/"tcp6") to address: resolves it and tries
// its addresses in turn within the time-out (0 or less: none); a cancel ends
// the dial with the error "operation was canceled". cancel may be null.
std::pair<TcpConnPtr, Error> DialTcp(const std::string& network, const std::string& address, Duration timeout,
                                     const DialCancel* cancel);

// A listening socket (SO_REUSEADDR set, as the platform's listeners do).
class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on network "tcp" at address (an empty host: every interface).
  static std::pair<std::shared_ptr<TcpListener>, Error> Listen(const std::string& network, const std::string& address);
  // Waits for the next connection; after Close, an error.
  std::pair<TcpConnPtr, Error> Accept();
  // Stops listening and wakes a blocked Accept (once).
  void Close();
  // The bound address, with the port the system chose for port 0.
  const std::string& Addr() const { return addr_; }

 private:
  explicit TcpListener(int fd);
  int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

}  // namespace ephgate::net
