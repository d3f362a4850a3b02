#include "plugins/ws_clt_test_plugin.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "logging/ilogger.h"
#include "net/http/rec.h"
#include "net/ws/topic_client.h"
#include "plugins/plugin_hooks.h"
#include "tasks/default_time_wheel.h"
#include "utils/convert.h"
#include "utils/obj_factory.h"
#include "utils/panic_capture.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::plugins {

namespace {

// One test client with its publisher's pause, which Stop ends at once.
struct wsTestClient {
  net::WsHttpCltPtr clt;
  Sleeper pause;
  std::atomic<bool> stopped{false};

  void Stop() {
    stopped.store(true);
    pause.Stop();
    clt->Stop();
  }
  bool Running() const { return !stopped.load() && !clt->GetTerminated(); }
};

std::string textOf(const Any& v) {
  const std::string* s = v.TryStr();
  return s ? *s : std::string();
}

void runWsTestPublisher(const std::shared_ptr<utils::VarList>& topics, const std::shared_ptr<wsTestClient>& t,
                        int64_t dataN, Duration pause) {
  if (topics->lst.empty()) return;
  const Any first = topics->GetValueCycle(utils::RandIntn(10000));
  t->clt->SubScribleTopic(textOf(first));
  while (t->Running()) {
    const Any topic = topics->GetValueCycle(utils::RandIntn(10000));
    value::SuperValue obj = value::NewSVObject();
    obj.SetKeyString("text", utils::RandKeyString(dataN));
    obj.SetKeyInt("t", Now().UnixSec());
    (void)t->clt->PublishMessage(textOf(topic), obj);
    if (pause > Duration(0)) t->pause.SleepFor(pause);
  }
}

}  // namespace

std::string ProjWsCltTestPlug::Url() const {
  std::lock_guard<std::mutex> lk(mu_);
  return url;
}

Error ProjWsCltTestPlug::ReloadConf(const value::SuperValue& conf) {
  monitors_.Ensure();
  if (!conf) return Error();
  const std::string u = conf.StringByName("url");
  if (!u.empty()) {
    std::lock_guard<std::mutex> lk(mu_);
    url = u;
  }
  if (conf.Exists("do")) return innerDo(conf.ValueByName("do"));
  return Error();
}

WsTestParams ProjWsCltTestPlug::ParamsFromConf(const value::SuperValue& d) {
  WsTestParams p;
  if (!d || !d.IsObject()) return p;
  p.url = d.StringByName("url");
  p.client_n = d.IntByName("client-n", p.client_n);
  p.topic_n = d.IntByName("topic-n", p.topic_n);
  p.data_n = d.IntByName("data-n", p.data_n);
  p.secs = d.IntByName("secs", p.secs);
  p.sleepms = d.IntByName("sleepms", p.sleepms);
  return p;
}

Error ProjWsCltTestPlug::innerDo(const value::SuperValue& d) { return startTest(ParamsFromConf(d)); }

Error ProjWsCltTestPlug::startTest(const WsTestParams& in) {
  const std::string testUrl = in.url.empty() ? Url() : in.url;
  if (testUrl.empty()) return Error::New("缺少url");
  const WsTestLimits lim = Limits;
  // Capped so that the stop time and the pause cannot overflow.
  const int64_t secs = std::clamp<int64_t>(in.secs, -lim.max_secs, lim.max_secs);
  const int64_t sleepms = std::clamp<int64_t>(in.sleepms, 0, lim.max_secs * 1000);
  const int64_t topicN = std::min(in.topic_n, lim.max_topics);
  const int64_t dataN = std::min(in.data_n, lim.max_data);
  int64_t clientN = std::min(in.client_n, lim.max_batch_clients);
  const int64_t running = int64_t(start_n.load()) - int64_t(stop_n.load());
  const int64_t room = std::max<int64_t>(0, lim.max_running_clients - running);
  if (clientN > room) {
    logging::DefaultILogger()->WarnTypef(GetPlugID(), "测试客户端数已达上限(%d), 本次只启动%d个(请求%d个)",
                                         lim.max_running_clients, room, clientN);
    clientN = room;
  }
  const Duration dura = Second * secs;
  const Duration pause = Millisecond * sleepms;
  test_dura_ns.store(dura.Nanoseconds());

  auto topics = utils::NewVarList();
  topics->RandVars(topicN, [](int64_t) { return Any(utils::RandHexString(24)); });

  std::weak_ptr<ProjWsCltTestPlug> weak = std::static_pointer_cast<ProjWsCltTestPlug>(shared_from_this());
  for (int64_t i = 0; i < clientN; ++i) {
    auto t = std::make_shared<wsTestClient>();
    t->clt = net::NewWsHttpClt(testUrl, "");
    t->clt->ws->Options = ClientOptions;
    t->clt->ConfigMonitor(monitors_.Send(), monitors_.Recv());
    start_n.fetch_add(1);
    t->clt->OnConnectedFunc = [weak](net::WsHttpClt&) {
      if (auto me = weak.lock()) me->online_n.fetch_add(1);
    };
    t->clt->ConfigWsOnDis([weak](net::WsClient&) {
      if (auto me = weak.lock()) me->online_n.fetch_sub(1);
    });
    auto clt = t->clt;
    Error err = utils::GoFunc2([clt] { clt->Start(); }, "wsclt-test");
    if (!err)
      err =
          utils::GoFunc2([topics, t, dataN, pause] { runWsTestPublisher(topics, t, dataN, pause); }, "wsclt-test-pub");
    if (err) logging::DefaultILogger()->WarnTypef(GetPlugID(), "测试客户端启动失败:%s", err.Text());
    // The stop timers share the "" group of the time wheel: they run one
    // after another, so each only marks and closes and never waits.
    auto stop = [weak, t] {
      if (auto me = weak.lock()) me->stop_n.fetch_add(1);
      t->Stop();
    };
    if (!tasks::AfterExecute(Any(""), dura, stop)) {
      // Without its timer the client would run for good.
      logging::DefaultILogger()->WarnTypef(GetPlugID(), "测试客户端定时停止任务添加失败, 立即停止");
      stop();
    }
  }
  return Error();
}

std::pair<Any, Error> ProjWsCltTestPlug::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); },
      [this] {
        ReleaseFlag.store(1);
        monitors_.Remove();
      });
}

plugin::HttpHookResult ProjWsCltTestPlug::OnHttpDo(plugin::PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) == 1) {
    WsTestParams p;
    p.url = rec.QryAsString("url", "");
    p.client_n = rec.QryAsInt("client-n", int(p.client_n));
    p.topic_n = rec.QryAsInt("topic-n", int(p.topic_n));
    p.data_n = rec.QryAsInt("data-n", int(p.data_n));
    p.secs = rec.QryAsInt64("secs", p.secs);
    p.sleepms = rec.QryAsInt64("sleepms", p.sleepms);
    (void)startTest(p);
    rec.ResponseJSONValues("code", 0, "msg", "测试开始", "t", utils::NowString());
    return {};
  }
  value::SuperValue help = value::NewSVObject();
  help.SetKeyString("action-1", "开始测试, 参数: url, client-n, topic-n, data-n, secs, sleepms");
  WriteWsStatusPage(rec, help);
  return {};
}

plugin::HttpHookResult ProjWsCltTestPlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  value::SuperValue obj = value::NewSVObject();
  obj.SetKeyString("send-info", MonitorSpeedText(monitors_.Send()));
  obj.SetKeyString("recv-info", MonitorSpeedText(monitors_.Recv()));
  obj.SetKeyInt("online-n", online_n.load());
  obj.SetKeyInt("start-n", start_n.load());
  obj.SetKeyInt("stop-n", stop_n.load());
  obj.SetKeyString("dura", Sprintf("%v", TestDura()));
  WriteWsStatusPage(rec, obj);
  return {};
}

std::pair<ObjectRef, Error> CreateProjWsCltTestPlugFunc(const AnyList& args) {
  return {std::make_shared<ProjWsCltTestPlug>(plugin::PlugIDFromArgs(args)), Error()};
}

}  // namespace ephgate::plugins
