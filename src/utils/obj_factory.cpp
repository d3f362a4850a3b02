#include "utils/obj_factory.h"

#include <cstdio>
#include <unordered_set>

#include "base/format.h"
#include "base/io.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "utils/convert.h"
#include "utils/text.h"

namespace ephgate::utils {

// Capabilities ---------------------------------------------------------------

const NoDestructor<Error> unChangedErrKept(Error::New("UnChangedErr"));
const Error& UnChangedErr = *unChangedErrKept;

bool ErrIsUnChangedErr(const Error& err) { return err && err == UnChangedErr; }

std::pair<bool, Error> TrySetConfig(const ObjectRef& obj, const Any& conf) {
  if (auto* c = dynamic_cast<IConfigSet*>(obj.get())) return {true, c->SetConfig(conf)};
  return {false, Error()};
}

NotifyResult TryObjectNotify(const ObjectRef& obj, const Any& sender, int64_t code, const Any& arg) {
  NotifyResult r;
  if (auto* n = dynamic_cast<IObjectNotify*>(obj.get())) {
    r.handled = true;
    std::tie(r.result, r.err) = n->OnObjectNotify(sender, code, arg);
  }
  return r;
}

void TryOnCreate(const ObjectRef& obj) {
  if (auto* c = dynamic_cast<IOnCreate*>(obj.get())) c->OnCreate();
}

void TryCallBack(const ObjectRef& obj, const Any& value, const Error& err) {
  if (auto* c = dynamic_cast<ICallBack*>(obj.get())) c->CallBack(value, err);
}

void TryClose(const ObjectRef& obj) {
  if (auto* c = dynamic_cast<ICloser*>(obj.get())) (void)c->Close();
}

// Constructor registry -----------------------------------------------------------

Error CreateFactory::RegisterCreate(const std::string& name, t_createfun fn) {
  {
    std::unique_lock lk(lock);
    if (!createMap.contains(name)) {
      createMap.emplace(name, std::move(fn));
      return Error();
    }
  }
  const std::string line = Sprintf("%s is registed\n", name);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return Error::New(name + " is registed!");
}

std::pair<ObjectRef, Error> CreateFactory::CreateInstance(const std::string& name, const AnyList& args) {
  t_createfun fn;
  {
    std::shared_lock lk(lock);
    auto it = createMap.find(name);
    if (it != createMap.end()) fn = it->second;
  }
  if (!fn) return {nullptr, Errorf("[%s] is not registed!", name)};
  return fn(args);
}

bool CreateFactory::IsRegistered(const std::string& name) const {
  std::shared_lock lk(lock);
  return createMap.contains(name);
}

std::unique_ptr<CreateFactory> newCreateFactory() { return std::make_unique<CreateFactory>(); }

CreateFactory& DefaultCreateFactory() {
  static CreateFactory* f = newCreateFactory().release();  // never destroyed
  return *f;
}

Error RegisterCreate(const std::string& name, t_createfun fn) {
  return DefaultCreateFactory().RegisterCreate(name, std::move(fn));
}

std::pair<ObjectRef, Error> CreateInstance(const std::string& name, const AnyList& args) {
  return DefaultCreateFactory().CreateInstance(name, args);
}

// Holders ----------------------------------------------------------------------------

namespace {

bool isNoType(const std::string& t) { return t.empty() || t == "NONE"; }

}  // namespace

Any ObjPojo::sender() {
  if (auto self = weak_from_this().lock()) return Any(self);
  return Any();
}

void ObjPojo::setType(const std::string& t) {
  std::lock_guard lk(mu_);
  objtype_ = t;
}

ObjectRef ObjPojo::take() {
  std::lock_guard lk(mu_);
  return std::move(obj_);
}

Error ObjPojo::CheckInnerObject(const std::string& t, const ObjFunc& onRelease, const ObjFunc& onCreate) {
  ObjectRef old;
  {
    std::lock_guard lk(mu_);
    if (obj_ && objtype_ == t) return Error();
    old = std::move(obj_);
    obj_ = nullptr;
    objtype_ = t;
  }
  if (old && onRelease) onRelease(old);
  old.reset();
  if (isNoType(t)) return Error();
  auto [obj, err] = CreateInstance(t, AnyList{Any(id_)});
  if (err) return err;
  if (!obj) return Error();  // a constructor that made nothing leaves the holder empty
  {
    std::lock_guard lk(mu_);
    obj_ = obj;
  }
  if (onCreate) onCreate(obj);
  return Error();
}

Error ObjPojo::ReloadConfEx(const std::string& t, const Any& conf, const ObjFunc& onRelease, const ObjFunc& onCreate) {
  ObjectRef held;
  {
    std::lock_guard lk(mu_);
    if (obj_ && objtype_ == t) held = obj_;
  }
  if (held) {
    if (auto [handled, err] = TrySetConfig(held, conf); handled) return err;
    return TryObjectNotify(held, sender(), NotifyCodeConfig, conf).err;
  }
  setType(t);
  (void)ReleaseObj(onRelease);  // never fails
  if (isNoType(t)) return Error();
  auto [obj, err] = CreateInstance(t, AnyList{Any(id_)});
  if (err) return err;
  if (!obj) return Error();
  auto [handled, cerr] = TrySetConfig(obj, conf);
  if (!handled) cerr = TryObjectNotify(obj, sender(), NotifyCodeConfig, conf).err;
  if (cerr && !ErrIsUnChangedErr(cerr)) {
    // Whatever the object started must not run on unowned.
    TryClose(obj);
    return cerr;
  }
  {
    std::lock_guard lk(mu_);
    obj_ = obj;
  }
  if (onCreate) onCreate(obj);
  return Error();
}

Error ObjPojo::ReleaseObj(const ObjFunc& onRelease) {
  ObjectRef obj = take();
  if (!obj) return Error();
  (void)TryObjectNotify(obj, sender(), NotifyCodeRelease, Any());
  if (onRelease) onRelease(obj);
  return Error();
}

ObjectRef ObjPojo::GetObject() const {
  std::lock_guard lk(mu_);
  return obj_;
}

std::string ObjPojo::ObjType() const {
  std::lock_guard lk(mu_);
  return objtype_;
}

std::string ObjPojo::String() const { return Sprintf("ObjPojo[%s:%s]", id_, ObjType()); }

GSyncMap& ObjGroupMap() {
  static NoDestructor<GSyncMap> m;
  return *m;
}

GSyncMapGroupPtr CheckGetObjGroup(const std::string& name) { return ObjGroupMap().CheckGetGroup(Any(name)); }

ObjPojoPtr CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id) {
  auto [v, loaded] = group.LoadOrStoreFunc2(Any(id), [&] { return Any(std::make_shared<ObjPojo>(id)); });
  (void)loaded;
  auto p = v.ObjAs<ObjPojo>();
  if (!p) Panic(Sprintf("object group entry [%s] is no ObjPojo: %v", id, v));
  return p;
}

ObjPojoPtr FindObjPojoByGroup(GSyncMapGroup& group, const std::string& id) {
  return group.Get(Any(id)).ObjAs<ObjPojo>();
}

// Factory variables -------------------------------------------------------------

namespace {

// A registered variable function, stored as an object so that it can be told
// apart from plain values of the map.
class FactoryVarFuncHolder : public Object {
 public:
  explicit FactoryVarFuncHolder(FactoryVarFunc f) : fn(std::move(f)) {}
  std::string String() const override { return "FactoryVarFunc"; }
  FactoryVarFunc fn;
};

}  // namespace

SyncMap& FactoryVarMap() {
  static NoDestructor<SyncMap> m;
  return *m;
}

void RegisterFactoryVarFunc(const std::string& name, FactoryVarFunc fn) {
  FactoryVarMap().Store(Any(name), Any(std::make_shared<FactoryVarFuncHolder>(std::move(fn))));
}

std::pair<bool, Any> InvokeFactoryVarFunc(const std::string& name, const Any& sender, const AnyList& args) {
  auto [v, ok] = FactoryVarMap().Load(Any(name));
  if (!ok) return {false, Any()};
  if (auto f = v.ObjAs<FactoryVarFuncHolder>()) return {true, f->fn ? f->fn(sender, args) : Any()};
  return {true, std::move(v)};
}

std::string ReplacePlaceholder(std::string_view text, std::string_view prefix, std::string_view suffix) {
  std::string out(text);
  std::unordered_set<std::string> replaced;
  int64_t skip = 0;
  for (;;) {
    const std::string name = GetBetween(out, prefix, suffix, skip);
    if (name.empty()) return out;
    if (!replaced.contains(name)) {
      if (auto [ok, v] = InvokeFactoryVarFunc(name, Any(), AnyList{}); ok) {
        out = ReplaceAll(out, std::string(prefix) + name + std::string(suffix), GetStrValue(v, ""));
        replaced.insert(name);
        continue;
      }
    }
    ++skip;
  }
}

}  // namespace ephgate::utils
