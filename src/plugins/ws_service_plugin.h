#pragma once
// "net.ws.service": a topic server (the protocol of net/ws/topic_client.h) inside the
// plugin framework. WebSocket clients connect to a URL path of the process's
// handler table; the plugin's asynchronous publish/subscribe centre is open
// to other plugins: they publish to the clients through DispatchData and
// SendKVs, and subscribe to what the clients publish (the channel is the
// topic). Every connection gets a session id, a channel of its own under
// that id, and an announcement on "/onconnected" (the connection as sender,
// "onconnect" as data).
//
// Each connection reads on a task of its own and answers its commands and
// echoes there; deliveries run as DefaultWorkers tasks in the group of the
// receiving connection. Every frame to a connection is queued on that
// connection's own writer (WsConn::Post), so nobody waits for a slow peer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "net/http/request.h"
#include "net/ws/conn.h"
#include "net/ws/handler.h"
#include "net/ws/topic_session.h"
#include "net/ws/topics.h"
#include "plugin/capabilities.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_paths.h"
#include "plugins/ws_plugin_common.h"
#include "tasks/subscribe_center.h"

namespace ephgate::plugins {

class PlgHttpWsService;

// One accepted connection: a topic session with a session id of its own,
// whose first failed write is logged and whose writes are counted in the
// plugin's send record when they succeed; an empty payload writes nothing.
class WsServiceConn : public net::WsTopicSession {
 public:
  WsServiceConn(std::string sessionid, std::string remoteAddr, std::weak_ptr<PlgHttpWsService> owner,
                net::WsConnPtr conn, tasks::SubscribeCenterPtr centre);

  // 24 characters of digits and capital letters, from the process's
  // cryptographically keyed random source.
  const std::string sessionid;
  const std::weak_ptr<PlgHttpWsService> owner;

  // A delivery: SendV of the data.
  bool onRecvSendMessageFunc(const Any& sender, const std::string& topic, const Any& subscribeid, const Any& data,
                             const Any& tag, bool& stop);

 private:
  size_t topicsMax() const override;
  bool deliver(const Any& sender, const std::string& topic, const Any& subscribeid, const Any& data, const Any& tag,
               bool& stop) override {
    return onRecvSendMessageFunc(sender, topic, subscribeid, data, tag, stop);
  }
  Error send(net::WsPayload payload) override;

  std::atomic<bool> warned_{false};  // a failed write has been logged
};
using WsServiceConnPtr = std::shared_ptr<WsServiceConn>;

class PlgHttpWsService : public plugin::PlgBase,
                         public plugin::IReloadConf,
                         public plugin::IDispatchData,
                         public plugin::ISendKVs,
                         public plugin::ISubscribe,
                         public plugin::IUnSubscribe,
                         public plugin::IHttpStatus {
 public:
  explicit PlgHttpWsService(std::string id);

  std::atomic<int32_t> online{0};

  // The base's, and the owner of the path warnings.
  void SetPlugID(const std::string& id) override;
  // Nothing without a configuration. Makes the centre and the records once
  // (receive record first); "serviceurl" (whenever present, also empty)
  // moves or removes the path. No error.
  Error ReloadConf(const value::SuperValue& conf) override;
  // Takes the records off the monitor centre; the path keeps serving new
  // connections with this plugin's centre, and the base's release is not run.
  Error Close() override;
  // SendKVs(topic, data).
  Error DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) override;
  // One SuperValue: dispatched as it is; one value of another kind: dropped;
  // none or several: an object of the pairs. No sender, no tag. No error.
  Error SendKVs(const std::string& topic, const AnyList& values) override;
  void SubscribeChannel(const std::string& channelid, const Any& subscribeid, tasks::SubscribeCallBack cb) override;
  bool UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) override;
  // "now", "online-cnt", "service-url", "recv-info", "send-info".
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;

  // The read loop of one accepted connection, on that connection's task.
  void onHttpHandle(const net::WsConnPtr& conn, const std::string& remoteAddr);
  void onRecv(WsServiceConn& c, int type, const Bytes& payload);

  std::string ServiceUrl() const;
  tasks::SubscribeCenterPtr Centre() const;
  const WsMonitorPair& Monitors() const { return monitors_; }
  // Limits of the connections (frame-size cap, write time-out, queue bound);
  // guarded by the plugin's lock once it serves.
  net::WsLimits Limits;
  // The topics one connection may hold and one command may name.
  std::atomic<size_t> TopicsMax{net::kWsTopicsMax};

 private:
  mutable std::mutex mu_;  // guards serviceUrl, ws_ex, Limits and allowOrigins_
  std::string serviceUrl;
  // The Origins that may connect (net::OriginAllowed), from "allow-origins".
  std::vector<std::string> allowOrigins_;
  net::WsFrameCache frames_;
  friend class WsServiceConn;
  tasks::SubscribeCenterPtr ws_ex;
  WsMonitorPair monitors_;
  const std::shared_ptr<plugin::PlgHttpPaths> paths_;
};

std::pair<ObjectRef, Error> CreatePlgHttpWsServiceFunc(const AnyList& args);

}  // namespace ephgate::plugins
