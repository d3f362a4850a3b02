#pragma once
// "net.wsclt.ex": bridges a remote topic server into the plugin framework.
// One topic client (WsHttpClt) stays connected to the configured URL, and a
// local asynchronous centre takes the local subscriptions: a topic is
// subscribed on the server while at least one local subscriber has it ("*"
// never goes to the server), and every message the server delivers is
// dispatched locally under its topic (the topic client as sender, the plugin
// as tag). Local plugins publish to the server through DispatchData and
// SendKVs. A status page and a disconnect action complete it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "net/ws/topic_client.h"
#include "plugin/capabilities.h"
#include "plugin/plg_base.h"
#include "plugins/ws_plugin_common.h"
#include "tasks/subscribe_center.h"

namespace ephgate::plugins {

class ProjWsCltExPlug : public plugin::PlgBase,
                        public plugin::IReloadConf,
                        public plugin::IObjectNotify,
                        public plugin::IDispatchData,
                        public plugin::ISendKVs,
                        public plugin::ISubscribe,
                        public plugin::IUnSubscribe,
                        public plugin::IHttpDo,
                        public plugin::IHttpStatus {
 public:
  explicit ProjWsCltExPlug(std::string ctorId);

  // The id given to the constructor; nothing reads it.
  const std::string plugId;
  std::atomic<int64_t> conn_n{0};
  std::atomic<int64_t> request_attach{0};

  // Records first; then "request-attach" and "url" (both whenever present;
  // factory variables between "$$" marks and the file-name placeholders of
  // the URL are replaced); then the local centre on first use. No error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // 2: ReloadConf ("非法的JSON配置" for anything but a configuration);
  // 1: released: the client stops for good and the records leave the
  // monitor centre; the local centre and its subscriptions stay.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  Error DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) override;
  // Publishes one value as it is, none or several as an object of pairs.
  // "WS连接尚未进行创建" without a client, else the publish error.
  Error SendKVs(const std::string& topic, const AnyList& values) override;
  void SubscribeChannel(const std::string& channelid, const Any& subscribeid, tasks::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) override;
  // "action" 1: disconnect (the client dials again at once); else a help page.
  plugin::HttpHookResult OnHttpDo(plugin::PlgHttpRec& rec) override;
  // "send-info", "recv-info", "conn-n", "ex", "ws-sub-topic", "connected", "lastdis".
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;

  net::WsHttpCltPtr Client() const { return wsclt.load(); }
  tasks::SubscribeCenterPtr Centre() const { return ex.load(); }
  const WsMonitorPair& Monitors() const { return monitors_; }
  // Applied to the client when it is made (tests shorten its intervals).
  net::WsClientOptions ClientOptions;

 private:
  void makeClient(const std::string& url);
  void innerOnWsRecvTopic(net::WsHttpClt& c, const std::string& topic, const Any& msg);
  void onWsCltExSubChannel(const std::string& topic, int64_t count);
  void onWsCltExUnSubChannel(const std::string& topic, int64_t remaining);
  void onWsCltExConnectErr(net::WsClient& c, const Error& err);
  std::weak_ptr<ProjWsCltExPlug> weakSelf();

  std::atomic<tasks::SubscribeCenterPtr> ex;
  std::atomic<net::WsHttpCltPtr> wsclt;
  WsMonitorPair monitors_;
};

std::pair<ObjectRef, Error> CreateProjWsCltExPlugFunc(const AnyList& args);

}  // namespace ephgate::plugins
