#pragma once
// WsHttpClt: the topic client, the topic protocol spoken over a WsClient.
//
// The protocol: every message is one text frame holding one JSON object.
// "__topic" names the topic ("unkown" when absent or empty); commands go to
// "/cmd" ("cmd" "subscribe" or "unsubscribe", "channels" a comma-separated
// topic list, "request-attach" 1 asking the server to add the sender's address
// to deliveries); "__ECHO" comes back to the sender only; replies carry "code"
// 0, "channels" and "n" (the topics newly added or removed), the subscribe
// reply also "client-addr". A published payload that is not an object travels
// under "__msg".
//
// The topic set survives reconnects: each connect subscribes the whole set in
// one command; topics added while connected are subscribed one command each.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "net/ws/client.h"
#include "utils/gsync_map_group.h"
#include "value/super/super_value.h"

namespace ephgate::net {

class WsHttpClt : public Object {
 public:
  // (client, topic, message): a published payload ("__msg" as a native value:
  // text, int64, float64, bool, or the compact JSON of an object or array),
  // else the object without "__topic" as a SuperValue (SuperValue::FromAny).
  using RecvTopicHook = std::function<void(WsHttpClt& c, const std::string& topic, const Any& msg)>;
  using ConnectedHook = std::function<void(WsHttpClt& c)>;

  // Use NewWsHttpClt.
  WsHttpClt() = default;
  WsHttpClt(const WsHttpClt&) = delete;
  WsHttpClt& operator=(const WsHttpClt&) = delete;

  uint64_t objectDNA = 0;
  utils::GSyncMapGroup scribleChannelsMap;
  std::shared_ptr<WsClient> ws;
  // "request-attach" of subscribe commands; -1 leaves the key out.
  std::atomic<int64_t> RequestAttachInfoFlag{0};
  std::string LogTypeStr;
  ConnectedHook OnConnectedFunc;

  // CheckStartPingTask and Start of the client: blocks until Stop.
  void Start();
  void Stop();
  bool WaitFor();

  // Publishes a text, a SuperValue (SuperValue::AsAny; its "__topic" is set)
  // or any other value under the topic. Errors are those of SendMsg.
  Error PublishMessage(const std::string& topic, const Any& msg);
  Error PublishMessage(const std::string& topic, const value::SuperValue& msg) {
    return PublishMessage(topic, msg.AsAny());
  }
  Error PublishMessage(const std::string& topic, const char* msg) { return PublishMessage(topic, Any(msg)); }
  void SubScribleTopic(const std::string& topics);
  // Error only when the unsubscribe command could not be queued (the topic
  // set is then unchanged).
  Error UnsubScribleTopic(const std::string& topics);
  // Each topic followed by ",", in no fixed order.
  std::string GetSubscribleTopics();

  bool IsConnected() const;
  bool GetTerminated() const;
  std::string LastDisreason() const;
  int64_t GetConnNum() const;
  void BreakConnect(const std::string& reason);

  bool ConfigWsReqUrl(const std::string& url, const std::string& origin);
  void ConfigWsOnConnectErr(WsClient::ConnectErrHook fn);
  void ConfigWsOnDis(WsClient::ClientHook fn);
  void ConfigOnRecvTopic(RecvTopicHook fn);
  void ConfigMonitor(std::shared_ptr<tasks::MonitorSpeedSizeRec> send,
                     std::shared_ptr<tasks::MonitorSpeedSizeRec> recv);

 private:
  friend std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin);
  void innerSendSubScribleTopicCmd(const std::string& topics);
  void onWsConnected(WsClient& c);
  void onWsConnectErrWarn(WsClient& c, const Error& err);
  void onWsRecv(WsClient& c, int type, const Bytes& payload);

  std::string url_;
  RecvTopicHook onRecvTopic;
  // Orders a connect's topic snapshot against topics added meanwhile.
  std::mutex sub_mu_;
  // The connection whose snapshot was taken.
  std::weak_ptr<WsConnEx> snapshot_conn_;
};
using WsHttpCltPtr = std::shared_ptr<WsHttpClt>;

// A topic client over a new WsClient; the origin is derived from the URL when empty.
std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin);

}  // namespace ephgate::net
