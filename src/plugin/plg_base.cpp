#include "plugin/plg_base.h"

#include "utils/counters.h"

namespace ephgate::plugin {

std::string PlugIDFromArgs(const AnyList& args) {
  if (!args.empty() && args[0].IsString()) return args[0].Str();
  return {};
}

ObjectRef PlgBase::RealPlg() const {
  std::lock_guard lk(mu_);
  return RealPlg_.lock();
}

void PlgBase::SetRealPlg(const ObjectRef& obj) {
  std::lock_guard lk(mu_);
  RealPlg_ = obj;
}

uint32_t PlgBase::CheckDNA() {
  uint32_t v = PlugDNA_.load();
  if (v != 0) return v;
  uint32_t fresh = utils::NewObjectDNA();
  return PlugDNA_.compare_exchange_strong(v, fresh) ? fresh : v;
}

Error PlgBase::Close() {
  Release();
  return Error();
}

std::string PlgBase::GetPlugID() const {
  std::lock_guard lk(mu_);
  return PlugId_;
}

void PlgBase::Release() {
  ReleaseFlag.store(1);
  InnerOutputPtr so;
  InnerExPtr in, out;
  {
    std::lock_guard lk(mu_);
    so = std::move(StatusOutputEx_);
    in = std::move(InputEx_);
    out = std::move(OutputEx_);
    StatusOutputEx_ = nullptr;
    InputEx_ = nullptr;
    OutputEx_ = nullptr;
  }
  // The links run without the base's lock: they may call other plugins.
  if (so) so->Release();
  if (in) in->Release();
  if (out) out->Release();
}

Error PlgBase::ReloadInputConf(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb) {
  if (!conf) return Error();
  InnerExPtr link;
  {
    std::lock_guard lk(mu_);
    if (RealPlg_.expired()) RealPlg_ = weak_from_this();
    if (!InputEx_) {
      InputEx_ = NewInnerEx();
      InputEx_->ConfigOwnerPlug(RealPlg_.lock());
    }
    link = InputEx_;
  }
  (void)link->ReloadConf(conf);
  (void)link->SubscribeFromConf(conf, cb);
  return Error();
}

Error PlgBase::ReloadOutputConf(const value::SuperValue& conf) {
  InnerExPtr link;
  {
    std::lock_guard lk(mu_);
    if (!OutputEx_) OutputEx_ = NewInnerEx();
    link = OutputEx_;
  }
  return link->ReloadConf(conf);
}

Error PlgBase::ReloadStatusConf(const value::SuperValue& conf) {
  InnerExPtr link;
  {
    std::lock_guard lk(mu_);
    if (!StatusEx_) StatusEx_ = NewInnerEx();
    link = StatusEx_;
  }
  return link->ReloadConf(conf);
}

Error PlgBase::ReloadStatusOConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart,
                                 LinkTaskFunc onStop) {
  if (!conf) return Error();
  InnerOutputPtr link;
  {
    std::lock_guard lk(mu_);
    if (!StatusOutputEx_) {
      StatusOutputEx_ = NewInnerOutput();
      StatusOutputEx_->ConfigOwnerPlug(RealPlg_.lock());
    }
    link = StatusOutputEx_;
  }
  return link->ReloadConf(conf, std::move(onTick), std::move(onStart), std::move(onStop));
}

void PlgBase::SetPlugID(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    PlugId_ = id;
  }
  CheckDNA();
}

std::string PlgBase::String() const { return GetPlugID(); }

InnerExPtr PlgBase::InputEx() const {
  std::lock_guard lk(mu_);
  return InputEx_;
}

InnerExPtr PlgBase::OutputEx() const {
  std::lock_guard lk(mu_);
  return OutputEx_;
}

InnerExPtr PlgBase::StatusEx() const {
  std::lock_guard lk(mu_);
  return StatusEx_;
}

InnerOutputPtr PlgBase::StatusOutputEx() const {
  std::lock_guard lk(mu_);
  return StatusOutputEx_;
}

}  // namespace ephgate::plugin
