#include "plugin/link_common.h"

#include "base/format.h"
#include "plugin/capabilities.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "tasks/default_time_wheel.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::plugin::linkdetail {

namespace {

tasks::SubscribeCenterPtr lentCentre(const ObjectRef& target) {
  if (auto* g = AsCap<IGetSubscriber>(target)) return g->GetSubscriber();
  return nullptr;
}

}  // namespace

std::optional<RouteHit> pickRoute(const ObjectRef& target, std::initializer_list<Route> order) {
  if (!target) return std::nullopt;
  for (Route r : order) {
    switch (r) {
      case Route::Dispatch:
        if (AsCap<IDispatchData>(target)) return RouteHit{r, target, nullptr};
        break;
      case Route::SendKVs:
        if (AsCap<ISendKVs>(target)) return RouteHit{r, target, nullptr};
        break;
      case Route::Centre:
        if (auto c = lentCentre(target)) return RouteHit{r, target, std::move(c)};
        break;
      case Route::OwnCentre:
        if (auto c = std::dynamic_pointer_cast<tasks::SubscribeCenter>(target))
          return RouteHit{r, target, std::move(c)};
        break;
    }
  }
  return std::nullopt;
}

Error deliver(const RouteHit& hit, const std::string& topic, const Any& sender, const Any& data, const Any& tag) {
  switch (hit.route) {
    case Route::Dispatch: return AsCap<IDispatchData>(hit.target)->DispatchData(topic, sender, data, tag);
    case Route::SendKVs: return AsCap<ISendKVs>(hit.target)->SendKVs(topic, AnyList{data});
    case Route::Centre:
    case Route::OwnCentre: hit.centre->DispatchData(topic, sender, data, tag); return Error();
  }
  return Error();
}

bool subscribeOn(const ObjectRef& target, const std::string& topic, const Any& subscriber,
                 const tasks::SubscribeCallBack& cb) {
  if (auto* s = AsCap<ISubscribe>(target)) {
    s->SubscribeChannel(topic, subscriber, cb);
    return true;
  }
  if (auto c = lentCentre(target)) {
    c->SubscribeChannel(topic, subscriber, cb);
    return true;
  }
  return false;
}

bool unsubscribeOn(const ObjectRef& target, const std::string& topic, const Any& subscriber) {
  if (auto* u = AsCap<IUnSubscribe>(target)) {
    u->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  if (auto c = lentCentre(target)) {
    c->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  return false;
}

std::string expandTemplate(const std::string& templ, const ObjectRef& owner) {
  std::string s = ReplacePlaceholderForFileName(templ);
  s = utils::ReplaceAll(s, "$plugid$", PlugIDOf(owner));
  return utils::ReplaceAll(s, "$now$", utils::NowString());
}

value::SuperValue reportFromTemplate(const std::string& templ, const ObjectRef& owner) {
  if (!templ.empty()) {
    auto [v, err] = value::NewSVFromBuf(expandTemplate(templ, owner));
    if (!err && v.IsObject()) return v;
  }
  return value::NewSVObject();
}

ObjectRef linkTarget::Get() {
  std::string id;
  ObjectRef cached;
  {
    std::lock_guard lk(mu_);
    if (pinned_) return plug_;
    id = id_;
    cached = plug_;
  }
  ObjectRef cur = id.empty() ? nullptr : FindPluginByID(id);
  if (cur != cached) {
    std::lock_guard lk(mu_);
    if (id_ == id && !pinned_ && !frozen_ && plug_ == cached) plug_ = cur;
  }
  return cur;
}

ObjectRef linkTarget::Cached() const {
  std::lock_guard lk(mu_);
  return plug_;
}

std::string linkTarget::ID() const {
  std::lock_guard lk(mu_);
  return id_;
}

void linkTarget::SetID(const std::string& id, bool lookup) {
  {
    std::lock_guard lk(mu_);
    id_ = id;
    plug_ = nullptr;
    pinned_ = false;
  }
  if (!lookup) return;
  ObjectRef found = FindPluginByID(id);
  std::lock_guard lk(mu_);
  if (id_ == id && !pinned_ && !frozen_) plug_ = found;
}

void linkTarget::Pin(const ObjectRef& obj) {
  std::lock_guard lk(mu_);
  plug_ = obj;
  pinned_ = obj != nullptr;
}

void linkTarget::Clear() {
  std::lock_guard lk(mu_);
  plug_ = nullptr;
  pinned_ = false;
  id_.clear();
}

void linkTarget::Freeze() {
  std::lock_guard lk(mu_);
  plug_ = nullptr;
  pinned_ = false;
  frozen_ = true;
}

void periodicTask::apply(int64_t n, uint32_t dna, std::function<bool()> released, LinkTaskFunc onTick,
                         LinkTaskFunc onStart, LinkTaskFunc onStop) {
  int64_t mygen = 0;
  bool callStart = false;
  {
    std::lock_guard lk(mu_);
    if (n == interval_) return;
    mygen = gen_->fetch_add(1) + 1;
    callStart = interval_ <= 0 && onStart;
    interval_ = n;
  }
  if (callStart) onStart();
  if (n <= 0) {
    if (onStop) onStop();
    return;
  }
  auto gen = gen_;
  tasks::AddTaskFxiedInterval(
      Any(Sprintf("obj_%d", dna)), Second * n,
      [gen, mygen, released = std::move(released), onTick = std::move(onTick), onStop = std::move(onStop)] {
        if (gen->load() != mygen || released()) {
          if (onStop) onStop();
          return false;
        }
        if (onTick) onTick();
        return true;
      });
}

int64_t periodicTask::Interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

}  // namespace ephgate::plugin::linkdetail
