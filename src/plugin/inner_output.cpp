#include "plugin/inner_output.h"

#include "utils/counters.h"

namespace ephgate::plugin {

using linkdetail::Route;

InnerOutputPtr NewInnerOutput() { return std::make_shared<InnerOutput>(); }

Any InnerOutput::self() {
  auto s = weak_from_this().lock();
  return s ? Any(s) : Any();
}

ObjectRef InnerOutput::owner() {
  std::lock_guard lk(mu_);
  return ownerPlug_.lock();
}

Error InnerOutput::ReloadConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart,
                              LinkTaskFunc onStop) {
  if (!conf) return Error();
  conf.CheckStrFunc("id", [this](const std::string& id) { target_.SetID(id, true); });
  conf.CheckStrFunc("topic", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    topic_ = s;
  });
  conf.CheckStrFunc("tag", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    outTag_ = s;
  });
  conf.CheckExistsStrFunc("templ", [this](const std::string& s) {
    std::lock_guard lk(mu_);
    templ_ = s;
  });
  if (conf.Exists("interval")) {
    std::weak_ptr<Object> w = weak_from_this();
    task_.apply(
        conf.IntByName("interval"), CheckDNA(),
        [w] {
          auto s = std::static_pointer_cast<InnerOutput>(w.lock());
          return !s || s->IsRelease();
        },
        std::move(onTick), std::move(onStart), std::move(onStop));
  }
  return Error();
}

void InnerOutput::Release() {
  ReleaseFlag.store(1);
  target_.Freeze();
}

bool InnerOutput::IsRelease() { return ReleaseFlag.load() == 1; }

void InnerOutput::SetPlug(const ObjectRef& obj) { target_.Pin(obj); }

void InnerOutput::ConfigOwnerPlug(const ObjectRef& o) {
  std::lock_guard lk(mu_);
  ownerPlug_ = o;
}

uint32_t InnerOutput::CheckDNA() {
  uint32_t v = objdna_.load();
  if (v != 0) return v;
  uint32_t fresh = utils::NewObjectDNA();
  return objdna_.compare_exchange_strong(v, fresh) ? fresh : v;
}

std::string InnerOutput::OutputTopic() {
  std::lock_guard lk(mu_);
  return topic_;
}

std::string InnerOutput::PlugID() { return target_.ID(); }

std::string InnerOutput::OutTag() {
  std::lock_guard lk(mu_);
  return outTag_;
}

std::string InnerOutput::GetTempl() {
  std::string t;
  {
    std::lock_guard lk(mu_);
    t = templ_;
  }
  return linkdetail::expandTemplate(t, owner());
}

ObjectRef InnerOutput::checkGetPlug() { return target_.Get(); }

void InnerOutput::send(std::initializer_list<Route> order, const std::string& topic, const Any& sender, const Any& data,
                       const Any& tag) {
  if (IsRelease()) return;
  auto hit = linkdetail::pickRoute(checkGetPlug(), order);
  if (hit) (void)linkdetail::deliver(*hit, topic, sender, data, tag);
}

void InnerOutput::OutputBufferTag(Bytes buf, const Any& tag) {
  send({Route::Centre, Route::OwnCentre, Route::SendKVs}, OutputTopic(), self(), Any(std::move(buf)), tag);
}

void InnerOutput::OutputBufferEx(Bytes buf, const Any& sender, const Any& tag) {
  send({Route::Centre, Route::OwnCentre, Route::SendKVs}, OutputTopic(), sender, Any(std::move(buf)), tag);
}

void InnerOutput::OutputData(const std::string& topic, const Any& data, const Any& sender, const Any& tag) {
  send({Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs}, topic.empty() ? OutputTopic() : topic,
       sender, data, tag.IsNil() ? Any(OutTag()) : tag);
}

void InnerOutput::OutputBuffer(Bytes buf) {
  send({Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs}, OutputTopic(), self(), Any(std::move(buf)),
       Any());
}

void InnerOutput::SendStatus(const std::string& text) {
  send({Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs}, OutputTopic(), self(), Any(text), Any());
}

void InnerOutput::SendJsonFunc(const std::string& topic, const FillFuncEx& fill) {
  if (IsRelease()) return;
  auto hit = linkdetail::pickRoute(checkGetPlug(), {Route::Dispatch, Route::Centre, Route::OwnCentre, Route::SendKVs});
  if (!hit) return;
  std::string templ;
  {
    std::lock_guard lk(mu_);
    templ = templ_;
  }
  value::SuperValue report = linkdetail::reportFromTemplate(templ, owner());
  if (fill && !fill(report)) return;
  (void)linkdetail::deliver(*hit, topic, self(), report.AsAny(), Any());
}

void InnerOutput::SendStatusFunc(const FillFunc& fill) {
  if (IsRelease()) return;
  SendJsonFunc(OutputTopic(), [&](const value::SuperValue& r) {
    if (fill) fill(r);
    return true;
  });
}

void InnerOutput::SendStatusFuncEx(const FillFuncEx& fill) {
  if (IsRelease()) return;
  SendJsonFunc(OutputTopic(), fill);
}

}  // namespace ephgate::plugin
