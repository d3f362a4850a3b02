#include "plugin/plugin_lists.h"

#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "logging/ilogger.h"
#include "plugin/capabilities.h"
#include "utils/mask_secrets.h"
#include "utils/obj_factory.h"
#include "utils/time_text.h"

namespace ephgate::plugin {

std::atomic<bool> ShowChangedConf{true};

utils::GSyncMapGroup& PlugsGroup() {
  static const NoDestructor<utils::GSyncMapGroupPtr> g(utils::CheckGetObjGroup("plugs"));
  return **g;
}

const tasks::SubscribeCenterPtr& PlugEventCenter() {
  static const tasks::SubscribeCenterPtr* c = [] {
    auto center = tasks::NewSubscribeCenter();
    center->ConfigDispMode(1);
    return new tasks::SubscribeCenterPtr(std::move(center));
  }();
  return *c;
}

namespace {

utils::SyncCycleList* newCycleList() {
  auto* l = new utils::SyncCycleList();
  l->ConfigMaxSize(PlugListMaxSize);
  return l;
}

// The lock that serialises the steps for one id; re-entrant for the task
// that holds it.
class holderLock : public Object {
 public:
  std::recursive_mutex mu;
};

std::shared_ptr<holderLock> lockOf(const std::string& id) {
  static NoDestructor<utils::GSyncMapGroup> locks;
  auto [v, loaded] = locks->LoadOrStoreFunc2(Any(id), [] { return Any(std::make_shared<holderLock>()); });
  (void)loaded;
  return v.ObjAs<holderLock>();
}

void logListFailure(const Error& err, const SuperValue& entry) {
  logging::DefaultILogger()->DebugTypef("plugs", "创建插件异常:%s, 配置:%s", utils::MaskedLogText(err.Text()),
                                        utils::MaskedLogText(entry.String()));
}

// Code 1 when the object takes notifications, else its close operation.
void releaseObject(const utils::ObjPojoPtr& holder, const ObjectRef& obj, const std::string& id) {
  if (auto* n = AsCap<IObjectNotify>(obj)) {
    (void)n->OnObjectNotify(Any(holder), utils::NotifyCodeRelease, Any());
  } else if (auto* c = AsCap<ICloseOp>(obj)) {
    (void)c->Close();
  }
  PlugEventCenter()->DispatchData(std::string(TopicPlugRelease), Any(obj), Any(id), Any());
}

}  // namespace

utils::SyncCycleList& PlugChangedList() {
  static utils::SyncCycleList* l = newCycleList();
  return *l;
}

utils::SyncCycleList& PlugWarningList() {
  static utils::SyncCycleList* l = newCycleList();
  return *l;
}

std::string plgEntryText(const SuperValue& entry) { return utils::MaskSecrets(entry.String()); }

PlgResult ReloadPlgFromJSON(const SuperValue& v) {
  if (!v.IsArray()) return PlgCheckReloadFromJSON(v);
  PlgResult last;
  v.Range([&](const std::string&, const SuperValue& e) {
    PlgResult r = PlgCheckReloadFromJSON(e);
    last.code = r.code;
    last.err = r.err;
    if (r.err) {
      logListFailure(r.err, e);
      return false;
    }
    return true;
  });
  return last;
}

PlgListResult ReloadPlgFromJSONList(const SuperValue& v) {
  SuperValue list = v;
  if (!v.IsArray()) {
    list = v.ValueByName("list");
    if (!list) return {0, PlgCodeNoList, Error::New("无法找到列表")};
  }
  PlgListResult out;
  list.Range([&](const std::string&, const SuperValue& e) {
    PlgResult r = PlgCheckReloadFromJSON(e);
    out.code = r.code;
    out.err = r.err;
    if (r.err) {
      logListFailure(r.err, e);
      return false;
    }
    ++out.count;
    return true;
  });
  return out;
}

PlgResult PlgCheckReloadFromJSONStr(std::string_view text) {
  auto [v, err] = value::NewSVFromBuf(text);
  if (err) return {nullptr, PlgCodeConfRefused, err};
  return PlgCheckReloadFromJSON(v);
}

PlgResult PlgCheckReloadFromJSON(const SuperValue& entry) {
  std::string id = entry.StringByName("id");
  if (id.empty()) {
    logging::DefaultILogger()->WarnTypef("STATE", "配置[%s]忽略,没有指定id", utils::MaskedLogText(entry.String()));
    return {};
  }
  std::string t = entry.StringByName("type");
  if (t.empty()) t = entry.StringByPath("conf.type");
  PlgResult r = innerPlgCheckReloadConf(id, t, entry.ValueByName("conf"));
  if (r.err) PlugWarningList().Push(Sprintf("[%s]加载插件出现异常:%s", utils::NowString(), plgEntryText(entry)));
  return r;
}

PlgResult innerPlgCheckReloadConf(const std::string& id, const std::string& t, const SuperValue& conf) {
  auto rec = std::make_shared<PlugChangedLogRec>();
  rec->t = Now();
  rec->id = id;
  rec->plugtype = t;
  if (conf) rec->conf = conf.Clone();
  AtExit pushRec{[&] { PlugChangedList().Push(Any(rec)); }};

  auto lk = lockOf(id);
  std::lock_guard guard(lk->mu);
  utils::ObjPojoPtr holder = utils::CheckGetObjPojoByGroup(PlugsGroup(), id);
  Error err = holder->CheckInnerObject(
      t, [&](const ObjectRef& old) { releaseObject(holder, old, id); },
      [&](const ObjectRef& obj) {
        if (auto* s = AsCap<IPlugin_SetID>(obj)) s->SetPlugID(id);
        if (auto* c = AsCap<IOnCreate>(obj)) c->OnCreate();
      });
  if (err) {
    if (utils::ErrIsUnChangedErr(err)) return {};
    return {nullptr, PlgCodeOK, err};
  }
  ObjectRef obj = holder->GetObject();
  err = innerReloadConf(obj, conf);
  rec->err = err;
  if (err) return {nullptr, PlgCodeConfRefused, err};
  PlugEventCenter()->DispatchData(std::string(TopicPlugChanged), Any(obj), Any(id), Any());
  return {obj, PlgCodeOK, Error()};
}

Error innerReloadConf(const ObjectRef& obj, const SuperValue& conf) {
  Error err;
  if (auto* r = AsCap<IReloadConf>(obj)) {
    err = r->ReloadConf(conf);
  } else if (auto* s = AsCap<IConfigSet>(obj)) {
    err = s->SetConfig(conf.AsAny());
  } else if (auto* n = AsCap<IObjectNotify>(obj)) {
    err = n->OnObjectNotify(Any(), utils::NotifyCodeConfig, conf.AsAny()).second;
  }
  if (utils::ErrIsUnChangedErr(err)) return Error();
  return err;
}

int64_t GetPlgChangedData(const SuperValue& rows, const std::string& search) {
  int64_t n = 0;
  bool show = ShowChangedConf.load();
  PlugChangedList().Range([&](const AnyList& entry) {
    if (entry.empty()) return true;
    auto rec = entry[0].ObjAs<PlugChangedLogRec>();
    if (!rec) return true;
    std::string conftext = rec->conf ? utils::MaskSecrets(rec->conf.AsJSONString(false)) : std::string();
    if (!search.empty() && rec->id.find(search) == std::string::npos && conftext.find(search) == std::string::npos) {
      return true;
    }
    SuperValue row = rows.AppendObject();
    row.SetKeyInt("sn", n + 1);
    row.SetKeyString("id", rec->id);
    row.SetKeyString("type", rec->plugtype);
    row.SetKeyString("t", utils::DateTimeString(rec->t));
    if (rec->conf) row.SetKeyString("conf", show ? conftext : std::string(utils::MaskedText));
    if (rec->err) row.SetKeyString("err", utils::MaskSecrets(rec->err.Text()));
    ++n;
    return true;
  });
  return n;
}

ObjectRef FindPluginByID(const std::string& id) {
  auto holder = utils::FindObjPojoByGroup(PlugsGroup(), id);
  return holder ? holder->GetObject() : nullptr;
}

std::string PlugIDOf(const ObjectRef& obj) {
  if (auto* g = AsCap<IPlugin_GetPlugID>(obj)) return g->GetPlugID();
  return {};
}

}  // namespace ephgate::plugin
