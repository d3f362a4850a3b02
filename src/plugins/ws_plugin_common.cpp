#include "plugins/ws_plugin_common.h"

#include "base/format.h"
#include "net/http/json_table.h"
#include "tasks/monitor_center.h"

namespace ephgate::plugins {

void WsMonitorPair::Ensure(bool recvFirst) {
  RecPtr madeSend, madeRecv;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!send_) send_ = madeSend = tasks::NewMonitorSpeedSizeRec();
    if (!recv_) recv_ = madeRecv = tasks::NewMonitorSpeedSizeRec();
  }
  const auto& centre = tasks::DefaultMonitorCenter();
  auto add = [&](const RecPtr& r) {
    if (r) centre->AddMonitorRec(Any(std::static_pointer_cast<Object>(r)), r);
  };
  if (recvFirst) {
    add(madeRecv);
    add(madeSend);
  } else {
    add(madeSend);
    add(madeRecv);
  }
}

void WsMonitorPair::Remove() {
  RecPtr s, r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s.swap(send_);
    r.swap(recv_);
  }
  const auto& centre = tasks::DefaultMonitorCenter();
  if (s) centre->RemoveMonitorRec(Any(std::static_pointer_cast<Object>(s)));
  if (r) centre->RemoveMonitorRec(Any(std::static_pointer_cast<Object>(r)));
}

WsMonitorPair::RecPtr WsMonitorPair::Send() const {
  std::lock_guard<std::mutex> lk(mu_);
  return send_;
}

WsMonitorPair::RecPtr WsMonitorPair::Recv() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recv_;
}

std::string MonitorInfo(const WsMonitorPair::RecPtr& rec) { return rec ? rec->Info() : std::string(); }

std::string MonitorSpeedText(const WsMonitorPair::RecPtr& rec) {
  return rec ? Sprintf("%s, %s", rec->SpeedSize(), rec->SpeedIO()) : std::string();
}

std::pair<bool, std::vector<std::string>> AllowOriginsOf(const value::SuperValue& conf) {
  std::vector<std::string> out;
  if (!conf || !conf.Exists("allow-origins")) return {false, out};
  const value::SuperValue list = conf.ValueByName("allow-origins");
  for (int64_t i = 0; i < list.Count(); ++i) out.push_back(list.AsStringByIndex(i));
  return {true, out};
}

void ApplyWsBounds(const value::SuperValue& conf, net::WsLimits& limits, size_t& topicsMax) {
  if (!conf) return;
  if (const int64_t q = conf.IntByName("send-queue-max"); q > 0) limits.send_queue_max = uint64_t(q);
  if (const int64_t t = conf.IntByName("max-topics"); t > 0) topicsMax = size_t(t);
}

void WriteWsStatusPage(plugin::PlgHttpRec& rec, const value::SuperValue& obj) {
  net::JSON2TableRec(rec.RespW, "", obj.String());
}

}  // namespace ephgate::plugins
