#include "plugins/tcp_link_plugin.h"

#include <memory>

#include "plugins/plugin_hooks.h"

namespace ephgate::plugins {

plugin::InnerExPtr TcpLinkPlugin::OutputLink() const {
  std::lock_guard<std::mutex> lk(mu_);
  return outputEx;
}

void TcpLinkPlugin::reloadOutput(const value::SuperValue& conf) {
  if (!conf.Exists("output")) return;
  // A link's configuration has no invalid form: its reload never fails.
  if (auto out = OutputLink()) (void)out->ReloadConf(conf.ValueByName("output"));
}

void TcpLinkPlugin::reloadInput(const value::SuperValue& conf) {
  if (!conf.Exists("input")) return;
  const std::weak_ptr<TcpLinkPlugin> weak = std::static_pointer_cast<TcpLinkPlugin>(shared_from_this());
  // Never fails, as the output link's reload.
  (void)ReloadInputConf(conf.ValueByName("input"),
                        [weak](const Any& sender, const std::string& topic, const Any& subscriber, const Any& data,
                               const Any& tag, bool& stop) {
                          auto p = weak.lock();
                          return p ? p->OnInputSubscribeCallback(sender, topic, subscriber, data, tag, stop) : true;
                        });
}

std::pair<Any, Error> TcpLinkPlugin::OnObjectNotify(const Any&, int64_t code, const Any& arg) {
  return NotifyReloadOrRelease(
      code, arg, [this](const value::SuperValue& conf) { return ReloadConf(conf); }, [this] { releaseAll(); });
}

Error TcpLinkPlugin::Close() {
  releaseAll();
  return Error();
}

void TcpLinkPlugin::releaseAll() {
  // From here on the endpoint's events, timers and the link deliveries do
  // nothing; those already inside may still be writing to it.
  gate_.Shut();
  endEndpoint();
  gate_.Wait();
  PlgBase::Release();
  if (auto out = OutputLink()) out->Release();
}

}  // namespace ephgate::plugins
