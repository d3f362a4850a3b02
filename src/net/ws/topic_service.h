#pragma once
// WsHttpService: the server side of the topic protocol (see net/ws/topic_client.h)
// under one URL path of an HTTP handler table.
//
// Each accepted connection (WsSvrConn) runs its read loop on a task of its
// own. Its topics are subscriptions in the service's centre; a publish is
// handed to every subscriber on the publisher's task (each connection gets
// one publisher's messages in publishing order, and writes them on its own
// writer); commands on "/cmd" run as DefaultWorkers tasks in the service's
// one group, in arrival order. Deliveries, replies and echoes only queue
// their frame on the connection's own writer (WsConn::Post), so a peer that
// stops reading holds up no task: its queue passes the bound and the
// connection is closed as a slow consumer, or its write time-out closes it.
//
// Upgrade requests whose Origin is not allowed are refused with 403: by
// default only an Origin of the request's own host:port may connect. There
// is no login: the service is meant for trusted networks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "net/http/handler.h"
#include "net/ws/conn.h"
#include "net/ws/handler.h"
#include "net/ws/topic_session.h"
#include "net/ws/topics.h"
#include "tasks/speed_rec.h"
#include "tasks/subscribe_center.h"
#include "value/super/super_value.h"

namespace ephgate::net {

class WsHttpService;

// One accepted connection: a topic session whose deliveries carry the
// sender's address when asked to ("request-attach") and whose last failed
// delivery is kept as a warning.
class WsSvrConn : public WsTopicSession {
 public:
  WsSvrConn(WsConnPtr conn, const std::shared_ptr<WsHttpService>& owner, std::string remoteAddr,
            std::shared_ptr<const Request> req);

  const std::weak_ptr<WsHttpService> owner;
  // The frames of this connection's publishes as subscribers that asked with
  // "request-attach" get them: with "info" "from-addr" of this connection.
  WsFrameCache attachedFrames;

  // The subscriber callback: one delivery.
  bool onChannelRecv(const Any& sender, const std::string& topic, const Any& subscribeid, const Any& data,
                     const Any& tag, bool& stop);

  // The upgrade request; null after the end.
  std::shared_ptr<const Request> UpgradeRequest() const;
  std::string LastWarning() const;

 private:
  size_t topicsMax() const override;
  bool deliver(const Any& sender, const std::string& topic, const Any& subscribeid, const Any& data, const Any& tag,
               bool& stop) override {
    return onChannelRecv(sender, topic, subscribeid, data, tag, stop);
  }

  const std::shared_ptr<const Request> req_;
  mutable std::mutex mu_;  // guards lastWarning_
  std::string lastWarning_;
};
using WsSvrConnPtr = std::shared_ptr<WsSvrConn>;

// Settings of a service; the defaults are the service's.
struct WsServiceOptions {
  WsLimits limits;
  // The Origins that may connect (see OriginAllowed): empty, only one of the
  // request's own host; "*", any.
  std::vector<std::string> allowed_origins;
  // The topics one connection may hold and one command may name.
  size_t topics_max = kWsTopicsMax;
};

class WsHttpService : public Object {
 public:
  using RegisterFunc = std::function<void(const std::string& pattern, HandlerPtr h)>;
  using UnregisterFunc = std::function<void(const std::string& pattern)>;
  using ConnectedHook = std::function<bool(WsHttpService& s, WsSvrConn& c)>;
  using TransTopicHook =
      std::function<Any(WsHttpService& s, WsSvrConn& c, const std::string& topic, const value::SuperValue& msg)>;
  using TransTopicExHook =
      std::function<void(WsHttpService& s, WsSvrConn& c, const std::string& topic, const value::SuperValue& msg)>;

  // Use NewWsHttpServiceHandleEx.
  WsHttpService() = default;
  WsHttpService(const WsHttpService&) = delete;
  WsHttpService& operator=(const WsHttpService&) = delete;

  std::atomic<int32_t> online{0};
  std::string LogTypeStr;
  RegisterFunc handefun;
  UnregisterFunc unhandlefun;
  std::atomic<bool> TransAttachInfoFlag{false};
  tasks::SubscribeCenterPtr sc;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> monitor_SendSize;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> monitor_RecvSize;
  ConnectedHook OnWsConnected;
  TransTopicHook OnTransTopic;
  TransTopicExHook OnTransTopicEx;
  WsServiceOptions Options;

  // Changes Options while the service runs; later connections and commands use them.
  void ConfigOptions(const std::function<void(WsServiceOptions&)>& change);
  // Moves the service to a path (empty: unregistered); whether it changed.
  bool ConfigServiceUrl(const std::string& path);
  // Removes the path; open connections go on until their peers leave.
  void Close();
  int32_t Online() const { return online.load(); }
  std::string ServiceURL() const;
  std::string ExStatus();
  void ConfigMonitor(std::shared_ptr<tasks::MonitorSpeedSizeRec> send,
                     std::shared_ptr<tasks::MonitorSpeedSizeRec> recv);
  // Publishes from the server side; subscribers receive a text. The number reached.
  int64_t DispatchMessage(const std::string& topic, const Any& msg);
  // The read loop of one accepted connection, on its own task.
  void onHttpHandle(const WsConnPtr& conn, const std::string& remoteAddr, std::shared_ptr<const Request> req);

  // The group of the "/cmd" commands.
  const Any& CmdGroup() const { return cmd_id_; }

 private:
  friend std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(RegisterFunc, UnregisterFunc);
  friend class WsSvrConn;
  void onRecv(WsSvrConn& c, int type, const Bytes& payload);
  bool onRecvCmd(const Any& sender, const Any& data);
  HandlerPtr makeHandler();

  mutable std::mutex mu_;  // guards ws_req_url, and Options once shared
  std::string ws_req_url;
  Any cmd_id_;
  WsFrameCache frames_;
};
using WsHttpServicePtr = std::shared_ptr<WsHttpService>;

std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(WsHttpService::RegisterFunc reg,
                                                        WsHttpService::UnregisterFunc unreg);

}  // namespace ephgate::net
