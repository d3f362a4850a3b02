#pragma once
// Recording plugin types for the plugin framework tests. Every call on a fake
// is appended to the journal of its id, together with the framework's events
// for that id, so a test reads the order of everything that happened.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "plugin/capabilities.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_lists.h"
#include "plugin/plugin_package.h"
#include "utils/obj_factory.h"

namespace plugtest {

using namespace ephgate;

class Journal {
 public:
  static Journal& Get() {
    static Journal* j = new Journal();
    return *j;
  }
  void Add(const std::string& id, std::string what) {
    std::lock_guard lk(mu_);
    log_[id].push_back(std::move(what));
  }
  std::vector<std::string> Take(const std::string& id) {
    std::lock_guard lk(mu_);
    auto out = std::move(log_[id]);
    log_[id].clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> log_;
};

inline std::atomic<int64_t> liveFakes{0};

// Behaviour by configuration: "fail" refuses it, "unchanged" answers
// UnChangedErr; the compact JSON of the configuration is recorded.
inline Error fakeConf(const std::string& who, const std::string& id, const value::SuperValue& conf) {
  Journal::Get().Add(id, who + "(" + (conf ? conf.AsJSONString(true) : std::string("none")) + ")");
  if (conf.StringByName("fail") == "true") return Error::New("refused");
  if (conf.StringByName("unchanged") == "true") return utils::UnChangedErr;
  return Error();
}

// All the framework's capabilities; release through code 1.
class RecPlug : public Object,
                public plugin::IPlugin_SetID,
                public plugin::IPlugin_GetPlugID,
                public plugin::IOnCreate,
                public plugin::IReloadConf,
                public plugin::IObjectNotify,
                public plugin::ICloseOp {
 public:
  RecPlug(std::string kind, std::string argid) : kind_(std::move(kind)), argid_(std::move(argid)) {
    Journal::Get().Add(argid_, kind_ + ":new");
    ++liveFakes;
  }
  ~RecPlug() override { --liveFakes; }
  void SetPlugID(const std::string& id) override {
    id_ = id;
    Journal::Get().Add(argid_, "SetPlugID(" + id + ")");
  }
  std::string GetPlugID() const override { return id_; }
  void OnCreate() override { Journal::Get().Add(argid_, "OnCreate"); }
  Error ReloadConf(const value::SuperValue& conf) override { return fakeConf("ReloadConf", argid_, conf); }
  std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any&) override {
    Journal::Get().Add(argid_, Sprintf("Notify(%d,%s)", code, sender.IsNil() ? "nil" : "holder"));
    released.store(true);
    return {Any(), Error()};
  }
  Error Close() override {
    Journal::Get().Add(argid_, "Close");
    return Error();
  }
  std::string kind_, argid_, id_;
  std::atomic<bool> released{false};
};

// Configured and released without IObjectNotify.
class ClosePlug : public Object, public plugin::IReloadConf, public plugin::ICloseOp {
 public:
  explicit ClosePlug(std::string argid) : argid_(std::move(argid)) { Journal::Get().Add(argid_, "close:new"); }
  Error ReloadConf(const value::SuperValue& conf) override { return fakeConf("ReloadConf", argid_, conf); }
  Error Close() override {
    Journal::Get().Add(argid_, "Close");
    return Error();
  }
  std::string argid_;
};

// Configured through IConfigSet only, and through IObjectNotify only.
class SetCfgPlug : public Object, public plugin::IConfigSet {
 public:
  explicit SetCfgPlug(std::string argid) : argid_(std::move(argid)) {}
  Error SetConfig(const Any& conf) override { return fakeConf("SetConfig", argid_, value::SuperValue::FromAny(conf)); }
  std::string argid_;
};
class NotifyCfgPlug : public Object, public plugin::IObjectNotify {
 public:
  explicit NotifyCfgPlug(std::string argid) : argid_(std::move(argid)) {}
  std::pair<Any, Error> OnObjectNotify(const Any&, int64_t code, const Any& arg) override {
    if (code == 2) return {Any(), fakeConf("Notify2", argid_, value::SuperValue::FromAny(arg))};
    Journal::Get().Add(argid_, Sprintf("Notify(%d)", code));
    return {Any(), Error()};
  }
  std::string argid_;
};

// Offers nothing at all.
class BarePlug : public Object {};

// Stands in for the control plugin: a plugin base that records its configuration.
class FakeCtrl : public plugin::PlgBase, public plugin::IReloadConf {
 public:
  FakeCtrl() { Journal::Get().Add("ctrl", "ctrl:new"); }
  Error ReloadConf(const value::SuperValue& conf) override {
    Journal::Get().Add("ctrl", "addr=" + conf.StringByName("addr") + ";caption=" + conf.StringByName("caption"));
    if (conf.StringByName("addr") == "fail") return Error::New("listen failed");
    return Error();
  }
};

inline std::string idOf(const AnyList& args) { return args.empty() || !args[0].IsString() ? "" : args[0].Str(); }

// Registers the fake types and records the framework's events, once.
inline void Setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugin::StartPluginFramework();
    auto reg = [](const std::string& name, utils::t_createfun fn) { (void)utils::RegisterCreate(name, std::move(fn)); };
    reg("test.rec", [](const AnyList& a) {
      return std::pair<ObjectRef, Error>(std::make_shared<RecPlug>("rec", idOf(a)), Error());
    });
    reg("test.rec2", [](const AnyList& a) {
      return std::pair<ObjectRef, Error>(std::make_shared<RecPlug>("rec2", idOf(a)), Error());
    });
    reg("test.close",
        [](const AnyList& a) { return std::pair<ObjectRef, Error>(std::make_shared<ClosePlug>(idOf(a)), Error()); });
    reg("test.setcfg",
        [](const AnyList& a) { return std::pair<ObjectRef, Error>(std::make_shared<SetCfgPlug>(idOf(a)), Error()); });
    reg("test.notifycfg", [](const AnyList& a) {
      return std::pair<ObjectRef, Error>(std::make_shared<NotifyCfgPlug>(idOf(a)), Error());
    });
    reg("test.bare", [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<BarePlug>(), Error()); });
    reg("test.ctorfail",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(nullptr, Error::New("ctor failed")); });
    reg("net.http.plgctrl",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<FakeCtrl>(), Error()); });
    auto record = [](const char* what) {
      return [what](const Any& sender, const std::string&, const Any&, const Any& data, const Any&, bool&) {
        std::string id = data.IsString() ? data.Str() : "?";
        Journal::Get().Add(id, Sprintf("%s(%s)", what, sender.IsNil() ? "nil" : "obj"));
        return true;
      };
    };
    plugin::PlugEventCenter()->SubscribeChannel("plug/changed", Any("journal"), record("changed"));
    plugin::PlugEventCenter()->SubscribeChannel("/plug/release", Any("journal"), record("release"));
  });
}

inline value::SuperValue JSON(const std::string& text) {
  auto [v, err] = value::NewSVFromBuf(text);
  if (err) ADD_FAILURE() << "bad test JSON: " << text;
  return v;
}

}  // namespace plugtest
