#include "plugins/plugin_hooks.h"

#include "utils/obj_factory.h"

namespace ephgate::plugins {

std::pair<Any, Error> NotifyReloadOrRelease(int64_t code, const Any& arg,
                                            const std::function<Error(const value::SuperValue&)>& reload,
                                            const std::function<void()>& release) {
  if (code == utils::NotifyCodeConfig) {
    if (!value::NodeOfAny(arg)) return {Any(), Error::New("非法的JSON配置")};
    return {Any(), reload(value::SuperValue::FromAny(arg))};
  }
  if (code == utils::NotifyCodeRelease) release();
  return {Any(), Error()};
}

bool ClaimAnswer(net::HttpRec& rec) {
  int32_t zero = 0;
  return rec.RespFlag.compare_exchange_strong(zero, 1) && rec.RespW != nullptr;
}

}  // namespace ephgate::plugins
