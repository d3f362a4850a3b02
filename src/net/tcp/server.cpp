#include "net/tcp/server.h"

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "tasks/default_time_wheel.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

namespace {
// How long the accept loop rests after an accept error.
constexpr Duration kAcceptErrPause{10 * Second.Nanoseconds()};
// The server whose accept loop runs on this task (Stop from OnConnEvent).
thread_local const void* tlsAcceptOwner = nullptr;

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

void TcpServer::Start() {
  int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  sendingWorkers->CheckStart();
  {
    std::lock_guard<std::mutex> lk(mu_);
    isTerminated.store(false);
  }
  if (timeout_sec_kick.load() > 0) restartKickTask();
  // Counted before the task starts, so a Stop right after waits for it.
  closeW.Add(1);
  auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
  if (Error e = utils::GoFunc2([self] { self->innerStartListen(); }, "tcp_accept")) {
    closeW.Done();
    logging::DefaultILogger()->Err(e);
  }
}

void TcpServer::StartSync() {
  int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    isTerminated.store(false);
  }
  if (timeout_sec_kick.load() > 0) {
    auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
    // Without the check task idle peers would never be kicked: it is then registered here.
    if (Error e = utils::GoFunc2([self] { self->restartKickTask(); }, "tcp_kick_reg")) {
      logging::DefaultILogger()->Err(e);
      restartKickTask();
    }
  }
  sendingWorkers->CheckStart();
  closeW.Add(1);
  innerStartListen();
}

void TcpServer::Stop() {
  int32_t expected = 1;
  if (!startFlag.compare_exchange_strong(expected, 0)) return;
  checkTimeoutIntervalDNA.fetch_add(1);
  TcpListenerPtr l;
  {
    std::lock_guard<std::mutex> lk(mu_);
    isTerminated.store(true);
    l = netListen;
  }
  if (l) l->Close();
  DisconnectAll();
  acceptPause_.Wake();
  if (tlsAcceptOwner != this) closeW.Wait();
}

void TcpServer::innerStartListen() {
  tlsAcceptOwner = this;
  AtExit leave{[&] {
    tlsAcceptOwner = nullptr;
    closeW.Done();
  }};
  const std::string a = GetAddr();
  auto [l, err] = TcpListener::Listen("tcp", a);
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
    if (isTerminated.load()) {
      // Stopped while listening began: leave no listener behind.
      l->Close();
      return;
    }
    netListen = l;
  }
  AtExit closeListener{[&] {
    l->Close();
    std::lock_guard<std::mutex> lk(mu_);
    if (netListen == l) netListen.reset();
  }};
  auto self = std::static_pointer_cast<TcpServer>(shared_from_this());
  for (;;) {
    auto [sock, aerr] = l->Accept();
    if (aerr) {
      if (isTerminated.load()) break;
      if (OnErr) OnErr(*this, aerr);
      acceptPause_.SleepFor(kAcceptErrPause);
      if (isTerminated.load()) break;
      continue;
    }
    innerCheckKickOut();
    if (isTerminated.load()) {
      sock->Close();
      break;
    }
    auto c = NewCommTcpSvrClientConnection(sock, self);
    c->connecttime.Store(c->now());
    addOnline(c);
    if (Error e = utils::GoFunc2([c] { c->Start(); }, "tcp_conn")) {
      c->RequestDisconnect(e.Text());
      c->doClose(self);
    }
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

void TcpServer::addOnline(const TcpSvrConnPtr& c) {
  auto [v, loaded] = onlineConnections.LoadOrStore(Any::Uint32(c->handle), Any(c));
  if (loaded) {
    logging::DefaultILogger()->WarnTypef(LogTypeStr, "连接(%d:%s)进入, handle重复!, 当前在线数:%d", c->handle,
                                         c->remoteAddr, onlineCount.load());
  } else {
    onlineCount.fetch_add(1);
  }
  if (OnConnEvent) OnConnEvent(c);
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
