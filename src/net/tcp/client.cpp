#include "net/tcp/client.h"

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

namespace {
// The client whose receive task runs on this task (Stop from its callbacks).
thread_local const void* tlsCltOwner = nullptr;
}  // namespace

TcpCltPtr NewTcpClt() { return std::make_shared<TcpClt>(); }

bool TcpClt::SetAddress(const std::string& a) {
  std::lock_guard<std::mutex> lk(mu_);
  if (a == addr) return false;
  addr = a;
  return true;
}

std::string TcpClt::GetRemoteAddr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return addr;
}

std::string TcpClt::DisReason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return disReason_;
}

TcpConnPtr TcpClt::currentConn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn;
}

void TcpClt::Start() {
  int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  terminated.store(false);
  cancel_.Reset();
  closeW.Add(1);
  auto self = std::static_pointer_cast<TcpClt>(shared_from_this());
  if (Error e = utils::GoFunc2([self] { self->handleRecv(); }, "tcp_clt")) {
    startFlag.store(0);
    closeW.Done();
    logging::DefaultILogger()->Err(e);
  }
}

void TcpClt::Stop() {
  if (startFlag.load() != 1) return;
  terminated.store(true);
  RequestDisconnect("STOP");
  cancel_.Cancel();
  sleeper_.Wake();
  if (tlsCltOwner != this) closeW.Wait();
}

void TcpClt::RequestDisconnect(const std::string& reason, const TcpConnPtr& only) {
  int32_t expected = 1;
  TcpConnPtr c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = conn;
    if (only && c != only) return;
    // Only the request that ends the connection names its reason.
    if (connectedflag.compare_exchange_strong(expected, 0)) disReason_ = reason;
  }
  if (c) c->Close();
}

TcpConnPtr TcpClt::checkConnected() {
  const std::string a = GetRemoteAddr();
  if (a.empty()) return nullptr;
  if (connectedflag.load() == 0) {
    if (BeforeConnect && !BeforeConnect(*this)) return currentConn();
    auto [c, e] = DialTcp("tcp", a, kDefaultConnectTimeout, &cancel_);
    if (e) {
      if (!terminated.load() && ConnectedFail) ConnectedFail(*this, e);
      return currentConn();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (terminated.load()) {
        // Completed after Stop: closed without being announced.
        c->Close();
        return nullptr;
      }
      conn = c;
      // The time first: an idle check that sees the flag must never read
      // the previous connection's connect time.
      connecttime.StoreNow();
      connectedflag.store(1);
    }
    if (AfterConnected) AfterConnected(*this);
  }
  return currentConn();
}

void TcpClt::handleRecv() {
  tlsCltOwner = this;
  AtExit leave{[&] {
    tlsCltOwner = nullptr;
    startFlag.store(0);
    closeW.Done();
  }};
  while (!terminated.load()) {
    TcpConnPtr c = checkConnected();
    const Duration poll(pollNs_.load());
    if (!c) {
      sleeper_.SleepFor(poll);
      continue;
    }
    Bytes buf;
    if (OnMakeRecvBufFunc) buf = OnMakeRecvBufFunc();
    if (buf.empty()) buf.resize(1024);
    auto [n, err] = c->Read(buf);
    if (err) {
      RequestDisconnect(err.Text(), c);
      if (AfterDisconnected) AfterDisconnected(*this);
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (conn == c) conn.reset();
      }
      // A peer that accepts and closes at once gets no busy dialling loop.
      if (Now().Sub(connecttime.Load()) < poll) sleeper_.SleepFor(poll);
      continue;
    }
    lastrecv_t.StoreNow();
    if (RecvMonitor) RecvMonitor->Delta(int64_t(n));
    buf.resize(n);
    if (AfterRecvBuf) AfterRecvBuf(*this, SharedBytes(std::move(buf)));
  }
}

std::pair<int, Error> TcpClt::Write(std::span<const uint8_t> b) {
  TcpConnPtr c = currentConn();
  if (!c) return {-1, Error::New("connection is not connected")};
  auto [n, err] = c->Write(b);
  if (err) {
    RequestDisconnect(err.Text(), c);
    return {int(n), err};
  }
  if (SendMonitor) SendMonitor->Delta(int64_t(n));
  return {int(n), {}};
}

bool TcpClt::CheckRecvTimeOut(Duration d) const {
  if (connectedflag.load() != 1) return false;
  const Time now = Now();
  if (now.Sub(connecttime.Load()) < d) return false;
  return now.Sub(lastrecv_t.Load()) > d;
}

}  // namespace ephgate::net
