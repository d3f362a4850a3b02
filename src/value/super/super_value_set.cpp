// SuperValue setters: keys, paths, positions, appending, native values in,
// removal.
#include "base/format.h"
#include "base/panic.h"
#include "value/json/reader.h"
#include "value/super/super_value.h"
#include "value/super/super_value_internal.h"
#include "value/tree/cache.h"

namespace ephgate::value {

using svdetail::PathKeys;

namespace {

// A handle inside an Any: the node it shares (possibly none), and true; false
// for every other value.
bool handleOf(const Any& v, TqValuePtr& node) {
  if (v.kind() != Kind::Object) return false;
  auto* r = dynamic_cast<TqValueRef*>(v.Obj().get());
  if (!r || r->Copy()) return false;
  node = r->Node();
  return true;
}

}  // namespace

// ---- keys ----

const SuperValue& SuperValue::SetKeyValue(std::string_view key, const Any& v) const {
  if (!val) return *this;
  TqValue* n = val.get();
  switch (v.kind()) {
    case Kind::Nil: break;
    case Kind::Bool: n->SetKeyBool(key, v.Bool()); break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: n->SetKeyInt(key, v.Int()); break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: n->SetKeyInt(key, static_cast<int64_t>(v.Uint())); break;
    case Kind::Float32:
    case Kind::Float64: n->SetKeyDouble(key, v.Float()); break;
    case Kind::Time: n->SetKeyInt(key, v.GetTime().UnixSec()); break;
    case Kind::String: n->SetKeyString(key, v.Str()); break;
    default: {
      TqValuePtr h;
      if (handleOf(v, h)) {
        if (h) n->SetKeyValue(key, h);
      } else {
        SetKeyvalue(n, key, v, n->ValueCache());
      }
      break;
    }
  }
  return *this;
}

const SuperValue& SuperValue::SetKeyValue(std::string_view key, const SuperValue& v) const {
  if (val && v.val) val->SetKeyValue(key, v.val);
  return *this;
}

const SuperValue& SuperValue::SetKeyValues(const AnyList& kv) const {
  if (kv.size() % 2 != 0) Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (kv[i].kind() != Kind::String) continue;
    SetKeyValue(kv[i].Str(), kv[i + 1]);
  }
  return *this;
}

const SuperValue& SuperValue::SetKeyInt(std::string_view key, int64_t v) const {
  if (val) val->SetKeyInt(key, v);
  return *this;
}
const SuperValue& SuperValue::SetKeyString(std::string_view key, std::string_view v) const {
  if (val) val->SetKeyString(key, v);
  return *this;
}
const SuperValue& SuperValue::SetKeyBool(std::string_view key, bool v) const {
  if (val) val->SetKeyBool(key, v);
  return *this;
}
const SuperValue& SuperValue::SetKeyDouble(std::string_view key, double v) const {
  if (val) val->SetKeyDouble(key, v);
  return *this;
}

// ---- paths ----

void SuperValue::SetString(std::string_view path, std::string_view v) const {
  if (!val) return;
  PathKeys k(path);
  val->ForcePath(TypeString, k.keys())->SetString(v);
}

void SuperValue::SetInt(std::string_view path, int64_t v) const {
  if (!val) return;
  PathKeys k(path);
  val->ForcePath(TypeInt, k.keys())->SetInt(v);
}

void SuperValue::SetDouble(std::string_view path, double v) const {
  if (!val) return;
  PathKeys k(path);
  val->ForcePath(TypeDouble, k.keys())->SetDouble(v);
}

void SuperValue::SetFloat(std::string_view path, float v) const {
  if (!val) return;
  PathKeys k(path);
  val->ForcePath(TypeFloat, k.keys())->SetFloat(v);
}

void SuperValue::SetKeyRecord(std::string_view path, const SuperValue& h) const {
  if (!val || !h.val) return;
  TqValuePtr src = h.val;
  PathKeys k(path);
  TqValuePtr dst = val->ForcePath(TypeObject, k.keys());
  dst->CopyFrom(src.get(), val->ValueCache());
}

SuperValue SuperValue::ForceByPath(std::string_view path) const {
  if (!val) return SuperValue();
  PathKeys k(path);
  return SuperValue(val->ForcePath(TypeObject, k.keys()));
}

SuperValue SuperValue::ForceArrayByPath(std::string_view path) const {
  if (!val) return SuperValue();
  PathKeys k(path);
  return SuperValue(val->ForcePath(TypeArray, k.keys()));
}

// ---- positions ----

const SuperValue& SuperValue::SetIndexValue(int64_t i, const Any& v) const {
  if (!val) return *this;
  TqValue* n = val.get();
  switch (v.kind()) {
    case Kind::Nil: n->SetIndexString(i, ""); break;
    case Kind::Bool: n->SetIndexBool(i, v.Bool()); break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: n->SetIndexInt(i, v.Int()); break;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: n->SetIndexInt(i, static_cast<int64_t>(v.Uint())); break;
    case Kind::Float32: n->SetIndexFloat(i, static_cast<float>(v.Float())); break;
    case Kind::Float64: n->SetIndexDouble(i, v.Float()); break;
    case Kind::Time: n->SetIndexTime(i, v.GetTime()); break;
    case Kind::String: n->SetIndexString(i, v.Str()); break;
    case Kind::Bytes: {
      const Bytes& b = v.GetBytes();
      n->SetIndexString(i, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    default: {
      TqValuePtr h;
      if (handleOf(v, h)) {
        if (h) n->SetIndexValue(i, h);
      } else {
        // Maps, lists, records and the rest by the native conversion (an
        // element that held "" for them would lose the value).
        SetIndexvalue(n, i, v, n->ValueCache());
      }
      break;
    }
  }
  return *this;
}

const SuperValue& SuperValue::SetIndexValue(int64_t i, const SuperValue& v) const {
  if (val && v.val) val->SetIndexValue(i, v.val);
  return *this;
}

SuperValue SuperValue::AppendObject() const {
  if (!val) return SuperValue();
  return SuperValue(val->Append(TypeObject));
}

std::pair<SuperValue, Error> SuperValue::AppendObjectFromByteEx(BytesView b) const {
  if (!val) return {SuperValue(), ErrSVNoValue};
  if (val->ReadOnly()) return {SuperValue(), ErrReadOnlyValue};
  auto [v, err] = NewValueFromJson(b.view(), true, false);
  if (err) return {SuperValue(), err};
  if (!v) return {SuperValue(), Errorf("JSON解析异常, 数据:%s", std::string(b.view()))};
  val->AppendValue(v);
  return {SuperValue(std::move(v)), Error()};
}

Error SuperValue::AppendObjectFromByte(BytesView b) const { return AppendObjectFromByteEx(b).second; }

// ---- conditional setters ----

bool SuperValue::CheckSetValue(std::string_view key, const Any& v) const {
  if (!val) return false;
  Any cur = VarByName(key);
  // Byte lists have no equality here: they always count as different.
  if (cur.kind() == v.kind() && v.kind() != Kind::Bytes && cur == v) return false;
  SetKeyValue(key, v);
  return true;
}

bool SuperValue::CheckSetDefaultVal(std::string_view key, const Any& v) const {
  if (!val || val->ValueByName(key)) return false;
  SetKeyValue(key, v);
  return val->ValueByName(key) != nullptr;
}

// ---- native values in ----

namespace {

void fromRecord(TqValue* n, const void* rec, const RecordDesc& rd) {
  ValueCache* c = n->ValueCache();
  for (const FieldDesc& f : rd.Fields()) {
    Any v = f.Get(rec);
    const std::string& name = f.Name();
    if (v.kind() == Kind::Bool) {
      n->SetKeyBool(name, v.Bool());
    } else if (v.IsSigned()) {
      n->SetKeyInt(name, v.Int());
    } else if (v.IsUnsigned()) {
      n->SetKeyInt(name, static_cast<int64_t>(v.Uint()));
    } else if (v.kind() == Kind::Float32) {
      n->SetKeyFloat(name, static_cast<float>(v.Float()));
    } else if (v.kind() == Kind::Float64) {
      n->SetKeyDouble(name, v.Float());
    } else if (v.kind() == Kind::String) {
      n->SetKeyString(name, v.Str());
    } else if (!v.IsNil() && !IsPrivateFieldName(name)) {
      SetKeyvalueTyped(n, name, v, &f.Type(), c);
    }
  }
}

}  // namespace

void SuperValue::From(const Any& v) const {
  if (!val || val->ReadOnly()) return;
  TqValue* n = val.get();
  ValueCache* c = n->ValueCache();
  switch (v.kind()) {
    case Kind::Map:
      for (const auto& [k, e] : v.Map()) {
        if (k.kind() == Kind::String) SetKeyvalue(n, k.Str(), e, c);
      }
      break;
    case Kind::List: {
      const AnyList& l = v.List();
      for (size_t i = 0; i < l.size(); ++i) SetIndexvalue(n, static_cast<int64_t>(i), l[i], c);
      break;
    }
    case Kind::Uint8:
    case Kind::Uint: n->SetInt(static_cast<int64_t>(v.Uint())); break;
    case Kind::String: n->SetString(v.Str()); break;
    case Kind::Object:
      if (auto* r = dynamic_cast<IRecord*>(v.Obj().get())) fromRecord(n, r->RecordPtr(), r->Desc());
      break;
    default: break;
  }
}

void SuperValue::From(RecordRef rec) const {
  if (!val || val->ReadOnly() || !rec) return;
  fromRecord(val.get(), rec.Ptr(), *rec.Desc());
}

// ---- removal ----

void SuperValue::RemoveKey(std::string_view key) const {
  if (val) val->RemoveKey(key);
}

void SuperValue::RemoveIndex(int64_t i) const {
  if (val) val->RemoveIndex(i);
}

void SuperValue::Reset() const {
  if (val) val->Reset(val->Type());
}

void SuperValue::Clear() {
  if (!val) return;
  FreeValue(val.get());
  val.reset();
}

}  // namespace ephgate::value
