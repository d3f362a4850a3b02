#pragma once
// TcpClt: the small reconnecting TCP client of the TCP client plugin. One
// receive task dials its address, reads, hands what it read to a callback and
// dials again after a loss; writes happen directly on the caller's task. No
// send queue and no error callback for reads and writes.
//
// Callbacks and monitors are set before Start. The poll while unconnected
// (1 s; also the pause before redialling after a connection that lived less
// than that) is a setting; dials and writes give up after 30 s.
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
#include "tasks/speed_rec.h"

namespace ephgate::net {

class TcpClt;
using TcpCltPtr = std::shared_ptr<TcpClt>;

using TcpCltEvent = std::function<void(TcpClt& client)>;
// Takes the client and the bytes read (the receiver may keep them).
using TcpCltBufEvent = std::function<void(TcpClt& client, const SharedBytes& buf)>;

class TcpClt : public Object {
 public:
  TcpClt() = default;
  TcpClt(const TcpClt&) = delete;
  TcpClt& operator=(const TcpClt&) = delete;

  // ---- callbacks and monitors (set before Start) ----
  std::function<void(TcpClt& client, const Error& err)> ConnectedFail;
  TcpCltBufEvent AfterRecvBuf;
  TcpCltEvent AfterConnected;
  TcpCltEvent AfterDisconnected;
  // Makes the buffer of each read; an empty result reads into 1024 bytes.
  std::function<Bytes()> OnMakeRecvBufFunc;
  std::function<bool(TcpClt& client)> BeforeConnect;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> RecvMonitor;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> SendMonitor;

  void ConfigPollInterval(Duration d) { pollNs_.store(d.Nanoseconds()); }

  // False when equal to the current address; never disconnects.
  bool SetAddress(const std::string& addr);
  std::string GetRemoteAddr() const;
  // Starts the receive task once (a second Start does nothing).
  void Start();
  // When started: ends the task with the reason "STOP" and waits for it (not
  // when called from the client's own callbacks).
  void Stop();
  bool Active() const { return startFlag.load() == 1; }
  bool Connected() const { return connectedflag.load() == 1; }
  // The first reason of a connection wins; the connection is closed in any
  // case. With only set, just when that is still the current connection, so
  // a failed write on a lost connection never ends the next one.
  void RequestDisconnect(const std::string& reason, const TcpConnPtr& only = nullptr);
  // −1 and "connection is not connected" without a connection; else the
  // count written and the write error.
  std::pair<int, Error> Write(std::span<const uint8_t> b);
  bool CheckRecvTimeOut(Duration d) const;
  // Reason of the last disconnect.
  std::string DisReason() const;

 private:
  void handleRecv();
  TcpConnPtr checkConnected();
  TcpConnPtr currentConn() const;

  std::atomic<int32_t> startFlag{0};
  std::atomic<bool> terminated{false};
  std::atomic<int32_t> connectedflag{0};
  WaitGroup closeW;
  tasks::AtomicTime connecttime;
  tasks::AtomicTime lastrecv_t;
  DialCancel cancel_;
  Sleeper sleeper_;
  std::atomic<int64_t> pollNs_{Second.Nanoseconds()};

  mutable std::mutex mu_;  // guards the fields below
  TcpConnPtr conn;
  std::string addr;
  std::string disReason_;
};

TcpCltPtr NewTcpClt();

}  // namespace ephgate::net
