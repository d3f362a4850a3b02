#pragma once
// What a plugin may offer the framework and other plugins. A plugin is any
// Object the factory makes from a type name; nothing requires a base class.
// Every capability is an abstract class asked for with dynamic_cast each time
// it is needed, so an object may offer any mix, or none.
#include <cstdint>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/io.h"
#include "base/object.h"
#include "tasks/subscribe_center.h"
#include "utils/obj_factory.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

class PlgHttpRec;

// Capabilities declared by the layers below, used here under one roof.
using tasks::ISubscribe;
using tasks::IUnSubscribe;
using utils::ICallBack;
using utils::IConfigSet;
using utils::IObjectNotify;
using utils::IOnCreate;
using value::IReloadConf;
using value::ISVRequest;
// The close operation: the framework's release when IObjectNotify is absent.
using ICloseOp = ICloser;

// Receives the plugin id right after creation.
class IPlugin_SetID {
 public:
  virtual ~IPlugin_SetID() = default;
  virtual void SetPlugID(const std::string& id) = 0;
};

// Tells the plugin id ("$plugid$" of link templates).
class IPlugin_GetPlugID {
 public:
  virtual ~IPlugin_GetPlugID() = default;
  virtual std::string GetPlugID() const = 0;
};

// Takes one piece of data under a topic.
class IDispatchData {
 public:
  virtual ~IDispatchData() = default;
  virtual Error DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) = 0;
};

// Takes values under a topic (links always pass exactly one).
class ISendKVs {
 public:
  virtual ~ISendKVs() = default;
  virtual Error SendKVs(const std::string& topic, const AnyList& values) = 0;
};

// Lends the plugin's subscribe centre to links.
class IGetSubscriber {
 public:
  virtual ~IGetSubscriber() = default;
  virtual tasks::SubscribeCenterPtr GetSubscriber() = 0;
};

// What an HTTP hook answers: a result to send, or an error with its code. A
// hook that answered through the record itself returns all three empty.
struct HttpHookResult {
  Any result;
  int64_t code = 0;
  Error err;
};

// "/plug/<id>".
class IHttpIndex {
 public:
  virtual ~IHttpIndex() = default;
  virtual HttpHookResult OnHttpIndex(PlgHttpRec& rec) = 0;
};
// The action "do".
class IHttpDo {
 public:
  virtual ~IHttpDo() = default;
  virtual HttpHookResult OnHttpDo(PlgHttpRec& rec) = 0;
};
// The action "reload".
class IHttpReload {
 public:
  virtual ~IHttpReload() = default;
  virtual HttpHookResult OnHttpReload(PlgHttpRec& rec) = 0;
};
// The action "status" and the plugin's status page.
class IHttpStatus {
 public:
  virtual ~IHttpStatus() = default;
  virtual HttpHookResult OnHttpStatus(PlgHttpRec& rec) = 0;
};

// The capability of obj, or null (also for a null obj).
template <class Cap>
Cap* AsCap(const ObjectRef& obj) {
  return dynamic_cast<Cap*>(obj.get());
}
template <class Cap>
Cap* AsCap(const Any& v) {
  if (v.kind() != Kind::Object) return nullptr;
  return dynamic_cast<Cap*>(v.Obj().get());
}

// The plugin id the object tells, "" without IPlugin_GetPlugID.
std::string PlugIDOf(const ObjectRef& obj);

}  // namespace ephgate::plugin
