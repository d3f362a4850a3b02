#include "plugins/ws_service_plugin.h"

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/ws/handler.h"
#include "utils/log_text.h"
#include "utils/obj_factory.h"
#include "utils/panic_capture.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

// ---- WsServiceConn ----

WsServiceConn::WsServiceConn(std::string id, std::string addr, std::weak_ptr<PlgHttpWsService> o, net::WsConnPtr conn,
                             tasks::SubscribeCenterPtr centre)
    : WsTopicSession(std::move(conn), std::move(addr), std::move(centre), false),
      sessionid(std::move(id)),
      owner(std::move(o)) {}

size_t WsServiceConn::topicsMax() const {
  auto o = owner.lock();
  return o ? o->TopicsMax.load() : net::kWsTopicsMax;
}

Error WsServiceConn::send(net::WsPayload payload) {
  const int64_t size = int64_t(payload->size());
  Error err;
  if (size > 0) err = post(std::move(payload));
  auto o = owner.lock();
  if (err) {
    // Once per connection: a closed connection fails every later delivery
    // until its subscriptions are gone. A slow consumer's close (the first
    // failure of such a connection) has been logged by the connection itself.
    if (!warned_.exchange(true) && err != net::ErrWsSlowConsumer()) {
      logging::DefaultILogger()->WarnTypef(o ? o->GetPlugID() : std::string(), "发送Websocket数据异常:%s", err.Text());
    }
  } else if (o) {
    if (auto rec = o->Monitors().Send()) rec->Delta(size);
  }
  return err;
}

bool WsServiceConn::onRecvSendMessageFunc(const Any&, const std::string&, const Any&, const Any& data, const Any&,
                                          bool&) {
  auto o = owner.lock();
  // Data of any other kind is dropped, as SendV refuses it.
  if (net::WsPayload frame = FrameOf(data, o ? &o->frames_ : nullptr)) (void)send(std::move(frame));
  return true;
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
    net::WsFrameCache::ForgetTaskFrame();
    return Error();
  }
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(values);
  ex->DispatchData(topic, Any(), obj.AsAny(), Any());
  net::WsFrameCache::ForgetTaskFrame();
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
    auto c = std::make_shared<WsServiceConn>(utils::RandKeyString(24), remoteAddr, me, conn, ex);
    const Any cAny(c);
    std::weak_ptr<WsServiceConn> weak = c;
    ex->SubscribeChannel(
        c->sessionid, cAny,
        [weak](const Any& sender, const std::string& ch, const Any& id, const Any& data, const Any& tag, bool& stop) {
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
    // Refused frames are told as the listener's refusals are, so a peer
    // cannot write the log as fast as it sends: a line at most every 10 s per
    // reason with the count and the last frame's text.
    if (type != net::WsTextMessage) {
      net::NoteWsRefusal("WebSocket message to net.ws.service dropped: not text", c.remoteAddr,
                         Sprintf("收到非法的Websocket数据, msgtype:%d, from:%s", type, c.remoteAddr));
      return;
    }
    auto [sv, err] = value::NewSVFromBuf(payload);
    if (err) {
      // The peer's text escaped, its first 127 bytes and its length.
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      net::NoteWsRefusal("WebSocket message to net.ws.service dropped: not JSON", c.remoteAddr,
                         Sprintf("收到非法的Websocket数据:%s, from:%s, err:%s", utils::LogText(text, 127), c.remoteAddr,
                                 utils::LogText(err.Text())));
      return;
    }
    std::string topic = sv.StringByName("__topic");
    if (topic.empty()) topic = "unkown";
    if (topic == "/cmd") {
      c.AnswerCommand(sv);
      return;
    }
    if (topic == "__ECHO") {
      (void)c.SendV(sv.AsAny());
      return;
    }
    if (auto ex = Centre())
      ex->DispatchData(topic, Any(std::static_pointer_cast<WsServiceConn>(c.shared_from_this())), sv.AsAny(), Any());
    net::WsFrameCache::ForgetTaskFrame();
  });
}

std::pair<ObjectRef, Error> CreatePlgHttpWsServiceFunc(const AnyList& args) {
  return {std::make_shared<PlgHttpWsService>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
