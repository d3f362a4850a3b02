#include "plugins/ws_serv_plugin.h"

#include "plugin/plg_base.h"
#include "plugins/plugin_hooks.h"
#include "utils/obj_factory.h"

namespace ephgate::plugins {

PlgHttpWsServ::PlgHttpWsServ(std::string id)
    : plugId(id), paths_(std::make_shared<plugin::PlgHttpPaths>(std::move(id))) {}

void PlgHttpWsServ::SetPlugID(const std::string& id) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    plugId = id;
  }
  paths_->SetOwner(id);
}

std::string PlgHttpWsServ::PlugID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return plugId;
}

std::string PlgHttpWsServ::WsUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wsurl;
}

net::WsHttpServicePtr PlgHttpWsServ::Service() const {
  std::lock_guard<std::mutex> lk(mu_);
  return wsservice;
}

Error PlgHttpWsServ::ReloadConf(const value::SuperValue& cfg) {
  net::WsHttpServicePtr svc = Service();
  if (!svc) {
    std::weak_ptr<plugin::PlgHttpPaths> paths = paths_;
    svc = net::NewWsHttpServiceHandleEx(
        [paths](const std::string& pattern, net::HandlerPtr h) {
          if (auto p = paths.lock()) (void)p->Register(pattern, std::move(h));
        },
        [paths](const std::string& pattern) {
          if (auto p = paths.lock()) p->Unregister(pattern);
        });
    std::lock_guard<std::mutex> lk(mu_);
    wsservice = svc;
  }
  if (!monitors_.Send() || !monitors_.Recv()) {
    monitors_.Ensure();
    svc->ConfigMonitor(monitors_.Send(), monitors_.Recv());
  }
  if (!cfg) return Error();
  svc->ConfigOptions([&](net::WsServiceOptions& o) {
    if (auto [given, origins] = AllowOriginsOf(cfg); given) o.allowed_origins = std::move(origins);
    ApplyWsBounds(cfg, o.limits, o.topics_max);
  });
  const std::string url = cfg.StringByName("wsurl");
  if (!url.empty() && url != WsUrl()) {
    svc->ConfigServiceUrl(url);
    std::lock_guard<std::mutex> lk(mu_);
    wsurl = url;
  }
  return Error();
}

std::pair<Any, Error> PlgHttpWsServ::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); },
      [this] {
        if (auto svc = Service()) svc->Close();
        monitors_.Remove();
      });
}

plugin::HttpHookResult PlgHttpWsServ::OnHttpStatus(plugin::PlgHttpRec& rec) {
  net::WsHttpServicePtr svc = Service();
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyString("send-info", MonitorInfo(monitors_.Send()));
  obj.SetKeyString("recv-info", MonitorInfo(monitors_.Recv()));
  obj.SetKeyInt("online", svc ? svc->Online() : 0);
  obj.SetKeyString("ws-url", WsUrl());
  obj.SetKeyString("ws-ex-status", svc ? svc->ExStatus() : std::string());
  WriteWsStatusPage(rec, obj);
  return {};
}

std::pair<ObjectRef, Error> CreatePlgHttpWsServFunc(const AnyList& args) {
  return {std::make_shared<PlgHttpWsServ>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
