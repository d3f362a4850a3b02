// Native values into the value tree: one walk for the three forms (the node
// itself, a child by key, an element by position).
#include "value/bind/native_to_tree.h"

#include <vector>

#include "base/panic.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {

std::string TqValueRef::String() const {
  if (!v_) return "null";
  return Value2Json(v_.get(), EscapeKeepUtf8, false);
}

Any NodeAny(TqValuePtr v) { return Any(std::make_shared<TqValueRef>(std::move(v), false)); }
Any NodeCopyAny(TqValuePtr v) { return Any(std::make_shared<TqValueRef>(std::move(v), true)); }

TqValuePtr NodeOfAny(const Any& v) {
  if (v.kind() != Kind::Object) return nullptr;
  auto r = std::dynamic_pointer_cast<TqValueRef>(v.Obj());
  return r ? r->Node() : nullptr;
}

bool IsPrivateFieldName(std::string_view name) { return name.empty() || name[0] < 'A' || name[0] > 'Z'; }

namespace {

enum class Mode : uint8_t { Self, Key, Index };

// Where a value goes: the node itself, or a child of it by key or position.
struct Dest {
  Mode mode;
  TqValue* node;
  std::string_view key;
  int64_t idx;
  ValueCache* c;

  // The child or element of kind k (created, reset or reused as the node
  // setters do). Self: the node reset to k when it is of another kind.
  TqValuePtr child(ValueType k) const {
    switch (mode) {
      case Mode::Key: return node->SetKeyCached(key, k, c);
      case Mode::Index: return node->SetIndexCached(idx, k, c);
      default:
        if (node->Type() != k) node->Reset(k);
        return TqValuePtr(node);
    }
  }
  // Stores the node v itself as the child or element.
  void put(const TqValuePtr& v) const {
    if (mode == Mode::Key) {
      node->SetKeyValue(key, v);
    } else if (mode == Mode::Index) {
      node->SetIndexValue(idx, v);
    }
  }
};

void store(const Dest& d, const Any& v, const TypeDesc* t, int depth);

void checkDepth(int depth) {
  if (depth > kMaxNativeDepth) Panic("native value nested too deeply (or cyclic)");
}

// The description that applies to what an Any of type t holds: optionals
// are looked through; dynamic values describe nothing.
const TypeDesc* inner(const TypeDesc* t) {
  while (t && t->shape == Shape::Optional) t = t->elem;
  if (t && t->shape == Shape::Dynamic) return nullptr;
  return t;
}

// A new node that shares x's children, texts and bytes.
TqValuePtr shallowCopy(const TqValue* x, ValueCache* c) {
  if (x->ReadOnly()) return TqValuePtr(const_cast<TqValue*>(x));
  ValueType k = x->Type();
  TqValuePtr n = getValue(c, k);
  if (k == TypeObject) {
    int64_t cnt = x->Count();
    for (int64_t i = 0; i < cnt; ++i) {
      auto [key, child] = x->Items(i);
      strkv& e = n->fobject().getKv();
      e.SetKey(key);
      e.SetValue(TqValuePtr(child));
    }
  } else if (k == TypeArray) {
    int64_t cnt = x->Count();
    for (int64_t i = 0; i < cnt; ++i) n->SetIndexValue(-1, TqValuePtr(x->ValueByIndex(i)));
  } else {
    n->CopyFrom(x, c);
  }
  return n;
}

void storeRecord(const Dest& d, const void* rec, const RecordDesc& rd, int depth) {
  checkDepth(depth);
  TqValuePtr obj;
  if (d.mode == Mode::Self) {
    d.node->Reset(TypeObject);
    obj = TqValuePtr(d.node);
  } else {
    obj = d.child(TypeObject);
  }
  ValueCache* c = d.mode == Mode::Self ? d.node->ValueCache() : d.c;
  for (const FieldDesc& f : rd.Fields()) {
    Any v = f.Get(rec);
    const std::string& name = f.Name();
    Kind k = v.kind();
    if (k == Kind::Bool) {
      obj->SetKeyBool(name, v.Bool());
    } else if (v.IsSigned()) {
      obj->SetKeyCached(name, TypeInt, c)->SetInt(v.Int());
    } else if (v.IsUnsigned()) {
      obj->SetKeyCached(name, TypeInt, c)->SetInt(static_cast<int64_t>(v.Uint()));
    } else if (k == Kind::Float32) {
      obj->SetKeyCached(name, TypeFloat, c)->SetFloat(static_cast<float>(v.Float()));
    } else if (k == Kind::Float64) {
      obj->SetKeyCached(name, TypeDouble, c)->SetDouble(v.Float());
    } else if (k == Kind::String) {
      obj->SetKeyCached(name, TypeString, c)->SetString(v.Str());
    } else if (!IsPrivateFieldName(name)) {
      store(Dest{Mode::Key, obj.get(), name, 0, c}, v, inner(&f.Type()), depth + 1);
    }
  }
}

void storeObject(const Dest& d, const ObjectRef& o, int depth) {
  if (auto* r = dynamic_cast<TqValueRef*>(o.get())) {
    const TqValuePtr& n = r->Node();
    if (!n) return;
    if (d.mode == Mode::Self) {
      d.node->CopyFrom(n.get(), nullptr);
    } else if (r->Copy()) {
      d.put(shallowCopy(n.get(), d.c));
    } else {
      d.put(n);
    }
    return;
  }
  if (auto* m = dynamic_cast<TqValueMarshaler*>(o.get())) {
    if (d.mode == Mode::Self) {
      m->EncodeToTqValue(d.node);
    } else {
      TqValuePtr ch = d.child(TypeInt);
      m->EncodeToTqValue(ch.get());
    }
    return;
  }
  if (auto* rec = dynamic_cast<IRecord*>(o.get())) {
    storeRecord(d, rec->RecordPtr(), rec->Desc(), depth);
  }
}

void storeList(const Dest& d, const AnyList& l, const TypeDesc* t, int depth) {
  checkDepth(depth);
  const TypeDesc* et = t && t->shape == Shape::List ? t->elem : nullptr;
  // A list of references: an element that refers to nothing becomes null.
  bool nil_as_null = et && (et->shape == Shape::Optional || et->shape == Shape::Object);
  et = inner(et);
  TqValuePtr arr;
  ValueCache* c = d.c;
  if (d.mode == Mode::Self) {
    d.node->Reset(TypeArray);
    arr = TqValuePtr(d.node);
    c = d.node->ValueCache();
  } else {
    arr = d.child(TypeArray);
  }
  for (size_t i = 0; i < l.size(); ++i) {
    const Any& e = l[i];
    if (e.IsNil()) {
      if (nil_as_null) arr->SetIndexCached(static_cast<int64_t>(i), TypeNull, c);
      continue;
    }
    store(Dest{Mode::Index, arr.get(), {}, static_cast<int64_t>(i), c}, e, et, depth + 1);
  }
}

// The key text of a map entry under the general rule; false for keys of other types.
bool keyText(const Any& k, std::string& out) {
  if (k.kind() == Kind::String) {
    out = k.Str();
  } else if (k.IsSigned()) {
    out = std::to_string(k.Int());
  } else if (k.IsUnsigned()) {
    out = std::to_string(k.Uint());
  } else {
    return false;
  }
  return true;
}

void storeMap(const Dest& d, const AnyMap& m, const TypeDesc* t, int depth) {
  checkDepth(depth);
  const TypeDesc* kt = t && t->shape == Shape::Map ? t->key : nullptr;
  const TypeDesc* et = t && t->shape == Shape::Map ? inner(t->elem) : nullptr;
  if (kt && kt->shape == Shape::Dynamic) kt = nullptr;
  bool text_keys;
  if (kt) {
    text_keys = kt->kind == Kind::String;
  } else {
    text_keys = true;
    for (const auto& [k, e] : m) {
      if (k.kind() != Kind::String) {
        text_keys = false;
        break;
      }
    }
  }

  TqValuePtr obj;
  ValueCache* c = d.mode == Mode::Self ? d.node->ValueCache() : d.c;
  auto target = [&]() -> TqValue* {
    if (!obj) {
      if (d.mode == Mode::Self) {
        d.node->Reset(TypeObject);
        obj = TqValuePtr(d.node);
      } else {
        obj = d.child(TypeObject);
      }
    }
    return obj.get();
  };

  if (text_keys) {
    TqValue* o = target();
    for (const auto& [k, e] : m) store(Dest{Mode::Key, o, k.Str(), 0, c}, e, et, depth + 1);
    return;
  }
  // General rule: integer keys as decimal text, keys of other types skipped.
  if (m.empty()) {
    if (d.mode == Mode::Index) d.put(TqValuePtr(SharedNull()));
    return;
  }
  if (d.mode != Mode::Key) target();
  std::string key;
  for (const auto& [k, e] : m) {
    if (!keyText(k, key)) continue;
    store(Dest{Mode::Key, target(), key, 0, c}, e, et, depth + 1);
  }
}

void store(const Dest& d, const Any& v, const TypeDesc* t, int depth) {
  if (d.node->ReadOnly()) return;
  const bool self = d.mode == Mode::Self;
  switch (v.kind()) {
    case Kind::Nil:
    case Kind::Func: return;
    case Kind::Bool:
      if (self) {
        d.node->SetBool(v.Bool());
      } else {
        d.put(TqValuePtr(v.Bool() ? SharedTrue() : SharedFalse()));
      }
      return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: d.child(TypeInt)->SetInt(v.Int()); return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: d.child(TypeInt)->SetInt(static_cast<int64_t>(v.Uint())); return;
    case Kind::Float32: d.child(TypeFloat)->SetFloat(static_cast<float>(v.Float())); return;
    case Kind::Float64:
      if (self) {
        d.node->SetDouble(v.Float());
      } else {
        d.child(TypeDouble)->SetDouble(v.Float());
      }
      return;
    case Kind::String: d.child(TypeString)->SetString(v.Str()); return;
    case Kind::Bytes: {
      const Bytes& b = v.GetBytes();
      if (self && d.node->Type() == TypeExtension) {
        d.node->SetBinary(b, true);
      } else {
        d.child(TypeBinary)->SetBinary(b, true);
      }
      return;
    }
    case Kind::Time:
      if (self) {
        d.node->SetDouble(Time2DelphiTime(v.GetTime()));
      } else {
        d.child(TypeDateTime)->SetTime(v.GetTime());
      }
      return;
    case Kind::Duration: d.child(TypeInt)->SetInt(v.GetDuration().Nanoseconds()); return;
    case Kind::Error:
      if (v.GetError()) d.child(TypeString)->SetString(v.GetError().Text());
      return;
    case Kind::List: storeList(d, v.List(), t, depth); return;
    case Kind::Map: storeMap(d, v.Map(), t, depth); return;
    case Kind::Object: storeObject(d, v.Obj(), depth); return;
  }
}

}  // namespace

void SetValueTyped(TqValue* n, const Any& v, const TypeDesc* t) {
  if (!n) return;
  store(Dest{Mode::Self, n, {}, 0, nullptr}, v, inner(t), 0);
}

void SetKeyvalueTyped(TqValue* parent, std::string_view key, const Any& v, const TypeDesc* t, ValueCache* c) {
  if (!parent) return;
  store(Dest{Mode::Key, parent, key, 0, c}, v, inner(t), 0);
}

void SetIndexvalueTyped(TqValue* parent, int64_t i, const Any& v, const TypeDesc* t, ValueCache* c) {
  if (!parent) return;
  store(Dest{Mode::Index, parent, {}, i, c}, v, inner(t), 0);
}

void SetValue(TqValue* n, const Any& v) { SetValueTyped(n, v, nullptr); }

void SetKeyvalue(TqValue* parent, std::string_view key, const Any& v, ValueCache* c) {
  SetKeyvalueTyped(parent, key, v, nullptr, c);
}

void SetIndexvalue(TqValue* parent, int64_t i, const Any& v, ValueCache* c) {
  SetIndexvalueTyped(parent, i, v, nullptr, c);
}

void SetKeyRecordValue(TqValue* parent, std::string_view key, RecordRef rec, ValueCache* c) {
  if (!parent || !rec || parent->ReadOnly()) return;
  storeRecord(Dest{Mode::Key, parent, key, 0, c}, rec.Ptr(), *rec.Desc(), 0);
}

void SetRecordValue(TqValue* n, RecordRef rec) {
  if (!n || !rec || n->ReadOnly()) return;
  storeRecord(Dest{Mode::Self, n, {}, 0, nullptr}, rec.Ptr(), *rec.Desc(), 0);
}

}  // namespace ephgate::value
