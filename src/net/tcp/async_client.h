#pragma once
// ASyncTcpClientEx: a TCP client that, once started, keeps one connection to
// one address alive: its own receive task dials, reads into a fresh block per
// read, reports through callbacks and dials again after a loss. Sending goes
// through DefaultWorkers (one group per client, so writes keep their order)
// or straight onto the socket. The NTRIP client is built on it.
//
// Callbacks are set before Start and not changed while the client runs. All
// connection callbacks (OnConnected, OnDisconnected, OnConnectFail,
// OnRecvBuffer, OnErrEvent kinds 1 and 3) run on the receive task, in order;
// OnErrEvent kind 2 runs on the task that wrote.
//
// Intervals and the dial time-out are settings (Config…), so tests need not
// wait for seconds: the poll while unconnected (1 s), the least pause between
// a loss and the next dial (5 s) and the dial time-out (30 s). A direct write
// gives up after 30 s.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/buffer.h"
#include "base/error.h"
#include "base/object.h"
#include "base/task.h"
#include "base/time.h"
#include "net/tcp/conn.h"
#include "tasks/atomic_time.h"

namespace ephgate::net {

// Package default of RecvBlockSize.
inline constexpr uint16_t kDefaultRecvBlockSize = 1024;

class ASyncTcpClientEx;
using ASyncTcpClientExPtr = std::shared_ptr<ASyncTcpClientEx>;

// Takes the client.
using EventTcpClientEx = std::function<void(ASyncTcpClientEx& client)>;
// Takes the client and one block read; the receiver may keep the block.
using EventBufferEx = std::function<void(ASyncTcpClientEx& client, const SharedBytes& block)>;
// Asked before each dial; a boolean false skips the attempt (any other value
// lets the dial go ahead).
using EventTcpClientResultEx = std::function<Any(ASyncTcpClientEx& client)>;
// Error report: the client, the error, the kind (1 receive, 2 send, 3 connect).
using EventTcpClientErr = std::function<void(ASyncTcpClientEx& sender, const Error& err, int kind)>;
// Dial hook: (network, address) → connection or error; neither means "use
// the built-in dialer".
using DailFunc = std::function<std::pair<TcpConnPtr, Error>(const std::string& network, const std::string& address)>;

class ASyncTcpClientEx : public Object {
 public:
  ASyncTcpClientEx();
  ~ASyncTcpClientEx() override;
  ASyncTcpClientEx(const ASyncTcpClientEx&) = delete;
  ASyncTcpClientEx& operator=(const ASyncTcpClientEx&) = delete;

  // ---- callbacks (set before Start) ----
  EventTcpClientEx OnConnected;
  EventTcpClientEx OnDisconnected;
  EventTcpClientEx OnConnectFail;
  EventBufferEx OnRecvBuffer;
  EventTcpClientErr OnErrEvent;
  EventTcpClientResultEx BeforeConnectCb;
  DailFunc DailCb;

  // ---- settings ----
  // Size of each read block (0 reads 1024 bytes).
  std::atomic<uint16_t> RecvBlockSize{kDefaultRecvBlockSize};
  // Send through DefaultWorkers (true) or write on the caller's task.
  std::atomic<bool> UseQueueSend{true};
  // Set by Stop, cleared by Start; ends the receive loop.
  std::atomic<bool> IsTerminated{false};

  void ConfigReconnectInterval(Duration d) { reconnectNs_.store(d.Nanoseconds()); }
  void ConfigPollInterval(Duration d) { pollNs_.store(d.Nanoseconds()); }
  void ConfigConnectTimeout(Duration d) { connectTimeoutNs_.store(d.Nanoseconds()); }
  Duration ReconnectInterval() const { return Duration(reconnectNs_.load()); }

  // ---- operations ----
  // Sets the address ("host:port") dialled from the next attempt on.
  void SetAddress(const std::string& address);
  // Starts the receive loop once; a second Start warns "连接已经打开！请勿重复启动".
  void Start();
  // Ends the loop: disconnects, ends a dial under way, and waits for the
  // loop and writes in progress (not when called from the client's own
  // callbacks: the loop then ends when the callback returns).
  void Stop();
  // Queued: the byte count when the write was queued, 0 when the client is
  // not started or the queue refused it (reported as kind 2). Direct: the
  // count written.
  int PostSendBuffer(const SharedBytes& buf);
  int PostSendBuffer(std::span<const uint8_t> buf) { return PostSendBuffer(SharedBytes::Copy(buf.data(), buf.size())); }
  // Writes at once on the caller's task; errors go to OnErrEvent only.
  void SendBufferDirect(std::span<const uint8_t> buf);
  // Closes the current connection once, keeping the first reason. With only
  // set, just when that is still the current connection: a caller that took
  // the connection earlier (a write, a silence check) never ends a newer one.
  void RequestDisconnect(const std::string& reason, const TcpConnPtr& only = nullptr);

  uint32_t GetObjectID() const { return object_id; }
  int64_t SendBytes() const { return sendBytes.load(); }
  bool IsActive() const { return startflag.load() == 1; }
  bool Connected() const { return connectflag.load() == 1; }
  Time GetConnectedTime() const { return connectTime.Load(); }
  Time GetStartTime() const { return start_t.Load(); }
  Time GetStopTime() const { return stop_t.Load(); }
  Time LastRecvTime() const { return lastRecvTime.Load(); }
  // The peer's address while connected, else the configured address.
  std::string GetRemoteAddress() const;
  std::string RemoteAddress() const;
  std::string GetWorkTimeInfo() const;
  // Reason of the current connection's first disconnect request, as
  // "[MMDD hh:mm:ss]reason".
  std::string LastDisMsg() const;
  Error LastConnectErr() const;
  // The current connection (may be null).
  TcpConnPtr Conn() const;

  bool CheckRecvTimeOut(int64_t secs) const;
  bool CheckSendTimeOut(int64_t secs) const;
  std::string CheckRecvTimeOutReason(int64_t secs) const;
  bool CheckBreakConnectIfTimeOut(int64_t secs);
  bool CheckBreakConnectIfRecvTimeOut(int64_t secs);

 private:
  struct Run;
  void handRecv(const std::shared_ptr<Run>& run);
  TcpConnPtr checkConnect(const std::shared_ptr<Run>& run);
  void innerCheckClose();
  void report(const Error& e, int kind);
  void clearConnIf(const TcpConnPtr& c);
  Time refTime(const tasks::AtomicTime& t) const;

  std::atomic<int64_t> sendBytes{0};
  std::atomic<int32_t> connectflag{0};
  std::atomic<int32_t> startflag{0};
  const uint32_t object_id;
  tasks::AtomicTime start_t;
  tasks::AtomicTime stop_t;
  tasks::AtomicTime lastSendTime;
  tasks::AtomicTime connectTime;
  tasks::AtomicTime disTime;
  tasks::AtomicTime lastRecvTime;
  WaitGroup closeWg;

  std::atomic<int64_t> reconnectNs_{5 * Second.Nanoseconds()};
  std::atomic<int64_t> pollNs_{Second.Nanoseconds()};
  std::atomic<int64_t> connectTimeoutNs_{kDefaultConnectTimeout.Nanoseconds()};

  mutable std::mutex mu_;  // guards the fields below
  TcpConnPtr conn_;
  std::string remoteAddress_;
  std::string lastDisMsg_;
  Error lastConnectErr_;
  std::shared_ptr<Run> run_;
};

ASyncTcpClientExPtr NewASyncTcpClientEx();

}  // namespace ephgate::net
