#include "plugins/tcp_clt_plugin.h"

#include "base/format.h"
#include "gnss/nmea.h"
#include "net/http/json_table.h"
#include "plugin/plg_http_rec.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "tasks/default_time_wheel.h"
#include "tasks/monitor_center.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

PlgNetTcpClt::~PlgNetTcpClt() {
  // A plugin dropped without a release still leaves no task dialling.
  if (recvMonitor_) tasks::DefaultMonitorCenter()->RemoveMonitorRec(Any(recvMonitor_));
  if (tcpclt) tcpclt->Stop();
}

net::TcpCltPtr PlgNetTcpClt::Client() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tcpclt;
}

std::string PlgNetTcpClt::LastDis() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_dis;
}

int64_t PlgNetTcpClt::ConnN() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_n;
}

Error PlgNetTcpClt::ReloadConf(const value::SuperValue& given) {
  const value::SuperValue conf = given ? given : value::NewSVObject();
  auto self = std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
  const std::weak_ptr<PlgNetTcpClt> weak = self;

  net::TcpCltPtr clt;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A released plugin does not come back to life.
    if (releaseflag.load() == 1) return utils::UnChangedErr;
    if (!outputEx) outputEx = plugin::NewInnerEx();
    if (!tcpclt) {
      auto c = net::NewTcpClt();
      c->AfterRecvBuf = [weak](net::TcpClt&, const SharedBytes& b) {
        if (auto p = weak.lock()) p->onRecvBuffer(b);
      };
      c->AfterConnected = [weak](net::TcpClt&) {
        if (auto p = weak.lock()) p->onTcpCltConnected();
      };
      c->AfterDisconnected = [weak](net::TcpClt& cl) {
        if (auto p = weak.lock()) p->onTcpCltDisconnected(cl);
      };
      recvMonitor_ = tasks::NewMonitorSpeedSizeRec();
      c->RecvMonitor = recvMonitor_;
      (void)tasks::DefaultMonitorCenter()->AddMonitor(Any(recvMonitor_));
      tcpclt = std::move(c);
    }
    clt = tcpclt;
  }

  bool changed = false;
  conf.CheckStrFunc("remoteaddr", [&](const std::string& a) {
    if (clt->SetAddress(utils::ReplacePlaceholder(a, "$$", "$$"))) changed = true;
  });
  bool firstSentence = false;
  conf.CheckStrFunc("nmea", [&](const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    nmea = s;
    firstSentence = true;
  });
  if (firstSentence) startNmeaTask();
  if (changed) {
    if (clt->Active()) {
      clt->RequestDisconnect("配置改变");
    } else {
      clt->Start();
    }
  }
  reloadOutput(conf);
  reloadInput(conf);
  return changed ? Error() : utils::UnChangedErr;
}

void PlgNetTcpClt::startNmeaTask() {
  int32_t zero = 0;
  if (!nmea_task_flag.compare_exchange_strong(zero, 1)) return;
  const std::weak_ptr<PlgNetTcpClt> weak = std::static_pointer_cast<PlgNetTcpClt>(shared_from_this());
  (void)tasks::AddTaskInterval(
      Any(GetPlugID() + "_nmea_task"),
      [weak] {
        auto p = weak.lock();
        return p && p->onNmeaTick();
      },
      Duration(nmeaIntervalNs_.load()), Time());
}

bool PlgNetTcpClt::onNmeaTick() {
  auto pass = gate_.Enter();
  if (!pass) return false;
  std::string sentence;
  net::TcpCltPtr clt;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sentence = nmea;
    clt = tcpclt;
  }
  if (!sentence.empty() && clt && clt->Active()) {
    auto rec = gnss::NewNMEA();
    if (rec->ParseText(sentence) != 0) {
      // Not a sentence we can refresh: it goes out as configured.
      (void)clt->Write(bytesOf(sentence));
    } else {
      rec->UpdateUTCTime();
      const std::string line = rec->Encode() + "\r\n";
      (void)clt->Write(bytesOf(line));
    }
  }
  return releaseflag.load() == 0;
}

void PlgNetTcpClt::onRecvBuffer(const SharedBytes& buf) {
  auto pass = gate_.Enter();
  if (!pass) return;
  auto out = OutputLink();
  if (!out || out->IsRelease()) return;
  out->OutputBufferEx(Bytes(buf.data(), buf.data() + buf.size()), Any(), Any());
}

void PlgNetTcpClt::onTcpCltConnected() {
  auto pass = gate_.Enter();
  if (!pass) return;
  std::lock_guard<std::mutex> lk(mu_);
  ++conn_n;
}

void PlgNetTcpClt::onTcpCltDisconnected(net::TcpClt& client) {
  auto pass = gate_.Enter();
  if (!pass) return;
  const std::string text = Sprintf("[%s]%s", utils::NowString(), client.DisReason());
  std::lock_guard<std::mutex> lk(mu_);
  last_dis = text;
}

bool PlgNetTcpClt::OnInputSubscribeCallback(const Any&, const std::string&, const Any&, const Any& data, const Any&,
                                            bool&) {
  const Bytes* b = data.TryBytes();
  if (!b) return true;
  auto pass = gate_.Enter();
  if (!pass) return true;
  if (auto clt = Client()) (void)clt->Write(std::span<const uint8_t>(*b));
  return true;
}

plugin::HttpHookResult PlgNetTcpClt::OnHttpStatus(plugin::PlgHttpRec& rec) {
  value::SuperValue v = value::NewSVObject();
  {
    std::lock_guard<std::mutex> lk(mu_);
    v.SetKeyString("plugid", GetPlugID());
    v.SetKeyString("uuid", plugin::GetAppUUID());
    // Before the first configuration and after release there is no client.
    v.SetKeyString("remote-addr", tcpclt ? tcpclt->GetRemoteAddr() : std::string());
    v.SetKeyString("recv-monitor", tcpclt && recvMonitor_ ? recvMonitor_->Info() : std::string());
    v.SetKeyInt("conn-n", tcpclt ? conn_n : 0);
    v.SetKeyString("lastdis", last_dis);
  }
  if (!ClaimAnswer(rec)) return {};
  const Bytes page = v.AsJSONBytes(false);
  net::JSON2TableRec(rec.RespW, "", std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  return {};
}

void PlgNetTcpClt::endEndpoint() {
  net::TcpCltPtr clt;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> mon;
  {
    std::lock_guard<std::mutex> lk(mu_);
    releaseflag.store(1);
    clt = std::move(tcpclt);
    tcpclt = nullptr;
    mon = std::move(recvMonitor_);
    recvMonitor_ = nullptr;
  }
  // Stopping closes the connection, so a write still under way (a peer that
  // does not read) ends at once.
  if (clt) clt->Stop();
  if (mon) tasks::DefaultMonitorCenter()->RemoveMonitorRec(Any(mon));
}

std::shared_ptr<PlgNetTcpClt> NewProjTcpClientPlug(const std::string& id) {
  auto p = std::make_shared<PlgNetTcpClt>(id);
  return p;
}

std::pair<ObjectRef, Error> CreateTcpClientPlugFunc(const AnyList& args) {
  return {NewProjTcpClientPlug(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
