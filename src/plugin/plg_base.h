#pragma once
// PlgBase: the base most plugin types derive from. It carries the plugin id,
// a process-wide sequence number, the release flag and the plugin's links to
// other plugins (input, output, status, status output), which it makes on
// first use and drops on release; and it offers IPlugin_SetID,
// IPlugin_GetPlugID and the close operation.
//
// A plugin is configured and released by the task of a plugin-list
// operation while its link tasks and other plugins read the release flag
// and the links: those are safe to read from any task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "plugin/capabilities.h"
#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "tasks/subscribe_center.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

class PlgBase : public Object, public IPlugin_SetID, public IPlugin_GetPlugID, public ICloseOp {
 public:
  explicit PlgBase(std::string id = {}) : PlugId_(std::move(id)) {}
  PlgBase(const PlgBase&) = delete;
  PlgBase& operator=(const PlgBase&) = delete;

  // The plugin object handed to the links as their owner (held weakly).
  ObjectRef RealPlg() const;
  void SetRealPlg(const ObjectRef& obj);

  // The sequence number, taken from the process-wide counter on first use.
  uint32_t CheckDNA();
  uint32_t PlugDNA() const { return PlugDNA_.load(); }
  // Release, then no error.
  Error Close() override;
  std::string GetPlugID() const override;
  bool IsRelease() const { return ReleaseFlag.load() == 1; }
  // Marks the plugin released and releases (and forgets) the status output,
  // input and output links; the status link stays.
  virtual void Release();
  // Makes the input link on first use (owner RealPlg, which becomes this
  // plugin when unset), applies the configuration and subscribes from it.
  // Nothing without a configuration; errors of the link are dropped.
  Error ReloadInputConf(const value::SuperValue& conf, const tasks::SubscribeCallBack& cb);
  // The output and status links: made on first use (no owner), configured.
  Error ReloadOutputConf(const value::SuperValue& conf);
  Error ReloadStatusConf(const value::SuperValue& conf);
  // The status output link: made on first use with RealPlg as owner.
  Error ReloadStatusOConf(const value::SuperValue& conf, LinkTaskFunc onTick, LinkTaskFunc onStart,
                          LinkTaskFunc onStop);
  // Takes the id, then the sequence number (kept when the id changes).
  void SetPlugID(const std::string& id) override;
  std::string String() const override;

  InnerExPtr InputEx() const;
  InnerExPtr OutputEx() const;
  InnerExPtr StatusEx() const;
  InnerOutputPtr StatusOutputEx() const;

  std::atomic<int32_t> ReleaseFlag{0};

 private:
  mutable std::mutex mu_;
  std::weak_ptr<Object> RealPlg_;
  std::string PlugId_;
  std::atomic<uint32_t> PlugDNA_{0};
  InnerExPtr InputEx_;
  InnerOutputPtr StatusOutputEx_;
  InnerExPtr StatusEx_;
  InnerExPtr OutputEx_;
};

// Argument 0 of a constructor when it is a text (the plugin id), else "".
std::string PlugIDFromArgs(const AnyList& args);

}  // namespace ephgate::plugin
