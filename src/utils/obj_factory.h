#pragma once
// The object factory: constructors registered by type name, objects made by
// name, holders that keep one configured object per id, the capabilities an
// object may offer its holder, and factory variables expanded in
// configuration texts ("$$name$$").
//
// Objects are ObjectRefs; a capability is an abstract class below, found with
// dynamic_cast (an object that offers none is simply left alone). A
// configuration travels as an Any: a text, a map, or an object reference of a
// configuration type of a higher layer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "utils/gsync_map_group.h"
#include "utils/sync_map.h"

namespace ephgate::utils {

// Capabilities ---------------------------------------------------------------

// Takes a new configuration.
class IConfigSet {
 public:
  virtual ~IConfigSet() = default;
  virtual Error SetConfig(const Any& conf) = 0;
};

// Notifications from the object's holder. Code 1: the object is about to be
// released (arg nil); code 2: new configuration (arg = the configuration).
class IObjectNotify {
 public:
  virtual ~IObjectNotify() = default;
  virtual std::pair<Any, Error> OnObjectNotify(const Any& sender, int64_t code, const Any& arg) = 0;
};

// Called once after the object was made and stored.
class IOnCreate {
 public:
  virtual ~IOnCreate() = default;
  virtual void OnCreate() = 0;
};

// Told about a failure of something the object was handed to (a link that
// could not deliver a value, with the error).
class ICallBack {
 public:
  virtual ~ICallBack() = default;
  virtual void CallBack(const Any& value, const Error& err) = 0;
};

// Notification codes of IObjectNotify.
inline constexpr int64_t NotifyCodeRelease = 1;
inline constexpr int64_t NotifyCodeConfig = 2;

// A configuration call returns this to say nothing changed; holders and the
// plugin framework count it as success. Text "UnChangedErr".
extern const Error& UnChangedErr;
bool ErrIsUnChangedErr(const Error& err);

// (true, SetConfig(conf)) when obj offers IConfigSet, else (false, none).
std::pair<bool, Error> TrySetConfig(const ObjectRef& obj, const Any& conf);
struct NotifyResult {
  bool handled = false;
  Any result;
  Error err;
};
// OnObjectNotify when obj offers IObjectNotify, else not handled.
NotifyResult TryObjectNotify(const ObjectRef& obj, const Any& sender, int64_t code, const Any& arg);
void TryOnCreate(const ObjectRef& obj);
void TryCallBack(const ObjectRef& obj, const Any& value, const Error& err);
// Calls the object's Close (ICloser) when it has one; its error is ignored.
void TryClose(const ObjectRef& obj);

// Constructor registry -----------------------------------------------------------

// A constructor: made from a list of values (a holder passes its id).
using t_createfun = std::function<std::pair<ObjectRef, Error>(const AnyList& args)>;

class CreateFactory {
 public:
  CreateFactory() = default;
  CreateFactory(const CreateFactory&) = delete;
  CreateFactory& operator=(const CreateFactory&) = delete;

  // Registers fn under name. A name already registered keeps its first
  // constructor: "<name> is registed" goes to standard error and the error
  // "<name> is registed!" is returned.
  Error RegisterCreate(const std::string& name, t_createfun fn);
  // Runs the constructor registered under name with args (no lock held while
  // it runs, so a constructor may use the registry); "[<name>] is not
  // registed!" when there is none.
  std::pair<ObjectRef, Error> CreateInstance(const std::string& name, const AnyList& args);
  bool IsRegistered(const std::string& name) const;

 private:
  mutable std::shared_mutex lock;
  AnyMap beanMap;  // kept for applications; unused here
  std::unordered_map<std::string, t_createfun> createMap;
};

// A fresh registry (the process-wide one is DefaultCreateFactory()).
std::unique_ptr<CreateFactory> newCreateFactory();
CreateFactory& DefaultCreateFactory();

// On the process-wide registry.
Error RegisterCreate(const std::string& name, t_createfun fn);
std::pair<ObjectRef, Error> CreateInstance(const std::string& name, const AnyList& args);

// Holders ----------------------------------------------------------------------------

// Given the released or the new object.
using ObjFunc = std::function<void(const ObjectRef& obj)>;

// Keeps the object of a named type for one id: re-creates it when the
// configured type name changes, releases it for "NONE" or "", and passes new
// configuration on.
//
// Operations on one holder must not overlap: a caller that may apply entries
// for the same id from several tasks serialises them (the fields themselves
// are guarded, so GetObject and ObjType are safe at any time). No lock is held
// while a constructor, a configuration call or an on-release/on-create
// function runs.
class ObjPojo : public Object {
 public:
  explicit ObjPojo(std::string id) : id_(std::move(id)) {}

  // Makes the object of type t unless it is held already. A held object of
  // another type goes to onRelease (when given) and is dropped, without a
  // notification. "NONE" or "" leaves the holder empty. A failed construction
  // returns its error; the holder keeps t as its type, so the next call with
  // t tries again. A new object goes to onCreate.
  Error CheckInnerObject(const std::string& t, const ObjFunc& onRelease = nullptr, const ObjFunc& onCreate = nullptr);
  // With the held object's own type: passes conf on (SetConfig, else a code 2
  // notification) and returns that error as it is, UnChangedErr included.
  // Otherwise releases the held object (ReleaseObj), makes one of type t and
  // configures it, UnChangedErr counting as success; a new object whose
  // configuration fails is closed (when it has a Close) and dropped, and the
  // error returned. A stored new object goes to onCreate.
  Error ReloadConfEx(const std::string& t, const Any& conf, const ObjFunc& onRelease = nullptr,
                     const ObjFunc& onCreate = nullptr);
  Error ReloadConf(const std::string& t, const Any& conf) { return ReloadConfEx(t, conf); }
  // Sends the held object a code 1 notification (outcome ignored), hands it to
  // onRelease and drops it; the type name stays. Always no error.
  Error ReleaseObj(const ObjFunc& onRelease = nullptr);

  ObjectRef GetObject() const;
  const std::string& Id() const { return id_; }
  // The type name last asked for (also when making it failed).
  std::string ObjType() const;

  // Free for the owner.
  std::atomic<int64_t> Tag{0};

  std::string String() const override;

 private:
  // This holder as the sender of notifications (nil when not shared).
  Any sender();
  void setType(const std::string& t);
  ObjectRef take();

  const std::string id_;
  mutable std::mutex mu_;  // guards objtype_ and obj_, never held across calls out
  std::string objtype_;
  ObjectRef obj_;
};
using ObjPojoPtr = std::shared_ptr<ObjPojo>;

// The process-wide map of named holder groups.
GSyncMap& ObjGroupMap();
// The group of that name, made on first use.
GSyncMapGroupPtr CheckGetObjGroup(const std::string& name);
// The holder under id, made (empty) and stored on first use; concurrent first
// uses get the same holder. Panics when the entry under id is no holder.
ObjPojoPtr CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id);
// The holder under id, or null.
ObjPojoPtr FindObjPojoByGroup(GSyncMapGroup& group, const std::string& id);

// Factory variables -------------------------------------------------------------

// A value-producing factory variable: (sender, values) -> value.
using FactoryVarFunc = std::function<Any(const Any& sender, const AnyList& args)>;

// The process-wide map from variable name (text) to a plain value or a
// registered function.
SyncMap& FactoryVarMap();
// Stores fn under name; a later registration replaces an earlier one.
void RegisterFactoryVarFunc(const std::string& name, FactoryVarFunc fn);
// (false, nil) for an unknown name; a registered function's result, else the
// stored value, with true.
std::pair<bool, Any> InvokeFactoryVarFunc(const std::string& name, const Any& sender, const AnyList& args);
// Replaces each prefix+name+suffix whose name is a factory variable, every
// occurrence, by GetStrValue of its value ("" for values without a text
// form). Placeholders of other names stay. A value that brings in placeholders
// of other variables is expanded in turn; each name is replaced at most once
// per call, so the call always ends. Scanning stops at an empty placeholder
// (prefix directly followed by suffix).
std::string ReplacePlaceholder(std::string_view text, std::string_view prefix, std::string_view suffix);

}  // namespace ephgate::utils
