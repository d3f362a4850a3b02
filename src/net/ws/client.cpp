#include "net/ws/client.h"

#include <thread>

#include "base/format.h"
#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "tasks/default_time_wheel.h"
#include "tasks/multi_group_task.h"
#include "utils/counters.h"
#include "utils/mask_secrets.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::net {

const Error& ErrWsClientNotConnected() {
  static const NoDestructor<Error> e(Error::New("尚未建立连接..."));
  return *e;
}

namespace {
const Error& errNoURL() {
  static const NoDestructor<Error> e(Error::New("缺少连接参数requrl"));
  return *e;
}
}  // namespace

WsClient::WsClient(std::string url, std::string origin)
    : objDNA(utils::NewObjectDNA64()), ws_req_url(std::move(url)), origin_url(std::move(origin)) {}

std::shared_ptr<WsClient> NewWsClient(const std::string& url, const std::string& origin) {
  return std::make_shared<WsClient>(url, origin);
}

std::string WsClient::GetWsReqUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ws_req_url;
}
std::string WsClient::GetOriginUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return origin_url;
}
std::string WsClient::RemoteAddr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connected_remote_addr;
}
std::string WsClient::DisMsg() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dismsg;
}
WsConnExPtr WsClient::Conn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_;
}

void WsClient::Start() {
  int32_t expected = 0;
  if (!startflag.compare_exchange_strong(expected, 1)) {
    logging::DefaultILogger()->WarnTypef(LogType, "%s已经启动,不要重复开启", utils::MaskedLogText(GetWsReqUrl()));
    return;
  }
  terminated.store(0);
  dialCancel_.Reset();
  struct leave {
    WsClient* c;
    ~leave() { c->startflag.store(0); }
  } guard{this};
  Recovered r = Recover([this] {
    while (terminated.load() != 1) {
      if (checkConnect()) {
        WsConnExPtr c = Conn();
        WsConn::Frame f = c->ReceiveMessage();
        if (f.err) {
          RequestDisconnect(Sprintf("接收出现异常:%s", f.err.Text()));
          onClose();
          if (terminated.load() != 1 && Since(connectedAt_) < Options.short_life_pause)
            pause_.SleepFor(Options.short_life_pause);
          continue;
        }
        if (Monitor_RecvSize) Monitor_RecvSize->Delta(int64_t(f.payload.size()));
        if (OnRecv) OnRecv(*this, f.type, f.payload);
      } else if (terminated.load() != 1) {
        pause_.SleepFor(Options.reconnect_pause);
      }
    }
    onClose();
  });
  if (r.panicked) {
    onClose();
    utils::HandlePanic(r);
  }
}

bool WsClient::checkConnect() {
  if (Conn()) return true;
  const std::string url = GetWsReqUrl();
  if (url.empty()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      connected_remote_addr.clear();
    }
    if (OnConnectErr) {
      OnConnectErr(*this, errNoURL());
    } else {
      logging::DefaultILogger()->DebugTypef(LogType, "缺少连接参数requrl");
    }
    return false;
  }
  auto [c, err] = WsDial(url, GetOriginUrl(), Options.dial, &dialCancel_);
  if (err) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      connected_remote_addr.clear();
    }
    if (OnConnectErr) {
      OnConnectErr(*this, err);
    } else {
      logging::DefaultILogger()->DebugTypef(LogType, "连接服务器(%s)异常:%s", utils::MaskedLogText(url),
                                            utils::MaskedLogText(err.Text()));
    }
    return false;
  }
  connectedAt_ = Now();
  auto ex = std::make_shared<WsConnEx>(c);
  {
    // The flag is cleared together with publishing the connection, so the
    // first request that finds it (one from OnConnect included) keeps its reason.
    std::lock_guard<std::mutex> lk(mu_);
    conn_ = ex;
    connected_remote_addr = c->LocationURL();
    closeflag.store(0);
  }
  if (OnConnect) OnConnect(*this);
  conn_n.fetch_add(1);
  connected.store(1);
  // A Stop that came while the connection was being set up found no
  // connection to close; the loop must not sit in a read now.
  if (terminated.load() == 1) RequestDisconnect("停止服务");
  return true;
}

void WsClient::RequestDisconnect(const std::string& reason) { disconnect(reason, nullptr); }

void WsClient::disconnect(const std::string& reason, const WsConnEx* only) {
  WsConnExPtr c;
  {
    // Connection, flag and reason are read and set in one step, so a reason
    // never lands on a connection published in between.
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
    if (!c || (only && c.get() != only)) return;
    int32_t expected = 0;
    if (closeflag.compare_exchange_strong(expected, 1)) dismsg = Sprintf("[%s]%s", utils::NowString(), reason);
  }
  c->Close();
}

void WsClient::onClose() {
  if (!Conn() || connected.load() != 1) return;
  if (OnDis) OnDis(*this);
  connected.store(0);
  std::lock_guard<std::mutex> lk(mu_);
  conn_.reset();
}

void WsClient::Stop() {
  terminated.store(1);
  pingktaskflag.store(0);
  RequestDisconnect("停止服务");
  dialCancel_.Cancel();
  pause_.Wake();
}

Error WsClient::SendMsg(int type, std::span<const uint8_t> payload) {
  WsConnExPtr kept = Conn();
  if (!kept) return ErrWsClientNotConnected();
  auto me = self();
  Bytes data(payload.begin(), payload.end());
  return tasks::DefaultWorkers()->PostTaskFunc(
      Any(me), [me, kept, type, data = std::move(data)] { me->sendWsFrameTask(kept, type, data); });
}

void WsClient::sendWsFrameTask(const WsConnExPtr& kept, int type, const Bytes& payload) {
  Error err = kept->SendWsMessage(type, payload);
  if (err) {
    if (OnSendErr) OnSendErr(*this, type, payload, err);
    // A write that failed on a connection that has since been replaced says
    // nothing about the new one.
    disconnect(Sprintf("发送数据出现异常:%s", err.Text()), kept.get());
  }
  if (Monitor_SendSize) Monitor_SendSize->Delta(int64_t(payload.size()));
  if (OnSent) OnSent(*this, type, payload);
}

void WsClient::CheckStartPingTask() {
  int32_t expected = 0;
  if (!pingktaskflag.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<WsClient> weak = self();
  tasks::AddTaskFxiedInterval(Any(Sprintf("%d_WS_PING", objDNA)), Options.ping_interval, [weak] {
    auto c = weak.lock();
    return c && c->onWsPingTask();
  });
  tasks::AddTaskFxiedInterval(Any(Sprintf("%d_WS_PONG", objDNA)), Options.silence_check_interval, [weak] {
    auto c = weak.lock();
    return c && c->onWsSilenceTask();
  });
}

bool WsClient::onWsPingTask() {
  if (pingktaskflag.load() != 1) return false;
  if (connected.load() == 1 && Conn()) {
    auto me = self();
    // A ping that cannot be queued is skipped: the next interval sends one, and the silence check ends a dead link.
    (void)tasks::DefaultWorkers()->PostTaskFunc(Any(me), [me] {
      if (WsConnExPtr c = me->Conn()) (void)c->SendPingMessage();
    });
  }
  return pingktaskflag.load() == 1;
}

bool WsClient::onWsSilenceTask() {
  if (pingktaskflag.load() != 1) return false;
  WsConnExPtr c = Conn();
  if (c && connected.load() == 1 && c->CheckTimeOut(Options.silence_timeout)) disconnect("PONG超时断线", c.get());
  return pingktaskflag.load() == 1;
}

bool WsClient::ConfigWsReqUrl(const std::string& url, const std::string& origin) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (url != ws_req_url) {
      ws_req_url = url;
      changed = true;
    }
    const std::string o = origin.empty() ? WsOriginFromURL(ws_req_url) : origin;
    if (o != origin_url) {
      origin_url = o;
      changed = true;
    }
  }
  if (changed) RequestDisconnect("连接参数改变");
  return changed;
}

bool WsClient::WaitFor(Duration d) {
  const auto end = std::chrono::steady_clock::now() + d.Chrono();
  while (true) {
    if (startflag.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ephgate::net
