#pragma once
// SuperValue: the framework's handle on one node of a value tree. Plugin
// configurations, HTTP request and answer bodies, WebSocket messages, status
// objects and database records are built and read through it.
//
// A handle is one node reference wide and never copies the tree: copies of a
// handle, and the handles that lookups return, refer to nodes of the same
// tree, so a change through any of them is seen through all. `const` applies
// to the handle, not to the tree: setters are const members too.
//
// Every operation is safe on an empty handle (a lookup that found nothing, a
// handle after Clear): lookups give an empty handle, getters the caller's
// default, setters do nothing, the JSON writers write null, the loaders return
// ErrSVNoValue.
//
// Keys and paths: a key on an object selects the first entry with exactly that
// key; on an array it is a decimal position (leading zeros allowed, no '+');
// on other kinds it selects nothing. A dotted path is split at every '.', with
// no escape and empty keys kept ("list.0.name"; "a..b" is a, "" and b).
//
// Threads: a tree carries no lock. The JSON writers (AsJSONBytes, AsJSON…,
// String, ToString, SaveFile, SaveFile2, Value2File) only read the tree, so
// several tasks may serialise one shared tree at once while no task changes
// it. Every other operation is for one task at a time: getters may rewrite a
// node in place (a text still in escaped form is unescaped on first reading),
// and setters, loaders, merges, copies and Clear change the tree. Handles
// themselves may be handed between tasks (reference counts are atomic).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/record.h"
#include "base/time.h"
#include "value/bind/native_to_tree.h"
#include "value/bind/tree_to_native.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

class SuperValue;

// Receives a plugin's (or plugin link's) configuration object; the handle may be empty.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual Error ReloadConf(const SuperValue& conf) = 0;
};

// Answers value requests by filling the answer handle.
class ISVRequest {
 public:
  virtual ~ISVRequest() = default;
  virtual void RequestSV(const SuperValue& req, const SuperValue& resp) = 0;
};

// JSON input: text or bytes, viewed for the length of the call.
class BytesView {
 public:
  BytesView(std::string_view s) : s_(s) {}
  BytesView(const std::string& s) : s_(s) {}
  BytesView(const char* s) : s_(s ? std::string_view(s) : std::string_view()) {}
  BytesView(std::span<const uint8_t> b) : s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  BytesView(const Bytes& b) : s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

// Returned by the loaders on an empty handle.
extern const Error& ErrSVNoValue;

class SuperValue {
 public:
  SuperValue() = default;
  explicit SuperValue(TqValuePtr v) : val(std::move(v)) {}
  // Shares n (may be null).
  explicit SuperValue(TqValue* n) : val(n) {}

  explicit operator bool() const { return static_cast<bool>(val); }
  bool IsEmpty() const { return !val; }
  TqValue* Val() const { return val.get(); }
  const TqValuePtr& ValPtr() const { return val; }
  // The handle inside an Any (for SetKeyValue, SetKeyValues, ArrayAppendValue,
  // FindByChild and the native conversions), and back.
  Any AsAny() const { return NodeAny(val); }
  static SuperValue FromAny(const Any& v) { return SuperValue(NodeOfAny(v)); }

  // ---- loading (the node keeps its place in the tree) ----
  // Replaces this node's content with the parsed JSON; on error nothing changes.
  Error JsonParserFromByte(BytesView b) const;
  // The same; the flags have no effect.
  Error JsonParserFromByte2(BytesView b, bool flag1, bool flag2) const;
  Error JsonParserFromFile(const std::string& path) const;
  // A deep copy in a fresh value cache.
  SuperValue Clone() const;

  // ---- lookup (nothing is created) ----
  SuperValue ValueByName(std::string_view key) const;
  SuperValue Find(std::string_view key) const { return ValueByName(key); }
  SuperValue AsRecordByName(std::string_view key) const { return ValueByName(key); }
  SuperValue ValueByPath(std::string_view path) const;
  SuperValue FindByPath(std::string_view path) const { return ValueByPath(path); }
  SuperValue AsRecordByPath(std::string_view path) const { return ValueByPath(path); }
  // The keys applied in order without splitting; an empty list gives this node.
  SuperValue ValueByPathEx(KeyList keys) const;
  SuperValue ValueByIndex(int64_t i) const;
  SuperValue AsRecord(int64_t i) const { return ValueByIndex(i); }
  bool Exists(std::string_view key) const;
  bool ExistsByPath(std::string_view path) const;
  // The key of object entry i; "" on other kinds and out of range.
  std::string KeyNameByIndex(int64_t i) const;
  // Object entries or array elements; 0 for other kinds.
  int64_t Count() const;
  int64_t Length() const { return Count(); }
  bool IsObject() const;
  bool IsArray() const;
  // A text, plain or still escaped.
  bool IsString() const;
  // The node at the path, or null (valid while the tree keeps it).
  TqValue* innerFindByPath(std::string_view path) const;

  // ---- typed getters: the default when nothing is at the key, path or
  // position; a text child is parsed as each getter says, failing to the default ----
  std::string StringByName(std::string_view key, std::string_view def = {}) const;
  std::string AsString(std::string_view key, std::string_view def = {}) const { return StringByName(key, def); }
  std::string StringByPath(std::string_view path, std::string_view def = {}) const;
  // Text: decimal within the 32-bit range (optional sign). Others: IntDef(def).
  int64_t AsInt(std::string_view key, int64_t def = 0) const;
  // Text: decimal or "0x" hexadecimal (StrToInt64Def). Others: IntDef(0).
  int64_t IntByName(std::string_view key, int64_t def = 0) const;
  int64_t AsInt64(std::string_view key, int64_t def = 0) const { return IntByName(key, def); }
  int64_t Int64ByName(std::string_view key, int64_t def = 0) const { return IntByName(key, def); }
  // Any node: IntDef(def) (a text read as a plain decimal).
  int64_t IntByPath(std::string_view path, int64_t def = 0) const;
  // As IntByName along a path.
  int64_t Int64ByPath(std::string_view path, int64_t def = 0) const;
  // Text: TryStrToBool with def. Others: BoolDef(false).
  bool AsBool(std::string_view key, bool def = false) const;
  // TryStrToBool of the text reading (so the integer 1 is true, 2 false).
  bool BoolByName(std::string_view key, bool def = false) const;
  bool BoolByPath(std::string_view path, bool def = false) const;
  // Text: the general float parser, rounded to 32 bits. Others: FloatDef(0).
  float AsFloat32(std::string_view key, float def = 0) const;
  float Float32ByName(std::string_view key, float def = 0) const { return AsFloat32(key, def); }
  float Float32ByPath(std::string_view path, float def = 0) const;
  // Text: the general float parser. Others: DoubleDef(0).
  double AsFloat64(std::string_view key, double def = 0) const;
  double AsDouble(std::string_view key, double def = 0) const { return AsFloat64(key, def); }
  double Float64ByName(std::string_view key, double def = 0) const { return AsFloat64(key, def); }
  double Float64ByPath(std::string_view path, double def = 0) const;
  // The general 32-bit parse of the text reading of any node.
  float AsFloatByPath(std::string_view path, float def = 0) const;
  // See valAsDateTime.
  Time AsDateTime(std::string_view key, const Time& def = Time()) const;
  Time DateTimeByName(std::string_view key, const Time& def = Time()) const { return AsDateTime(key, def); }
  Time DateTimeByPath(std::string_view path, const Time& def = Time()) const;
  // By position: def only for a missing position (and for a text that does
  // not parse); any other node is read with a zero default (IntDef(0),
  // BoolDef(false), ...), not def, which is how these getters always read.
  std::string AsStringByIndex(int64_t i, std::string_view def = {}) const;
  int64_t AsIntByIndex(int64_t i, int64_t def = 0) const;
  int64_t AsInt64ByIndex(int64_t i, int64_t def = 0) const;
  bool AsBoolByIndex(int64_t i, bool def = false) const;
  // FloatDef / DoubleDef with 0 for every node (an unreadable text gives 0).
  float AsFloat32ByIndex(int64_t i, float def = 0) const;
  double AsFloat64ByIndex(int64_t i, double def = 0) const;
  Time AsDateTimeByIndex(int64_t i, const Time& def = Time()) const;

  // ---- the node's own value ----
  int64_t Int() const;
  int64_t Int64() const { return Int(); }
  bool Bool() const;
  float Float32() const;
  double Float64() const;
  double Double() const { return Float64(); }
  Time DateTime() const;
  // "" without node; the text reading of a scalar; an object or array as
  // indented JSON (UTF-8 kept, date-times as "/Date(ms)/").
  std::string String() const;
  // Native values (tqvalueToVar).
  Any Variant() const;
  Any VarByName(std::string_view key) const;
  Any VarByPath(std::string_view path) const;
  Any VarByIdx(int64_t i) const;

  // ---- setters ----
  // Stores a native value under the key: nil nothing; bool; every integer as
  // TypeInt (uint64 by its bits); float32 and float64 as a double; a Time as its
  // whole Unix seconds; a text; a handle by sharing its node (an empty handle
  // changes nothing); everything else by the native conversion (SetKeyvalue).
  const SuperValue& SetKeyValue(std::string_view key, const Any& v) const;
  const SuperValue& SetKeyValue(std::string_view key, const SuperValue& v) const;
  // Key, value, key, value…: an odd count panics with "kv Pairs 长度必须是双数"
  // before anything is stored; pairs whose key is not a text are skipped.
  const SuperValue& SetKeyValues(const AnyList& kv) const;
  template <class... A>
  const SuperValue& SetKeyValues(const A&... kv) const {
    return SetKeyValues(AnyList{toAny(kv)...});
  }
  const SuperValue& SetKeyInt(std::string_view key, int64_t v) const;
  const SuperValue& SetKeyString(std::string_view key, std::string_view v) const;
  const SuperValue& SetKeyBool(std::string_view key, bool v) const;
  const SuperValue& SetKeyDouble(std::string_view key, double v) const;
  // Path setters: the objects along the dotted path are created as needed; the
  // node at the path ends holding only the new value.
  void SetString(std::string_view path, std::string_view v) const;
  void SetInt(std::string_view path, int64_t v) const;
  void SetInt64(std::string_view path, int64_t v) const { SetInt(path, v); }
  void SetDouble(std::string_view path, double v) const;
  void SetFloat(std::string_view path, float v) const;
  // The node at the path becomes a deep copy of h's node.
  void SetKeyRecord(std::string_view path, const SuperValue& h) const;
  // The node at the path, created as an object (array) when absent or of another kind.
  SuperValue ForceByPath(std::string_view path) const;
  SuperValue ForceArrayByPath(std::string_view path) const;
  // Stores a native value at a position (−1, negative or beyond the end
  // append): nil as ""; bool; integers; float32 as a 32-bit float; float64; a
  // Time as a date-time; a text; Bytes as a text; a handle by sharing its node;
  // everything else by the native conversion (SetIndexvalue).
  const SuperValue& SetIndexValue(int64_t i, const Any& v) const;
  const SuperValue& SetIndexValue(int64_t i, const SuperValue& v) const;
  const SuperValue& ArrayAppendValue(const Any& v) const { return SetIndexValue(-1, v); }
  const SuperValue& ArrayAppendValue(const SuperValue& v) const { return SetIndexValue(-1, v); }
  // A new empty object appended (a node that is no array becomes an empty array first).
  SuperValue AppendObject() const;
  Error AppendObjectFromByte(BytesView b) const;
  std::pair<SuperValue, Error> AppendObjectFromByteEx(BytesView b) const;
  // Stores v unless the child's native value (VarByName) has the same kind and
  // equals it; whether it stored.
  bool CheckSetValue(std::string_view key, const Any& v) const;
  // Stores v only when there is no child under the key; whether it stored.
  bool CheckSetDefaultVal(std::string_view key, const Any& v) const;
  // Copies a native value in: an AnyMap with text keys entry by entry, an
  // AnyList element i at position i, a uint8 or platform unsigned integer or a
  // text as this node's value, a record field by field. Others change nothing.
  void From(const Any& v) const;
  void From(RecordRef rec) const;
  template <class T>
  void FromNative(const T& v) const {
    const TypeDesc& t = TypeOf<T>();
    From(t.get(&v));
  }
  void RemoveKey(std::string_view key) const;
  // The array element or object entry at the position; nothing out of range.
  void RemoveIndex(int64_t i) const;
  // Empties the node, keeping its kind.
  void Reset() const;
  // Releases the node (a tree's root also gives back its value cache) and
  // leaves this handle empty. Other handles into the tree keep their nodes.
  void Clear();

  // ---- iteration ----
  // Children in order (keys "" for array elements) until fn returns false:
  // the position of the child that stopped, else the number visited.
  int64_t Range(const std::function<bool(const std::string& key, const SuperValue& v)>& fn) const;
  // Filters, sorts (stable, by less) and visits the children; each may be empty.
  void SortAndRange(
      const std::function<bool(const std::string&, const SuperValue&)>& filter,
      const std::function<bool(const std::string&, const SuperValue&, const std::string&, const SuperValue&)>& less,
      const std::function<bool(const std::string&, const SuperValue&)>& visitor) const;
  // The children whose key, followed by ';', occurs in the field list (a ';'
  // is appended when missing); returns the calls made, the stopping one included.
  int64_t RangeFields(std::string_view fields,
                      const std::function<bool(const std::string& key, const SuperValue& v)>& fn) const;
  int64_t RangeFieldsStrV(std::string_view fields,
                          const std::function<bool(const std::string& key, const std::string& v)>& fn) const;
  bool IfAllFieldsIsEmpty(std::string_view fields) const;
  bool IfOneOfFieldsIsEmpty(std::string_view fields) const;

  // ---- option callbacks: each returns whether it called fn ----
  // A node at the path (null included): its native value.
  bool CheckFunc(std::string_view path, const std::function<void(const Any&)>& fn) const;
  // A node at the path: IntDef(0) (a text that does not read gives 0).
  bool CheckIntFunc(std::string_view path, const std::function<void(int64_t)>& fn) const;
  bool CheckExistsIntFunc(std::string_view path, const std::function<void(int64_t)>& fn) const {
    return CheckIntFunc(path, fn);
  }
  // A node at the path: its text reading, also when empty.
  bool CheckExistsStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const;
  // Only when the text reading at the path is not empty.
  bool CheckStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const;

  // ---- JSON out (date-times as "/Date(ms)/") ----
  // compact: one line with non-ASCII as \u escapes; else indented (CR LF, two
  // blanks) keeping UTF-8.
  Bytes AsJSONBytes(bool compact) const;
  Bytes AsJSONBytesEx(bool escapeNonAscii, bool indent) const;
  std::string AsJSONString(bool compact) const;
  std::string AsJSONStringEx(bool escapeNonAscii, bool indent) const;
  std::string ToString() const { return AsJSONString(false); }
  // Compact JSON keeping UTF-8, no byte-order mark; the flags have no effect.
  Error SaveFile(const std::string& path, bool flag) const;
  Error SaveFile2(const std::string& path, bool flag, bool escapeNonAscii) const;

  // ---- merging and copying ----
  // Objects with objects, arrays with arrays: nested objects merge key by key,
  // other values present on both sides are replaced by copies of other's.
  void Merge(const SuperValue& other) const;
  // The callback decides for keys present on both sides (path: keys joined by '/').
  void MergeWith(const SuperValue& other, const std::function<MergeOp(const std::string& path, const SuperValue& old_v,
                                                                      const SuperValue& new_v)>& fn) const;
  // Each child of src, deeply copied, under its key; returns src's child count.
  int64_t CopyFrom(const SuperValue& src) const;
  // The same sharing src's child nodes.
  int64_t CopyFromRef(const SuperValue& src) const;
  // "target=source;name;…": src's children stored (shared) under the target
  // names; returns how many were set.
  int64_t CopyFromByFields(const SuperValue& src, std::string_view fields) const;
  // Names split at ',' and ';': each non-empty one removes that entry; returns
  // the names processed.
  int64_t RemoveFields(std::string_view names) const;
  // The child read as a date-time and stored back as "2006-01-02 15:04:05" ("" when unreadable).
  void ChangeValueAsDateTimeString(std::string_view key) const;
  // The first child whose node at the path equals v (tqvalueEqV).
  SuperValue FindByChild(std::string_view path, const Any& v) const;

  // ---- native values ----
  // Fills a native destination from this node (ToStdValue).
  template <class T>
  bool ToNative(T* dst, bool ignoreCase = false) const {
    return ToStdValue(val.get(), dst, ignoreCase);
  }

 private:
  static Any toAny(const SuperValue& v) { return v.AsAny(); }
  template <class T>
  static Any toAny(const T& v) {
    return Any(v);
  }

  TqValuePtr val;
};

// One child for SortAndRange: its key ("" for array elements) and a handle on it.
struct SKV {
  std::string Key;
  SuperValue Val;
};

// ---- construction ----
SuperValue NewSVObject();
SuperValue NewSVObjectCache(bool useCache);
SuperValue NewSVArray();
SuperValue NewSVFromVal(TqValuePtr v);
// A new tree from JSON (the input is copied); the reader's error, or
// "JSON解析异常, 数据:%s" when it gives no value.
std::pair<SuperValue, Error> NewSVFromBuf(BytesView b);
std::pair<SuperValue, Error> NewSVFromFile(const std::string& path);
// A new tree from JSON, or an empty object when the text gives none.
SuperValue NewSVObjectFromBufIfErrThenNewCache(BytesView b, bool useCache);

// Calls obj's ReloadConf when it offers IReloadConf: (true, its error); else (false, none).
std::pair<bool, Error> TryReloadConf(const Any& obj, const SuperValue& conf);
std::pair<bool, Error> TryReloadConf(Object* obj, const SuperValue& conf);

// Writes the node as JSON to the file (created with 0666 before the umask, or
// emptied): an optional byte-order mark, then indented or compact text. The
// first failure of opening, writing or closing is returned.
Error Value2File(const TqValue* v, const std::string& path, bool bom, bool escapeNonAscii, bool indent);

// ---- node readings the handle uses ----
// Date-time reading: a text by TryStrToTime in def's zone (UTC when it has
// none); an integer as Unix seconds shown in the zone LocationCopy selects with
// def; a float as a TDateTime day count; a date-time through its day count (to
// the millisecond, local zone); def for no node and every other kind.
Time valAsDateTime(const TqValue* n, const Time& def);
// The native value of a node: nil for none and null; compact JSON text for an
// object or array (UTF-8 kept, date-times in local text); int64; float64 for
// both float kinds; a Time as valAsDateTime; Bytes; bool; the text reading otherwise.
Any tqvalueToVar(const TqValue* n);
// For comparisons: a text by TryStrToTime in def's zone, a date-time through
// its day count; def otherwise.
Time tqvalueToDateTime(const TqValue* n, const Time& def);
// Whether a node equals a native value (FindByChild).
bool tqvalueEqV(const TqValue* n, const Any& v);

}  // namespace ephgate::value
