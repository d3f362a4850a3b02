#include "plugin/inner_ex.h"

#include "base/format.h"
#include "logging/ilogger.h"
#include "plugin/capabilities.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "utils/counters.h"
#include "utils/obj_factory.h"

namespace ephgate::plugin {

using linkdetail::Route;

namespace {

constexpr const char* kNoRoute = "插件[%s]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter";

void callBackOf(const Any& data, const Any& sender, const Error& err) {
  if (auto* cb = AsCap<ICallBack>(data)) cb->CallBack(sender, err);
}

std::string hexAddr(const void* p) { return Sprintf("0x%x", Any::Uint64(reinterpret_cast<uintptr_t>(p))); }

}  // namespace

InnerExPtr NewInnerEx() { return std::make_shared<InnerEx>(); }

Any InnerEx::self() {
  auto s = weak_from_this().lock();
  return s ? Any(s) : Any();
}

ObjectRef InnerEx::owner() {
  std::lock_guard lk(mu_);
  return ownerPlug_.lock();
}

std::string InnerEx::prefixed(const std::string& topic) {
  std::lock_guard lk(mu_);
  return topicPrefix_.empty() ? topic : topicPrefix_ + topic;
}

void InnerEx::warnNoRoute(const std::string& id) { logging::DefaultILogger()->WarnTypef(TypeStr(), kNoRoute, id); }

bool InnerEx::IsValid() { return target_.Cached() && ReleaseFlag.load() == 0; }

bool InnerEx::ConfIsChanged() {
  std::lock_guard lk(mu_);
  return confIsChanged_;
}

void InnerEx::ConfigOwnerPlug(const ObjectRef& o) {
  std::lock_guard lk(mu_);
  ownerPlug_ = o;
}

void InnerEx::ConfigJsonFields(std::string fields) {
  std::lock_guard lk(mu_);
  jsonfields_ = std::move(fields);
}

void InnerEx::ConfigTypeStr(std::string s) {
  std::lock_guard lk(mu_);
  typeStr_ = std::move(s);
}

std::string InnerEx::TypeStr() {
  std::lock_guard lk(mu_);
  return typeStr_;
}

void InnerEx::Reset() {
  UnSubscribePre();
  target_.Clear();
}

void InnerEx::SetTaskTopic(std::string topic) {
  std::lock_guard lk(mu_);
  taskTopic_ = std::move(topic);
}

std::string InnerEx::TaskTopic() {
  std::lock_guard lk(mu_);
  return taskTopic_;
}

std::string InnerEx::PlugID() { return target_.ID(); }

std::string InnerEx::SubscribeTopic() {
  std::lock_guard lk(mu_);
  return subscribeTopic_;
}

void InnerEx::SetInnerPlugId(const std::string& id) {
  if (PlugID() == id) return;
  UnSubscribePre();
  target_.SetID(id, false);
}

void InnerEx::Release() {
  UnSubscribePre();
  ReleaseFlag.store(1);
  target_.Freeze();
}

bool InnerEx::IsRelease() { return ReleaseFlag.load() == 1; }

std::string InnerEx::GetTempl() {
  std::string t;
  {
    std::lock_guard lk(mu_);
    t = templ_;
  }
  return linkdetail::expandTemplate(t, owner());
}

std::string InnerEx::String() const {
  ObjectRef o;
  {
    std::lock_guard lk(mu_);
    o = ownerPlug_.lock();
  }
  if (o) return Sprintf("%s(%s)-InnerEx", o->String(), o->TypeName());
  return hexAddr(this) + "-InnerEx";
}

std::string InnerEx::StatusString() {
  ObjectRef p = target_.Cached();
  if (p) return Sprintf("%s-%s(%s)-%s", PlugID(), p->TypeName(), hexAddr(p.get()), TaskTopic());
  return PlugID() + "(nil)";
}

void InnerEx::SetPlug(const ObjectRef& obj) { target_.Pin(obj); }

uint32_t InnerEx::CheckDNA() {
  uint32_t v = objdna_.load();
  if (v != 0) return v;
  uint32_t fresh = utils::NewObjectDNA();
  return objdna_.compare_exchange_strong(v, fresh) ? fresh : v;
}

ObjectRef InnerEx::checkGetPlug() { return target_.Get(); }

void InnerEx::UnSubscribePre() {
  std::string topic;
  ObjectRef target;
  {
    std::lock_guard lk(mu_);
    topic = subscribeTopic_;
    target = subPlug_.lock();
  }
  if (topic.empty()) return;
  if (!target) target = checkGetPlug();
  if (!target || !linkdetail::unsubscribeOn(target, topic, self())) return;
  std::lock_guard lk(mu_);
  if (subscribeTopic_ == topic) {
    subscribeTopic_.clear();
    subPlug_.reset();
  }
}

Error InnerEx::SubscribeFromConf(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb) {
  if (!conf) return Error();
  std::string topic = utils::ReplacePlaceholder(conf.StringByName("topic"), "$$", "$$");
  return Subscribe(ReplacePlaceholderForFileName(topic), cb);
}

Error InnerEx::Subscribe(const std::string& topic, const tasks::SubscribeCallBack& cb) {
  if (IsRelease()) return Error::New("当前插件已经被释放");
  const std::string t = prefixed(topic);
  ObjectRef target = checkGetPlug();
  {
    std::lock_guard lk(mu_);
    if (t == subscribeTopic_) {
      // Unchanged, unless the plugin it was made on has been replaced.
      if (t.empty() || !target) return Error();
      auto on = subPlug_.lock();
      if (on == target) return Error();
    }
  }
  if (!target) return Error::New(Sprintf("[%s]找不到对应的插件进行订阅", PlugID()));
  UnSubscribePre();
  {
    std::lock_guard lk(mu_);
    subscribeTopic_ = t;
    subPlug_.reset();
  }
  if (t.empty()) return Error::New("没有设定订阅主题");
  if (linkdetail::subscribeOn(target, t, self(), cb)) {
    std::lock_guard lk(mu_);
    if (subscribeTopic_ == t) subPlug_ = target;
  }
  return Error();
}

std::pair<std::string, Error> InnerEx::SubscribeEx(const std::string& topic, const Any& subscribeid,
                                                   const tasks::SubscribeCallBack& cb) {
  if (IsRelease()) return {"", Error::New("当前插件已经被释放")};
  if (topic.empty()) return {"", Error::New("请指定订阅主题!")};
  const std::string t = prefixed(topic);
  ObjectRef target = checkGetPlug();
  if (!target) return {"", Error::New(Sprintf("[%s]找不到对应的插件进行订阅", PlugID()))};
  if (!linkdetail::subscribeOn(target, t, subscribeid, cb)) {
    return {"", Error::New(Sprintf("[%s]插件[%v]不能进行阅", PlugID(), Any(target)))};
  }
  return {t, Error()};
}

void InnerEx::UnSubscribeEx(const std::string& topic, const Any& subscribeid) {
  ObjectRef target = checkGetPlug();
  if (target) linkdetail::unsubscribeOn(target, topic, subscribeid);
}

Error InnerEx::ReloadConf(const value::SuperValue& conf) {
  {
    std::lock_guard lk(mu_);
    confIsChanged_ = false;
  }
  if (!conf) return Error();
  auto applyId = [this](const std::string& id) {
    if (PlugID() == id) return;
    UnSubscribePre();
    target_.SetID(id, true);
    std::lock_guard lk(mu_);
    confIsChanged_ = true;
  };
  if (!conf.IsObject()) {
    applyId(conf.String());
    return Error();
  }
  conf.CheckStrFunc("id", applyId);
  conf.CheckExistsStrFunc("templ", [this](const std::string& t) {
    std::string expanded = utils::ReplacePlaceholder(t, "$$", "$$");
    std::lock_guard lk(mu_);
    if (expanded != templ_) {
      templ_ = std::move(expanded);
      confIsChanged_ = true;
    }
  });
  conf.CheckExistsStrFunc("jsonfields", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    jsonfields_ = s;
  });
  conf.CheckExistsStrFunc("topic", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    taskTopic_ = s;
  });
  conf.CheckExistsStrFunc("topic-prefix", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    topicPrefix_ = s;
  });
  return Error();
}

Error InnerEx::ReloadConfAndSubscribe(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb) {
  (void)ReloadConf(conf);
  return SubscribeFromConf(conf, cb);
}

Error InnerEx::ReloadTaskConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart,
                              LinkTaskFunc onStop) {
  if (!conf) return Error();
  conf.CheckStrFunc("topic", [this](const std::string& s) { SetTaskTopic(s); });
  if (conf.Exists("interval")) {
    std::weak_ptr<Object> w = weak_from_this();
    task_.apply(
        conf.IntByName("interval"), CheckDNA(),
        [w] {
          auto s = std::static_pointer_cast<InnerEx>(w.lock());
          return !s || s->IsRelease();
        },
        std::move(onTick), std::move(onStart), std::move(onStop));
  }
  return Error();
}

void InnerEx::OutputBufferTag(Bytes buf, const Any& tag) {
  if (IsRelease()) return;
  ObjectRef target = checkGetPlug();
  auto hit = linkdetail::pickRoute(target, {Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs});
  if (!hit) return;
  (void)linkdetail::deliver(*hit, TaskTopic(), self(), Any(std::move(buf)), tag);
}

void InnerEx::OutputTaskBuffer(Bytes buf) {
  if (IsRelease()) return;
  OutputBufferEx(std::move(buf), Any(), Any());
}

void InnerEx::OutputBufferEx(Bytes buf, const Any& sender, const Any& tag) {
  if (IsRelease()) return;
  ObjectRef target = checkGetPlug();
  if (!target) return;
  auto hit = linkdetail::pickRoute(target, {Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs});
  if (!hit) {
    warnNoRoute(PlugID());
    return;
  }
  (void)linkdetail::deliver(*hit, TaskTopic(), sender, Any(std::move(buf)), tag);
}

void InnerEx::SendTopicBuffer(const std::string& topic, Bytes buf) {
  if (IsRelease()) return;
  ObjectRef target = checkGetPlug();
  if (!target) return;
  const std::string t = prefixed(topic.empty() ? TaskTopic() : topic);
  auto hit = linkdetail::pickRoute(target, {Route::Dispatch, Route::SendKVs, Route::Centre, Route::OwnCentre});
  if (!hit) {
    warnNoRoute(PlugID());
    return;
  }
  Any sender = hit->route == Route::Dispatch ? self() : Any();
  (void)linkdetail::deliver(*hit, t, sender, Any(std::move(buf)), Any());
}

void InnerEx::RequestSV(const value::SuperValue& req, const value::SuperValue& resp) {
  if (!resp) return;
  auto answer = [&](const std::string& msg) { resp.SetKeyValues("code", -1, "msg", msg); };
  if (IsRelease()) return answer("ReleaseFlag==1, 无法进行调用RequestSV");
  ObjectRef target = checkGetPlug();
  if (!target) return answer(Sprintf("%s is nil, 无法进行调用RequestSV", PlugID()));
  if (auto* r = AsCap<ISVRequest>(target)) return r->RequestSV(req, resp);
  answer(Sprintf("%s 不支持ISVRequest, 无法进行调用RequestSV", PlugID()));
}

void InnerEx::DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) {
  if (IsRelease()) return callBackOf(data, sender, Error::New("插件已经释放!"));
  ObjectRef target = checkGetPlug();
  if (!target) return callBackOf(data, sender, Error::New(Sprintf("找不到对应的插件(%s)", PlugID())));
  const std::string t = prefixed(topic.empty() ? TaskTopic() : topic);
  auto hit = linkdetail::pickRoute(target, {Route::Dispatch, Route::SendKVs, Route::Centre, Route::OwnCentre});
  if (!hit) {
    Error err = Error::New(Sprintf(kNoRoute, PlugID()));
    callBackOf(data, sender, err);
    logging::DefaultILogger()->WarnTypef(TypeStr(), "%s", err.Text());
    return;
  }
  Error err = linkdetail::deliver(*hit, t, sender, data, tag);
  if (err) {
    callBackOf(data, sender, err);
    std::string ts = TypeStr();
    logging::DefaultILogger()->WarnTypef(ts, "[%s]分发数据出现异常:%s", ts, err.Text());
  }
}

void InnerEx::SendTaskTopic(const FillFunc& fill) {
  if (IsRelease()) return;
  SendTopic(TaskTopic(), fill);
}

void InnerEx::SendTopicEx(const std::string& topic, const FillFunc& fill) { SendTopic(prefixed(topic), fill); }

void InnerEx::SendTopic(const std::string& topic, const FillFunc& fill) {
  if (IsRelease()) return;
  ObjectRef target = checkGetPlug();
  if (!target) return;
  auto hit = linkdetail::pickRoute(target, {Route::Dispatch, Route::SendKVs, Route::Centre, Route::OwnCentre});
  if (!hit) {
    warnNoRoute(PlugID());
    return;
  }
  std::string templ, fields;
  {
    std::lock_guard lk(mu_);
    templ = templ_;
    fields = jsonfields_;
  }
  value::SuperValue report = linkdetail::reportFromTemplate(templ, owner());
  if (fill) fill(report);
  if (!fields.empty()) {
    value::SuperValue filtered = value::NewSVObject();
    filtered.CopyFromByFields(report, fields);
    report = filtered;
  }
  Error err = linkdetail::deliver(*hit, topic, self(), report.AsAny(), Any());
  if (err) {
    std::string ts = TypeStr();
    logging::DefaultILogger()->WarnTypef(ts, "[%s]分发数据出现异常:%s", ts, err.Text());
  }
}

}  // namespace ephgate::plugin
