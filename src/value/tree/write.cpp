// Writing value nodes: setters, children by key and position, removal, paths,
// copies, merging, binary payloads.
#include <bit>

#include "base/io.h"
#include "base/panic.h"
#include "value/tree/cache.h"
#include "value/tree/hex.h"
#include "value/tree/internal.h"
#include "value/tree/number_text.h"

namespace ephgate::value {

struct WriteImpl {
  // The child under key, created or changed to kind k (node not read-only);
  // the reference stays with the tree.
  static TqValue* keyChild(TqValue* n, std::string_view key, ValueType k, ValueCache* c) {
    n->touch();
    if (n->DataType_ == TypeArray) {
      int64_t idx;
      if (ParseInt64Fast(key, idx) == IntParse::Ok && idx != -1) return indexChild(n, idx, k, n->ValueCache());
    }
    if (n->DataType_ != TypeObject) n->Reset(TypeObject);
    int64_t i = n->fobject().indexByName(key);
    if (i < 0) {
      TqValue* x = getValueRaw(c, k);
      n->appendEntry(Text::Copy(key), x);
      return x;
    }
    strkv& e = n->u_.obj.data[i];
    TqValue* child = e.V;
    if (!child || child->ReadOnly()) {
      e.V = getValueRaw(c, k);
      return e.V;
    }
    if (child->DataType_ != k) child->Reset(k);
    return child;
  }

  static TqValue* indexChild(TqValue* n, int64_t i, ValueType k, ValueCache* c) {
    n->touch();
    if (n->DataType_ != TypeArray) n->Reset(TypeArray);
    auto& a = n->u_.arr;
    if (i < 0 || i >= int64_t{a.size}) {
      TqValue* x = getValueRaw(c, k);
      n->appendElem(x);
      return x;
    }
    TqValue*& e = a.data[i];
    if (!e) {
      e = getValueRaw(c, k);
      return e;
    }
    if (e->DataType_ == k) return e;
    if (!e->ReadOnly()) {
      e->Reset(k);
      return e;
    }
    if (TqValue* s = SharedOf(k)) {
      e = s;
    } else {
      e = getValueRaw(c, k);
    }
    return e;
  }

  // A copy of x whose new nodes come from c; kinds 11 to 14 are shared.
  static TqValue* clone(const TqValue* x, ValueCache* c, int depth) {
    if (!x) return nullptr;
    ValueType k = x->DataType_;
    if (k >= TypeTrue && k <= TypeInf) {
      x->incRef();
      return const_cast<TqValue*>(x);
    }
    if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
    TqValuePtr n = TqValuePtr::Adopt(getValueRaw(c, k));  // freed if a deeper level panics
    n->ExtType_ = x->ExtType_;
    copyContent(n.get(), x, c, c, depth);
    return n.Release();
  }

  // Fills n (already of x's kind, empty) with x's content. Entries and elements
  // are cloned with child_cache; texts are shared where possible.
  static void copyContent(TqValue* n, const TqValue* x, ValueCache* child_cache, ValueCache* elem_cache, int depth) {
    n->touch();
    ValueCache* arena = n->ValueCache() ? n->cache_ : (n->cache_ && n->cache_ == child_cache ? child_cache : nullptr);
    switch (x->DataType_) {
      case TypeObject: {
        uint32_t cnt = x->u_.obj.size;
        n->reserveObj(cnt);
        for (uint32_t i = 0; i < cnt && i < x->u_.obj.size; ++i) {
          const strkv& e = x->u_.obj.data[i];
          Text key = Text::Share(e.K, x->cache_, n->cache_, arena);
          TqValue* child = clone(e.V, child_cache, depth + 1);
          n->appendEntry(key, child);
        }
        break;
      }
      case TypeArray: {
        uint32_t cnt = x->u_.arr.size;
        n->reserveArr(cnt);
        for (uint32_t i = 0; i < cnt && i < x->u_.arr.size; ++i) {
          n->appendElem(clone(x->u_.arr.data[i], elem_cache, depth + 1));
        }
        break;
      }
      case TypeString:
      case TypeRawString:
      case TypeBinary:
      case TypeExtension: n->u_.text = Text::Share(x->u_.text, x->cache_, n->cache_, arena); break;
      case TypeInt:
      case TypeFloat:
      case TypeDouble:
      case TypeDateTime: n->u_.bits = x->u_.bits; break;
      default: break;
    }
  }

  static void mergeObj(TqValue* d, const TqValue* s, const std::string& path, const MergeFunc& fn, int depth) {
    if (s->DataType_ != TypeObject) return;
    if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
    uint32_t cnt = s->u_.obj.size;
    for (uint32_t i = 0; i < cnt && i < s->u_.obj.size; ++i) {
      std::string key(s->u_.obj.data[i].K.view());
      TqValuePtr sc(s->u_.obj.data[i].V);
      TqValuePtr dc(d->ValueByName(key));
      if (!dc) {
        d->SetKeyValue(key, TqValuePtr::Adopt(clone(sc.get(), nullptr, 0)));
        continue;
      }
      std::string child_path = path.empty() ? key : path + "/" + key;
      MergeOp op = fn ? fn(child_path, dc.get(), sc.get()) : MergeCombine;
      if (op == MergeCombine) {
        ValueType dk = dc->DataType_;
        if (dk == TypeObject || dk == TypeArray) {
          if (sc) mergeObj(dc.get(), sc.get(), child_path, fn, depth + 1);
        } else if (!dc->ReadOnly()) {
          // The old value and the new one side by side, in place.
          TqValuePtr old = TqValuePtr::Adopt(getValueRaw(nullptr, dk));
          old->CopyFrom(dc.get(), nullptr);
          TqValuePtr add = TqValuePtr::Adopt(clone(sc.get(), nullptr, 0));
          dc->Reset(TypeArray);
          dc->appendElem(old.Release());
          dc->appendElem(add.Release());
        }
      } else if (op == MergeReplace) {
        d->SetKeyValue(key, TqValuePtr::Adopt(clone(sc.get(), nullptr, 0)));
      }
    }
  }

  static void setPayload(TqValue* n, Text t) {
    n->touch();
    n->u_.text.Release();
    n->u_.text = t;
  }
};

// ---- the node's own value ----

void TqValue::SetInt(int64_t v) {
  if (ReadOnly()) return;
  setScalar(TypeInt, static_cast<uint64_t>(v));
}

void TqValue::SetFloat(float v) {
  if (ReadOnly()) return;
  setScalar(TypeFloat, std::bit_cast<uint32_t>(v));
}

void TqValue::SetDouble(double v) {
  if (ReadOnly()) return;
  setScalar(TypeDouble, std::bit_cast<uint64_t>(v));
}

void TqValue::SetString(std::string_view v) {
  if (ReadOnly()) return;
  setText(TypeString, Text::Copy(v));
}

void TqValue::SetRawString(std::string_view v) {
  if (ReadOnly()) return;
  setText(TypeRawString, Text::Copy(v));
}

void TqValue::SetBool(bool v) {
  if (ReadOnly()) return;
  Reset(v ? TypeTrue : TypeFalse);
}

void TqValue::SetTime(const Time& t) {
  if (ReadOnly()) return;
  setScalar(TypeDateTime, static_cast<uint64_t>(t.UnixNano()));
}

void TqValue::SetDelphiTime(TDateTime d) {
  if (ReadOnly()) return;
  Reset(TypeDateTime);
  SetTime(d.ToTime());
}

// ---- children by key ----

TqValuePtr TqValue::SetKeyCached(std::string_view key, ValueType k, value::ValueCache* c) {
  if (k > TypeInf) Panic("invalid value kind");
  if (ReadOnly()) return TqValuePtr::Adopt(getValueRaw(nullptr, k));
  return TqValuePtr(WriteImpl::keyChild(this, key, k, c));
}

void TqValue::SetKeyString(std::string_view key, std::string_view v) {
  if (ReadOnly()) return;
  WriteImpl::keyChild(this, key, TypeString, ValueCache())->SetString(v);
}
void TqValue::SetKeyInt(std::string_view key, int64_t v) {
  if (ReadOnly()) return;
  WriteImpl::keyChild(this, key, TypeInt, ValueCache())->SetInt(v);
}
void TqValue::SetKeyFloat(std::string_view key, float v) {
  if (ReadOnly()) return;
  WriteImpl::keyChild(this, key, TypeFloat, ValueCache())->SetFloat(v);
}
void TqValue::SetKeyDouble(std::string_view key, double v) {
  if (ReadOnly()) return;
  WriteImpl::keyChild(this, key, TypeDouble, ValueCache())->SetDouble(v);
}
void TqValue::SetKeyTime(std::string_view key, const Time& v) {
  if (ReadOnly()) return;
  WriteImpl::keyChild(this, key, TypeDateTime, ValueCache())->SetTime(v);
}
void TqValue::SetKeyBool(std::string_view key, bool v) {
  SetKeyValue(key, TqValuePtr(v ? SharedTrue() : SharedFalse()));
}

void TqValue::SetKeyValue(std::string_view key, const TqValuePtr& v) {
  if (ReadOnly()) return;
  if (DataType_ == TypeArray) {
    int64_t idx;
    if (ParseInt64Fast(key, idx) == IntParse::Ok && idx != -1) {
      SetIndexValue(idx, v);
      return;
    }
  }
  TqValuePtr keep = v;  // v may live in this tree
  touch();
  if (DataType_ != TypeObject) Reset(TypeObject);
  int64_t i = fobject().indexByName(key);
  if (i >= 0) {
    u_.obj.data[i].SetValue(keep);
    return;
  }
  appendEntry(Text::Copy(key), keep.Release());
}

// ---- children by position ----

TqValuePtr TqValue::SetIndexCached(int64_t i, ValueType k, value::ValueCache* c) {
  if (k > TypeInf) Panic("invalid value kind");
  if (ReadOnly()) return TqValuePtr::Adopt(getValueRaw(nullptr, k));
  return TqValuePtr(WriteImpl::indexChild(this, i, k, c));
}

void TqValue::SetIndexString(int64_t i, std::string_view v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, TypeString, ValueCache())->SetString(v);
}
void TqValue::SetIndexInt(int64_t i, int64_t v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, TypeInt, ValueCache())->SetInt(v);
}
void TqValue::SetIndexFloat(int64_t i, float v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, TypeFloat, ValueCache())->SetFloat(v);
}
void TqValue::SetIndexDouble(int64_t i, double v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, TypeDouble, ValueCache())->SetDouble(v);
}
void TqValue::SetIndexTime(int64_t i, const Time& v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, TypeDateTime, ValueCache())->SetTime(v);
}
void TqValue::SetIndexBool(int64_t i, bool v) {
  if (ReadOnly()) return;
  WriteImpl::indexChild(this, i, v ? TypeTrue : TypeFalse, ValueCache());
}

void TqValue::SetIndexValue(int64_t i, const TqValuePtr& v) {
  if (ReadOnly()) return;
  TqValuePtr keep = v;
  touch();
  if (DataType_ != TypeArray) Reset(TypeArray);
  auto& a = u_.arr;
  if (i < 0 || i >= int64_t{a.size}) {
    appendElem(keep.Release());
    return;
  }
  TqValue* old = a.data[i];
  a.data[i] = keep.Release();
  if (old) old->decRef();
}

TqValuePtr TqValue::InsertValue(int64_t i, ValueType k) {
  TqValuePtr child = NewValue(k);
  if (ReadOnly()) return child;
  if (DataType_ != TypeArray) Reset(TypeArray);
  if (i < 0) i = 0;
  TqValuePtr ref = child;
  if (i < int64_t{u_.arr.size}) {
    insertElem(static_cast<uint32_t>(i), ref.Release());
  } else {
    appendElem(ref.Release());
  }
  return child;
}

// ---- removing children ----

void TqValue::RemoveKey(std::string_view key) {
  if (DataType_ == TypeObject) fobject().Remove(key);
}

TqValuePtr TqValue::ExtractValue(std::string_view key) {
  if (DataType_ != TypeObject) return nullptr;
  return fobject().ExtractValue(key);
}

void TqValue::RemoveIndex(int64_t i) {
  if (ReadOnly() || i < 0) return;
  touch();
  if (DataType_ == TypeArray) {
    auto& a = u_.arr;
    if (i >= int64_t{a.size}) return;
    TqValue* old = a.data[i];
    std::memmove(static_cast<void*>(a.data + i), a.data + i + 1, (a.size - i - 1) * sizeof(TqValue*));
    --a.size;
    if (old) old->decRef();
  } else if (DataType_ == TypeObject) {
    auto& o = u_.obj;
    if (i >= int64_t{o.size}) return;
    strkv e = o.data[i];
    std::memmove(static_cast<void*>(o.data + i), o.data + i + 1, (o.size - i - 1) * sizeof(strkv));
    --o.size;
    e.K.Release();
    if (e.V) e.V->decRef();
  }
}

// ---- paths, copies, merging ----

TqValuePtr TqValue::ForcePath(ValueType k, KeyList keys) {
  if (k > TypeInf) Panic("invalid value kind");
  if (keys.empty()) return TqValuePtr(this);
  // A shared node stays as it is: the walk goes on in an object of no tree.
  TqValuePtr cur = ReadOnly() ? NewValue(TypeObject) : TqValuePtr(this);
  for (size_t j = 0; j + 1 < keys.size(); ++j) {
    std::string_view key = keys[j];
    TqValue* ch = cur->ValueByName(key);
    if (ch && (ch->DataType_ == TypeObject || ch->DataType_ == TypeArray)) {
      cur = TqValuePtr(ch);
      continue;
    }
    TqValue* n = cur.get();
    if (n->DataType_ == TypeArray) {
      int64_t idx;
      if (ParseInt64Fast(key, idx) != IntParse::Ok) idx = -1;
      if (idx >= 0) {
        cur = TqValuePtr(WriteImpl::indexChild(n, idx, TypeObject, n->ValueCache()));
        continue;
      }
      n->Reset(TypeObject);
    } else if (n->DataType_ != TypeObject) {
      n->Reset(TypeObject);
    }
    cur = TqValuePtr(WriteImpl::keyChild(n, key, TypeObject, n->ValueCache()));
  }
  TqValue* n = cur.get();
  return TqValuePtr(WriteImpl::keyChild(n, keys[keys.size() - 1], k, n->ValueCache()));
}

TqValuePtr TqValue::Clone(bool useCache) const {
  value::ValueCache* c = useCache ? getCache() : nullptr;
  TqValuePtr r = TqValuePtr::Adopt(WriteImpl::clone(this, c, 0));
  if (c) ReleaseCache(c);
  return r;
}

void TqValue::CopyFrom(const TqValue* src, value::ValueCache* c) {
  if (!src || src == this || ReadOnly()) return;
  TqValuePtr hold(const_cast<TqValue*>(src));  // src may live in this tree
  Reset(src->DataType_);
  ExtType_ = src->ExtType_;
  value::ValueCache* own = ValueCache();
  WriteImpl::copyContent(this, src, c ? c : own, own, 0);
}

void TqValue::AddFrom(const TqValue* src, value::ValueCache* c) {
  if (!src || ReadOnly() || src->DataType_ != DataType_) return;
  TqValuePtr hold(const_cast<TqValue*>(src));
  value::ValueCache* own = ValueCache();
  value::ValueCache* arena = own;
  if (DataType_ == TypeObject) {
    uint32_t cnt = src->u_.obj.size;
    for (uint32_t i = 0; i < cnt && i < src->u_.obj.size; ++i) {
      // Re-read each time: appending may move the entries when src is this node.
      Text key = Text::Share(src->u_.obj.data[i].K, src->cache_, cache_, arena);
      TqValue* child = WriteImpl::clone(src->u_.obj.data[i].V, c ? c : own, 1);
      appendEntry(key, child);
    }
  } else if (DataType_ == TypeArray) {
    uint32_t cnt = src->u_.arr.size;
    for (uint32_t i = 0; i < cnt && i < src->u_.arr.size; ++i) {
      appendElem(WriteImpl::clone(src->u_.arr.data[i], own, 1));
    }
  }
}

void TqValue::MergeWith(const TqValue* src, const MergeFunc& fn) {
  if (!src || ReadOnly() || src->DataType_ != DataType_) return;
  TqValuePtr hold(const_cast<TqValue*>(src));
  if (DataType_ == TypeArray) {
    uint32_t before = u_.arr.size;
    uint32_t cnt = src->u_.arr.size;
    for (uint32_t i = 0; i < cnt && i < src->u_.arr.size; ++i) {
      TqValue* e = src->u_.arr.data[i];
      bool found = false;
      for (uint32_t j = 0; j < before && !found; ++j) {
        const TqValue* x = u_.arr.data[j];
        found = x ? x->Equal(e) : e == nullptr;
      }
      if (!found) appendElem(WriteImpl::clone(e, nullptr, 1));
    }
  } else if (DataType_ == TypeObject) {
    WriteImpl::mergeObj(this, src, std::string(), fn, 0);
  }
}

// ---- binary and extension payloads ----

std::span<const uint8_t> TqValue::Binary() const {
  if (DataType_ == TypeBinary) return FastString2Byte(u_.text.view());
  if (DataType_ == TypeExtension) {
    std::string_view t = u_.text.view();
    if (t.empty()) return {};
    return FastString2Byte(t.substr(1));
  }
  return {};
}

int64_t TqValue::BinLen() const {
  if (DataType_ == TypeBinary) return static_cast<int64_t>(u_.text.size());
  if (DataType_ == TypeExtension) return u_.text.empty() ? 0 : static_cast<int64_t>(u_.text.size()) - 1;
  return 0;
}

uint8_t TqValue::BinExtType() const {
  if (DataType_ == TypeExtension && !u_.text.empty()) return static_cast<uint8_t>(u_.text.data()[0]);
  return 0;
}

void TqValue::SetExtType(uint8_t t) {
  if (ReadOnly() || DataType_ != TypeExtension) return;
  std::string p(u_.text.view());
  if (p.empty()) {
    p.push_back(static_cast<char>(t));
  } else {
    p[0] = static_cast<char>(t);
  }
  WriteImpl::setPayload(this, Text::Copy(p));
}

void TqValue::SetBinary(std::span<const uint8_t> b, bool copy) {
  (void)copy;  // a view of the caller's bytes would not be kept alive: always copied
  if (ReadOnly()) return;
  std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
  if (DataType_ == TypeExtension && u_.text.empty()) Reset(TypeBinary);
  if (DataType_ == TypeBinary) {
    WriteImpl::setPayload(this, Text::Copy(bytes));
  } else if (DataType_ == TypeExtension) {
    std::string p;
    p.reserve(b.size() + 1);
    p.push_back(u_.text.data()[0]);
    p.append(bytes);
    WriteImpl::setPayload(this, Text::Copy(p));
  }
}

void TqValue::SetBinaryOwned(Bytes&& b) {
  if (ReadOnly()) return;
  if (DataType_ == TypeExtension && u_.text.empty()) Reset(TypeBinary);
  if (DataType_ != TypeBinary || b.size() <= Text::kInlineMax || b.size() > UINT32_MAX) {
    SetBinary(b, true);
    return;
  }
  auto keep = std::make_shared<const Bytes>(std::move(b));
  SharedInput* h = SharedInput::Make(keep);
  Text t = Text::Counted(reinterpret_cast<const char*>(keep->data()), keep->size(), h);
  h->Unref();
  WriteImpl::setPayload(this, t);
}

Error TqValue::SaveBinaryToFile(const std::string& path) const {
  if (DataType_ != TypeBinary && DataType_ != TypeExtension) return Error();
  auto [f, err] = File::OpenFile(path, File::OpenWrite | File::OpenCreate | File::OpenTruncate, 0644);
  if (err) return err;
  std::span<const uint8_t> b = Binary();
  Error werr;
  if (!b.empty()) werr = f->Write(b.data(), b.size()).second;
  Error cerr = f->Close();
  return werr ? werr : cerr;
}

Error TqValue::SetBinaryFromFile(const std::string& path) {
  if (DataType_ != TypeBinary && DataType_ != TypeExtension) return Error();
  auto [b, err] = ReadFile(path);
  if (err) return err;
  SetBinaryOwned(std::move(b));
  return Error();
}

}  // namespace ephgate::value
