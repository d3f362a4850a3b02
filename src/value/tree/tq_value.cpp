#include "value/tree/tq_value.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/format.h"
#include "base/io.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "value/tree/cache.h"

namespace ephgate::value {

const NoDestructor<Error> errReadOnlyValueKept(Error::New("value node is read-only"));
const Error& ErrReadOnlyValue = *errReadOnlyValueKept;

// ---- byte holders and texts ----

HeapBlob* HeapBlob::Alloc(size_t n) {
  void* mem = ::operator new(sizeof(HeapBlob) + n);
  return new (mem) HeapBlob(n);
}

HeapBlob* HeapBlob::Make(const char* s, size_t n) {
  HeapBlob* b = Alloc(n);
  if (n) std::memcpy(b->data(), s, n);
  return b;
}

void HeapBlob::onZero() noexcept {
  this->~HeapBlob();
  ::operator delete(static_cast<void*>(this));
}

Text Text::FromBlob(HeapBlob* b) {
  if (b->size() > UINT32_MAX) return makeLong(b->data(), 0, b, kBig);
  return makeLong(b->data(), b->size(), b, kCounted);
}

Text Text::Copy(std::string_view s) {
  if (s.size() <= kInlineMax) return Inline(s.data(), s.size());
  return FromBlob(HeapBlob::Make(s.data(), s.size()));
}

Text Text::Share(const Text& src, const ValueCache* src_cache, const ValueCache* holder_cache,
                 ValueCache* arena_cache) {
  unsigned char tag = src.b_[23];
  if (tag <= kInlineMax) return src;
  if (tag == kCounted || tag == kBig) {
    src.holder()->Ref();
    return src;
  }
  if (holder_cache && holder_cache == src_cache) return src;
  size_t n = src.size();
  if (arena_cache) {
    char* p = arena_cache->arenaAlloc(n);
    std::memcpy(p, src.data(), n);
    return Borrowed(p, n);
  }
  return Copy(src.view());
}

// ---- the shared constant nodes ----

struct NodeAccess {
  static TqValue consts[5];
};

constinit TqValue NodeAccess::consts[5] = {
    TqValue(TypeNull, TqValue::ConstTag{}), TqValue(TypeTrue, TqValue::ConstTag{}),
    TqValue(TypeFalse, TqValue::ConstTag{}), TqValue(TypeNaN, TqValue::ConstTag{}),
    TqValue(TypeInf, TqValue::ConstTag{})};

TqValue* SharedNull() { return &NodeAccess::consts[0]; }
TqValue* SharedTrue() { return &NodeAccess::consts[1]; }
TqValue* SharedFalse() { return &NodeAccess::consts[2]; }
TqValue* SharedNaN() { return &NodeAccess::consts[3]; }
TqValue* SharedInf() { return &NodeAccess::consts[4]; }
TqValue* SharedOf(ValueType k) {
  if (k < TypeNull || k > TypeInf) return nullptr;
  return &NodeAccess::consts[k - TypeNull];
}

namespace {

void checkKind(ValueType k) {
  if (k > TypeInf) Panic(Sprintf("invalid value kind %d", int(k)));
}

bool isTextKind(ValueType k) { return k == TypeString || k == TypeRawString || k == TypeBinary || k == TypeExtension; }

// A stack of nodes with a small inline part, for the release walk.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  void push(TqValue* v) {
    if (n_ == cap_) grow();
    d_[n_++] = v;
  }
  TqValue* pop() { return n_ == 0 ? nullptr : d_[--n_]; }
  size_t size() const { return n_; }
  // Reverses the entries from position base to the top, so that they pop in
  // the order they were pushed.
  void reverseFrom(size_t base) { std::reverse(d_ + base, d_ + n_); }

 private:
  void grow() {
    spill_.resize(cap_ * 2);
    if (d_ == inline_) std::copy(inline_, inline_ + n_, spill_.begin());
    d_ = spill_.data();
    cap_ = spill_.size();
  }
  static constexpr size_t kInline = 64;
  TqValue* inline_[kInline];
  std::vector<TqValue*> spill_;
  TqValue** d_ = inline_;
  size_t n_ = 0;
  size_t cap_ = kInline;
};

}  // namespace

struct ReleaseWalk {
  // Slots going back to one cache, in release order.
  ValueCache* cache = nullptr;
  TqValue* head = nullptr;
  TqValue* tail = nullptr;
  int64_t count = 0;

  void flush() noexcept {
    if (cache) cache->giveBack(head, tail, count);
    cache = nullptr;
    head = tail = nullptr;
    count = 0;
  }
};

void TqValue::destroy(TqValue* first) noexcept {
  NodeStack st;
  st.push(first);
  destroyWalk(&st);
}

void TqValue::touch() const noexcept {
  if (cache_ && cache_->pristine_.load(std::memory_order_relaxed))
    cache_->pristine_.store(false, std::memory_order_relaxed);
}

void TqValue::destroyWalk(void* stack) noexcept {
  NodeStack& st = *static_cast<NodeStack*>(stack);
  ReleaseWalk w;
  // Gives a node without content back to its cache (or the heap).
  auto finish = [&w](TqValue* x) {
    value::ValueCache* c = x->cache_;
    if (!c) {
      delete x;
      return;
    }
    if (w.cache != c) {
      w.flush();
      w.cache = c;
    }
    if (x->flags_ & kRoot) {
      // The root hands back the credit of its cache.
      w.count += c->credit_;
      c->credit_ = 0;
      c->root_ = nullptr;
    }
    x->flags_ = 0;
    x->u_.next_free = nullptr;
    if (w.tail) {
      w.tail->u_.next_free = x;
    } else {
      w.head = x;
    }
    w.tail = x;
    ++w.count;
  };
  // A child that died: scalars and texts are done at once, containers wait on the stack.
  auto child = [&](TqValue* v) {
    if (!v || !v->dropRef()) return;
    ValueType k = v->DataType_;
    if (k == TypeObject || k == TypeArray) {
      st.push(v);
      return;
    }
    if (isTextKind(k)) v->u_.text.Release();
    finish(v);
  };
  while (TqValue* x = st.pop()) {
    if ((x->flags_ & (kRoot | kTop)) && x->cache_->pristine_.load(std::memory_order_relaxed)) {
      // The whole cache is this tree: recycle it without visiting the nodes.
      value::ValueCache* c = x->cache_;
      if (w.cache == c) w.flush();
      int64_t n = c->live_.load(std::memory_order_relaxed);
      c->credit_ = 0;
      c->root_ = nullptr;
      x->flags_ = 0;
      c->giveBack(nullptr, nullptr, n);
      continue;
    }
    switch (x->DataType_) {
      case TypeObject: {
        size_t base = st.size();
        ObjList& o = x->u_.obj;
        for (uint32_t i = 0; i < o.size; ++i) {
          o.data[i].K.Release();
          child(o.data[i].V);
        }
        st.reverseFrom(base);
        x->freeListStorage();
        break;
      }
      case TypeArray: {
        size_t base = st.size();
        ArrList& a = x->u_.arr;
        for (uint32_t i = 0; i < a.size; ++i) child(a.data[i]);
        st.reverseFrom(base);
        x->freeListStorage();
        break;
      }
      case TypeString:
      case TypeRawString:
      case TypeBinary:
      case TypeExtension: x->u_.text.Release(); break;
      default: break;
    }
    finish(x);
  }
  w.flush();
}

void TqValue::freeListStorage() noexcept {
  if (u_.obj.data && !(flags_ & kArenaList)) std::free(u_.obj.data);
  u_.obj = ObjList{nullptr, 0, 0};
  flags_ &= static_cast<uint8_t>(~kArenaList);
}

void TqValue::releaseChildren() noexcept {
  // Collects the children that this node kept alive alone, then frees them in
  // order in one walk.
  NodeStack dead;
  if (DataType_ == TypeObject) {
    ObjList& o = u_.obj;
    for (uint32_t i = 0; i < o.size; ++i) {
      o.data[i].K.Release();
      TqValue* v = o.data[i].V;
      o.data[i].V = nullptr;
      if (v && v->dropRef()) dead.push(v);
    }
    o.size = 0;
  } else if (DataType_ == TypeArray) {
    ArrList& a = u_.arr;
    for (uint32_t i = 0; i < a.size; ++i) {
      TqValue* v = a.data[i];
      a.data[i] = nullptr;
      if (v && v->dropRef()) dead.push(v);
    }
    a.size = 0;
  }
  if (dead.size() == 0) return;
  dead.reverseFrom(0);
  destroyWalk(&dead);
}

void TqValue::releaseContent() noexcept {
  if (DataType_ == TypeObject || DataType_ == TypeArray) {
    releaseChildren();
    freeListStorage();
  } else if (isTextKind(DataType_)) {
    u_.text.Release();
  }
  std::memset(static_cast<void*>(&u_), 0, sizeof u_);
  flags_ &= static_cast<uint8_t>(~kArenaList);
}

void TqValue::Reset(ValueType k) {
  checkKind(k);
  if (ReadOnly()) return;
  touch();
  if ((k == TypeObject || k == TypeArray) && DataType_ == k) {
    releaseChildren();
  } else {
    releaseContent();
  }
  DataType_ = k;
  ExtType_ = 0;
}

void TqValue::Clear() {
  if (ReadOnly()) return;
  touch();
  if (DataType_ == TypeObject || DataType_ == TypeArray) {
    releaseChildren();
  } else if (isTextKind(DataType_)) {
    u_.text.Release();
  }
  if (flags_ & kRoot) cache_->compactToRoot();
}

void TqValue::setScalar(ValueType k, uint64_t bits) {
  touch();
  if (DataType_ != k) Reset(k);
  u_.bits = bits;
}

void TqValue::setText(ValueType k, Text t) {
  touch();
  if (DataType_ != k) Reset(k);
  u_.text.Release();
  u_.text = t;
}

void TqValue::reserveObj(uint32_t n) {
  touch();
  ObjList& o = u_.obj;
  if (o.cap >= n) return;
  uint64_t nc = std::max<uint64_t>({8, uint64_t{o.cap} * 2, n});
  if (nc > UINT32_MAX) nc = UINT32_MAX;
  auto* d = static_cast<strkv*>(std::malloc(nc * sizeof(strkv)));
  if (!d) throw std::bad_alloc();
  if (o.size) std::memcpy(static_cast<void*>(d), o.data, o.size * sizeof(strkv));
  if (o.data && !(flags_ & kArenaList)) std::free(o.data);
  flags_ &= static_cast<uint8_t>(~kArenaList);
  o.data = d;
  o.cap = static_cast<uint32_t>(nc);
}

void TqValue::reserveArr(uint32_t n) {
  touch();
  ArrList& a = u_.arr;
  if (a.cap >= n) return;
  uint64_t nc = std::max<uint64_t>({8, uint64_t{a.cap} * 2, n});
  if (nc > UINT32_MAX) nc = UINT32_MAX;
  auto* d = static_cast<TqValue**>(std::malloc(nc * sizeof(TqValue*)));
  if (!d) throw std::bad_alloc();
  if (a.size) std::memcpy(static_cast<void*>(d), a.data, a.size * sizeof(TqValue*));
  if (a.data && !(flags_ & kArenaList)) std::free(a.data);
  flags_ &= static_cast<uint8_t>(~kArenaList);
  a.data = d;
  a.cap = static_cast<uint32_t>(nc);
}

strkv& TqValue::appendEntry(Text key, TqValue* v) {
  touch();
  ObjList& o = u_.obj;
  if (o.size == UINT32_MAX) Panic("value container too large");
  reserveObj(o.size + 1);
  strkv& e = u_.obj.data[u_.obj.size++];
  e.K = key;
  e.V = v;
  return e;
}

void TqValue::appendElem(TqValue* v) {
  touch();
  ArrList& a = u_.arr;
  if (a.size == UINT32_MAX) Panic("value container too large");
  reserveArr(a.size + 1);
  u_.arr.data[u_.arr.size++] = v;
}

void TqValue::insertElem(uint32_t at, TqValue* v) {
  touch();
  ArrList& a = u_.arr;
  if (a.size == UINT32_MAX) Panic("value container too large");
  reserveArr(a.size + 1);
  ArrList& b = u_.arr;
  if (at > b.size) at = b.size;
  std::memmove(static_cast<void*>(b.data + at + 1), b.data + at, (b.size - at) * sizeof(TqValue*));
  b.data[at] = v;
  ++b.size;
}

// ---- entries ----

void strkv::SetKey(std::string_view k) {
  Text t = Text::Copy(k);
  K.Release();
  K = t;
}

void strkv::SetValue(const TqValuePtr& v) {
  TqValue* nv = v.get();
  if (nv) nv->incRef();
  TqValue* old = V;
  V = nv;
  if (old) old->decRef();
}

int64_t VObject::indexByName(std::string_view key) const {
  if (n_->DataType_ != TypeObject) return -1;
  const TqValue::ObjList& o = n_->u_.obj;
  for (uint32_t i = 0; i < o.size; ++i) {
    if (o.data[i].K.view() == key) return i;
  }
  return -1;
}

TqValue* VObject::ValueByName(std::string_view key) const {
  int64_t i = indexByName(key);
  return i < 0 ? nullptr : n_->u_.obj.data[i].V;
}

TqValuePtr VObject::ExtractValue(std::string_view key) {
  int64_t i = indexByName(key);
  if (i < 0 || n_->ReadOnly()) return nullptr;
  n_->touch();
  TqValue::ObjList& o = n_->u_.obj;
  strkv e = o.data[i];
  std::memmove(static_cast<void*>(o.data + i), o.data + i + 1, (o.size - i - 1) * sizeof(strkv));
  --o.size;
  e.K.Release();
  return TqValuePtr::Adopt(e.V);
}

void VObject::Remove(std::string_view key) { ExtractValue(key); }

strkv& VObject::getKv() {
  if (n_->DataType_ != TypeObject || n_->ReadOnly()) Panic("getKv on a node that is not a changeable object");
  return n_->appendEntry(Text::Empty(), nullptr);
}

size_t VObject::size() const { return n_->DataType_ == TypeObject ? n_->u_.obj.size : 0; }

const strkv& VObject::operator[](size_t i) const {
  if (i >= size()) Panic("object entry index out of range");
  return n_->u_.obj.data[i];
}

// ---- constructors ----

TqValuePtr NewValue(ValueType k) {
  checkKind(k);
  if (TqValue* s = SharedOf(k)) return TqValuePtr(s);
  return TqValuePtr::Adopt(getValueRaw(nullptr, k));
}

TqValuePtr NewCacheValue(ValueType k) {
  checkKind(k);
  if (TqValue* s = SharedOf(k)) return TqValuePtr(s);
  return TqValuePtr::Adopt(getValueRaw(getCache(), k));
}

TqValuePtr NewObject(bool useCache) { return useCache ? NewCacheValue(TypeObject) : NewValue(TypeObject); }
TqValuePtr NewArray(bool useCache) { return useCache ? NewCacheValue(TypeArray) : NewValue(TypeArray); }

std::pair<Bytes, Error> ReadFile(const std::string& path) { return ephgate::ReadFile(path); }

}  // namespace ephgate::value
