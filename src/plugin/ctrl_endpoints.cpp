// The control endpoints of NetHttpPlgCtrl.
#include <malloc.h>
#include <mutex>

#include "base/ascii.h"
#include "base/panic.h"
#include "net/http/json_table.h"
#include "net/http/rec.h"
#include "plugin/capabilities.h"
#include "plugin/ctrl_gate.h"
#include "plugin/net_http_plgctrl.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "tasks/cron.h"
#include "tasks/multi_group_task.h"
#include "tasks/subscribe_center.h"
#include "utils/counters.h"
#include "utils/file_path.h"
#include "utils/mask_secrets.h"
#include "utils/text.h"
#include "utils/time_text.h"
#include "value/bind/native_to_tree.h"
#include "value/tree/cache.h"

namespace ephgate::plugin {

// heap_counters.cpp
bool HeapCountsAvailable();
void HeapCounts(int64_t& allocs, int64_t& frees);

namespace {

// The value answer, given once: a hook that answered through the record
// already keeps its answer.
void answerValue(PlgHttpRec& rec, const value::SuperValue& v) {
  int32_t zero = 0;
  if (!rec.RespFlag.compare_exchange_strong(zero, 1)) return;
  net::ResponseJSON2(rec.RespW, v);
}

void answerError(PlgHttpRec& rec, int64_t code, const Error& err) {
  rec.ResponseJSONValues("code", -1, "errcode", code, "msg", utils::MaskSecrets(err.Text()));
}

void handleHookResult(PlgHttpRec& rec, const HttpHookResult& res) {
  if (res.err) {
    answerError(rec, res.code, res.err);
    return;
  }
  if (auto node = value::NodeOfAny(res.result)) answerValue(rec, value::SuperValue(node));
}

template <class Cap, HttpHookResult (Cap::*Fn)(PlgHttpRec&)>
bool callHook(const ObjectRef& plug, PlgHttpRec& rec) {
  auto* cap = AsCap<Cap>(plug);
  if (!cap) return false;
  handleHookResult(rec, (cap->*Fn)(rec));
  return true;
}

// Closes the record when the handler returns, however it returns.
struct CloseRec {
  PlgHttpRec& rec;
  ~CloseRec() { rec.Close(); }
};

}  // namespace

bool doPlugHttpIndex(const ObjectRef& plug, PlgHttpRec& rec) {
  return callHook<IHttpIndex, &IHttpIndex::OnHttpIndex>(plug, rec);
}
bool doPlugHttpDo(const ObjectRef& plug, PlgHttpRec& rec) { return callHook<IHttpDo, &IHttpDo::OnHttpDo>(plug, rec); }
bool doPlugHttpReload(const ObjectRef& plug, PlgHttpRec& rec) {
  return callHook<IHttpReload, &IHttpReload::OnHttpReload>(plug, rec);
}
bool doPlugHttpStatus(const ObjectRef& plug, PlgHttpRec& rec) {
  return callHook<IHttpStatus, &IHttpStatus::OnHttpStatus>(plug, rec);
}

void NetHttpPlgCtrl::OnHttPlugService(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  CloseRec closer{rec};
  std::string rest = r.URL.Path;
  if (rest.size() >= 6 && rest.compare(0, 6, "/plug/") == 0) rest = rest.substr(6);
  if (rest.empty()) {
    net::HttpError(w, Sprintf("invalid url(%s)!", rest), 503);
    return;
  }
  std::string id = rest, plugPath;
  size_t slash = rest.find('/');
  if (slash != std::string::npos && slash != 0) {
    id = rest.substr(0, slash);
    plugPath = rest.substr(slash);
  }
  ObjectRef plug = FindPluginByID(id);
  if (!plug) {
    net::HttpError(w, Sprintf("plug:%s not found!", id), 404);
    return;
  }
  rec.PlugPath = plugPath;
  if (plugPath.size() > 1) {
    std::string act = plugPath.substr(1);
    size_t s2 = act.find('/');
    if (s2 != std::string::npos && s2 != 0) act.resize(s2);
    rec.UriAction = act;
    std::string low = AsciiLower(act);
    bool handled = false;
    if (low == "do") {
      handled = doPlugHttpDo(plug, rec);
    } else if (low == "status") {
      handled = doPlugHttpStatus(plug, rec);
    } else if (low == "reload") {
      handled = doPlugHttpReload(plug, rec);
    }
    if (handled) return;
  }
  if (!doPlugHttpIndex(plug, rec)) net::HttpError(w, Sprintf("plug:%s not support IHttpIndex", id), 503);
}

CtrlMemStats ReadCtrlMemStats() {
  CtrlMemStats m;
  struct mallinfo2 mi{};
  {
    // One call at a time: where another allocator replaces glibc's (as the
    // sanitizers' do), the first call sets glibc's up, and a call racing it
    // reads it half made (a null top chunk).
    static std::mutex mu;
    std::lock_guard lk(mu);
    mi = mallinfo2();
  }
  m.sys = mi.arena + mi.hblkhd;
  m.heapAlloc = mi.uordblks + mi.hblkhd;
  int64_t allocs = 0, frees = 0;
  HeapCounts(allocs, frees);
  m.liveAllocs = allocs - frees;
  m.heapObjects = allocs - frees;
  return m;
}

std::string CtrlMemInfoText(const CtrlMemStats& m) {
  return Sprintf("内存占用:%s, 存活对象:%d, HeapAlloc:%s, HeapObjects:%d\r\n", utils::HumanFilesizeU(m.sys),
                 m.liveAllocs, utils::HumanFilesizeU(m.heapAlloc), m.heapObjects);
}

void NetHttpPlgCtrl::OnHttPlugStatus(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  CloseRec closer{rec};
  std::string id = rec.QryAsStringEx("id", "", false);
  if (!id.empty()) {
    ObjectRef plug = FindPluginByID(id);
    if (!plug) {
      net::HttpError(w, Sprintf("plug:%s not found!", id), 503);
      return;
    }
    if (!doPlugHttpStatus(plug, rec)) net::HttpError(w, Sprintf("plug:%s not support IHttpStatus", id), 503);
    return;
  }
  CtrlMemStats mem = ReadCtrlMemStats();
  Time now = Now();
  value::SuperValue v = value::NewSVObject();
  v.SetKeyValues("runsecs", int64_t(0), "duration", utils::HumanTimeStr(0), "buildtime", GetBuildTime(), "uuid",
                 GetAppUUID(), "debugmode", int64_t(utils::DebugMode.load()), "tqsvalue-cache",
                 int64_t(value::ValueCacheCount()), "addr", r.RemoteAddr, "timeunixsecs", now.UnixSec(), "meminfo",
                 CtrlMemInfoText(mem), "time", utils::DateTimeString3(now));
  Bytes b = v.AsJSONBytes(false);
  v.Clear();
  int32_t zero = 0;
  if (!rec.RespFlag.compare_exchange_strong(zero, 1)) return;
  w.WriteHeader(200);
  w.Write(b.data(), b.size());
}

void NetHttpPlgCtrl::OnHttPlugDo(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  CloseRec closer{rec};
  std::string id = rec.QryAsStringEx("id", "", false);
  ObjectRef plug = FindPluginByID(id);
  if (!plug) {
    net::HttpError(w, Sprintf("plug:%s not found!", id), 503);
    return;
  }
  if (!doPlugHttpDo(plug, rec)) net::HttpError(w, Sprintf("plug:%s not support IHttpDo", id), 503);
}

void NetHttpPlgCtrl::OnHttPlugChanged(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  CloseRec closer{rec};
  std::string search = rec.QryAsStringEx("searchval", "", false);
  value::SuperValue title = value::NewSVObject();
  title.SetKeyValues("sn", "sn", "id", "id", "type", "type", "err", "err", "t", "time", "conf", "conf");
  Bytes titleText = title.AsJSONBytes(true);
  value::SuperValue rows = value::NewSVArray();
  GetPlgChangedData(rows, search);
  Bytes rowsText = rows.AsJSONBytes(false);
  auto [cols, err] = value::NewSVFromBuf(std::string_view(
      R"([{"id":"id","width":"150px"},{"id":"t","width":"180px"},{"id":"err","width":"180px"},{"id":"conf","width":"500px"}])"));
  net::JSON2TableEx(&w, std::string_view(reinterpret_cast<const char*>(titleText.data()), titleText.size()),
                    std::string_view(reinterpret_cast<const char*>(rowsText.data()), rowsText.size()), cols);
  title.Clear();
  rows.Clear();
  cols.Clear();
}

void OnHttPlugWarning(net::ResponseWriter& w, net::Request&) { net::ResponseWarningList(&w, PlugWarningList(), ""); }

void OnHttPlugStatusWorkers(net::ResponseWriter& w, net::Request& r) {
  const auto& q = r.Query();
  const auto& workers = tasks::DefaultWorkers();
  if (!workers) Panic(Any("DefaultWorkers创建失败!!!"));
  std::string text;
  std::string id = q.Get("id");
  if (!id.empty()) {
    text = workers->GroupStatus(Any(id));
  } else if (q.Get("detail") == "1") {
    text = workers->DetailsEx2(true, 0, q.Get("searchval"), q.Get("exclusive"));
  } else {
    text = workers->StatusString();
  }
  w.WriteHeader(200);
  w.WriteString(text);
}

void OnHttPlugStatusCron(net::ResponseWriter& w, net::Request&) {
  if (!tasks::CheckDefaultCron()) Panic(Any("defaultCron创建失败!!!"));
  w.WriteHeader(200);
}

void NetHttpPlgCtrl::OnHttpCmd(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  PlgResult res = ReloadPlgFromJSON(rec.Req);
  if (res.err) {
    answerError(rec, res.code, res.err);
    return;
  }
  if (!res.result) {
    rec.ResponseJSONValues("code", 0);
    return;
  }
  if (auto* ref = dynamic_cast<value::TqValueRef*>(res.result.get())) answerValue(rec, value::SuperValue(ref->Node()));
}

void NetHttpPlgCtrl::OnHttpReload(net::ResponseWriter& w, net::Request& r) {
  PlgHttpRec rec(&w, &r);
  (void)rec.CheckDecodeBody();  // never fails: a body that does not decode leaves Req an empty object
  ReloadCtrlAccess();
  Error err = CheckReloadPlugFromJSONFile();
  if (err) {
    answerError(rec, 503, err);
  } else {
    rec.ResponseJSONValues("code", 0);
  }
  if (!tasks::CheckDefaultSubscribeCenter()) Panic(Any("DefaultSubscribeCenter创建失败!!!"));
  tasks::DefaultSubscribeCenter()->DispatchData("/plug/reload", Any(shared_from_this()), Any("reload"), Any());
}

}  // namespace ephgate::plugin
