#pragma once
// TcpLinkPlugin: what the two TCP plugins ("net.tcpclt", "net.tcpsvr") share.
// Each runs one TCP endpoint (a client or a server) between two links: the
// bytes it reads go to the plugin's output link, the byte lists arriving on
// its input link are written by it. Both answer the framework's
// notifications the same way (code 2 reconfigures, code 1 releases) and end
// the same way: the release gate shuts, the endpoint ends (so a write still
// waiting for a peer that does not read ends at once), the calls still
// inside the plugin are waited for, then the links are released.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "plugin/capabilities.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugins/release_gate.h"
#include "value/super/super_value.h"

namespace ephgate::plugins {

class TcpLinkPlugin : public plugin::PlgBase,
                      public plugin::IReloadConf,
                      public plugin::IObjectNotify,
                      public plugin::IHttpStatus {
 public:
  // Code 2: a configuration to ReloadConf (else "非法的JSON配置"); code 1: release.
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) override;
  // The same ending as a release.
  Error Close() override;
  // An input-link delivery; never asks to stop.
  virtual bool OnInputSubscribeCallback(const Any& sender, const std::string& topic, const Any& subscriber,
                                        const Any& data, const Any& tag, bool& stop) = 0;
  // Null before the first configuration.
  plugin::InnerExPtr OutputLink() const;

 protected:
  explicit TcpLinkPlugin(std::string id) : PlgBase(std::move(id)) {}

  // "output" configures the output link (made by the first configuration).
  void reloadOutput(const value::SuperValue& conf);
  // "input" configures the input link with OnInputSubscribeCallback.
  void reloadInput(const value::SuperValue& conf);
  // Marks the plugin released and ends the endpoint: stops it, closes its
  // connections and drops it. Runs with the gate shut.
  virtual void endEndpoint() = 0;

  ReleaseGate gate_;
  mutable std::mutex mu_;  // guards outputEx and the endpoint of the plugin
  plugin::InnerExPtr outputEx;

 private:
  void releaseAll();
};

}  // namespace ephgate::plugins
