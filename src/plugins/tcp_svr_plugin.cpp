#include "plugins/tcp_svr_plugin.h"

#include <chrono>
#include <limits>
#include <vector>

#include "base/format.h"
#include "net/http/handler.h"
#include "net/http/json_table.h"
#include "plugin/plg_http_rec.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "tasks/monitor_center.h"
#include "utils/file_path.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

// Column captions of the connection table.
constexpr const char* kConnTitle =
    R"json({"from":"连接地址","recv-info":"接收统计","send-info":"发送统计","start-t":"连接时间","timeout-t":"交互延迟(s)","lastwarning":"信息"})json";

// The address of a reference as %p prints it ("0x0" for none).
std::string pointerText(const void* p) {
  if (!p) return "0x0";
  return Sprintf("0x%x", Any::Uint64(reinterpret_cast<uintptr_t>(p)));
}

uint32_t clampCount(int64_t v) {
  if (v < 0) return 0;
  if (v > int64_t(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

}  // namespace

PlgNetTCPSvr::~PlgNetTCPSvr() {
  // A plugin dropped without a release still leaves no listener behind.
  if (tcpsvr) {
    tcpsvr->DisconnectAll();
    tcpsvr->Stop();
  }
}

net::TcpServerPtr PlgNetTCPSvr::Server() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tcpsvr;
}

Error PlgNetTCPSvr::ReloadConf(const value::SuperValue& given) {
  const value::SuperValue conf = given ? given : value::NewSVObject();
  auto self = std::static_pointer_cast<PlgNetTCPSvr>(shared_from_this());
  const std::weak_ptr<PlgNetTCPSvr> weak = self;
  if (!RealPlg()) SetRealPlg(self);

  net::TcpServerPtr svr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A released plugin does not come back to life.
    if (IsRelease()) return Error();
    if (!outputEx) {
      outputEx = plugin::NewInnerEx();
      outputEx->ConfigOwnerPlug(self);
    }
    if (!tcpsvr) {
      auto s = net::NewTcpServerEx(GetPlugID());
      s->OnRecvBufEvent = [weak](const net::TcpSvrConnPtr& c, const SharedBytes& b) {
        if (auto p = weak.lock()) p->onTcpSvrRecvBuf(c, b);
      };
      // Connections are tracked apart from the plugin, so release can wait
      // for the last one to leave without the events touching the plugin.
      std::weak_ptr<ConnTrack> tr = track_;
      s->OnConnEvent = [tr](const net::TcpSvrConnPtr& c) {
        if (auto t = tr.lock()) {
          std::lock_guard<std::mutex> l(t->mu);
          t->online.insert(c->GetHandle());
        }
      };
      s->OnDisEvent = [tr](const net::TcpSvrConnPtr& c) {
        if (auto t = tr.lock()) {
          std::lock_guard<std::mutex> l(t->mu);
          t->online.erase(c->GetHandle());
          t->cv.notify_all();
        }
      };
      s->UseQueueSend.store(true);
      tcpsvr = std::move(s);
    }
    svr = tcpsvr;
  }

  svr->MonitorFlag.store(conf.IntByName("monitor-flag", 1));
  conf.CheckExistsIntFunc("maxonline", [&](int64_t v) { svr->SetMaxOnline(clampCount(v)); });
  conf.CheckExistsIntFunc("timeout-secs", [&](int64_t v) {
    svr->ConfigCheckTimeoutInterval(5);
    svr->ConfigKickTimeOut(v);
  });
  conf.CheckStrFunc("addr", [&](const std::string& a) {
    svr->SetAddress(a);
    if (!svr->GetActive()) svr->Start();
  });
  reloadOutput(conf);

  const char* statusKey = conf.Exists("status-o") ? "status-o" : "status_o";
  if (conf.Exists(statusKey)) {
    // Never fails: a link's configuration has no invalid form.
    (void)ReloadStatusOConf(
        conf.ValueByName(statusKey),
        [weak] {
          auto p = weak.lock();
          if (!p) return;
          auto pass = p->gate_.Enter();
          if (!pass) return;
          auto link = p->StatusOutputEx();
          if (!link) return;
          const std::string id = p->GetPlugID();
          const auto s = p->Server();
          const int64_t online = s ? int64_t(s->GetOnlineCnt()) : 0;
          link->SendStatusFunc([&](const value::SuperValue& rep) {
            rep.SetKeyString("plugid", id);
            rep.SetKeyInt("online", online);
          });
        },
        nullptr, nullptr);
  }
  reloadInput(conf);
  return Error();
}

void PlgNetTCPSvr::onTcpSvrRecvBuf(const net::TcpSvrConnPtr& conn, const SharedBytes& buf) {
  auto pass = gate_.Enter();
  if (!pass) return;
  auto out = OutputLink();
  if (!out) return;
  out->OutputBufferEx(Bytes(buf.data(), buf.data() + buf.size()), Any(conn), Any());
}

void PlgNetTCPSvr::sendToAll(const Any& data) {
  const Bytes* b = data.TryBytes();
  if (!b) return;
  auto pass = gate_.Enter();
  if (!pass || IsRelease()) return;
  auto svr = Server();
  if (!svr) return;
  recv_size.fetch_add(int64_t(b->size()));
  // One buffer for every client: what a client's queue cannot take waits as
  // a reference to it, so a large hand-over goes out in pieces.
  (void)svr->Send2AllShared(SharedBytes::Copy(b->data(), b->size()));
}

Error PlgNetTCPSvr::DispatchData(const std::string&, const Any&, const Any& data, const Any&) {
  sendToAll(data);
  return Error();
}

bool PlgNetTCPSvr::OnInputSubscribeCallback(const Any&, const std::string&, const Any&, const Any& data, const Any&,
                                            bool&) {
  sendToAll(data);
  return true;
}

plugin::HttpHookResult PlgNetTCPSvr::OnHttpStatus(plugin::PlgHttpRec& rec) {
  // Before the first configuration and after release there is no server.
  const auto svr = Server();
  if (rec.QryAsInt("action", 0) == 1) return connectionTable(rec, svr);
  return recordPage(rec, svr);
}

plugin::HttpHookResult PlgNetTCPSvr::connectionTable(plugin::PlgHttpRec& rec, const net::TcpServerPtr& svr) {
  value::SuperValue rows = value::NewSVArray();
  int n = 0;
  if (svr) {
    // Asking for the table switches monitoring on for later connections.
    if (svr->MonitorFlag.load() == 0) svr->MonitorFlag.store(1);
    svr->RangeOnlineList([&](const net::TcpSvrConnPtr& c) {
      value::SuperValue row = value::NewSVObject();
      row.SetKeyString("from", c->GetRemoteAddr());
      row.SetKeyString("recv-info", c->RecvMonitor->Info());
      row.SetKeyString("send-info", c->SendMonitor->Info());
      row.SetKeyString("start-t", utils::DateTimeString3(c->GetConnectedTime()));
      row.SetKeyString("timeout-t", Sprintf("%.2f(s)", c->GetTimeOut().Seconds()));
      row.SetKeyString("lastwarning", c->LastWarning());
      rows.ArrayAppendValue(row);
      ++n;
      return true;
    });
  }
  if (!ClaimAnswer(rec)) return {};
  if (n == 0) {
    net::HttpError(*rec.RespW, "503 none connection!", 503);
    return {};
  }
  const std::string title = value::NewSVFromBuf(kConnTitle).first.AsJSONString(false);
  net::JSON2Table(rec.RespW, title, rows.AsJSONString(false));
  return {};
}

plugin::HttpHookResult PlgNetTCPSvr::recordPage(plugin::PlgHttpRec& rec, const net::TcpServerPtr& svr) {
  value::SuperValue v = value::NewSVObject();
  v.SetKeyString("plugid", GetPlugID());
  v.SetKeyString("uuid", plugin::GetAppUUID());
  v.SetKeyString("input-size", utils::HumanFilesizeU(uint64_t(recv_size.load())));
  v.SetKeyString("addr", svr ? svr->GetAddr() : std::string());
  v.SetKeyInt("online", svr ? int64_t(svr->GetOnlineCnt()) : 0);
  v.SetKeyInt("maxonline", svr ? int64_t(svr->GetMaxOnline()) : 0);
  v.SetKeyBool("active", svr ? svr->GetActive() : false);
  v.SetKeyString("input-ex", pointerText(InputEx().get()));
  if (!ClaimAnswer(rec)) return {};
  net::JSON2TableRec(rec.RespW, "", v.AsJSONString(false));
  return {};
}

void PlgNetTCPSvr::endEndpoint() {
  // Taken under the lock that ReloadConf checks the flag under, so no new
  // server is made behind this.
  net::TcpServerPtr svr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ReleaseFlag.store(1);
    svr = std::move(tcpsvr);
    tcpsvr = nullptr;
  }
  if (!svr) return;
  svr->DisconnectAll();
  svr->Stop();
  // Stop waited for the accept loop, so no connection comes any more; wait
  // for those still closing, then make sure none of their monitor records
  // stays behind.
  std::vector<uint32_t> handles;
  {
    std::unique_lock<std::mutex> l(track_->mu);
    handles.assign(track_->online.begin(), track_->online.end());
    track_->cv.wait_for(l, std::chrono::milliseconds(kReleaseWaitMs), [&] { return track_->online.empty(); });
  }
  const auto& mc = tasks::DefaultMonitorCenter();
  for (uint32_t h : handles) {
    mc->RemoveMonitorRec(Any(Sprintf("%s_%d_recv", svr->GetID(), h)));
    mc->RemoveMonitorRec(Any(Sprintf("%s_%d_send", svr->GetID(), h)));
  }
}

std::pair<ObjectRef, Error> CreatePlgTCPSvrFunc(const AnyList& args) {
  auto p = std::make_shared<PlgNetTCPSvr>(plugin::PlugIDFromArgs(args));
  p->SetRealPlg(p);
  return {p, Error()};
}

}  // namespace ephgate::plugins
