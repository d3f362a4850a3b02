// Tree into native values: the exact destination types, then the shapes
// (lists and records) through the run-time type descriptions of base/record.h.
#include "value/bind/tree_to_native.h"

#include <atomic>
#include <cstring>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "utils/sync_map.h"
#include "value/tree/internal.h"
#include "value/tree/number_text.h"

namespace ephgate::value {

// ---- the converter registry ----

namespace {

class ConverterHolder final : public Object {
 public:
  explicit ConverterHolder(StdValueFromTqValue f) : fn(std::make_shared<const StdValueFromTqValue>(std::move(f))) {}
  std::shared_ptr<const StdValueFromTqValue> fn;
};

// stdValueConverters: created once, never destroyed (readers on other tasks
// may still use it at exit).
utils::SyncMap& converters() {
  static NoDestructor<utils::SyncMap> m;
  return *m;
}
// Nothing is looked up until something was registered.
std::atomic<bool> g_have_converters{false};

Any typeKey(std::type_index t) { return Any(std::string(t.name())); }

}  // namespace

void RegisterStdValueConverter(std::type_index type, StdValueFromTqValue fn) {
  if (!fn) {
    converters().Delete(typeKey(type));
    return;
  }
  converters().Store(typeKey(type), Any(std::make_shared<ConverterHolder>(std::move(fn))));
  g_have_converters.store(true, std::memory_order_release);
}

std::shared_ptr<const StdValueFromTqValue> FindStdValueConverter(std::type_index type) {
  if (!g_have_converters.load(std::memory_order_acquire)) return nullptr;
  auto [v, ok] = converters().Load(typeKey(type));
  if (!ok) return nullptr;
  auto h = v.ObjAs<ConverterHolder>();
  return h ? h->fn : nullptr;
}

// ---- scalar destinations ----

namespace detail {

namespace {
// v cut to `width` bytes (two's complement).
uint64_t truncUnsigned(int64_t v, size_t width) {
  uint64_t u = static_cast<uint64_t>(v);
  switch (width) {
    case 1: return static_cast<uint8_t>(u);
    case 2: return static_cast<uint16_t>(u);
    case 4: return static_cast<uint32_t>(u);
    default: return u;
  }
}
}  // namespace

bool toStdInt(const TqValue* n, void* p, size_t width, bool is_signed) {
  int64_t v = n->IntDef(0);
  (void)is_signed;  // the low bits are the same either way
  switch (width) {
    case 1: {
      uint8_t x = static_cast<uint8_t>(truncUnsigned(v, 1));
      std::memcpy(p, &x, 1);
      break;
    }
    case 2: {
      uint16_t x = static_cast<uint16_t>(truncUnsigned(v, 2));
      std::memcpy(p, &x, 2);
      break;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(truncUnsigned(v, 4));
      std::memcpy(p, &x, 4);
      break;
    }
    case 8: {
      std::memcpy(p, &v, 8);
      break;
    }
    default: return false;
  }
  return true;
}

bool toStdFloat(const TqValue* n, float* p) {
  *p = n->FloatDef(0);
  return true;
}
bool toStdDouble(const TqValue* n, double* p) {
  *p = n->DoubleDef(0);
  return true;
}
bool toStdBool(const TqValue* n, bool* p) {
  *p = n->BoolDef(false);
  return true;
}
bool toStdString(const TqValue* n, std::string* p) {
  *p = n->StringDef({});
  return true;
}
bool toStdTime(const TqValue* n, Time* p) {
  *p = n->GoTimeDef(Time());
  return true;
}
bool toStdBytes(const TqValue* n, Bytes* p) {
  std::span<const uint8_t> b = n->Binary();
  p->insert(p->end(), b.begin(), b.end());
  return true;
}

namespace {
bool toAny(const TqValue* n, bool ic, Any& out, int depth);

bool fillMap(const TqValue* n, AnyMap* p, bool ic, int depth) {
  if (n->Type() != TypeObject) return false;
  for (int64_t i = 0; i < n->Count(); ++i) {
    auto [k, child] = n->Items(i);
    Any v;
    if (child && !toAny(child, ic, v, depth + 1)) continue;
    p->insert_or_assign(Any(k), std::move(v));
  }
  return true;
}

bool fillList(const TqValue* n, AnyList* p, bool ic, int depth) {
  if (n->Type() != TypeArray) return false;
  for (int64_t i = 0; i < n->Count(); ++i) {
    const TqValue* child = n->ValueByIndex(i);
    Any v;
    if (child && !toAny(child, ic, v, depth + 1)) continue;
    p->push_back(std::move(v));
  }
  return true;
}

bool toAny(const TqValue* n, bool ic, Any& out, int depth) {
  if (depth > value::detail::kMaxWalkDepth) value::detail::PanicTooDeep();
  switch (n->Type()) {
    case TypeObject: {
      AnyMap m;
      m.reserve(static_cast<size_t>(n->Count()));
      fillMap(n, &m, ic, depth);
      out = Any(std::move(m));
      return true;
    }
    case TypeArray: {
      AnyList l;
      l.reserve(static_cast<size_t>(n->Count()));
      fillList(n, &l, ic, depth);
      out = Any(std::move(l));
      return true;
    }
    case TypeInt: out = Any::Int64(n->IntDef(0)); return true;
    case TypeFloat: out = Any::Float32(n->FloatDef(0)); return true;
    case TypeDouble: out = Any::Float64(n->DoubleDef(0)); return true;
    case TypeDateTime: out = Any(n->GoTimeDef(Time())); return true;
    case TypeBinary:
    case TypeExtension: {
      std::span<const uint8_t> b = n->Binary();
      out = Any(Bytes(b.begin(), b.end()));
      return true;
    }
    case TypeNull: out = Any(); return true;
    case TypeTrue: out = Any(true); return true;
    case TypeFalse: out = Any(false); return true;
    case TypeString:
    case TypeRawString: out = Any(n->StringDef({})); return true;
    default:  // not-a-number and infinity have no native value here
      return false;
  }
}
}  // namespace

bool toStdList(const TqValue* n, AnyList* p, bool ic) { return fillList(n, p, ic, 0); }
bool toStdMap(const TqValue* n, AnyMap* p, bool ic) { return fillMap(n, p, ic, 0); }

bool toStdTextMap(const TqValue* n, const std::function<void(std::string, std::string)>& put) {
  if (n->Type() != TypeObject) return false;
  for (int64_t i = 0; i < n->Count(); ++i) {
    auto [k, child] = n->Items(i);
    put(std::string(k), child ? child->StringDef({}) : std::string("null"));
  }
  return true;
}

}  // namespace detail

bool ToStdAny(const TqValue* n, bool ignoreCase, Any& out) {
  if (!n) {
    out = Any();
    return true;
  }
  return detail::toAny(n, ignoreCase, out, 0);
}

// ---- records and lists ----

namespace {

const FieldDesc* findField(const RecordDesc& d, std::string_view key, bool ic) {
  if (!ic) return d.Find(key);
  for (const FieldDesc& f : d.Fields()) {
    if (value::detail::EqualFoldUtf8(f.Name(), key)) return &f;
  }
  return nullptr;
}

bool isIntKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool isUintKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uint64; }

size_t kindWidth(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8: return 1;
    case Kind::Int16:
    case Kind::Uint16: return 2;
    case Kind::Int32:
    case Kind::Uint32: return 4;
    default: return 8;
  }
}

// A Bytes value from a binary node's payload or an array of integers; false
// for other nodes and for an empty array.
bool bytesOf(const TqValue* n, Bytes& out) {
  ValueType k = n->Type();
  if (k == TypeBinary || k == TypeExtension) {
    std::span<const uint8_t> b = n->Binary();
    out.assign(b.begin(), b.end());
    return true;
  }
  if (k != TypeArray || n->Count() == 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(n->Count()));
  for (int64_t i = 0; i < n->Count(); ++i) {
    const TqValue* e = n->ValueByIndex(i);
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(e ? e->IntDef(0) : 0)));
  }
  return true;
}

// Whether a list element (or a record field) of this type can be read.
bool readable(const TypeDesc& t) {
  switch (t.shape) {
    case Shape::Record:
    case Shape::List: return true;
    case Shape::Scalar: return t.kind != Kind::Error;
    default: return false;
  }
}

// One field (or list element) at p of type t from node n (never null).
void decodeField(void* p, const TypeDesc& t, const TqValue* n, bool ic) {
  if (t.shape == Shape::Object) {
    Any o = t.get(p);
    if (o.kind() == Kind::Object) {
      if (auto* u = dynamic_cast<TqValueUnMarshaler*>(o.Obj().get())) u->DecodeFromTqValue(n);
    }
    return;
  }
  if (auto conv = FindStdValueConverter(t.type)) {
    (*conv)(p, n);
    return;
  }
  switch (t.shape) {
    case Shape::Record:
      if (const RecordDesc* rd = t.Record()) decode2reflectFromTqValue(p, n, ic, *rd);
      return;
    case Shape::List: decodeArray2reflect(p, t, n, ic); return;
    case Shape::Scalar: break;
    default: return;  // maps, optionals, values of any type: left alone
  }
  Kind k = t.kind;
  if (k == Kind::Bool) {
    t.set(p, Any(n->BoolDef(false)));
  } else if (isIntKind(k)) {
    int64_t v = n->IntDef(0);
    size_t w = kindWidth(k);
    t.set(p, Any::OfKind(k, w == 1   ? int64_t(int8_t(v))
                            : w == 2 ? int64_t(int16_t(v))
                            : w == 4 ? int64_t(int32_t(v))
                                     : v));
  } else if (isUintKind(k)) {
    uint64_t v = static_cast<uint64_t>(n->IntDef(0));
    size_t w = kindWidth(k);
    t.set(p, Any::OfKindU(k, w == 1   ? uint64_t(uint8_t(v))
                             : w == 2 ? uint64_t(uint16_t(v))
                             : w == 4 ? uint64_t(uint32_t(v))
                                      : v));
  } else if (k == Kind::Float32) {
    t.set(p, Any::Float32(ToFloat32(n->DoubleDef(0))));
  } else if (k == Kind::Float64) {
    t.set(p, Any::Float64(n->DoubleDef(0)));
  } else if (k == Kind::String) {
    t.set(p, Any(n->StringDef({})));
  } else if (k == Kind::Time) {
    t.set(p, Any(n->GoTimeDef(Time())));
  } else if (k == Kind::Duration) {
    t.set(p, Any::Int64(n->IntDef(0)));
  } else if (k == Kind::Bytes) {
    Bytes b;
    if (bytesOf(n, b)) t.set(p, Any(std::move(b)));
  }
}

}  // namespace

void decode2reflectFromTqValue(void* rec, const TqValue* n, bool ignoreCase, const RecordDesc& d) {
  if (!rec || !n) return;
  for (int64_t i = 0; i < n->Count(); ++i) {
    auto [key, child] = n->Items(i);
    const FieldDesc* f = findField(d, key, ignoreCase);
    if (!f) continue;
    TqValuePtr hold(child ? child : SharedNull());
    decodeField(f->Ptr(rec), f->Type(), hold.get(), ignoreCase);
  }
}

bool decodeArray2reflect(void* list, const TypeDesc& t, const TqValue* n, bool ignoreCase) {
  if (!list || !n || t.shape != Shape::List || !t.elem || !t.list_resize || !t.list_at) return false;
  if (n->Type() != TypeArray || n->Count() == 0) return false;
  const TypeDesc& et = *t.elem;
  bool conv = FindStdValueConverter(et.type) != nullptr;
  if (!conv && !readable(et)) return false;
  size_t cnt = static_cast<size_t>(n->Count());
  t.list_resize(list, cnt);
  for (size_t i = 0; i < cnt; ++i) {
    void* e = t.list_at(list, i);
    if (!e) break;
    const TqValue* child = n->ValueByIndex(static_cast<int64_t>(i));
    TqValuePtr hold(child ? const_cast<TqValue*>(child) : SharedNull());
    decodeField(e, et, hold.get(), ignoreCase);
  }
  return true;
}

// ---- the entry points ----

bool ToStdValue(const TqValue* n, void* p, const TypeDesc& t, bool ignoreCase) {
  if (!n || !p) return false;
  if (t.shape == Shape::Scalar) {
    Kind k = t.kind;
    if (k == Kind::Bytes) {
      Bytes b;
      if (const Any cur = t.get(p); cur.kind() == Kind::Bytes) b = cur.GetBytes();
      detail::toStdBytes(n, &b);
      t.set(p, Any(std::move(b)));
      return true;
    }
    if (k == Kind::Error) return false;
    decodeField(p, t, n, ignoreCase);
    return true;
  }
  if (t.type == std::type_index(typeid(AnyList))) return detail::toStdList(n, static_cast<AnyList*>(p), ignoreCase);
  if (t.type == std::type_index(typeid(AnyMap))) return detail::toStdMap(n, static_cast<AnyMap*>(p), ignoreCase);
  if (t.shape == Shape::Map && t.key && t.elem && t.key->kind == Kind::String && t.key->shape == Shape::Scalar &&
      t.elem->kind == Kind::String && t.elem->shape == Shape::Scalar) {
    if (n->Type() != TypeObject) return false;
    Any cur = t.get(p);
    AnyMap m = cur.kind() == Kind::Map ? cur.Map() : AnyMap();
    detail::toStdTextMap(
        n, [&m](std::string k, std::string v) { m.insert_or_assign(Any(std::move(k)), Any(std::move(v))); });
    t.set(p, Any(std::move(m)));
    return true;
  }
  if (auto conv = FindStdValueConverter(t.type)) {
    (*conv)(p, n);
    return true;
  }
  if (t.shape == Shape::List) {
    if (n->Type() != TypeArray) return false;
    decodeArray2reflect(p, t, n, ignoreCase);
    return true;
  }
  if (t.shape == Shape::Record) {
    const RecordDesc* rd = t.Record();
    if (!rd || n->Type() != TypeObject) return false;
    decode2reflectFromTqValue(p, n, ignoreCase, *rd);
    return true;
  }
  return false;
}

bool ToStdValue(const TqValue* n, std::span<uint8_t> dst, bool ignoreCase) {
  (void)ignoreCase;
  if (!n) return false;
  std::span<const uint8_t> b = n->Binary();
  size_t m = b.size() < dst.size() ? b.size() : dst.size();
  if (m) std::memcpy(dst.data(), b.data(), m);
  return true;
}

bool ToStdValue(const TqValue* n, const Any& dst, bool ignoreCase) {
  if (!n || dst.kind() != Kind::Object) return false;
  Object* o = dst.Obj().get();
  if (auto* u = dynamic_cast<TqValueUnMarshaler*>(o)) {
    u->DecodeFromTqValue(n);
    return true;
  }
  if (auto* r = dynamic_cast<IRecord*>(o)) {
    if (n->Type() != TypeObject) return false;
    decode2reflectFromTqValue(r->RecordPtr(), n, ignoreCase, r->Desc());
    return true;
  }
  return false;
}

}  // namespace ephgate::value
