#pragma once
// TcpServer and its connections.
//
// TcpServer listens on one address, keeps accepted connections in an online
// table by handle, limits their number by disconnecting the oldest, kicks
// idle ones from a periodic task on the time wheel ("tcpsvr_<dna>"), and
// sends to them either directly or through per-connection queues drained by
// ten polling sending workers. Each TcpServerClientConnection reads on a
// task of its own and hands every buffer to the server's receive callback; a
// slow callback holds up only its own connection.
//
// A connection closes with a reason text; the first reason set wins. A
// sending worker writes only what the socket takes at once and keeps the
// rest first in line, so a peer that stops reading stalls no one: its queue
// fills, and the next refused append disconnects it.
//
// A feed shared by many clients (Send2AllShared) is not refused at the queue
// limit: what does not fit waits behind the queue as a reference to the one
// shared buffer and goes out as the socket takes it. Such a client is
// dropped, with a warning line, only when its waiting bytes stay above the
// queue limit for kSendStallTime, or when more than kMaxSharedBacklog bytes
// still wait as more come.
//
// Callbacks of the server are set before Start; so is the clock. After an
// accept error the loop pauses 10 s; a direct write gives up after 30 s.
//
// Stop closes the listener (peers still queued at it are reset) and returns
// once the accept task has ended and every connection that entered has left
// with its leave events: a socket accepted while Stop runs is closed without
// entering. Called on a task of the server itself (a connection's callback,
// or OnConnEvent/OnErr on the accept task) it waits for everything but that
// task and the connection it serves, which end as soon as the callback
// returns; a connection stopped in its OnConnEvent leaves on the accept task
// and its reader never starts. Once Stop has returned, no task of the run
// starts. A Stop on a stopped server waits the same way for what its last
// run left, if anything.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "tasks/poll_workers.h"
#include "tasks/speed_rec.h"
#include "utils/gsync_map_group.h"
#include "utils/mem_block.h"

namespace ephgate::net {

class TcpServer;
class TcpServerClientConnection;
// One Start..Stop of a server: what its Stop waits for (server.cpp).
struct TcpServerRun;
using TcpServerPtr = std::shared_ptr<TcpServer>;
using TcpSvrConnPtr = std::shared_ptr<TcpServerClientConnection>;
using NowFunc = std::function<Time()>;

// How long a client's waiting shared bytes may stay above its queue limit.
inline constexpr Duration kSendStallTime{10 * Second.Nanoseconds()};
// Shared bytes a client may leave waiting behind its queue when more come.
inline constexpr int64_t kMaxSharedBacklog = 8 * 1024 * 1024;

class TcpServerClientConnection : public Object {
 public:
  TcpServerClientConnection(TcpConnPtr conn, const TcpServerPtr& owner);
  TcpServerClientConnection(const TcpServerClientConnection&) = delete;
  TcpServerClientConnection& operator=(const TcpServerClientConnection&) = delete;

  // Bytes and writes sent; bytes and reads received (these only while the
  // server's MonitorFlag is above 0).
  const std::shared_ptr<tasks::MonitorSpeedSizeRec> SendMonitor;
  const std::shared_ptr<tasks::MonitorSpeedSizeRec> RecvMonitor;
  // Called when the connection leaves the online table; set it in the
  // server's OnConnEvent (before the reader starts) or not at all.
  std::function<void(const TcpSvrConnPtr& conn)> OnDisEvent;

  // Runs the read loop on the calling task until the socket fails or closes.
  void Start();

  uint32_t GetHandle() const { return handle; }
  const std::string& GetRemoteAddr() const { return remoteAddr; }
  Time GetConnectedTime() const { return connecttime.Load(); }
  // Set by the server when it accepts the socket.
  void SetConnectedTime(const Time& t) { connecttime.Store(t); }
  std::string GetDisReason() const;
  bool Closing() const { return closeFlag.load() != 0; }
  // The latest of the connect, receive and send times that are set.
  Time GetLastActivityT() const;
  // Now minus GetLastActivityT.
  Duration GetTimeOut() const;
  std::string Status() const;

  // The first reason wins; the socket is closed in every case. True when
  // this call set the reason.
  bool RequestDisconnect(const std::string& reason);
  // Queued or direct, as the server's UseQueueSend says.
  Error Send(std::span<const uint8_t> b);
  // Appends to the send queue; a refusal disconnects the connection.
  Error PostSendBuffer(std::span<const uint8_t> b);
  std::pair<int, Error> DirectlySendBuffer(std::span<const uint8_t> b);
  // Queues bytes of a shared feed: into the send queue when they fit there
  // and nothing waits, else behind it by reference. An error when the
  // connection is closing or is dropped because too much already waits.
  // A connection is fed either this way or by PostSendBuffer, not both.
  Error PostSendShared(const SharedBytes& b);
  // Bytes waiting to be sent: the send queue and the shared bytes behind it.
  int64_t QueuedBytes() const;
  int64_t QueueLimit() const;

  // Free slot for the connection's user; cleared when the connection closes.
  Any TagPtr() const;
  void SetTagPtr(Any v);
  std::string LastWarning() const;

  // One drain of the send queue by a sending worker; true when bytes went out.
  bool doSending();
  // The idle check with a time-out in seconds.
  void checkKickOut(int64_t timeout_secs);

 private:
  friend class TcpServer;
  friend TcpSvrConnPtr NewCommTcpSvrClientConnection(TcpConnPtr conn, const TcpServerPtr& owner);
  void handleRecv(const TcpServerPtr& owner);
  void doClose(const TcpServerPtr& owner);
  std::string monitorName(const char* kind) const;
  void addMonitorRecs();
  // The oldest waiting shared buffer, while the send queue is empty (its
  // bytes are older); empty otherwise.
  SharedBytes sharedFront();
  // n bytes of the oldest shared buffer went out.
  void sharedSent(size_t n);
  // The stall rule, from the sending worker.
  void checkSendStall();
  // Closes for a peer that does not take its data, with a warning line.
  void dropSlow(const std::string& reason);

  const uint32_t handle;
  // The run the connection entered (set before it is put in the online
  // table, never changed); null for one never entered.
  std::shared_ptr<TcpServerRun> run_;
  // It has left its run (under the server's mu_).
  bool left_ = false;
  std::atomic<int32_t> sendingflag{0};
  const TcpConnPtr conn;
  const std::weak_ptr<TcpServer> owner;
  const std::string ownerId;
  const NowFunc now;
  std::shared_ptr<utils::MemBlockSyncList> sendQueue;
  const std::string remoteAddr;
  std::atomic<int32_t> closeFlag{0};
  tasks::AtomicTime connecttime;
  tasks::AtomicTime distime;
  tasks::AtomicTime lastsendtime;
  tasks::AtomicTime lastrecvtime;
  // The block a worker could write only in part, and how much of it went out;
  // touched only by the worker holding sendingflag.
  utils::MemBlockPtr pending_;
  size_t pendingOff_ = 0;
  // Since when the waiting bytes are above the queue limit (zero while not);
  // touched only by the worker holding sendingflag.
  Time overSince_;

  // Shared buffers waiting behind the send queue, oldest first, and how much
  // of the oldest went out. Appended by PostSendShared, consumed by the
  // worker holding sendingflag.
  std::mutex sharedMu_;
  std::deque<SharedBytes> shared_;
  size_t sharedOff_ = 0;
  std::atomic<int64_t> sharedBytes_{0};  // written under sharedMu_

  mutable std::mutex mu_;  // guards the texts and the tag
  Any tagPtr_;
  std::string lastWarning_;
  std::string disReason;
};

TcpSvrConnPtr NewCommTcpSvrClientConnection(TcpConnPtr conn, const TcpServerPtr& owner);

class TcpServer : public Object {
 public:
  explicit TcpServer(std::string id);
  ~TcpServer() override;
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // ---- callbacks (set before Start) ----
  // On the connection's reader task (OnDisEvent on the accept task for one
  // whose reader did not start).
  std::function<void(const TcpSvrConnPtr& conn, const SharedBytes& buf)> OnRecvBufEvent;
  std::function<void(const TcpSvrConnPtr& conn)> OnDisEvent;
  // On the accept task, before the connection's reader starts.
  std::function<void(const TcpSvrConnPtr& conn)> OnConnEvent;
  std::function<void(TcpServer& server, const Error& err)> OnErr;
  std::function<void(const TcpSvrConnPtr& conn, const Error& err)> OnConnectionErr;
  // Type tag of the server's log lines (set before Start).
  std::string LogTypeStr;

  // ---- settings ----
  std::atomic<uint16_t> BlockRecvSize{1024};
  std::atomic<int64_t> MonitorFlag{0};
  std::atomic<bool> UseQueueSend{false};
  // Per-connection send-queue limit (each queue takes it when it lies in
  // 1025..10 MiB, else 10240); for connections made from now on.
  void ConfigMaxSendingSize(int64_t n) { max_sending_size.store(n); }
  int64_t GetMaxSendingSize() const { return max_sending_size.load(); }
  void ConfigClock(NowFunc fn);
  Time NowTime() const;

  // ---- operations ----
  bool SetAddress(const std::string& addr);
  bool SetMaxOnline(uint32_t n);
  bool ConfigKickTimeOut(int64_t secs);
  bool ConfigCheckTimeoutInterval(int64_t secs);
  void Start();
  void StartSync();
  void Stop();
  bool GetActive() const { return startFlag.load() == 1; }
  std::string GetAddr() const;
  // The address actually listened on (the chosen port for port 0); empty
  // while not listening.
  std::string ListenAddr() const;
  uint32_t GetMaxOnline() const { return maxOnline.load(); }
  uint32_t GetOnlineCnt() const { return onlineCount.load(); }
  int64_t GetKickTimeOut() const { return timeout_sec_kick.load(); }
  Duration GetCheckTimeoutInterval() const { return Duration(checkTimeoutInterval.load()); }
  int32_t GetCheckTimeoutTaskCnt() const { return checkTimeoutTaskCnt.load(); }
  const std::string& GetID() const { return id; }
  std::string GetSendStatus() const;
  int Send2All(std::span<const uint8_t> b);
  // PostSendShared of the one buffer to every online connection (queued
  // whatever UseQueueSend says); the number of errors, 0 after a panic.
  int Send2AllShared(const SharedBytes& b);
  int RangeOnlineList(const std::function<bool(const TcpSvrConnPtr& conn)>& fn);
  void DisconnectAll();
  TcpSvrConnPtr FindConnByHandle(uint32_t handle);
  bool RequestDisByHandle(uint32_t handle, const std::string& reason);

 private:
  friend class TcpServerClientConnection;
  friend TcpServerPtr NewTcpServerEx(const std::string& id);
  void onCreate();
  // A new run under mu_, or null when one is active.
  std::shared_ptr<TcpServerRun> beginRun();
  void innerStartListen(const std::shared_ptr<TcpServerRun>& run);
  void acceptEnded(TcpServerRun& run);
  void innerCheckKickOut();
  // Puts c in the online table as a connection of run; it never enters once
  // the run is stopped, nor when its handle is in the table already.
  enum class Entry { Entered, Stopped, Refused };
  Entry enterOnline(const std::shared_ptr<TcpServerRun>& run, const TcpSvrConnPtr& c);
  // The connect event and the reader of an entered connection.
  void startEntered(const std::shared_ptr<TcpServerRun>& run, const TcpSvrConnPtr& c);
  // The last step of a connection's leave.
  void leftRun(TcpServerClientConnection& c);
  void removeOnline(const TcpSvrConnPtr& c);
  void restartKickTask();
  bool innerSendingWork();
  // Calls post for every online connection under the panic capture; the
  // number of errors, 0 after a panic.
  int sendEach(const std::function<Error(TcpServerClientConnection& c)>& post);
  AnyList sortedOnline(bool byConnectTime);
  NowFunc clockFunc() const;

  std::atomic<int32_t> sendCnt0{0};
  std::atomic<int32_t> sendCnt1{0};
  const std::string id;
  const uint32_t dna;
  uint8_t flag = 0;
  const uint16_t block_size = 1024;
  std::atomic<int64_t> max_sending_size{102400};
  tasks::WorkersPtr sendingWorkers;
  utils::MemBlockPoolPtr memPool;
  std::atomic<int32_t> startFlag{0};  // written under mu_
  std::atomic<int64_t> timeout_sec_kick{0};
  std::atomic<int32_t> checkTimeoutTaskCnt{0};
  std::atomic<int64_t> checkTimeoutIntervalDNA{0};
  std::atomic<int64_t> checkTimeoutInterval{0};  // nanoseconds
  std::atomic<uint32_t> maxOnline{0};
  utils::GSyncMapGroup onlineConnections;
  std::atomic<uint32_t> onlineCount{0};
  Sleeper acceptPause_;

  mutable std::mutex mu_;  // guards the fields below and the state of every run
  std::string addr;
  TcpListenerPtr netListen;
  NowFunc clock_;
  std::shared_ptr<TcpServerRun> run_;  // the latest run
  std::condition_variable runCv_;      // a run's accept task ended or a connection left
};

TcpServerPtr NewTcpServerEx(const std::string& id);

}  // namespace ephgate::net
