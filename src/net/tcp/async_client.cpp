#include "net/tcp/async_client.h"

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "tasks/multi_group_task.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::net {

namespace {

const Error& errConnClosed() {
  static const NoDestructor<Error> e(Error::New("连接已经被关闭"));
  return *e;
}

// The client whose receive loop runs on this task, so that Stop from one of
// its callbacks does not wait for itself.
thread_local const void* tlsLoopOwner = nullptr;

int64_t wholeSeconds(Duration d) { return d.Nanoseconds() / Second.Nanoseconds(); }

}  // namespace

// State of one started receive loop; a later Start gets a new one, so a loop
// that is still finishing after a Stop from its own callback never mixes
// with the next.
struct ASyncTcpClientEx::Run {
  std::atomic<bool> terminated{false};
  DialCancel cancel;
  Sleeper sleeper;
};

ASyncTcpClientEx::ASyncTcpClientEx() : object_id(utils::NewObjectDNA()) {}

ASyncTcpClientEx::~ASyncTcpClientEx() = default;

ASyncTcpClientExPtr NewASyncTcpClientEx() { return std::make_shared<ASyncTcpClientEx>(); }

void ASyncTcpClientEx::SetAddress(const std::string& address) {
  std::lock_guard<std::mutex> lk(mu_);
  remoteAddress_ = address;
}

std::string ASyncTcpClientEx::RemoteAddress() const {
  std::lock_guard<std::mutex> lk(mu_);
  return remoteAddress_;
}

std::string ASyncTcpClientEx::GetRemoteAddress() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_ ? conn_->RemoteAddr() : remoteAddress_;
}

std::string ASyncTcpClientEx::LastDisMsg() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastDisMsg_;
}

Error ASyncTcpClientEx::LastConnectErr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastConnectErr_;
}

TcpConnPtr ASyncTcpClientEx::Conn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_;
}

void ASyncTcpClientEx::clearConnIf(const TcpConnPtr& c) {
  std::lock_guard<std::mutex> lk(mu_);
  if (conn_ == c) conn_.reset();
}

void ASyncTcpClientEx::report(const Error& e, int kind) {
  if (OnErrEvent) OnErrEvent(*this, e, kind);
}

void ASyncTcpClientEx::Start() {
  int32_t expected = 0;
  if (!startflag.compare_exchange_strong(expected, 1)) {
    logging::DefaultILogger()->Warn("连接已经打开！请勿重复启动");
    return;
  }
  start_t.StoreNow();
  IsTerminated.store(false);
  auto run = std::make_shared<Run>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    run_ = run;
  }
  closeWg.Add(1);
  auto self = std::static_pointer_cast<ASyncTcpClientEx>(shared_from_this());
  Error e = utils::GoFunc2([self, run] { self->handRecv(run); }, "tcp_client");
  if (e) {
    closeWg.Done();
    startflag.store(0);
    logging::DefaultILogger()->Err(e);
    return;
  }
  Sleep(Millisecond);
}

void ASyncTcpClientEx::Stop() { innerCheckClose(); }

void ASyncTcpClientEx::innerCheckClose() {
  IsTerminated.store(true);
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lk(mu_);
    run = run_;
  }
  if (run) run->terminated.store(true);
  int32_t expected = 1;
  if (!startflag.compare_exchange_strong(expected, 0)) {
    logging::DefaultILogger()->Debugf("[%d]连接尚未开启", object_id);
    return;
  }
  stop_t.StoreNow();
  IsTerminated.store(true);
  if (utils::IsDebugMode()) {
    RequestDisconnect(Sprintf("连接请求关闭, sn:%d", utils::NewOperaSN()));
  } else {
    RequestDisconnect("连接请求关闭");
  }
  if (run) {
    run->cancel.Cancel();
    run->sleeper.Stop();
  }
  // From the client's own callback the loop ends once the callback returns.
  if (tlsLoopOwner != this) closeWg.Wait();
}

void ASyncTcpClientEx::RequestDisconnect(const std::string& reason, const TcpConnPtr& only) {
  TcpConnPtr c;
  {
    // The connection and its flag are read and cleared in one step under the
    // lock that publishes them, so a request meant for a lost connection
    // never clears the flag of the one dialled after it.
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
    if (!c || (only && c != only)) return;
    int32_t expected = 1;
    if (!connectflag.compare_exchange_strong(expected, 0)) return;
    std::string msg(1, '[');  // appended: "[" + temporary draws a false GCC 12 -Wrestrict warning
    msg += utils::DateTimeStringForShortShow(Now());
    msg += ']';
    msg += reason;
    lastDisMsg_ = std::move(msg);
  }
  c->Close();
}

TcpConnPtr ASyncTcpClientEx::checkConnect(const std::shared_ptr<Run>& run) {
  if (TcpConnPtr c = Conn()) return c;
  if (run->terminated.load()) return nullptr;
  const Time dis = disTime.Load();
  if (!dis.IsZero() && Now().Sub(dis) < ReconnectInterval()) return nullptr;
  if (BeforeConnectCb) {
    const Any ok = BeforeConnectCb(*this);
    if (ok.kind() == Kind::Bool && !ok.Bool()) return nullptr;
  }
  const std::string addr = RemoteAddress();
  TcpConnPtr c;
  Error e;
  if (DailCb) std::tie(c, e) = DailCb("tcp", addr);
  if (!c && !e) std::tie(c, e) = DialTcp("tcp", addr, Duration(connectTimeoutNs_.load()), &run->cancel);
  if (e || !c) {
    // A dial ended by Stop is no failure to report.
    if (run->terminated.load()) return nullptr;
    if (!e) e = Error::New("dial tcp " + addr + ": no connection");
    report(e, 3);
    {
      std::lock_guard<std::mutex> lk(mu_);
      lastConnectErr_ = e;
    }
    if (OnConnectFail) OnConnectFail(*this);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (run->terminated.load()) {
      // Completed after Stop: closed without being announced.
      c->Close();
      return nullptr;
    }
    conn_ = c;
    // The times first: a silence check that sees the flag must never read
    // the previous connection's (or a zero) connect time.
    connectTime.StoreNow();
    lastRecvTime.Store(Time());
    connectflag.store(1);
  }
  if (OnConnected) OnConnected(*this);
  return c;
}

void ASyncTcpClientEx::handRecv(const std::shared_ptr<Run>& run) {
  tlsLoopOwner = this;
  AtExit leave{[&] {
    logging::DefaultILogger()->Debugf("[%d][%s]循环接收任务工作退出！", object_id, RemoteAddress());
    tlsLoopOwner = nullptr;
    closeWg.Done();
  }};
  const auto pause = [&] { run->sleeper.SleepFor(Duration(pollNs_.load())); };
  for (;;) {
    TcpConnPtr c = checkConnect(run);
    if (!c) {
      if (run->terminated.load()) break;
      pause();
      continue;
    }
    uint16_t size = RecvBlockSize.load();
    if (size == 0) size = kDefaultRecvBlockSize;
    Bytes block(size);
    auto [n, err] = c->Read(block);
    if (!err) {
      if (run->terminated.load()) {
        RequestDisconnect("任务终止,请求断线", c);
        continue;
      }
      lastRecvTime.StoreNow();
      block.resize(n);
      if (OnRecvBuffer) OnRecvBuffer(*this, SharedBytes(std::move(block)));
      continue;
    }
    report(err, 1);
    if (OnDisconnected) OnDisconnected(*this);
    RequestDisconnect(Sprintf("接收数据出现异常:%s", err.Text()), c);
    disTime.StoreNow();
    clearConnIf(c);
    if (run->terminated.load()) break;
    pause();
  }
}

int ASyncTcpClientEx::PostSendBuffer(const SharedBytes& buf) {
  if (startflag.load() != 1) {
    logging::DefaultILogger()->Debugf("连接(%s)已经断开，不投递到发送队列！", RemoteAddress());
    return 0;
  }
  if (UseQueueSend.load()) {
    const auto& workers = tasks::DefaultWorkers();  // panics when it cannot be had
    auto self = std::static_pointer_cast<ASyncTcpClientEx>(shared_from_this());
    Error e = workers->PostTaskFunc(Any::Uint32(object_id), [self, buf] {
      TcpConnPtr c = self->startflag.load() != 0 ? self->Conn() : nullptr;
      if (!c) {
        self->report(errConnClosed(), 2);
        return;
      }
      self->closeWg.Add(1);
      auto [n, err] = c->Write(buf.view());
      self->closeWg.Done();
      if (err) {
        self->report(err, 2);
        self->RequestDisconnect(err.Text(), c);
        return;
      }
      self->sendBytes.fetch_add(int64_t(n));
      self->lastSendTime.StoreNow();
    });
    if (e) {
      // Refused: nothing will be sent.
      report(e, 2);
      return 0;
    }
    return int(buf.size());
  }
  TcpConnPtr c = Conn();
  if (!c) {
    report(errConnClosed(), 2);
    return 0;
  }
  auto [n, err] = c->Write(buf.view());
  if (err) {
    report(err, 2);
    RequestDisconnect(err.Text(), c);
  }
  sendBytes.fetch_add(int64_t(n));
  lastSendTime.StoreNow();
  return int(n);
}

void ASyncTcpClientEx::SendBufferDirect(std::span<const uint8_t> buf) {
  utils::PanicHandlerWithPrint([&] {
    TcpConnPtr c = Conn();
    if (!c) {
      report(errConnClosed(), 2);
      return;
    }
    auto [n, err] = c->Write(buf);
    if (err) {
      report(err, 2);
      return;
    }
    sendBytes.fetch_add(int64_t(n));
    lastSendTime.StoreNow();
  });
}

std::string ASyncTcpClientEx::GetWorkTimeInfo() const {
  const Time st = start_t.Load(), sp = stop_t.Load();
  if (IsActive()) {
    if (!sp.IsZero()) {
      return Sprintf("->[%s] [%s]->[NOW]", utils::DateTimeStringForShortShow(sp),
                     utils::DateTimeStringForShortShow(st));
    }
    return Sprintf("[%s]->[NOW]", utils::DateTimeStringForShortShow(st));
  }
  if (!st.IsZero()) {
    return Sprintf(" %s->[%s]", utils::DateTimeStringForShortShow(st), utils::DateTimeStringForShortShow(sp));
  }
  return "";
}

Time ASyncTcpClientEx::refTime(const tasks::AtomicTime& t) const {
  Time ref = t.Load();
  const Time ct = connectTime.Load();
  if (ref.IsZero() || ref.Before(ct)) ref = ct;
  return ref;
}

bool ASyncTcpClientEx::CheckRecvTimeOut(int64_t secs) const {
  if (connectflag.load() != 1) return false;
  return wholeSeconds(Now().Sub(refTime(lastRecvTime))) > secs;
}

bool ASyncTcpClientEx::CheckSendTimeOut(int64_t secs) const {
  if (connectflag.load() != 1) return false;
  return wholeSeconds(Now().Sub(refTime(lastSendTime))) > secs;
}

std::string ASyncTcpClientEx::CheckRecvTimeOutReason(int64_t secs) const {
  if (!CheckRecvTimeOut(secs)) return "";
  const Time ref = refTime(lastRecvTime);
  return Sprintf("超时[%d s](%s)未收到数据", wholeSeconds(Now().Sub(ref)), utils::DateTimeStringForShortShow(ref));
}

// The connection is taken before the check: when it is lost and another is
// dialled meanwhile, the request leaves the new one alone.
bool ASyncTcpClientEx::CheckBreakConnectIfTimeOut(int64_t secs) {
  const TcpConnPtr c = Conn();
  if (c && CheckRecvTimeOut(secs) && CheckSendTimeOut(secs)) {
    RequestDisconnect("超时没有数据请求断线", c);
    return true;
  }
  return false;
}

bool ASyncTcpClientEx::CheckBreakConnectIfRecvTimeOut(int64_t secs) {
  const TcpConnPtr c = Conn();
  if (c && CheckRecvTimeOut(secs)) {
    RequestDisconnect("接收数据超时...", c);
    return true;
  }
  return false;
}

}  // namespace ephgate::net
