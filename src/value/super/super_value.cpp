// SuperValue: construction, loading, lookup, typed getters and the node
// readings they rest on.
#include "value/super/super_value.h"

#include "base/format.h"
#include "base/no_destructor.h"
#include "utils/text.h"
#include "utils/time_text.h"
#include "value/json/reader.h"
#include "value/super/super_value_internal.h"
#include "value/tree/cache.h"
#include "value/tree/escape.h"
#include "value/tree/json_writer.h"
#include "value/tree/number_text.h"

namespace ephgate::value {

using svdetail::isText;
using svdetail::PathKeys;
using svdetail::textOf;

const NoDestructor<Error> errSVNoValueKept(Error::New("SuperValue没有值"));
const Error& ErrSVNoValue = *errSVNoValueKept;

// ---- node readings ----

namespace {
// A date-time node's instant to the millisecond, in the local zone. (The
// day-count round trip this stands for loses a millisecond to rounding and
// moves instants in the repeated hour of a clock change.)
Time dateNodeTime(const TqValue* n) { return n->GoTimeDef(Time()).Truncate(Millisecond).In(Local()); }
}  // namespace

Time valAsDateTime(const TqValue* n, const Time& def) {
  if (!n) return def;
  switch (n->Type()) {
    case TypeString:
    case TypeRawString: return utils::TryStrToTime(n->StrView(), def.Location(), def);
    case TypeInt: return utils::LocationCopy(Time::Unix(n->IntDef(0), 0), def);
    case TypeFloat:
    case TypeDouble: return TDateTime(n->DoubleDef(0)).ToTime();
    case TypeDateTime: return dateNodeTime(n);
    default: return def;
  }
}

Time tqvalueToDateTime(const TqValue* n, const Time& def) {
  if (!n) return def;
  switch (n->Type()) {
    case TypeString:
    case TypeRawString: return utils::TryStrToTime(n->StrView(), def.Location(), def);
    case TypeDateTime: return dateNodeTime(n);
    default: return def;
  }
}

Any tqvalueToVar(const TqValue* n) {
  if (!n) return Any();
  switch (n->Type()) {
    case TypeNull: return Any();
    case TypeObject:
    case TypeArray: return Any(Value2Json(n, EscapeKeepUtf8, false));
    case TypeInt: return Any::Int64(n->IntDef(0));
    case TypeFloat:
    case TypeDouble: return Any::Float64(n->DoubleDef(0));
    case TypeDateTime: return Any(valAsDateTime(n, Time()));
    case TypeBinary: {
      std::span<const uint8_t> b = n->Binary();
      return Any(Bytes(b.begin(), b.end()));
    }
    case TypeTrue: return Any(true);
    case TypeFalse: return Any(false);
    default: return Any(n->StringDef({}));
  }
}

// ---- construction ----

SuperValue NewSVObject() { return SuperValue(NewObject(false)); }
SuperValue NewSVObjectCache(bool useCache) { return SuperValue(NewObject(useCache)); }
SuperValue NewSVArray() { return SuperValue(NewArray(false)); }
SuperValue NewSVFromVal(TqValuePtr v) { return SuperValue(std::move(v)); }

std::pair<SuperValue, Error> NewSVFromBuf(BytesView b) {
  auto [v, err] = NewDetachedValueFromJson(b.view());
  if (err) return {SuperValue(), err};
  if (!v) return {SuperValue(), Errorf("JSON解析异常, 数据:%s", std::string(b.view()))};
  return {SuperValue(std::move(v)), Error()};
}

namespace {

// The file's text without one leading UTF-8 byte-order mark, which Value2File
// writes on request and editors on some systems add.
BytesView withoutBom(const Bytes& b) {
  BytesView v(b);
  std::string_view t = v.view();
  if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) return BytesView(t.substr(3));
  return v;
}

}  // namespace

std::pair<SuperValue, Error> NewSVFromFile(const std::string& path) {
  auto [b, err] = ReadFile(path);
  if (err) return {SuperValue(), err};
  return NewSVFromBuf(withoutBom(b));
}

SuperValue NewSVObjectFromBufIfErrThenNewCache(BytesView b, bool useCache) {
  auto [v, err] = useCache ? NewValueFromJson(b.view(), true, false) : NewDetachedValueFromJson(b.view());
  if (err || !v) return SuperValue(NewObject(useCache));
  return SuperValue(std::move(v));
}

std::pair<bool, Error> TryReloadConf(Object* obj, const SuperValue& conf) {
  auto* r = dynamic_cast<IReloadConf*>(obj);
  if (!r) return {false, Error()};
  return {true, r->ReloadConf(conf)};
}

std::pair<bool, Error> TryReloadConf(const Any& obj, const SuperValue& conf) {
  if (obj.kind() != Kind::Object) return {false, Error()};
  ObjectRef keep = obj.Obj();
  return TryReloadConf(keep.get(), conf);
}

// ---- loading ----

namespace {

// This node becomes a copy of the parsed tree (structure copied, texts shared).
Error loadInto(TqValue* n, std::string_view b, bool useCache, bool share) {
  if (!n) return ErrSVNoValue;
  if (n->ReadOnly()) return ErrReadOnlyValue;
  // The parsed tree only lives until it is copied: without a cache of its
  // own it comes from a detached slab all the same.
  auto [v, err] = useCache || share ? NewValueFromJson(b, useCache, share) : NewDetachedValueFromJson(b);
  if (err) return err;
  if (!v) return Errorf("JSON解析异常, 数据:%s", std::string(b));
  n->CopyFrom(v.get(), nullptr);
  return Error();
}

}  // namespace

Error SuperValue::JsonParserFromByte(BytesView b) const { return loadInto(val.get(), b.view(), true, true); }

Error SuperValue::JsonParserFromByte2(BytesView b, bool, bool) const {
  return loadInto(val.get(), b.view(), false, false);
}

Error SuperValue::JsonParserFromFile(const std::string& path) const {
  if (!val) return ErrSVNoValue;
  auto [b, err] = ReadFile(path);
  if (err) return err;
  return JsonParserFromByte(withoutBom(b));
}

SuperValue SuperValue::Clone() const {
  if (!val) return SuperValue();
  return SuperValue(val->Clone(true));
}

// ---- lookup ----

TqValue* SuperValue::innerFindByPath(std::string_view path) const {
  if (!val) return nullptr;
  PathKeys keys(path);
  return val->ValueByPath(keys.keys());
}

SuperValue SuperValue::ValueByName(std::string_view key) const {
  return val ? SuperValue(val->ValueByName(key)) : SuperValue();
}

SuperValue SuperValue::ValueByPath(std::string_view path) const { return SuperValue(innerFindByPath(path)); }

SuperValue SuperValue::ValueByPathEx(KeyList keys) const {
  return val ? SuperValue(val->ValueByPath(keys)) : SuperValue();
}

SuperValue SuperValue::ValueByIndex(int64_t i) const { return val ? SuperValue(val->ValueByIndex(i)) : SuperValue(); }

bool SuperValue::Exists(std::string_view key) const { return val && val->ValueByName(key) != nullptr; }
bool SuperValue::ExistsByPath(std::string_view path) const { return innerFindByPath(path) != nullptr; }

std::string SuperValue::KeyNameByIndex(int64_t i) const {
  return val ? std::string(val->KeyNameByIndex(i)) : std::string();
}

int64_t SuperValue::Count() const { return val ? val->Count() : 0; }
bool SuperValue::IsObject() const { return val && val->Type() == TypeObject; }
bool SuperValue::IsArray() const { return val && val->Type() == TypeArray; }
bool SuperValue::IsString() const { return isText(val.get()); }

// ---- typed getters ----

namespace {

std::string stringOf(const TqValue* n, std::string_view def) {
  if (!n) return std::string(def);
  if (isText(n)) return textOf(n);
  return n->StringDef(def);
}

// Text: the 32-bit decimal parse; others IntDef(otherDef).
int64_t int32Of(const TqValue* n, int64_t def, int64_t otherDef) {
  if (!n) return def;
  if (isText(n)) {
    // Two different defaults tell a failed parse from a parsed value.
    std::string t = textOf(n);
    int a = utils::StrToIntDef(t, 0), b = utils::StrToIntDef(t, 1);
    return a == b ? a : def;
  }
  return n->IntDef(otherDef);
}

// Text: StrToInt64Def; others IntDef(0).
int64_t int64Of(const TqValue* n, int64_t def) {
  if (!n) return def;
  if (isText(n)) return utils::StrToInt64Def(textOf(n), def);
  return n->IntDef(0);
}

bool asBoolOf(const TqValue* n, bool def) {
  if (!n) return def;
  if (isText(n)) return utils::TryStrToBool(textOf(n), def);
  return n->BoolDef(false);
}

bool boolByTextOf(const TqValue* n, bool def) {
  if (!n) return def;
  return utils::TryStrToBool(stringOf(n, {}), def);
}

float float32Of(const TqValue* n, float def) {
  if (!n) return def;
  if (isText(n)) return utils::StrToFloat32Def(textOf(n), def);
  return n->FloatDef(0);
}

double float64Of(const TqValue* n, double def) {
  if (!n) return def;
  if (isText(n)) return utils::StrToFloat64Def(textOf(n), def);
  return n->DoubleDef(0);
}

}  // namespace

std::string SuperValue::StringByName(std::string_view key, std::string_view def) const {
  return stringOf(val ? val->ValueByName(key) : nullptr, def);
}
std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  return stringOf(innerFindByPath(path), def);
}

int64_t SuperValue::AsInt(std::string_view key, int64_t def) const {
  return int32Of(val ? val->ValueByName(key) : nullptr, def, def);
}
int64_t SuperValue::IntByName(std::string_view key, int64_t def) const {
  return int64Of(val ? val->ValueByName(key) : nullptr, def);
}
int64_t SuperValue::IntByPath(std::string_view path, int64_t def) const {
  const TqValue* n = innerFindByPath(path);
  return n ? n->IntDef(def) : def;
}
int64_t SuperValue::Int64ByPath(std::string_view path, int64_t def) const {
  return int64Of(innerFindByPath(path), def);
}

bool SuperValue::AsBool(std::string_view key, bool def) const {
  return asBoolOf(val ? val->ValueByName(key) : nullptr, def);
}
bool SuperValue::BoolByName(std::string_view key, bool def) const {
  return boolByTextOf(val ? val->ValueByName(key) : nullptr, def);
}
bool SuperValue::BoolByPath(std::string_view path, bool def) const { return boolByTextOf(innerFindByPath(path), def); }

float SuperValue::AsFloat32(std::string_view key, float def) const {
  return float32Of(val ? val->ValueByName(key) : nullptr, def);
}
float SuperValue::Float32ByPath(std::string_view path, float def) const {
  return float32Of(innerFindByPath(path), def);
}
double SuperValue::AsFloat64(std::string_view key, double def) const {
  return float64Of(val ? val->ValueByName(key) : nullptr, def);
}
double SuperValue::Float64ByPath(std::string_view path, double def) const {
  return float64Of(innerFindByPath(path), def);
}

float SuperValue::AsFloatByPath(std::string_view path, float def) const {
  const TqValue* n = innerFindByPath(path);
  return utils::StrToFloat32Def(n ? stringOf(n, {}) : std::string(), def);
}

Time SuperValue::AsDateTime(std::string_view key, const Time& def) const {
  return valAsDateTime(val ? val->ValueByName(key) : nullptr, def);
}
Time SuperValue::DateTimeByPath(std::string_view path, const Time& def) const {
  return valAsDateTime(innerFindByPath(path), def);
}

std::string SuperValue::AsStringByIndex(int64_t i, std::string_view def) const {
  return stringOf(val ? val->ValueByIndex(i) : nullptr, def);
}
int64_t SuperValue::AsIntByIndex(int64_t i, int64_t def) const {
  return int32Of(val ? val->ValueByIndex(i) : nullptr, def, 0);
}
int64_t SuperValue::AsInt64ByIndex(int64_t i, int64_t def) const {
  return int64Of(val ? val->ValueByIndex(i) : nullptr, def);
}
bool SuperValue::AsBoolByIndex(int64_t i, bool def) const {
  return asBoolOf(val ? val->ValueByIndex(i) : nullptr, def);
}
float SuperValue::AsFloat32ByIndex(int64_t i, float def) const {
  const TqValue* n = val ? val->ValueByIndex(i) : nullptr;
  return n ? n->FloatDef(0) : def;
}
double SuperValue::AsFloat64ByIndex(int64_t i, double def) const {
  const TqValue* n = val ? val->ValueByIndex(i) : nullptr;
  return n ? n->DoubleDef(0) : def;
}
Time SuperValue::AsDateTimeByIndex(int64_t i, const Time& def) const {
  return valAsDateTime(val ? val->ValueByIndex(i) : nullptr, def);
}

// ---- the node's own value ----

int64_t SuperValue::Int() const { return val ? val->IntDef(0) : 0; }
bool SuperValue::Bool() const { return val && val->BoolDef(false); }
float SuperValue::Float32() const { return val ? val->FloatDef(0) : 0; }
double SuperValue::Float64() const { return val ? val->DoubleDef(0) : 0; }
Time SuperValue::DateTime() const { return valAsDateTime(val.get(), Time()); }

std::string SuperValue::String() const {
  if (!val) return {};
  switch (val->Type()) {
    case TypeObject:
    case TypeArray: return Value2FormatJson(val.get(), EscapeKeepUtf8, true);
    case TypeRawString: {
      // Unescaped without rewriting the node, so that String stays a pure read.
      std::string j = Value2Json(val.get(), EscapeNone, true);
      std::string out;
      if (j.size() >= 2) UnEscapeStr(std::string_view(j).substr(1, j.size() - 2), false, out);
      return out;
    }
    default: return val->StringDef({});
  }
}

Any SuperValue::Variant() const { return tqvalueToVar(val.get()); }
Any SuperValue::VarByName(std::string_view key) const { return tqvalueToVar(val ? val->ValueByName(key) : nullptr); }
Any SuperValue::VarByPath(std::string_view path) const { return tqvalueToVar(innerFindByPath(path)); }
Any SuperValue::VarByIdx(int64_t i) const { return tqvalueToVar(val ? val->ValueByIndex(i) : nullptr); }

}  // namespace ephgate::value
