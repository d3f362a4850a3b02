#pragma once
// "net.ws.serv": publishes a WebSocket topic service (WsHttpService) under a
// URL path of the process's handler table. A thin configurator: the service,
// its two speed records, the path ("wsurl") and a status page. It offers no
// data entry, so other plugins cannot link to it.
//
// The path is registered through an owned-path helper: a path another
// handler holds stays with it (logged under the plugin id), and release
// removes only what this plugin registered. Connections open at release go
// on until their peers leave.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "net/ws/topic_service.h"
#include "plugin/capabilities.h"
#include "plugin/plg_http_paths.h"
#include "plugins/ws_plugin_common.h"

namespace ephgate::plugins {

class PlgHttpWsServ : public Object,
                      public plugin::IPlugin_SetID,
                      public plugin::IReloadConf,
                      public plugin::IObjectNotify,
                      public plugin::IHttpStatus {
 public:
  explicit PlgHttpWsServ(std::string id);

  void SetPlugID(const std::string& id) override;
  // Makes the service and the records on first use; a non-empty "wsurl"
  // that differs from the current one moves the service there. No error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // 2: ReloadConf of a configuration ("非法的JSON配置" for anything else);
  // 1: the path leaves the table and the records leave the monitor centre.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  // "send-info", "recv-info", "online", "ws-url", "ws-ex-status".
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;

  std::string PlugID() const;
  std::string WsUrl() const;
  net::WsHttpServicePtr Service() const;
  const WsMonitorPair& Monitors() const { return monitors_; }

 private:
  mutable std::mutex mu_;  // guards the fields below for readers on other tasks
  net::WsHttpServicePtr wsservice;
  std::string plugId;
  std::string wsurl;
  WsMonitorPair monitors_;
  const std::shared_ptr<plugin::PlgHttpPaths> paths_;
};

std::pair<ObjectRef, Error> CreatePlgHttpWsServFunc(const AnyList& args);

}  // namespace ephgate::plugins
