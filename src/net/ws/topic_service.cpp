#include "net/ws/topic_service.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/http/refusal_log.h"
#include "net/ws/handler.h"
#include "net/ws/held_sends.h"
#include "utils/counters.h"
#include "utils/escape.h"
#include "utils/json_builder.h"
#include "utils/log_text.h"
#include "utils/panic_capture.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::net {

// ---- WsSvrConn ----

WsSvrConn::WsSvrConn(WsConnPtr conn, const std::shared_ptr<WsHttpService>& o, std::string addr,
                     std::shared_ptr<const Request> req)
    : WsTopicSession(std::move(conn), std::move(addr), o->sc, true), owner(o), req_(std::move(req)) {}

std::shared_ptr<const Request> WsSvrConn::UpgradeRequest() const { return Ended() ? nullptr : req_; }

std::string WsSvrConn::LastWarning() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastWarning_;
}

size_t WsSvrConn::topicsMax() const {
  auto svc = owner.lock();
  if (!svc) return kWsTopicsMax;
  std::lock_guard<std::mutex> lk(svc->mu_);
  return svc->Options.topics_max;
}

bool WsSvrConn::onChannelRecv(const Any& sender, const std::string&, const Any&, const Any& data, const Any&, bool&) {
  if (Ended()) return true;
  auto svc = owner.lock();
  WsPayload frame;
  value::SuperValue sv = value::SuperValue::FromAny(data);
  std::shared_ptr<WsSvrConn> from;
  if (sv && trans_attach_info.load() && (from = sender.ObjAs<WsSvrConn>())) {
    // The shared message stays as it is: these subscribers get a copy, made
    // once for all of them by the sender, whose address it carries.
    frame = from->attachedFrames.Get(data, [&] {
      value::SuperValue copy = sv.Clone();
      copy.ForceByPath("info").SetKeyString("from-addr", from->remoteAddr);
      return copy.AsJSONBytes(false);
    });
  } else {
    frame = FrameOf(data, svc ? &svc->frames_ : nullptr);
  }
  if (!frame) {
    std::fputs(Sprintf("[WsSvrConn.onChannelRecv]未知的分发数据:%v\r\n", data).c_str(), stderr);
    return false;
  }
  const int64_t size = int64_t(frame->size());
  Error err = post(std::move(frame));
  if (err) {
    std::string w = Sprintf("[%s]发送数据出现异常:%s", utils::NowString(), err.Text());
    std::lock_guard<std::mutex> lk(mu_);
    lastWarning_ = std::move(w);
  } else if (svc && svc->monitor_SendSize) {
    svc->monitor_SendSize->Delta(size);
  }
  return true;
}

// ---- WsHttpService ----

std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(WsHttpService::RegisterFunc reg,
                                                        WsHttpService::UnregisterFunc unreg) {
  auto s = std::make_shared<WsHttpService>();
  // A delivery only queues a frame on the subscriber's own writer, so the
  // publisher's task hands a message to all subscribers itself: each
  // connection still gets one publisher's messages in publishing order, and
  // no task is started per delivery. Mode 1: every subscriber is visited.
  s->sc = tasks::NewSubscribeCenter();
  s->sc->ConfigDispMode(1);
  // Topics are names from outside: a topic nobody holds any more is dropped.
  s->sc->FreeEmptyChannels = true;
  s->handefun = std::move(reg);
  s->unhandlefun = std::move(unreg);
  // The commands of all connections run in one group, one at a time. The
  // group is named by the service's id rather than the service itself, so
  // the centre the service owns does not keep it alive.
  s->cmd_id_ = Any(Sprintf("WsHttpService_%d_cmd", utils::NewObjectDNA64()));
  std::weak_ptr<WsHttpService> weak = s;
  s->sc->SubscribeChannel(
      "/cmd", s->cmd_id_,
      [weak](const Any& sender, const std::string&, const Any&, const Any& data, const Any&, bool&) {
        auto me = weak.lock();
        if (!me) return true;
        // The task does not keep the connection that sent the
        // command: the group keeps its last task for the status
        // reports, and a connection that has gone has nothing
        // to be answered.
        const std::shared_ptr<WsSvrConn> conn = sender.ObjAs<WsSvrConn>();
        const std::weak_ptr<WsSvrConn> from = conn;
        const Any other = conn ? Any() : sender;
        // Refused when the group holds its bound of commands.
        return !tasks::DefaultWorkers()->PostTaskFunc(me->cmd_id_, [weak, from, byConn = conn != nullptr, other, data] {
          auto svc = weak.lock();
          if (!svc) return;
          if (!byConn) {
            svc->onRecvCmd(other, data);
          } else if (auto c = from.lock()) {
            svc->onRecvCmd(Any(c), data);
          }
        });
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
  const int64_t n = sc->DispatchData(topic, Any(), Any(text), Any());
  WsFrameCache::ForgetTaskFrame();
  return n;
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
    // A burst of messages from this peer goes to each subscriber in one send
    // rather than one per message: what its publishes post is held until no
    // further message has been read ahead (or enough are held), and always
    // before this task may wait.
    WsHeldSends held;
    while (true) {
      if (!conn || !conn->MessageWaiting() || held.Full()) held.Flush();
      WsConn::Frame f = ReceiveMessage(conn);
      if (f.err) {
        err = f.err;
        break;
      }
      if (monitor_RecvSize) monitor_RecvSize->Delta(int64_t(f.payload.size()));
      onRecv(*c, f.type, f.payload);
      held.CountMessage();
    }
    held.Flush();
    logging::DefaultILogger()->DebugTypef(LogTypeStr, "接收消息出现异常:%s", err.Text());
  });
  if (conn) conn->Close();
}

void WsHttpService::onRecv(WsSvrConn& c, int type, const Bytes& payload) {
  utils::PanicHandlerWithDebugString("WsHttpService-onRecv", [&] {
    if (type != WsTextMessage) return;
    auto [sv, err] = value::NewSVFromBuf(payload);
    if (err) {
      // Told as the listener's refusals are, so a peer cannot write the log
      // as fast as it sends: a line at most every 10 s with the count and the
      // last frame's text (escaped, its first 127 bytes and its length).
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      internal::NoteConnRefusal("WebSocket message dropped: not JSON", c.remoteAddr,
                                Sprintf("非法的数据:%s, from:%s, err:%s", utils::LogText(text, 127), c.remoteAddr,
                                        utils::LogText(err.Text())));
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
    WsFrameCache::ForgetTaskFrame();
  });
}

bool WsHttpService::onRecvCmd(const Any& sender, const Any& data) {
  auto c = sender.ObjAs<WsSvrConn>();
  if (!c) {
    logging::DefaultILogger()->WarnTypef(LogTypeStr, "命令没有Sender");
    return true;
  }
  if (value::SuperValue sv = value::SuperValue::FromAny(data)) c->AnswerCommand(sv);
  return true;
}

}  // namespace ephgate::net
