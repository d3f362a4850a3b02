#pragma once
// Plugin lists: JSON entries {"id", "type", "conf"} that create, keep,
// reconfigure and release the plugin held under each id, with a change log,
// a warning list and events on the framework's event centre.
//
// A list is an array of entries, or an object whose "list" holds one (the
// readers differ in which forms they take, see each). The result of one
// entry is the plugin held for the id afterwards; codes: 0 success, an
// ignored entry or a failed creation; 503 a refused configuration or JSON
// text that does not parse; 20000 no list.
//
// Entries for different ids are processed in parallel; the steps for one id
// run one at a time (the same task may re-enter them, e.g. a plugin whose
// configuration loads a list naming itself). FindPluginByID takes no lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/subscribe_center.h"
#include "utils/gsync_map_group.h"
#include "utils/locked_lists.h"
#include "value/super/super_value.h"

namespace ephgate::plugin {

using value::SuperValue;

inline constexpr int64_t PlgCodeOK = 0;
inline constexpr int64_t PlgCodeConfRefused = 503;
inline constexpr int64_t PlgCodeNoList = 20000;

// Event topics on PlugEventCenter.
inline constexpr std::string_view TopicPlugChanged = "plug/changed";
inline constexpr std::string_view TopicPlugRelease = "/plug/release";

// Size of the change log and of the warning list.
inline constexpr int32_t PlugListMaxSize = 1024;

// What one entry (or a list read by ReloadPlgFromJSON) gives.
struct PlgResult {
  ObjectRef result;
  int64_t code = PlgCodeOK;
  Error err;
};
// What ReloadPlgFromJSONList gives: entries applied without error.
struct PlgListResult {
  int64_t count = 0;
  int64_t code = PlgCodeOK;
  Error err;
};

// One processed entry.
class PlugChangedLogRec : public Object {
 public:
  Time t;
  std::string id;
  std::string plugtype;
  SuperValue conf;  // a copy of the entry's "conf"; empty when it had none
  Error err;        // of the configuration step
};
using PlugChangedLogRecPtr = std::shared_ptr<PlugChangedLogRec>;

// The live plugins: id -> utils::ObjPojo holder (made on the first entry
// naming the id, never removed).
utils::GSyncMapGroup& PlugsGroup();
// The framework's events ("plug/changed", "/plug/release"): synchronous, mode 1.
const tasks::SubscribeCenterPtr& PlugEventCenter();
// One PlugChangedLogRec per processed entry, the newest 1024.
utils::SyncCycleList& PlugChangedList();
// One text per failed entry, the newest 1024.
utils::SyncCycleList& PlugWarningList();
// Whether change-log rows show the configuration.
extern std::atomic<bool> ShowChangedConf;

// An array: each element in order until one fails (its code and error are
// returned, result none). Anything else: one entry (a "list" key is not
// looked at).
PlgResult ReloadPlgFromJSON(const SuperValue& v);
// An array, or the children of "list" (array elements or object members),
// each in order until one fails; 20000 "无法找到列表" when there is no list.
PlgListResult ReloadPlgFromJSONList(const SuperValue& v);
// Parses the text (503 and the parse error when it does not parse) and
// applies it as one entry.
PlgResult PlgCheckReloadFromJSONStr(std::string_view text);
// One entry. Without "id" it is ignored with a warning; a failure adds a
// line holding the entry (secrets masked) to the warning list.
PlgResult PlgCheckReloadFromJSON(const SuperValue& entry);
// Brings the holder of id to type t and configures it with conf (may be
// empty); records the step in the change log.
PlgResult innerPlgCheckReloadConf(const std::string& id, const std::string& t, const SuperValue& conf);
// Configures obj through the first of IReloadConf, IConfigSet, IObjectNotify
// (code 2) it offers; UnChangedErr counts as success.
Error innerReloadConf(const ObjectRef& obj, const SuperValue& conf);
// Appends one row per change-log record (oldest first) whose id or
// configuration text contains search (every record when it is empty):
// "sn", "id", "type", "t", then "conf" and "err" when present. The number
// of rows appended.
int64_t GetPlgChangedData(const SuperValue& rows, const std::string& search);
// The plugin held for id, or null.
ObjectRef FindPluginByID(const std::string& id);

// The entry as the warning list shows it: indented JSON with non-ASCII
// kept, secrets masked.
std::string plgEntryText(const SuperValue& entry);

}  // namespace ephgate::plugin
