#include "net/tcp/server.h"

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "tasks/default_time_wheel.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

// All under the server's mu_ (stopped is also read without it).
struct TcpServerRun {
  std::atomic<bool> stopped{false};  // Stop came: nothing enters any more
  bool accepting = true;             // the accept task has not ended
  int64_t live = 0;                  // connections entered and not yet left
  TcpListenerPtr listener;
};

namespace {
// How long the accept loop rests after an accept error.
constexpr Duration kAcceptErrPause{10 * Second.Nanoseconds()};
// The run whose accept loop runs on this task, and the connection whose
// reader (or connect event) runs on it: Stop called there does not wait for
// what only this task can finish.
thread_local const TcpServerRun* tlsAcceptRun = nullptr;
thread_local const TcpServerClientConnection* tlsConn = nullptr;

// Sets a task mark for a scope, and puts the earlier one back.
template <class T>
class TaskMark {
 public:
  TaskMark(const T*& mark, const T* v) : mark_(mark), prev_(mark) { mark_ = v; }
  ~TaskMark() { mark_ = prev_; }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;

 private:
  const T*& mark_;
  const T* const prev_;
};

TcpSvrConnPtr connOf(const Any& v) { return v.ObjAs<TcpServerClientConnection>(); }
}  // namespace

TcpServer::TcpServer(std::string i) : id(std::move(i)), dna(utils::NewObjectDNA()) {}

TcpServer::~TcpServer() {
  if (sendingWorkers) sendingWorkers->Close();
}

TcpServerPtr NewTcpServerEx(const std::string& id) {
  auto s = std::make_shared<TcpServer>(id);
  s->onCreate();
  return s;
}

void TcpServer::onCreate() {
  max_sending_size.store(102400);
  sendingWorkers = tasks::NewWorkers();
  sendingWorkers->ConfigMin(10);
  sendingWorkers->ConfigMax(500);
  std::weak_ptr<TcpServer> w = std::static_pointer_cast<TcpServer>(shared_from_this());
  sendingWorkers->SetOnWork([w] {
    auto s = w.lock();
    return s ? s->innerSendingWork() : false;
  });
  memPool = utils::NewMemBlockPool(block_size);
}

void TcpServer::ConfigClock(NowFunc fn) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = std::move(fn);
}

NowFunc TcpServer::clockFunc() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (clock_) return clock_;
  return [] { return Now(); };
}

Time TcpServer::NowTime() const { return clockFunc()(); }

std::string TcpServer::GetAddr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return addr;
}

std::string TcpServer::ListenAddr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return netListen ? netListen->Addr() : std::string();
}

bool TcpServer::SetAddress(const std::string& a) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (a == addr) return false;
    addr = a;
  }
  if (GetActive()) {
    Stop();
    Start();
  }
  return true;
}

bool TcpServer::SetMaxOnline(uint32_t n) { return maxOnline.exchange(n) != n; }

bool TcpServer::ConfigKickTimeOut(int64_t secs) {
  if (timeout_sec_kick.exchange(secs) == secs) return false;
  if (secs >= 1 && checkTimeoutInterval.load() == 0) {
    checkTimeoutInterval.store((Second * (secs / 2)).Nanoseconds());
    if (GetActive()) restartKickTask();
  }
  return true;
}

bool TcpServer::ConfigCheckTimeoutInterval(int64_t secs) {
  if (checkTimeoutInterval.load() / Second.Nanoseconds() == secs) return false;
  checkTimeoutIntervalDNA.fetch_add(1);
  checkTimeoutInterval.store((Second * secs).Nanoseconds());
  if (GetActive()) restartKickTask();
  return true;
}

void TcpServer::restartKickTask() {
  const Duration period(checkTimeoutInterval.load());
  if (period < Second) return;
  const int64_t gen = checkTimeoutIntervalDNA.load();
  checkTimeoutTaskCnt.fetch_add(1);
  std::weak_ptr<TcpServer> w = std::static_pointer_cast<TcpServer>(shared_from_this());
  tasks::AddTaskFxiedInterval(Any(Sprintf("tcpsvr_%d", dna)), period, [w, gen] {
    auto s = w.lock();
    if (!s) return false;
    if (s->checkTimeoutIntervalDNA.load() != gen) {
      s->checkTimeoutTaskCnt.fetch_sub(1);
      return false;
    }
    const int64_t kick = s->timeout_sec_kick.load();
    if (kick > 0) {
      s->onlineConnections.Range([kick](const Any&, const Any& v) {
        if (auto c = connOf(v)) c->checkKickOut(kick);
        return true;
      });
    }
    return true;
  });
}

std::shared_ptr<TcpServerRun> TcpServer::beginRun() {
  std::lock_guard<std::mutex> lk(mu_);
  if (startFlag.load() == 1) return nullptr;
  startFlag.store(1);
  run_ = std::make_shared<TcpServerRun>();
  return run_;
}

void TcpServer::Start() {
  auto run = beginRun();
  if (!run) return;
  sendingWorkers->CheckStart();
  if (timeout_sec_kick.load() > 0) restartKickTask();
  auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
  if (Error e = utils::GoFunc2([self, run] { self->innerStartListen(run); }, "tcp_accept")) {
    acceptEnded(*run);
    logging::DefaultILogger()->Err(e);
  }
}

void TcpServer::StartSync() {
  auto run = beginRun();
  if (!run) return;
  if (timeout_sec_kick.load() > 0) {
    auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
    // Without the check task idle peers would never be kicked: it is then registered here.
    if (Error e = utils::GoFunc2([self] { self->restartKickTask(); }, "tcp_kick_reg")) {
      logging::DefaultILogger()->Err(e);
      restartKickTask();
    }
  }
  sendingWorkers->CheckStart();
  innerStartListen(run);
}

void TcpServer::Stop() {
  std::shared_ptr<TcpServerRun> run;
  {
    std::lock_guard<std::mutex> lk(mu_);
    run = run_;
    if (!run) return;
    if (startFlag.load() == 1) {
      startFlag.store(0);
      checkTimeoutIntervalDNA.fetch_add(1);
    }
    // From here no socket enters; queued peers are reset by the close.
    run->stopped.store(true);
    if (run->listener) run->listener->Close();
  }
  acceptPause_.Wake();
  onlineConnections.Range([&](const Any&, const Any& v) {
    auto c = connOf(v);
    if (c && c->run_ == run) c->RequestDisconnect("主动请求断线(DisconnectAll)");
    return true;
  });
  // A task of this run that calls Stop cannot wait for itself: not for the
  // accept loop it runs, nor for the connection it serves while that one
  // has not left.
  const bool onAcceptTask = tlsAcceptRun == run.get();
  const TcpServerClientConnection* const served = tlsConn;
  std::unique_lock<std::mutex> lk(mu_);
  runCv_.wait(lk, [&] {
    const int64_t own = served && served->run_ == run && !served->left_ ? 1 : 0;
    return (onAcceptTask || !run->accepting) && run->live <= own;
  });
}

void TcpServer::acceptEnded(TcpServerRun& run) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    run.accepting = false;
  }
  runCv_.notify_all();
}

void TcpServer::leftRun(TcpServerClientConnection& c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    c.left_ = true;
    --c.run_->live;
  }
  runCv_.notify_all();
}

void TcpServer::innerStartListen(const std::shared_ptr<TcpServerRun>& run) {
  const TaskMark<TcpServerRun> accepting(tlsAcceptRun, run.get());
  TcpListenerPtr l;
  AtExit leave{[&] {
    if (l) {
      l->Close();
      std::lock_guard<std::mutex> lk(mu_);
      if (netListen == l) netListen.reset();
      run->listener.reset();
      l.reset();  // the last reference: the descriptor is closed here
    }
    acceptEnded(*run);
  }};
  const std::string a = GetAddr();
  auto [listened, err] = TcpListener::Listen("tcp", a);
  if (err) {
    if (OnErr) {
      OnErr(*this, err);
    } else {
      logging::DefaultILogger()->InfoTypef(LogTypeStr, "%s侦听地址:%s, 异常:%s", id, a, err.Text());
    }
    return;
  }
  logging::DefaultILogger()->InfoTypef(LogTypeStr, "[%s]启动成功, 侦听地址:%s", id, a);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stopped while listening began: leave no listener behind.
    if (run->stopped.load()) {
      listened->Close();
      listened.reset();
      return;
    }
    l = std::move(listened);
    run->listener = l;
    netListen = l;
  }
  auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
  for (;;) {
    auto [sock, aerr] = l->Accept();
    if (aerr) {
      if (run->stopped.load()) break;
      if (OnErr) OnErr(*this, aerr);
      acceptPause_.SleepFor(kAcceptErrPause);
      if (run->stopped.load()) break;
      continue;
    }
    innerCheckKickOut();
    auto c = std::make_shared<TcpServerClientConnection>(sock, self);
    c->connecttime.Store(c->now());
    const Entry entry = enterOnline(run, c);
    if (entry != Entry::Entered) sock->Close();
    if (entry == Entry::Stopped) break;
    if (entry == Entry::Entered) startEntered(run, c);
  }
}

TcpServer::Entry TcpServer::enterOnline(const std::shared_ptr<TcpServerRun>& run, const TcpSvrConnPtr& c) {
  {
    // Under the lock Stop marks the run under: a connection either enters
    // before, and Stop's disconnect finds it, or not at all. Every entry is
    // made under it, so a handle found free stays free meanwhile.
    std::lock_guard<std::mutex> lk(mu_);
    if (run->stopped.load()) return Entry::Stopped;
    // A handle taken (the handle counter wrapped) would leave one of the two
    // outside the table, where nobody could disconnect it.
    const Any key = Any::Uint32(c->handle);
    if (onlineConnections.Get(key).IsNil()) {
      // The monitor records are there by the time the connection is online.
      if (MonitorFlag.load() > 0) c->addMonitorRecs();
      c->run_ = run;
      ++run->live;
      onlineConnections.Store(key, Any(c));
      onlineCount.fetch_add(1);
      return Entry::Entered;
    }
  }
  logging::DefaultILogger()->WarnTypef(LogTypeStr, "连接(%d:%s)进入, handle重复!, 当前在线数:%d", c->handle,
                                       c->remoteAddr, onlineCount.load());
  return Entry::Refused;
}

void TcpServer::startEntered(const std::shared_ptr<TcpServerRun>& run, const TcpSvrConnPtr& c) {
  {
    const TaskMark<TcpServerClientConnection> own(tlsConn, c.get());
    if (OnConnEvent) OnConnEvent(c);
    // Stopped meanwhile (by the event itself, say): the connection leaves
    // here, and no reader of the stopped run starts after its Stop returned.
    if (run->stopped.load()) {
      c->RequestDisconnect("主动请求断线(DisconnectAll)");
      c->doClose(std::static_pointer_cast<TcpServer>(shared_from_this()));
      return;
    }
  }
  if (Error e = utils::GoFunc2(
          [c] {
            const TaskMark<TcpServerClientConnection> reader(tlsConn, c.get());
            c->Start();
          },
          "tcp_conn")) {
    const TaskMark<TcpServerClientConnection> own(tlsConn, c.get());
    c->RequestDisconnect(e.Text());
    c->doClose(std::static_pointer_cast<TcpServer>(shared_from_this()));
  }
}

AnyList TcpServer::sortedOnline(bool byConnectTime) {
  if (byConnectTime) {
    return onlineConnections.ListSorted([](const Any& a, const Any& b) {
      auto x = connOf(a), y = connOf(b);
      if (!x || !y) return false;
      const int64_t tx = x->connecttime.Load().UnixNano(), ty = y->connecttime.Load().UnixNano();
      if (tx != ty) return tx < ty;
      return x->handle < y->handle;
    });
  }
  return onlineConnections.ListSorted([](const Any& a, const Any& b) {
    auto x = connOf(a), y = connOf(b);
    if (!x || !y) return false;
    return x->handle < y->handle;
  });
}

void TcpServer::innerCheckKickOut() {
  const uint32_t max = maxOnline.load();
  if (max == 0 || onlineCount.load() < max) return;
  const AnyList list = sortedOnline(true);
  int64_t cnt = int64_t(list.size());
  for (const Any& v : list) {
    if (cnt < int64_t(max)) break;
    if (auto c = connOf(v)) c->RequestDisconnect("新的连接进入, 请求断开先接入的连接");
    --cnt;
  }
}

void TcpServer::removeOnline(const TcpSvrConnPtr& c) {
  auto [v, present] = onlineConnections.RemoveAndGet(Any::Uint32(c->handle));
  if (present) {
    onlineCount.fetch_sub(1);
  } else {
    logging::DefaultILogger()->WarnTypef(LogTypeStr, "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle", c->handle,
                                         c->remoteAddr, onlineCount.load());
  }
  c->distime.Store(c->now());
  if (c->OnDisEvent) c->OnDisEvent(c);
  if (OnDisEvent) OnDisEvent(c);
}

bool TcpServer::innerSendingWork() {
  bool any = false;
  onlineConnections.Range([&](const Any&, const Any& v) {
    if (auto c = connOf(v)) {
      if (c->doSending()) any = true;
    }
    return true;
  });
  return any;
}

std::string TcpServer::GetSendStatus() const {
  const int32_t done = sendCnt1.load(), started = sendCnt0.load();
  return Sprintf("%d/%d r:%d", done, started, started - done);
}

int TcpServer::sendEach(const std::function<Error(TcpServerClientConnection& c)>& post) {
  int failed = 0;
  const bool panicked = utils::PanicHandler([&] {
    onlineConnections.Range([&](const Any&, const Any& v) {
      if (auto c = connOf(v)) {
        if (post(*c)) ++failed;
      }
      return true;
    });
  });
  return panicked ? 0 : failed;
}

int TcpServer::Send2All(std::span<const uint8_t> b) {
  return sendEach([&](TcpServerClientConnection& c) { return c.Send(b); });
}

int TcpServer::Send2AllShared(const SharedBytes& b) {
  return sendEach([&](TcpServerClientConnection& c) { return c.PostSendShared(b); });
}

int TcpServer::RangeOnlineList(const std::function<bool(const TcpSvrConnPtr& conn)>& fn) {
  int n = 0;
  for (const Any& v : sortedOnline(false)) {
    auto c = connOf(v);
    if (!c) continue;
    if (!fn(c)) break;
    ++n;
  }
  return n;
}

void TcpServer::DisconnectAll() {
  onlineConnections.Range([](const Any&, const Any& v) {
    if (auto c = connOf(v)) c->RequestDisconnect("主动请求断线(DisconnectAll)");
    return true;
  });
}

TcpSvrConnPtr TcpServer::FindConnByHandle(uint32_t handle) {
  return connOf(onlineConnections.Get(Any::Uint32(handle)));
}

bool TcpServer::RequestDisByHandle(uint32_t handle, const std::string& reason) {
  auto c = FindConnByHandle(handle);
  if (!c) return false;
  c->RequestDisconnect(reason);
  return true;
}

}  // namespace ephgate::net
