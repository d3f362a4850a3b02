#include "plugins/ws_clt_ex_plugin.h"

#include "base/format.h"
#include "logging/ilogger.h"
#include "net/http/rec.h"
#include "plugin/startup_args.h"
#include "plugins/plugin_hooks.h"
#include "utils/mask_secrets.h"
#include "utils/obj_factory.h"
#include "utils/panic_capture.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

ProjWsCltExPlug::ProjWsCltExPlug(std::string ctorId) : plugId(std::move(ctorId)) {}

std::weak_ptr<ProjWsCltExPlug> ProjWsCltExPlug::weakSelf() {
  return std::static_pointer_cast<ProjWsCltExPlug>(shared_from_this());
}

Error ProjWsCltExPlug::ReloadConf(const value::SuperValue& conf) {
  monitors_.Ensure();
  if (conf) {
    if (conf.Exists("request-attach")) {
      const int64_t v = conf.IntByName("request-attach");
      request_attach.store(v);
      if (auto c = Client()) c->RequestAttachInfoFlag.store(v);
    }
    if (conf.Exists("url")) {
      std::string url = utils::ReplacePlaceholder(conf.StringByName("url"), "$$", "$$");
      url = plugin::ReplacePlaceholderForFileName(url);
      if (auto c = Client()) {
        c->ConfigWsReqUrl(url, "");
      } else if (!url.empty()) {
        makeClient(url);
      }
    }
  }
  if (!Centre()) {
    auto centre = tasks::NewSubscribeCenterASync();
    auto weak = weakSelf();
    centre->OnSubChannel = [weak](const std::string& topic, int64_t n) {
      if (auto me = weak.lock()) me->onWsCltExSubChannel(topic, n);
    };
    centre->OnUnSubChannel = [weak](const std::string& topic, int64_t n) {
      if (auto me = weak.lock()) me->onWsCltExUnSubChannel(topic, n);
    };
    ex.store(centre);
  }
  return Error();
}

void ProjWsCltExPlug::makeClient(const std::string& url) {
  auto c = net::NewWsHttpClt(url, "");
  c->ws->Options = ClientOptions;
  c->RequestAttachInfoFlag.store(request_attach.load());
  auto weak = weakSelf();
  c->ConfigOnRecvTopic([weak](net::WsHttpClt& clt, const std::string& topic, const Any& msg) {
    if (auto me = weak.lock()) me->innerOnWsRecvTopic(clt, topic, msg);
  });
  c->ConfigWsOnConnectErr([weak](net::WsClient& w, const Error& err) {
    if (auto me = weak.lock()) me->onWsCltExConnectErr(w, err);
  });
  c->OnConnectedFunc = [weak](net::WsHttpClt&) {
    if (auto me = weak.lock()) me->conn_n.fetch_add(1);
  };
  c->ConfigMonitor(monitors_.Send(), monitors_.Recv());
  wsclt.store(c);
  // Topics subscribed locally before the client existed go to the server too
  // (published first, so a subscription coming meanwhile is not missed).
  if (auto centre = Centre()) {
    for (const std::string& topic : centre->GetChannelIDList()) {
      if (topic != "*" && centre->ChannelSubscribeCount(topic) > 0) c->SubScribleTopic(topic);
    }
  }
  Error err = utils::GoFunc2([c] { c->Start(); }, "wsclt-ex");
  if (err) logging::DefaultILogger()->WarnTypef(GetPlugID(), "启动WS客户端失败:%s", err.Text());
}

void ProjWsCltExPlug::onWsCltExConnectErr(net::WsClient& c, const Error& err) {
  logging::DefaultILogger()->WarnTypef(GetPlugID(), "[%d]连接服务器(%s)异常:%s", PlugDNA(),
                                       utils::MaskedLogText(c.GetWsReqUrl()), utils::MaskedLogText(err.Text()));
}

void ProjWsCltExPlug::innerOnWsRecvTopic(net::WsHttpClt& c, const std::string& topic, const Any& msg) {
  auto centre = Centre();
  if (!centre) return;
  centre->DispatchData(topic, Any(c.shared_from_this()), msg, Any(shared_from_this()));
}

void ProjWsCltExPlug::onWsCltExSubChannel(const std::string& topic, int64_t) {
  if (topic == "*") return;
  if (auto c = Client()) c->SubScribleTopic(topic);
}

void ProjWsCltExPlug::onWsCltExUnSubChannel(const std::string& topic, int64_t remaining) {
  if (remaining > 0 || topic == "*") return;
  if (auto c = Client()) (void)c->UnsubScribleTopic(topic);
}

void ProjWsCltExPlug::SubscribeChannel(const std::string& channelid, const Any& subscribeid,
                                       tasks::SubscribeCallBack cb) {
  if (auto centre = Centre()) centre->SubscribeChannel(channelid, subscribeid, std::move(cb));
}

bool ProjWsCltExPlug::UnsubscribeChannel(const std::string& channelid, const Any& subscribeid) {
  auto centre = Centre();
  return centre ? centre->UnsubscribeChannel(channelid, subscribeid) : false;
}

Error ProjWsCltExPlug::SendKVs(const std::string& topic, const AnyList& values) {
  auto c = Client();
  if (!c) return Error::New("WS连接尚未进行创建");
  if (values.size() == 1) return c->PublishMessage(topic, values[0]);
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyValues(values);
  return c->PublishMessage(topic, obj);
}

Error ProjWsCltExPlug::DispatchData(const std::string& topic, const Any&, const Any& data, const Any&) {
  return SendKVs(topic, AnyList{data});
}

plugin::HttpHookResult ProjWsCltExPlug::OnHttpDo(plugin::PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) == 1) {
    if (auto c = Client()) c->BreakConnect(Sprintf("[%s]HttpDo请求断线!", utils::NowString()));
    rec.ResponseJSONValues("code", 0, "msg", "请求断线成功!");
    return {};
  }
  value::SuperValue help = value::NewSVObject();
  help.SetKeyString("action-1", "请求断线");
  WriteWsStatusPage(rec, help);
  return {};
}

plugin::HttpHookResult ProjWsCltExPlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  auto c = Client();
  auto centre = Centre();
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyString("send-info", MonitorSpeedText(monitors_.Send()));
  obj.SetKeyString("recv-info", MonitorSpeedText(monitors_.Recv()));
  obj.SetKeyInt("conn-n", conn_n.load());
  obj.SetKeyString("ex", centre ? centre->StatusString() : std::string());
  obj.SetKeyString("ws-sub-topic", c ? c->GetSubscribleTopics() : std::string());
  obj.SetKeyBool("connected", c && c->IsConnected());
  obj.SetKeyString("lastdis", c ? c->LastDisreason() : std::string());
  WriteWsStatusPage(rec, obj);
  return {};
}

std::pair<Any, Error> ProjWsCltExPlug::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); },
      [this] {
        ReleaseFlag.store(1);
        if (auto c = Client()) c->Stop();
        monitors_.Remove();
      });
}

std::pair<ObjectRef, Error> CreateProjWsCltExPlugFunc(const AnyList& args) {
  return {std::make_shared<ProjWsCltExPlug>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
