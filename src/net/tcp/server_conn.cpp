#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/tcp/server.h"
#include "tasks/monitor_center.h"
#include "utils/counters.h"
#include "utils/file_path.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::net {

namespace {
// A drain turn gives the worker back after this long.
constexpr int64_t kDrainTurnMs = 200;
}  // namespace

TcpServerClientConnection::TcpServerClientConnection(TcpConnPtr c, const TcpServerPtr& o)
    : SendMonitor(tasks::NewMonitorSpeedSizeRec()),
      RecvMonitor(tasks::NewMonitorSpeedSizeRec()),
      handle(utils::NewObjectDNA()),
      conn(std::move(c)),
      owner(o),
      ownerId(o->GetID()),
      now(o->clockFunc()),
      sendQueue(utils::NewMemBlockSyncListEx(o->memPool)),
      remoteAddr(conn->RemoteAddr()) {
  // The queue takes the server's limit when it lies in 1025..10 MiB, else 10240.
  sendQueue->ConfigMaxSize(o->GetMaxSendingSize());
}

TcpSvrConnPtr NewCommTcpSvrClientConnection(TcpConnPtr conn, const TcpServerPtr& owner) {
  auto c = std::make_shared<TcpServerClientConnection>(std::move(conn), owner);
  if (owner->MonitorFlag.load() > 0) c->addMonitorRecs();
  return c;
}

void TcpServerClientConnection::addMonitorRecs() {
  const auto& mc = tasks::DefaultMonitorCenter();
  mc->AddMonitorRec(Any(monitorName("recv")), RecvMonitor);
  mc->AddMonitorRec(Any(monitorName("send")), SendMonitor);
}

std::string TcpServerClientConnection::monitorName(const char* kind) const {
  return Sprintf("%s_%d_%s", ownerId, handle, kind);
}

std::string TcpServerClientConnection::GetDisReason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return disReason;
}

Any TcpServerClientConnection::TagPtr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tagPtr_;
}

void TcpServerClientConnection::SetTagPtr(Any v) {
  std::lock_guard<std::mutex> lk(mu_);
  tagPtr_ = std::move(v);
}

std::string TcpServerClientConnection::LastWarning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastWarning_;
}

int64_t TcpServerClientConnection::QueuedBytes() const { return sendQueue->Size() + sharedBytes_.load(); }
int64_t TcpServerClientConnection::QueueLimit() const { return sendQueue->MaxSize(); }

Time TcpServerClientConnection::GetLastActivityT() const {
  Time best;
  for (const tasks::AtomicTime* t : {&connecttime, &lastrecvtime, &lastsendtime}) {
    const Time v = t->Load();
    if (!v.IsZero() && (best.IsZero() || v.After(best))) best = v;
  }
  return best;
}

Duration TcpServerClientConnection::GetTimeOut() const { return now().Sub(GetLastActivityT()); }

std::string TcpServerClientConnection::Status() const {
  std::string s;
  const Time dis = distime.Load();
  if (!dis.IsZero()) {
    s = Sprintf("状态:离线(%s), 连接时长:%s", GetDisReason(), utils::DurationStr(dis.Sub(connecttime.Load())));
  } else {
    s = Sprintf("状态:在线, 连接时长:%s", utils::DurationStr(now().Sub(connecttime.Load())));
  }
  s += ",";
  s += Sprintf("sendbytes:%s, recvbytes:%s", utils::HumanFilesizeU(uint64_t(SendMonitor->CurrSize.load())),
               utils::HumanFilesizeU(uint64_t(RecvMonitor->CurrSize.load())));
  return s;
}

bool TcpServerClientConnection::RequestDisconnect(const std::string& reason) {
  int32_t expected = 0;
  const bool first = closeFlag.compare_exchange_strong(expected, 1);
  if (first) {
    std::lock_guard<std::mutex> lk(mu_);
    disReason = reason;
  }
  conn->Close();
  return first;
}

Error TcpServerClientConnection::Send(std::span<const uint8_t> b) {
  auto o = owner.lock();
  if (o && o->UseQueueSend.load()) return PostSendBuffer(b);
  return DirectlySendBuffer(b).second;
}

Error TcpServerClientConnection::PostSendBuffer(std::span<const uint8_t> b) {
  auto [n, err] = sendQueue->Write(b);
  if (err) {
    RequestDisconnect(Sprintf("[%s]投递发送异常:%s", utils::NowString(), err.Text()));
    return err;
  }
  return {};
}

namespace {
const Error& closedErr() {
  static const NoDestructor<Error> e(Error::New("连接已经关闭"));
  return *e;
}
}  // namespace

Error TcpServerClientConnection::PostSendShared(const SharedBytes& b) {
  if (closeFlag.load() == 1) return closedErr();
  if (b.empty()) return {};
  int64_t waiting = 0;
  {
    std::lock_guard<std::mutex> lk(sharedMu_);
    // Nothing waits: bytes that fit go into the queue like any queued send.
    if (shared_.empty() && !sendQueue->Write(b.view()).second) return {};
    waiting = sharedBytes_.load();
    if (waiting <= kMaxSharedBacklog) {
      shared_.push_back(b);
      sharedBytes_.store(waiting + int64_t(b.size()));
      return {};
    }
  }
  const std::string why = Sprintf("%s 待发送%d字节, 超过积压上限%d字节, 请求断开连接", remoteAddr,
                                  waiting + sendQueue->Size(), kMaxSharedBacklog);
  dropSlow(why);
  return Error::New(why);
}

SharedBytes TcpServerClientConnection::sharedFront() {
  std::lock_guard<std::mutex> lk(sharedMu_);
  if (shared_.empty() || sendQueue->Size() > 0) return {};
  return shared_.front();
}

void TcpServerClientConnection::sharedSent(size_t n) {
  std::lock_guard<std::mutex> lk(sharedMu_);
  if (shared_.empty()) return;
  sharedOff_ += n;
  sharedBytes_.store(sharedBytes_.load() - int64_t(n));
  if (sharedOff_ >= shared_.front().size()) {
    shared_.pop_front();
    sharedOff_ = 0;
  }
}

void TcpServerClientConnection::checkSendStall() {
  const int64_t waiting = QueuedBytes();
  const int64_t limit = QueueLimit();
  if (waiting <= limit) {
    overSince_ = Time();
    return;
  }
  const Time t = now();
  if (overSince_.IsZero()) {
    overSince_ = t;
    return;
  }
  const Duration over = t.Sub(overSince_);
  if (over < kSendStallTime) return;
  dropSlow(Sprintf("%s 待发送%d字节, 超过上限%d字节已%d秒, 请求断开连接", remoteAddr, waiting, limit,
                   over.Nanoseconds() / Second.Nanoseconds()));
}

void TcpServerClientConnection::dropSlow(const std::string& reason) {
  if (!RequestDisconnect(reason)) return;
  auto o = owner.lock();
  logging::DefaultILogger()->WarnTypef(o ? o->LogTypeStr : std::string(), "[%s]%s", ownerId, reason);
}

std::pair<int, Error> TcpServerClientConnection::DirectlySendBuffer(std::span<const uint8_t> b) {
  if (closeFlag.load() == 1) return {0, closedErr()};
  auto o = owner.lock();
  if (o) o->sendCnt0.fetch_add(1);
  auto [n, err] = conn->Write(b);
  if (err) {
    RequestDisconnect(Sprintf("[%s]处理发送数据时出现了异常:%v", remoteAddr, err));
  } else {
    SendMonitor->Delta(int64_t(n));
    lastsendtime.Store(now());
  }
  if (o) o->sendCnt1.fetch_add(1);
  return {int(n), err};
}

bool TcpServerClientConnection::doSending() {
  if (closeFlag.load() == 1) return false;
  int32_t expected = 0;
  if (!sendingflag.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  AtExit clear{[&] { sendingflag.store(0, std::memory_order_release); }};
  if (!pending_ && QueuedBytes() == 0) {
    overSince_ = Time();
    return false;
  }
  const int64_t start = MonoNanos();
  bool wrote = false;
  for (;;) {
    if (!pending_) {
      pending_ = sendQueue->PopMemBlock();
      pendingOff_ = 0;
    }
    // The queue first; then the shared bytes waiting behind it, straight
    // from their buffer.
    SharedBytes front;
    std::span<const uint8_t> bytes;
    if (pending_) {
      bytes = pending_->GetBytes().subspan(pendingOff_);
    } else {
      front = sharedFront();
      if (front.empty()) {
        if (sendQueue->Size() > 0) continue;  // queued meanwhile: older than what waits
        break;
      }
      bytes = front.view().subspan(sharedOff_);
    }
    auto [n, err] = conn->WriteSome(bytes);
    if (err) {
      RequestDisconnect(Sprintf("[%s]发送数据异常:%s", utils::NowString(), err.Text()));
      return wrote;
    }
    if (n > 0) {
      wrote = true;
      SendMonitor->Delta(int64_t(n));
    }
    if (pending_) {
      pendingOff_ += n;
      if (n == bytes.size()) {
        pending_->Release2Pool();
        pending_.reset();
      }
    } else {
      sharedSent(n);
    }
    if (n < bytes.size()) break;  // the socket is full: the rest stays first in line
    if ((MonoNanos() - start) / 1000000 > kDrainTurnMs) break;
  }
  checkSendStall();
  // Nothing taken by a full socket counts as no work, so the worker backs off.
  return wrote;
}

void TcpServerClientConnection::checkKickOut(int64_t timeout_secs) {
  const Time last = GetLastActivityT();
  if (last.IsZero()) {
    RequestDisconnect(Sprintf("%s 未进行任何数据交互,请求断开连接", remoteAddr));
    return;
  }
  const int64_t idle = now().Sub(last).Nanoseconds() / Second.Nanoseconds();
  if (idle > timeout_secs) RequestDisconnect(Sprintf("%s 超时%d秒，未进行数据交互,请求断开连接", remoteAddr, idle));
}

void TcpServerClientConnection::Start() {
  auto o = owner.lock();
  if (!o) {
    RequestDisconnect("server released");
    return;
  }
  handleRecv(o);
}

void TcpServerClientConnection::handleRecv(const TcpServerPtr& o) {
  auto self = std::static_pointer_cast<TcpServerClientConnection>(shared_from_this());
  Error lastErr;
  Recovered r = Recover([&] {
    for (;;) {
      uint16_t size = o->BlockRecvSize.load();
      if (size == 0) size = 1024;
      Bytes buf(size);
      auto [n, err] = conn->Read(buf);
      if (err) {
        lastErr = err;
        return;
      }
      if (o->MonitorFlag.load() > 0) RecvMonitor->Delta(int64_t(n));
      lastrecvtime.Store(now());
      buf.resize(n);
      if (o->OnRecvBufEvent) o->OnRecvBufEvent(self, SharedBytes(std::move(buf)));
    }
  });
  if (r) {
    utils::HandlePanic(r);
    lastErr = Errorf("panic: %v", r.value);
  }
  RequestDisconnect(Sprintf("%s 处理接受请求时出现了异常: %v", conn->RemoteAddr(), lastErr));
  doClose(o);
}

void TcpServerClientConnection::doClose(const TcpServerPtr& o) {
  auto self = std::static_pointer_cast<TcpServerClientConnection>(shared_from_this());
  // The records go first: whoever waits for the connection to leave the
  // online table (a releasing plugin) then finds them gone as well.
  const auto& mc = tasks::DefaultMonitorCenter();
  mc->RemoveMonitorRec(Any(monitorName("recv")));
  mc->RemoveMonitorRec(Any(monitorName("send")));
  o->removeOnline(self);
  SetTagPtr(Any());
  // Bytes still queued are never sent: give their blocks back.
  sendQueue->Reset();
  {
    std::lock_guard<std::mutex> lk(sharedMu_);
    shared_.clear();
    sharedBytes_.store(0);
  }
  // Last: a Stop waiting for the connection returns after this.
  if (run_) o->leftRun(*this);
}

}  // namespace ephgate::net
