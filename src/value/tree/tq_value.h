#pragma once
// TqValue: the node of every value tree (JSON-like data in memory).
//
// A node has one of fifteen kinds (ValueType). Objects keep their entries in
// insertion order (keys may repeat; lookups find the first), arrays hold node
// references, and beside the JSON kinds there are a 32-bit float, a date-time,
// raw bytes, an extension value, not-a-number, infinity and a string still in
// escaped form.
//
// Memory: nodes carry an intrusive atomic reference count and are shared
// between trees and handles (TqValuePtr). A node lives as long as anything
// refers to it. Null, true, false, not-a-number and infinity exist as five
// immortal shared nodes that no operation changes. Nodes may come from a
// ValueCache (a slab owned by the tree's root); a slot goes back to its cache
// only when nothing refers to its node any more, and a deep tree is freed
// without recursion.
//
// Threads: a tree is read and changed by one task at a time (even reading a
// TypeRawString node rewrites it). Reference counts are atomic, so handing
// nodes and handles between tasks is safe; the shared nodes may be used
// everywhere at once.
//
// Raw pointers returned by lookups (TqValue*) stay valid while the tree keeps
// the node; wrap one in a TqValuePtr to keep the node alive on its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "value/tree/day_count.h"
#include "value/tree/text.h"

namespace ephgate::value {

enum ValueType : uint8_t {
  TypeObject = 0,
  TypeArray = 1,
  TypeString = 2,
  TypeRawString = 3,  // text still in JSON-escaped form
  TypeInt = 4,
  TypeFloat = 5,  // 32-bit float
  TypeDouble = 6,
  TypeDateTime = 7,  // nanoseconds since 1970-01-01 00:00:00 UTC
  TypeBinary = 8,
  TypeExtension = 9,  // first payload byte: extension type
  TypeNull = 10,
  TypeTrue = 11,
  TypeFalse = 12,
  TypeNaN = 13,
  TypeInf = 14,
};

// How keys and TypeString texts are written by the JSON writers.
enum JsonEscapeStyle : uint8_t {
  EscapeNone = 0,      // byte for byte, no escaping at all
  EscapeUnicode = 1,   // backslash forms, every character from U+0080 as \u
  EscapeKeepUtf8 = 2,  // backslash forms, other characters as UTF-8 (any other non-zero value too)
};

// Returned when loading into one of the shared constant nodes.
extern const Error& ErrReadOnlyValue;

// What a merge does with a key present on both sides.
enum MergeOp : uint8_t {
  MergeKeep = 0,
  MergeReplace = 1,
  MergeCombine = 2,
};

class TqValue;
class TqValuePtr;
class ValueCache;

// (key path, destination child, source child) -> what to do.
using MergeFunc = std::function<MergeOp(std::string_view path, TqValue* dst, TqValue* src)>;

// A list of keys for the path operations: an initializer list, a span or a vector of views.
class KeyList {
 public:
  KeyList() = default;
  // The list lives until the end of the call it is written in, which is all a key list needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  KeyList(std::initializer_list<std::string_view> l) : p_(l.begin()), n_(l.size()) {}
#pragma GCC diagnostic pop
  KeyList(std::span<const std::string_view> s) : p_(s.data()), n_(s.size()) {}
  KeyList(const std::vector<std::string_view>& v) : p_(v.data()), n_(v.size()) {}
  const std::string_view* begin() const { return p_; }
  const std::string_view* end() const { return p_ + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view operator[](size_t i) const { return p_[i]; }
  KeyList first(size_t n) const { return KeyList(p_, n < n_ ? n : n_); }

 private:
  KeyList(const std::string_view* p, size_t n) : p_(p), n_(n) {}
  const std::string_view* p_ = nullptr;
  size_t n_ = 0;
};

// One object entry: the key and the node (none when the entry holds no node).
// Entries belong to their object node, which manages the key and the reference.
struct strkv {
  Text K;
  TqValue* V;

  std::string_view Key() const { return K.view(); }
  TqValue* Value() const { return V; }
  // Replaces the key with a copy of k.
  void SetKey(std::string_view k);
  // Stores v (shared, not copied); none clears the entry's node.
  void SetValue(const TqValuePtr& v);
};

// Intrusive reference to a node. Copies share the node; the shared constant
// nodes are never counted or freed.
class TqValuePtr {
 public:
  TqValuePtr() = default;
  TqValuePtr(std::nullptr_t) {}
  // Shares p (takes a new reference); p may be null.
  explicit TqValuePtr(TqValue* p);
  // Takes over a reference the caller owns.
  static TqValuePtr Adopt(TqValue* p) {
    TqValuePtr r;
    r.p_ = p;
    return r;
  }
  TqValuePtr(const TqValuePtr& o);
  TqValuePtr(TqValuePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TqValuePtr& operator=(const TqValuePtr& o);
  TqValuePtr& operator=(TqValuePtr&& o) noexcept;
  ~TqValuePtr();

  TqValue* get() const { return p_; }
  TqValue* operator->() const { return p_; }
  TqValue& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  TqValue* Release() {
    TqValue* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset();
  bool operator==(const TqValuePtr& o) const { return p_ == o.p_; }
  bool operator==(const TqValue* o) const { return p_ == o; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }

 private:
  TqValue* p_ = nullptr;
};

// The entry list of an object node (a view; valid while the node lives).
class VObject {
 public:
  explicit VObject(TqValue* n) : n_(n) {}
  // Position of the first entry with the key, -1 when there is none.
  int64_t indexByName(std::string_view key) const;
  TqValue* ValueByName(std::string_view key) const;
  // Removes the first entry with the key, keeping the order of the rest.
  void Remove(std::string_view key);
  // Removes the first entry with the key and returns its node.
  TqValuePtr ExtractValue(std::string_view key);
  // Appends one empty entry and returns it for the caller to fill. Panics on a
  // node that is not a changeable object.
  strkv& getKv();
  size_t size() const;
  const strkv& operator[](size_t i) const;

 private:
  TqValue* n_;
};

class TqValue {
 public:
  TqValue(const TqValue&) = delete;
  TqValue& operator=(const TqValue&) = delete;

  // ---- the node itself ----
  ValueType Type() const { return DataType_; }
  // Whether the node is one of the five shared constant nodes.
  bool ReadOnly() const { return (flags_ & kImmortal) != 0; }
  // The cache this node owns (only a cache's root owns one), or none.
  value::ValueCache* ValueCache() const { return (flags_ & kRoot) ? cache_ : nullptr; }
  // Sub-type tag: 7 ObjectId, 19 Decimal128, 5 BSON binary, 17 BSON timestamp; 0 otherwise.
  uint8_t ExtType() const { return ExtType_; }
  void SetExtTypeTag(uint8_t t) {
    if (ReadOnly()) return;
    touch();
    ExtType_ = t;
  }
  // Empties the node and gives it kind k (containers keep their room).
  void Reset(ValueType k);
  // Empties the content and keeps the kind; scalars and ExtType keep their
  // values. On a cache's root, the nodes of the cache nobody uses any more
  // become free for reuse.
  void Clear();
  VObject fobject() { return VObject(this); }
  // Number of references (1 for the shared nodes); for diagnostics and tests.
  uint32_t RefCount() const { return ReadOnly() ? 1 : refs_.load(std::memory_order_relaxed); }

  // ---- lookups (none: nullptr) ----
  // Object: the first entry with the key. Array: the key as a decimal position.
  TqValue* ValueByName(std::string_view key) const;
  TqValue* Find(std::string_view key) const { return ValueByName(key); }
  TqValue* ValueByPath(KeyList keys) const;
  TqValue* ValueByIndex(int64_t i) const;
  std::string_view KeyNameByIndex(int64_t i) const;
  std::pair<std::string_view, TqValue*> Items(int64_t i) const;
  int64_t Count() const;
  // Entries (key, node) or elements ("", node) in order until the callback returns false.
  void Visit(const std::function<bool(std::string_view, TqValue*)>& fn) const;

  // ---- typed getters ----
  std::string StringDef(std::string_view def) const;
  std::string String() const { return StringDef({}); }
  std::string StringByName(std::string_view key, std::string_view def) const;
  std::string AsString(std::string_view key, std::string_view def) const { return StringByName(key, def); }
  std::string StringByPath(std::string_view def, KeyList keys) const;
  std::string StringByIndex(int64_t i, std::string_view def) const;
  // The text of a TypeString node (a TypeRawString is unescaped first); empty otherwise.
  std::string_view StrView() const;

  int64_t IntDef(int64_t def) const;
  int64_t Int() const { return IntDef(0); }
  int64_t IntByName(std::string_view key, int64_t def) const;
  int64_t AsInt(std::string_view key, int64_t def) const { return IntByName(key, def); }
  int64_t AsInt64(std::string_view key, int64_t def) const { return IntByName(key, def); }
  int64_t IntByPath(int64_t def, KeyList keys) const;
  int64_t IntByIndex(int64_t i, int64_t def) const;

  bool BoolDef(bool def) const;
  bool Bool() const { return BoolDef(false); }
  bool BoolByName(std::string_view key, bool def) const;
  bool AsBool(std::string_view key, bool def) const { return BoolByName(key, def); }
  bool BoolByPath(bool def, KeyList keys) const;
  bool BoolByIndex(int64_t i, bool def) const;

  float FloatDef(float def) const;
  float Float() const { return FloatDef(0); }
  float FloatByName(std::string_view key, float def) const;
  float AsFloat(std::string_view key, float def) const { return FloatByName(key, def); }
  float FloatByPath(float def, KeyList keys) const;
  float FloatByIndex(int64_t i, float def) const;

  double DoubleDef(double def) const;
  double Double() const { return DoubleDef(0); }
  double DoubleByName(std::string_view key, double def) const;
  double AsDouble(std::string_view key, double def) const { return DoubleByName(key, def); }
  double DoubleByPath(double def, KeyList keys) const;
  double DoubleByIndex(int64_t i, double def) const;

  TDateTime DateTimeDef(TDateTime def) const;
  TDateTime DateTime() const { return DateTimeDef(-1); }
  TDateTime AsDateTime(std::string_view key, TDateTime def) const;
  TDateTime DateTimeByPath(TDateTime def, KeyList keys) const;

  Time GoTimeDef(const Time& def) const;
  Time GoTime() const { return GoTimeDef(Time()); }
  Time TimeByName(std::string_view key, const Time& def) const;
  Time GoTimeByPath(const Time& def, KeyList keys) const;

  ephgate::Duration Duration(ephgate::Duration def) const;
  ephgate::Duration DurationByName(ephgate::Duration def, std::string_view key) const;
  ephgate::Duration AsDuration(ephgate::Duration def, std::string_view key) const { return DurationByName(def, key); }
  ephgate::Duration DurationByPath(ephgate::Duration def, KeyList keys) const;

  // Whole-tree comparison (key order matters; see the kind rules in the source).
  bool Equal(const TqValue* other) const;

  // Appends the JSON text (indented with CR LF and two spaces, or compact).
  void ToJson(bool indent, JsonEscapeStyle style, bool dateAsMs, std::string& dst) const;

  // ---- setting the node's own value (no effect on a shared node) ----
  void SetInt(int64_t v);
  void SetFloat(float v);
  // A date-time node given a double becomes a double node too.
  void SetDouble(double v);
  void SetString(std::string_view v);
  void SetBool(bool v);
  void SetTime(const Time& t);
  void SetDelphiTime(TDateTime d);
  // Raw escaped text (TypeRawString).
  void SetRawString(std::string_view v);

  // ---- children by key (the node acts as an object) ----
  // The child under the key, created or changed to kind k; new nodes come from c.
  TqValuePtr SetKeyCached(std::string_view key, ValueType k, value::ValueCache* c);
  TqValuePtr SetKey(std::string_view key, ValueType k) { return SetKeyCached(key, k, ValueCache()); }
  void SetKeyString(std::string_view key, std::string_view v);
  void SetKeyInt(std::string_view key, int64_t v);
  void SetKeyFloat(std::string_view key, float v);
  void SetKeyDouble(std::string_view key, double v);
  void SetKeyTime(std::string_view key, const Time& v);
  void SetKeyBool(std::string_view key, bool v);
  // Stores v itself under the key (none: an entry without node).
  void SetKeyValue(std::string_view key, const TqValuePtr& v);

  // ---- children by position (the node acts as an array) ----
  TqValuePtr SetIndexCached(int64_t i, ValueType k, value::ValueCache* c);
  TqValuePtr SetIndex(int64_t i, ValueType k) { return SetIndexCached(i, k, ValueCache()); }
  void SetIndexString(int64_t i, std::string_view v);
  void SetIndexInt(int64_t i, int64_t v);
  void SetIndexFloat(int64_t i, float v);
  void SetIndexDouble(int64_t i, double v);
  void SetIndexTime(int64_t i, const Time& v);
  void SetIndexBool(int64_t i, bool v);
  // Replaces the element at i, or appends v when i is out of range.
  void SetIndexValue(int64_t i, const TqValuePtr& v);
  TqValuePtr InsertValue(int64_t i, ValueType k);
  TqValuePtr Append(ValueType k) { return InsertValue(2147483647, k); }
  // Appends v itself (shared); the node becomes an array when it is not one.
  void AppendValue(const TqValuePtr& v) { SetIndexValue(-1, v); }

  // ---- removing children ----
  void RemoveKey(std::string_view key);
  void Remove(std::string_view key) { RemoveKey(key); }
  TqValuePtr ExtractValue(std::string_view key);
  void RemoveIndex(int64_t i);

  // ---- paths, copies, merging ----
  TqValuePtr ForcePath(ValueType k, KeyList keys);
  TqValuePtr Clone(bool useCache) const;
  void CopyFrom(const TqValue* src, value::ValueCache* c);
  void AddFrom(const TqValue* src, value::ValueCache* c);
  void MergeWith(const TqValue* src, const MergeFunc& fn);

  // ---- binary and extension payloads ----
  std::span<const uint8_t> Binary() const;
  int64_t BinLen() const;
  uint8_t BinExtType() const;
  void SetExtType(uint8_t t);
  // Copies the bytes in (a view of a caller's buffer would not be kept alive).
  void SetBinary(std::span<const uint8_t> b, bool copy = true);
  // Takes the bytes over without copying.
  void SetBinaryOwned(Bytes&& b);
  Error SaveBinaryToFile(const std::string& path) const;
  Error SetBinaryFromFile(const std::string& path);

  // ---- loading ----
  // Replaces the content with the JSON text read (see value/json/reader.h). With
  // share, texts without escapes point into one shared copy of the input.
  Error LoadFromJson(std::string_view b, bool share);
  // Replaces the content with the YAML subset read (see value/yaml/reader.h): an
  // array when the text starts with "-", else an object.
  Error LoadFromYaml(std::string_view data);

  // ---- MessagePack and BSON (see value/binary/msgpack_reader.h, value/binary/msgpack_writer.h,
  //      value/binary/bson_reader.h, value/binary/bson_writer.h) ----
  // Replace the content with the first value (MessagePack) or the document
  // (BSON) of data; an empty input leaves the node cleared. With share, texts
  // and payloads point into one shared copy of the input.
  Error LoadFromMsgPack(std::span<const uint8_t> data, bool share);
  Error LoadFromBson(std::span<const uint8_t> data, bool share);
  // Append the node's encoding to dst and return dst.
  Bytes ToMsgPack(Bytes dst = {}) const;
  Bytes ToBson(Bytes dst = {}) const;
  friend struct CodecAccess;  // the codecs' access to the node's storage

 private:
  friend class TqValuePtr;
  friend class ValueCache;
  friend class VObject;
  friend struct strkv;
  friend struct NodeAccess;
  friend class JsonParser;
  friend class ValueCachePool;
  friend struct EqualAccess;
  friend struct JsonWriterImpl;
  friend struct WriteImpl;
  friend TqValue* getValueRaw(value::ValueCache* c, ValueType k);
  friend void FreeValue(TqValue* root);

  static constexpr uint8_t kImmortal = 1;   // one of the shared constant nodes
  static constexpr uint8_t kRoot = 2;       // owns cache_ (the cache's root)
  static constexpr uint8_t kArenaList = 4;  // entry/element storage lies in the cache's arena
  // The top node of a read whose slab nobody owns (a detached read, see
  // NewDetachedValueFromJson): while its cache is untouched, releasing it
  // recycles the whole cache as a root's release would.
  static constexpr uint8_t kTop = 8;

  struct ObjList {
    strkv* data;
    uint32_t size;
    uint32_t cap;
  };
  struct ArrList {
    TqValue** data;
    uint32_t size;
    uint32_t cap;
  };
  union Payload {
    uint64_t bits;  // integer, float, double bits or nanoseconds
    Text text;      // string kinds, binary and extension payload
    ObjList obj;
    ArrList arr;
    TqValue* next_free;  // a free cache slot
  };

  struct ConstTag {};
  constexpr TqValue(ValueType t, ConstTag)
      : refs_(1), DataType_(t), ExtType_(0), flags_(kImmortal), spare_(0), cache_(nullptr), u_{0} {}
  TqValue(ValueType t, value::ValueCache* c) : refs_(1), DataType_(t), ExtType_(0), flags_(0), spare_(0), cache_(c) {
    std::memset(static_cast<void*>(&u_), 0, sizeof u_);
  }

  void incRef() const noexcept {
    if (flags_ & kImmortal) return;
    refs_.fetch_add(1, std::memory_order_relaxed);
    // A second holder of a node inside a cache's tree: its cache must be freed node by node.
    if (cache_ && !(flags_ & (kRoot | kTop))) touch();
  }
  // Marks the node's cache as changed since its tree was read (see ValueCache).
  void touch() const noexcept;
  void decRef() noexcept {
    if (dropRef()) destroy(this);
  }
  // Drops one reference; true when it was the last one (the caller frees the node).
  bool dropRef() noexcept {
    if (flags_ & kImmortal) return false;
    if (refs_.load(std::memory_order_acquire) == 1) return true;
    return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  // Frees n and every node only it kept alive, without recursion.
  static void destroy(TqValue* n) noexcept;
  // The same for every node on a release stack (popped in order).
  static void destroyWalk(void* stack) noexcept;
  // Drops every reference and payload this node holds (not the node).
  void releaseContent() noexcept;
  // Releases the children held by the entries or elements, keeping the room.
  void releaseChildren() noexcept;
  void freeListStorage() noexcept;
  void setScalar(ValueType k, uint64_t bits);
  uint64_t scalar() const { return u_.bits; }
  // Room for at least n entries / elements (grows the storage).
  void reserveObj(uint32_t n);
  void reserveArr(uint32_t n);
  strkv& appendEntry(Text key, TqValue* v);  // v is an owned reference
  void appendElem(TqValue* v);               // v is an owned reference
  void insertElem(uint32_t at, TqValue* v);
  void setText(ValueType k, Text t);
  void convertRaw() const;

  mutable std::atomic<uint32_t> refs_;
  ValueType DataType_;
  uint8_t ExtType_;
  uint8_t flags_;
  uint8_t spare_;
  value::ValueCache* cache_;  // the slab this node lives in, or null for a node on its own
  Payload u_;
};

// ---- the shared constant nodes ----
TqValue* SharedNull();
TqValue* SharedTrue();
TqValue* SharedFalse();
TqValue* SharedNaN();
TqValue* SharedInf();
// The shared node of kind 10 to 14; null for other kinds.
TqValue* SharedOf(ValueType k);

// ---- constructors ----
// Kinds 10 to 14: the shared node; any other kind: a new node on its own.
TqValuePtr NewValue(ValueType k);
TqValuePtr NewObject(bool useCache);
TqValuePtr NewArray(bool useCache);
// Kinds 10 to 14: the shared node; any other kind: the root of a fresh value cache.
TqValuePtr NewCacheValue(ValueType k);

// Reads a whole file: its bytes, or the open or read error.
std::pair<Bytes, Error> ReadFile(const std::string& path);

// ---- inline parts of the pointer ----
inline TqValuePtr::TqValuePtr(TqValue* p) : p_(p) {
  if (p_) p_->incRef();
}
inline TqValuePtr::TqValuePtr(const TqValuePtr& o) : p_(o.p_) {
  if (p_) p_->incRef();
}
inline TqValuePtr& TqValuePtr::operator=(const TqValuePtr& o) {
  if (o.p_) o.p_->incRef();
  TqValue* old = p_;
  p_ = o.p_;
  if (old) old->decRef();
  return *this;
}
inline TqValuePtr& TqValuePtr::operator=(TqValuePtr&& o) noexcept {
  if (this != &o) {
    TqValue* old = p_;
    p_ = o.p_;
    o.p_ = nullptr;
    if (old) old->decRef();
  }
  return *this;
}
inline TqValuePtr::~TqValuePtr() {
  if (p_) p_->decRef();
}
inline void TqValuePtr::reset() {
  TqValue* old = p_;
  p_ = nullptr;
  if (old) old->decRef();
}

}  // namespace ephgate::value
