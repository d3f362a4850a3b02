#include "plugins/ws_service_plugin.h"

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/ws_handler.h"
#include "utils/log_text.h"
#include "utils/obj_factory.h"
#include "utils/panic_capture.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

// ---- WsServiceConn ----

WsServiceConn::WsServiceConn(std::string id, std::string addr, std::weak_ptr<PlgHttpWsService> o,
                             net::WsConnPtr conn)
    : sessionid(std::move(id)), remoteAddr(std::move(addr)), owner(std::move(o)), conn_(std::move(conn)) {}

Any WsServiceConn::selfAny() { return Any(std::static_pointer_cast<WsServiceConn>(shared_from_this())); }

tasks::SubscribeCenterPtr WsServiceConn::centre() const {
  auto o = owner.lock();
  return o ? o->Centre() : nullptr;
}

bool WsServiceConn::Ended() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !conn_;
}

std::pair<std::vector<std::string>, Error> WsServiceConn::commandNames(const std::string& topics, bool subscribe) {
  auto o = owner.lock();
  const size_t max = o ? o->TopicsMax.load() : net::kWsTopicsMax;
  return net::TopicCommandNames(topics, subscribe, size_t(channelMap.Count()), max,
                                [this](const std::string& n) { return channelMap.Contain(Any(n)); });
}

std::pair<int64_t, Error> WsServiceConn::SubscribleChannel(const std::string& topics) {
  auto ex = centre();
  if (!ex) return {0, {}};
  auto [names, refused] = commandNames(topics, true);
  if (refused) return {0, refused};
  int64_t n = 0;
  std::weak_ptr<WsServiceConn> weak = std::static_pointer_cast<WsServiceConn>(shared_from_this());
  for (const std::string& name : names) {
    if (channelMap.Contain(Any(name))) continue;
    ex->SubscribeChannel(name, selfAny(),
                         [weak](const Any& sender, const std::string& ch, const Any& id, const Any& data,
                                const Any& tag, bool& stop) {
                           auto c = weak.lock();
                           return c ? c->onRecvSendMessageFunc(sender, ch, id, data, tag, stop) : true;
                         });
    channelMap.Set(Any(name), selfAny());
    n++;
  }
  return {n, {}};
}

std::pair<int64_t, Error> WsServiceConn::UnsubscribleChannel(const std::string& topics) {
  auto ex = centre();
  auto [names, refused] = commandNames(topics, false);
  if (refused) return {0, refused};
  int64_t n = 0;
  for (const std::string& name : names) {
    if (!channelMap.Contain(Any(name))) continue;
    if (ex) ex->UnsubscribeChannel(name, selfAny());
    channelMap.Remove(Any(name));
    n++;
  }
  return {n, {}};
}

Error WsServiceConn::SendV(const Any& v) {
  net::WsPayload payload;
  if (const std::string* s = v.TryStr()) {
    payload = std::make_shared<const Bytes>(s->begin(), s->end());
  } else if (const Bytes* b = v.TryBytes()) {
    payload = std::make_shared<const Bytes>(*b);
  } else if (value::SuperValue sv = value::SuperValue::FromAny(v)) {
    payload = std::make_shared<const Bytes>(sv.AsJSONBytesEx(false, true));
  } else {
    return Error::New(Sprintf("未知的发送数据:%v", v));
  }
  return send(std::move(payload));
}

Error WsServiceConn::send(net::WsPayload payload) {
  const int64_t size = int64_t(payload->size());
  Error err;
  if (size > 0) {
    net::WsConnPtr c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = conn_;
    }
    err = c ? c->Post(net::WsTextMessage, std::move(payload)) : net::ErrWsNotConnected();
  }
  auto o = owner.lock();
  if (err) {
    logging::DefaultILogger()->WarnTypef(o ? o->GetPlugID() : std::string(), "发送Websocket数据异常:%s",
                                         err.Text());
  } else if (o) {
    if (auto rec = o->Monitors().Send()) rec->Delta(size);
  }
  return err;
}

Error WsServiceConn::SendKVS(const AnyList& kv) {
  if (kv.empty()) return Error::New("没有需要发送的数据");
  if (kv.size() == 1) return SendV(kv[0]);
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(kv);
  return SendV(obj.AsAny());
}

bool WsServiceConn::onRecvSendMessageFunc(const Any&, const std::string&, const Any&, const Any& data, const Any&,
                                          bool&) {
  value::SuperValue sv = value::SuperValue::FromAny(data);
  auto o = owner.lock();
  if (!sv || !o) {
    (void)SendV(data);
    return true;
  }
  (void)send(o->frames_.Get(data, [&sv] { return sv.AsJSONBytesEx(false, true); }));
  return true;
}

void WsServiceConn::onClose() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn_.reset();
  }
  auto ex = centre();
  const Any me = selfAny();
  AnyList names;
  channelMap.Range([&](const Any& k, const Any&) {
    names.push_back(k);
    return true;
  });
  for (const Any& k : names) {
    if (const std::string* name = k.TryStr(); name && ex) ex->UnsubscribeChannel(*name, me);
    // The map holds the connection itself: emptied so that nothing keeps it.
    channelMap.Remove(k);
  }
}

// ---- PlgHttpWsService ----

PlgHttpWsService::PlgHttpWsService(std::string id)
    : PlgBase(id), paths_(std::make_shared<plugin::PlgHttpPaths>(std::move(id))) {}

void PlgHttpWsService::SetPlugID(const std::string& id) {
  PlgBase::SetPlugID(id);
  paths_->SetOwner(id);
}

std::string PlgHttpWsService::ServiceUrl() const {
  std::lock_guard<std::mutex> lk(mu_);
  return serviceUrl;
}

tasks::SubscribeCenterPtr PlgHttpWsService::Centre() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ws_ex;
}

Error PlgHttpWsService::ReloadConf(const value::SuperValue& conf) {
  if (!conf) return Error();
  if (!Centre()) {
    auto ex = tasks::NewSubscribeCenterASync();
    // Topics and session ids come and go with the connections: a channel
    // nobody holds any more is dropped.
    ex->FreeEmptyChannels = true;
    std::lock_guard<std::mutex> lk(mu_);
    if (!ws_ex) ws_ex = std::move(ex);
  }
  monitors_.Ensure(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto [given, origins] = AllowOriginsOf(conf); given) allowOrigins_ = std::move(origins);
    size_t topics = TopicsMax.load();
    ApplyWsBounds(conf, Limits, topics);
    TopicsMax.store(topics);
  }
  if (conf.Exists("serviceurl")) {
    const std::string url = conf.StringByName("serviceurl");
    std::string old;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (url == serviceUrl) return Error();
      old = serviceUrl;
      serviceUrl = url;
    }
    if (!old.empty()) paths_->Unregister(old);
    if (!url.empty()) {
      // The handler keeps the plugin: the path serves with this plugin's
      // centre for as long as it stays registered, also after Close.
      auto me = std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
      (void)paths_->Register(url, net::NewWsHandler([me] {
                               net::WsHandlerPlan plan;
                               std::lock_guard<std::mutex> lk(me->mu_);
                               plan.limits = me->Limits;
                               plan.allowed_origins = me->allowOrigins_;
                               plan.log_type = me->GetPlugID();
                               plan.run = [me](const net::WsConnPtr& conn, const std::string& remoteAddr,
                                               std::shared_ptr<const net::Request>) {
                                 me->onHttpHandle(conn, remoteAddr);
                               };
                               return plan;
                             }));
    }
  }
  return Error();
}

Error PlgHttpWsService::Close() {
  monitors_.Remove();
  return Error();
}

Error PlgHttpWsService::DispatchData(const std::string& topic, const Any&, const Any& data, const Any&) {
  return SendKVs(topic, AnyList{data});
}

Error PlgHttpWsService::SendKVs(const std::string& topic, const AnyList& values) {
  auto ex = Centre();
  if (!ex) return Error();
  if (values.size() == 1) {
    if (value::SuperValue sv = value::SuperValue::FromAny(values[0])) ex->DispatchData(topic, Any(), sv.AsAny(), Any());
    return Error();
  }
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(values);
  ex->DispatchData(topic, Any(), obj.AsAny(), Any());
  return Error();
}

void PlgHttpWsService::SubscribeChannel(const std::string& channelid, const Any& subscribeid,
                                        tasks::SubscribeCallBack cb) {
  if (auto ex = Centre()) ex->SubscribeChannel(channelid, subscribeid, std::move(cb));
}

bool PlgHttpWsService::UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) {
  auto ex = Centre();
  return ex ? ex->UnsubscribeChannel(channelid, subscribeid) : false;
}

plugin::HttpHookResult PlgHttpWsService::OnHttpStatus(plugin::PlgHttpRec& rec) {
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyString("now", utils::NowString());
  obj.SetKeyInt("online-cnt", online.load());
  obj.SetKeyString("service-url", ServiceUrl());
  obj.SetKeyString("recv-info", MonitorInfo(monitors_.Recv()));
  obj.SetKeyString("send-info", MonitorInfo(monitors_.Send()));
  WriteWsStatusPage(rec, obj);
  return {};
}

void PlgHttpWsService::onHttpHandle(const net::WsConnPtr& conn, const std::string& remoteAddr) {
  utils::PanicHandlerWithDebugString("WsHttpService-onHttpHandle", [&] {
    auto ex = Centre();
    if (!ex) return;
    auto me = std::static_pointer_cast<PlgHttpWsService>(shared_from_this());
    auto c = std::make_shared<WsServiceConn>(utils::RandKeyString(24), remoteAddr, me, conn);
    const Any cAny(c);
    std::weak_ptr<WsServiceConn> weak = c;
    ex->SubscribeChannel(c->sessionid, cAny,
                         [weak](const Any& sender, const std::string& ch, const Any& id, const Any& data,
                                const Any& tag, bool& stop) {
                           auto cc = weak.lock();
                           return cc ? cc->onRecvSendMessageFunc(sender, ch, id, data, tag, stop) : true;
                         });
    ex->DispatchData("/onconnected", cAny, Any("onconnect"), Any());
    online.fetch_add(1);
    AtExit end{[&] {
      online.fetch_sub(1);
      ex->UnsubscribeChannel(c->sessionid, cAny);
      c->onClose();
    }};
    while (true) {
      net::WsConn::Frame f = net::ReceiveMessage(conn);
      if (f.err) break;
      if (auto rec = monitors_.Recv()) rec->Delta(int64_t(f.payload.size()));
      onRecv(*c, f.type, f.payload);
    }
  });
}

void PlgHttpWsService::onRecv(WsServiceConn& c, int type, const Bytes& payload) {
  utils::PanicHandlerWithDebugString("PlgHttpWsService-onRecv", [&] {
    if (type != net::WsTextMessage) {
      logging::DefaultILogger()->WarnTypef(GetPlugID(), "收到非法的Websocket数据, msgtype:%d, from:%s", type,
                                           c.remoteAddr);
      return;
    }
    auto [sv, err] = value::NewSVFromBuf(payload);
    if (err) {
      // The peer's text escaped, its first 127 bytes and its length.
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      logging::DefaultILogger()->WarnTypef(GetPlugID(), "收到非法的Websocket数据:%s, from:%s, err:%s",
                                           utils::LogText(text, 127), c.remoteAddr, utils::LogText(err.Text()));
      return;
    }
    std::string topic = sv.StringByName("__topic");
    if (topic.empty()) topic = "unkown";
    if (topic == "/cmd") {
      onRecvCmd(c, sv);
      return;
    }
    if (topic == "__ECHO") {
      (void)c.SendV(sv.AsAny());
      return;
    }
    if (auto ex = Centre())
      ex->DispatchData(topic, Any(std::static_pointer_cast<WsServiceConn>(c.shared_from_this())), sv.AsAny(), Any());
  });
}

void PlgHttpWsService::onRecvCmd(WsServiceConn& c, const value::SuperValue& msg) {
  const std::string cmd = msg.StringByName("cmd");
  const std::string channels = msg.StringByName("channels");
  if (cmd == "subscribe") {
    const auto [n, refused] = c.SubscribleChannel(channels);
    if (refused) {
      (void)c.SendKVS(net::TopicRefusal(refused));
      return;
    }
    if (msg.Exists("request-attach")) c.trans_attach_info.store(msg.IntByName("request-attach") == 1);
    (void)c.SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n),
                            Any("client-addr"), Any(c.remoteAddr)});
  } else if (cmd == "unsubscribe") {
    const auto [n, refused] = c.UnsubscribleChannel(channels);
    if (refused) {
      (void)c.SendKVS(net::TopicRefusal(refused));
      return;
    }
    (void)c.SendKVS(AnyList{Any("code"), Any(0), Any("channels"), Any(channels), Any("n"), Any::Int64(n)});
  }
}

std::pair<ObjectRef, Error> CreatePlgHttpWsServiceFunc(const AnyList& args) {
  return {std::make_shared<PlgHttpWsService>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
