#include "net/ws/topic_client.h"

#include <vector>

#include "base/format.h"
#include "logging/ilogger.h"
#include "net/ws/topics.h"
#include "utils/counters.h"
#include "utils/escape.h"
#include "utils/json_builder.h"
#include "utils/log_text.h"
#include "utils/mask_secrets.h"
#include "utils/panic_capture.h"
#include "utils/text.h"

namespace ephgate::net {

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::shared_ptr<WsHttpClt> NewWsHttpClt(const std::string& url, const std::string& origin) {
  auto c = std::make_shared<WsHttpClt>();
  c->ws = NewWsClient(url, origin.empty() ? WsOriginFromURL(url) : origin);
  c->objectDNA = utils::NewObjectDNA64();
  c->url_ = url;
  // The client belongs to the topic client; its hooks must not keep it alive.
  std::weak_ptr<WsHttpClt> weak = c;
  c->ws->OnConnect = [weak](WsClient& w) {
    if (auto me = weak.lock()) me->onWsConnected(w);
  };
  c->ws->OnConnectErr = [weak](WsClient& w, const Error& err) {
    if (auto me = weak.lock()) me->onWsConnectErrWarn(w, err);
  };
  c->ws->OnRecv = [weak](WsClient& w, int type, const Bytes& payload) {
    if (auto me = weak.lock()) me->onWsRecv(w, type, payload);
  };
  return c;
}

void WsHttpClt::Start() {
  ws->CheckStartPingTask();
  ws->Start();
}
void WsHttpClt::Stop() { ws->Stop(); }
bool WsHttpClt::WaitFor() { return ws->WaitFor(10 * Second); }

void WsHttpClt::onWsConnectErrWarn(WsClient&, const Error& err) {
  logging::DefaultILogger()->WarnTypef(LogTypeStr, "[%d]连接服务器[%s]失败:%s", objectDNA, utils::MaskedLogText(url_),
                                       utils::MaskedLogText(err.Text()));
}

void WsHttpClt::innerSendSubScribleTopicCmd(const std::string& topics) {
  AnyList kv{Any("__topic"), Any("/cmd"), Any("cmd"), Any("subscribe"), Any("channels"), Any(topics)};
  const int64_t flag = RequestAttachInfoFlag.load();
  if (flag != -1) {
    kv.push_back(Any("request-attach"));
    kv.push_back(Any::Int64(flag));
  }
  (void)ws->SendMsg(WsTextMessage, bytesOf(utils::BuildJSONString(kv)));
}

void WsHttpClt::onWsConnected(WsClient& c) {
  std::string list;
  {
    std::lock_guard<std::mutex> lk(sub_mu_);
    list = scribleChannelsMap.ValAsString2(",", nullptr, 0);
    snapshot_conn_ = c.Conn();
    if (!list.empty()) innerSendSubScribleTopicCmd(list);
  }
  if (!list.empty()) {
    logging::DefaultILogger()->InfoTypef(LogTypeStr, "[%d]连接服务器(%s)成功, 发送订阅请求:%s", objectDNA,
                                         utils::MaskedLogText(c.RemoteAddr()), list);
  }
  if (OnConnectedFunc) OnConnectedFunc(*this);
}

void WsHttpClt::SubScribleTopic(const std::string& topics) {
  for (const std::string& name : SplitTopicList(topics)) {
    std::lock_guard<std::mutex> lk(sub_mu_);
    auto [v, loaded] = scribleChannelsMap.LoadOrStoreFunc2(Any(name), [&] { return Any(name); });
    if (loaded) continue;
    // Connected, or connecting with the topic set already sent: this name
    // needs a command of its own on that connection.
    WsConnExPtr cur = ws->Conn();
    if (cur && snapshot_conn_.lock() == cur) innerSendSubScribleTopicCmd(name);
  }
}

Error WsHttpClt::UnsubScribleTopic(const std::string& topics) {
  if (ws->connected.load() == 1) {
    const std::string cmd = utils::BuildJSONString(
        {Any("__topic"), Any("/cmd"), Any("cmd"), Any("unsubscribe"), Any("channels"), Any(topics)});
    if (Error err = ws->SendMsg(WsTextMessage, bytesOf(cmd))) return err;
  }
  std::lock_guard<std::mutex> lk(sub_mu_);
  for (const std::string& name : SplitTopicList(topics)) scribleChannelsMap.Remove(Any(name));
  return {};
}

std::string WsHttpClt::GetSubscribleTopics() {
  std::string out;
  scribleChannelsMap.Range([&](const Any& k, const Any&) {
    if (const std::string* s = k.TryStr()) {
      out += *s;
      out += ',';
    }
    return true;
  });
  return out;
}

Error WsHttpClt::PublishMessage(const std::string& topic, const Any& msg) {
  std::string frame;
  if (const std::string* text = msg.TryStr()) {
    const std::string& s = *text;
    if (s.find("__topic") != std::string::npos) {
      frame = s;
    } else if (s.empty()) {
      return {};
    } else if (s.size() > 3 && s.front() == '{' && s.back() == '}') {
      frame = "{\"" + utils::EscapeJsonStrSimple("__topic") + "\":\"" + utils::EscapeJsonStrSimple(topic) + "\"";
      const std::string_view rest = std::string_view(s).substr(1);
      // An object with nothing but blanks inside takes no separator.
      if (utils::Trim(rest) == "}") {
        frame += "}";
      } else {
        frame += ", ";
        frame += rest;
      }
    } else {
      utils::JSONBuilder b;
      b.ObjectBegin();
      b.AddEscapeStr("__topic", topic);
      b.Spliter();
      b.AddEscapeStr("__msg", s);
      b.ObjectEnd();
      frame = b.String();
    }
  } else if (value::SuperValue sv = value::SuperValue::FromAny(msg)) {
    sv.SetKeyString("__topic", topic);
    const Bytes b = sv.AsJSONBytes(false);
    frame.assign(b.begin(), b.end());
  } else {
    value::SuperValue obj = value::NewSVObject();
    obj.SetKeyValues(AnyList{Any("__topic"), Any(topic), Any("__msg"), msg});
    const Bytes b = obj.AsJSONBytes(false);
    frame.assign(b.begin(), b.end());
  }
  return ws->SendMsg(WsTextMessage, bytesOf(frame));
}

void WsHttpClt::onWsRecv(WsClient&, int type, const Bytes& payload) {
  utils::PanicHandlerWithDebugString("WsHttpClt-onWsRecv", [&] {
    if (!onRecvTopic || type != WsTextMessage) return;
    // Only the warnings show the bytes: the first 127 as the servers do, and
    // the length when there are more, so no peer decides a log line's size.
    const auto hex = [&] {
      constexpr size_t kShown = 127;
      if (payload.size() <= kShown) return utils::BufToHexStr(payload, 0, " ");
      return utils::BufToHexStr(utils::ByteView(payload.data(), kShown), 0, " ") +
             Sprintf("...(%d bytes)", payload.size());
    };
    auto [sv, err] = value::NewSVFromBuf(payload);
    if (err) {
      logging::DefaultILogger()->WarnTypef(LogTypeStr, "非法的数据:%s, 解析异常:%s", hex(), utils::LogText(err.Text()));
      return;
    }
    const std::string topic = sv.StringByName("__topic");
    if (topic.empty()) {
      const std::string channels = sv.StringByName("channels");
      if (sv.IntByName("code", 0) == 0 && !channels.empty()) {
        logging::DefaultILogger()->InfoTypef(LogTypeStr, "[%d]订阅通过成功:%s", objectDNA, utils::LogText(channels));
      } else {
        logging::DefaultILogger()->WarnTypef(LogTypeStr, "非法的数据:%s, 未指定TOPIC", hex());
      }
      return;
    }
    Any m = sv.VarByName("__msg");
    if (!m.IsNil()) {
      onRecvTopic(*this, topic, m);
      return;
    }
    sv.RemoveKey("__topic");
    onRecvTopic(*this, topic, sv.AsAny());
  });
}

bool WsHttpClt::IsConnected() const { return ws && ws->IsConnected(); }
bool WsHttpClt::GetTerminated() const { return ws && ws->terminated.load() == 1; }
std::string WsHttpClt::LastDisreason() const { return ws ? ws->DisMsg() : std::string(); }
int64_t WsHttpClt::GetConnNum() const { return ws ? ws->conn_n.load() : 0; }
void WsHttpClt::BreakConnect(const std::string& reason) { ws->RequestDisconnect(reason); }

bool WsHttpClt::ConfigWsReqUrl(const std::string& url, const std::string& origin) {
  return ws->ConfigWsReqUrl(url, origin);
}
void WsHttpClt::ConfigWsOnConnectErr(WsClient::ConnectErrHook fn) { ws->OnConnectErr = std::move(fn); }
void WsHttpClt::ConfigWsOnDis(WsClient::ClientHook fn) { ws->OnDis = std::move(fn); }
void WsHttpClt::ConfigOnRecvTopic(RecvTopicHook fn) { onRecvTopic = std::move(fn); }
void WsHttpClt::ConfigMonitor(std::shared_ptr<tasks::MonitorSpeedSizeRec> send,
                              std::shared_ptr<tasks::MonitorSpeedSizeRec> recv) {
  ws->Monitor_SendSize = std::move(send);
  ws->Monitor_RecvSize = std::move(recv);
}

}  // namespace ephgate::net
