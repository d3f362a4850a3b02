#include "net/ws_http_service.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/ws_handler.h"
#include "utils/counters.h"
#include "utils/json_builder.h"
#include "utils/log_text.h"
#include "utils/escape.h"
#include "utils/panic_capture.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::net {

namespace {

WsPayload payloadOf(const std::string& s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

}  // namespace

// ---- WsSvrConn ----

WsSvrConn::WsSvrConn(WsConnPtr conn, const std::shared_ptr<WsHttpService>& o, std::string addr,
                     std::shared_ptr<const Request> req)
    : owner(o), remoteAddr(std::move(addr)), conn_(std::move(conn)), req_(std::move(req)) {}

Any WsSvrConn::selfAny() { return Any(std::static_pointer_cast<WsSvrConn>(shared_from_this())); }

std::shared_ptr<const Request> WsSvrConn::UpgradeRequest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return req_;
}
std::string WsSvrConn::LastWarning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastWarning_;
}
bool WsSvrConn::Ended() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !conn_;
}

Error WsSvrConn::writeText(WsPayload b) {
  WsConnPtr c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
  }
  if (!c) return ErrWsNotConnected();
  return c->Post(WsTextMessage, std::move(b));
}

std::pair<std::vector<std::string>, Error> WsSvrConn::commandNames(const std::string& topics, bool subscribe) {
  auto svc = owner.lock();
  if (!svc) return {};
  size_t max = 0;
  {
    std::lock_guard<std::mutex> lk(svc->mu_);
    max = svc->Options.topics_max;
  }
  return TopicCommandNames(topics, subscribe, size_t(channelMap.Count()), max,
                           [this](const std::string& n) { return channelMap.Contain(Any(n)); });
}

std::pair<int64_t, Error> WsSvrConn::SubscribleChannel(const std::string& topics) {
  auto svc = owner.lock();
  if (!svc) return {0, {}};
  auto [names, refused] = commandNames(topics, true);
  if (refused) return {0, refused};
  int64_t n = 0;
  for (const std::string& name : names) {
    // A command that comes after the end subscribes nothing.
    if (Ended()) break;
    if (channelMap.Contain(Any(name))) continue;
    logging::DefaultILogger()->DebugTypef("", "[订阅]通道:[%s], %s", utils::LogText(name), remoteAddr);
    std::weak_ptr<WsSvrConn> weak = std::static_pointer_cast<WsSvrConn>(shared_from_this());
    svc->sc->SubscribeChannel(name, selfAny(),
                              [weak](const Any& sender, const std::string& ch, const Any& id, const Any& data,
                                     const Any& tag, bool& stop) {
                                auto c = weak.lock();
                                return c ? c->onChannelRecv(sender, ch, id, data, tag, stop) : true;
                              });
    channelMap.Set(Any(name), selfAny());
    if (Ended()) {
      // The connection ended meanwhile and its clean-up may have missed this one.
      svc->sc->UnsubscribeChannel(name, selfAny());
      channelMap.Remove(Any(name));
      break;
    }
    n++;
  }
  return {n, {}};
}

std::pair<int64_t, Error> WsSvrConn::UnsubscribleChannel(const std::string& topics) {
  auto svc = owner.lock();
  auto [names, refused] = commandNames(topics, false);
  if (refused) return {0, refused};
  int64_t n = 0;
  for (const std::string& name : names) {
    if (!channelMap.Contain(Any(name))) continue;
    logging::DefaultILogger()->DebugTypef("", "[取消订阅]通道:[%s], %s", utils::LogText(name), remoteAddr);
    if (svc) svc->sc->UnsubscribeChannel(name, selfAny());
    channelMap.Remove(Any(name));
    n++;
  }
  return {n, {}};
}

Error WsSvrConn::SendV(const Any& v) {
  if (const std::string* s = v.TryStr()) return writeText(payloadOf(*s));
  if (const Bytes* b = v.TryBytes()) return writeText(std::make_shared<const Bytes>(*b));
  if (value::SuperValue sv = value::SuperValue::FromAny(v)) return writeText(std::make_shared<const Bytes>(sv.AsJSONBytes(false)));
  return Error::New(Sprintf("未知的发送数据:%v", v));
}

Error WsSvrConn::SendKVS(const AnyList& kv) {
  if (kv.empty()) return Error::New("没有需要发送的数据");
  if (kv.size() == 1) return SendV(kv[0]);
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(kv);
  return SendV(obj.AsAny());
}

bool WsSvrConn::onChannelRecv(const Any& sender, const std::string&, const Any&, const Any& data, const Any&,
                              bool&) {
  if (Ended()) return true;
  WsPayload frame;
  if (const std::string* s = data.TryStr()) {
    frame = payloadOf(*s);
  } else if (const Bytes* b = data.TryBytes()) {
    frame = std::make_shared<const Bytes>(*b);
  } else if (value::SuperValue sv = value::SuperValue::FromAny(data)) {
    auto from = sender.ObjAs<WsSvrConn>();
    if (trans_attach_info.load() && from) {
      // The shared message stays as it is: this subscriber gets its own copy.
      value::SuperValue copy = sv.Clone();
      copy.ForceByPath("info").SetKeyString("from-addr", from->remoteAddr);
      frame = std::make_shared<const Bytes>(copy.AsJSONBytes(false));
    } else if (auto svc = owner.lock()) {
      frame = svc->frames_.Get(data, [&sv] { return sv.AsJSONBytes(false); });
    } else {
      return true;
    }
  } else {
    std::fputs(Sprintf("[WsSvrConn.onChannelRecv]未知的分发数据:%v\r\n", data).c_str(), stderr);
    return false;
  }
  const int64_t size = int64_t(frame->size());
  Error err = writeText(std::move(frame));
  if (err) {
    std::string w = Sprintf("[%s]发送数据出现异常:%s", utils::NowString(), err.Text());
    std::lock_guard<std::mutex> lk(mu_);
    lastWarning_ = std::move(w);
  } else if (auto svc = owner.lock(); svc && svc->monitor_SendSize) {
    svc->monitor_SendSize->Delta(size);
  }
  return true;
}

void WsSvrConn::onClose() {
  {
    // Ended first, so that deliveries and late commands see it.
    std::lock_guard<std::mutex> lk(mu_);
    conn_.reset();
    req_.reset();
  }
  auto svc = owner.lock();
  const Any me = selfAny();
  AnyList names;
  channelMap.Range([&](const Any& k, const Any&) {
    names.push_back(k);
    return true;
  });
  for (const Any& k : names) {
    if (const std::string* name = k.TryStr(); name && svc) svc->sc->UnsubscribeChannel(*name, me);
    // The map holds the connection itself: emptied so that nothing keeps it.
    channelMap.Remove(k);
  }
  logging::DefaultILogger()->DebugTypef("", "[断线][%s]", remoteAddr);
}

// ---- WsHttpService ----

std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(WsHttpService::RegisterFunc reg,
                                                        WsHttpService::UnregisterFunc unreg) {
  auto s = std::make_shared<WsHttpService>();
  s->sc = tasks::NewSubscribeCenterASync();
  // Topics are names from outside: a topic nobody holds any more is dropped.
  s->sc->FreeEmptyChannels = true;
  s->handefun = std::move(reg);
  s->unhandlefun = std::move(unreg);
  s->sc->ConfigASyncTaskDefaultMaxQueue(10240);
  // The commands of all connections run in one group, one at a time. The
  // group is named by the service's id rather than the service itself, so
  // the centre the service owns does not keep it alive.
  s->cmd_id_ = Any(Sprintf("WsHttpService_%d_cmd", utils::NewObjectDNA64()));
  std::weak_ptr<WsHttpService> weak = s;
  s->sc->SubscribeChannel("/cmd", s->cmd_id_,
                          [weak](const Any& sender, const std::string&, const Any&, const Any& data, const Any&,
                                 bool&) {
                            auto me = weak.lock();
                            return me ? me->onRecvCmd(sender, data) : true;
                          });
  return s;
}

HandlerPtr WsHttpService::makeHandler() {
  std::weak_ptr<WsHttpService> weak = std::static_pointer_cast<WsHttpService>(shared_from_this());
  return NewWsHandler([weak] {
    WsHandlerPlan plan;
    auto svc = weak.lock();
    if (!svc) return plan;
    {
      std::lock_guard<std::mutex> lk(svc->mu_);
      plan.limits = svc->Options.limits;
      plan.allowed_origins = svc->Options.allowed_origins;
    }
    plan.log_type = svc->LogTypeStr;
    plan.run = [svc](const WsConnPtr& conn, const std::string& remoteAddr, std::shared_ptr<const Request> req) {
      svc->onHttpHandle(conn, remoteAddr, std::move(req));
    };
    return plan;
  });
}

void WsHttpService::ConfigOptions(const std::function<void(WsServiceOptions&)>& change) {
  std::lock_guard<std::mutex> lk(mu_);
  change(Options);
}

bool WsHttpService::ConfigServiceUrl(const std::string& path) {
  std::string old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (path == ws_req_url) return false;
    old = ws_req_url;
    ws_req_url = path;
  }
  if (unhandlefun) unhandlefun(old);
  if (!path.empty() && handefun) handefun(path, makeHandler());
  return true;
}

void WsHttpService::Close() {
  const std::string path = ServiceURL();
  if (unhandlefun && !path.empty()) unhandlefun(path);
}

std::string WsHttpService::ServiceURL() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ws_req_url;
}

std::string WsHttpService::ExStatus() { return sc->StatusString(); }

void WsHttpService::ConfigMonitor(std::shared_ptr<tasks::MonitorSpeedSizeRec> send,
                                  std::shared_ptr<tasks::MonitorSpeedSizeRec> recv) {
  monitor_SendSize = std::move(send);
  monitor_RecvSize = std::move(recv);
}

int64_t WsHttpService::DispatchMessage(const std::string& topic, const Any& msg) {
  std::string text;
  if (const std::string* s = msg.TryStr()) {
    utils::JSONBuilder b;
    b.ObjectBegin();
    b.AddEscapeStr("__topic", topic);
    b.Spliter();
    b.AddEscapeStr("__msg", *s);
    b.ObjectEnd();
    text = b.String();
  } else if (value::SuperValue sv = value::SuperValue::FromAny(msg)) {
    sv.SetKeyString("__topic", topic);
    text = sv.String();
  } else {
    value::SuperValue obj = value::NewSVObject();
    obj.SetKeyValues(AnyList{Any("__topic"), Any(topic), Any("__msg"), msg});
    text = obj.String();
  }
  return sc->DispatchData(topic, Any(), Any(text), Any());
}

void WsHttpService::onHttpHandle(const WsConnPtr& conn, const std::string& remoteAddr,
                                 std::shared_ptr<const Request> req) {
  utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
    auto me = std::static_pointer_cast<WsHttpService>(shared_from_this());
    auto c = std::make_shared<WsSvrConn>(conn, me, remoteAddr, std::move(req));
    online.fetch_add(1);
    AtExit end{[&] {
      c->onClose();
      online.fetch_sub(1);
    }};
    if (OnWsConnected && !OnWsConnected(*this, *c)) return;
    Error err;
    while (true) {
      WsConn::Frame f = ReceiveMessage(conn);
      if (f.err) {
        err = f.err;
        break;
      }
      if (monitor_RecvSize) monitor_RecvSize->Delta(int64_t(f.payload.size()));
      onRecv(*c, f.type, f.payload);
    }
    logging::DefaultILogger()->DebugTypef(LogTypeStr, "接收消息出现异常:%s", err.Text());
  });
  if (conn) conn->Close();
}

void WsHttpService::onRecv(WsSvrConn& c, int type, const Bytes& payload) {
  utils::PanicHandlerWithDebugString("WsHttpService-onRecv", [&] {
    if (type != WsTextMessage) return;
    auto [sv, err] = value::NewSVFromBuf(payload);
    if (err) {
      // The peer's text escaped, its first 127 bytes and its length.
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      logging::DefaultILogger()->WarnTypef(LogTypeStr, "非法的数据:%s, from:%s, err:%s", utils::LogText(text, 127),
                                           c.remoteAddr, utils::LogText(err.Text()));
      return;
    }
    std::string topic = sv.StringByName("__topic");
    if (topic.empty()) topic = "unkown";
    if (topic == "__ECHO") {
      (void)c.SendV(sv.AsAny());
      return;
    }
    if (TransAttachInfoFlag.load()) sv.ForceByPath("__clients").SetKeyString("from-addr", c.remoteAddr);
    if (topic == "/cmd") {
      // Read the command's keys here, before the message is shared: a first
      // reading may rewrite a text node in place, which must not happen
      // while other tasks write the message out.
      (void)sv.StringByName("cmd");
      (void)sv.StringByName("channels");
      (void)sv.IntByName("request-attach");
    }
    if (OnTransTopicEx) {
      OnTransTopicEx(*this, c, topic, sv);
      return;
    }
    Any data = sv.AsAny();
    if (OnTransTopic) {
      Any r = OnTransTopic(*this, c, topic, sv);
      if (!r.IsNil()) data = r;
    }
    sc->DispatchData(topic, Any(std::static_pointer_cast<WsSvrConn>(c.shared_from_this())), data, Any());
  });
}

bool WsHttpService::onRecvCmd(const Any& sender, const Any& data) {
  auto c = sender.ObjAs<WsSvrConn>();
  if (!c) {
    logging::DefaultILogger()->WarnTypef(LogTypeStr, "命令没有Sender");
    return true;
  }
  value::SuperValue sv = value::SuperValue::FromAny(data);
  if (!sv) return true;
  const std::string cmd = sv.StringByName("cmd");
  const std::string channels = sv.StringByName("channels");
  if (cmd == "subscribe") {
    const auto [n, refused] = c->SubscribleChannel(channels);
    if (refused) {
      (void)c->SendKVS(TopicRefusal(refused));
      return true;
    }
    if (sv.Exists("request-attach")) c->trans_attach_info.store(sv.IntByName("request-attach") == 1);
    (void)c->SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n),
                             Any("client-addr"), Any(c->remoteAddr)});
  } else if (cmd == "unsubscribe") {
    const auto [n, refused] = c->UnsubscribleChannel(channels);
    if (refused) {
      (void)c->SendKVS(TopicRefusal(refused));
      return true;
    }
    (void)c->SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n)});
  }
  return true;
}

}  // namespace ephgate::net
