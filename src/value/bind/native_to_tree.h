#pragma once
// Native values into the value tree.
//
// Three operations share one set of rules: SetValue makes a node hold a value,
// SetKeyvalue sets the child under a key, SetIndexvalue one element of an
// array. Numbers, texts, byte lists, times, lists, maps and nodes are matched
// by their kind; an object that offers TqValueMarshaler writes itself; a
// record (an IRecord object, see base/record.h) becomes an object with one
// entry per field, in declaration order, under the field's declared name.
//
// Kinds the rules give (children and elements; SetValue differs where noted):
//   bool -> the shared true/false node (SetValue: SetBool)
//   signed and unsigned integers -> TypeInt (uint64 keeps its 64 bits)
//   float32 -> TypeFloat, float64 -> TypeDouble, text -> TypeString
//   Bytes -> TypeBinary (a copy)
//   Time -> TypeDateTime (SetValue: TypeDouble holding the TDateTime day count)
//   Duration -> TypeInt holding nanoseconds; a non-empty Error -> its text
//   AnyList -> array, entry i at index i (an existing array is reused; a nil
//     entry leaves element i alone); in a typed list of references (optional,
//     shared_ptr) a nil element becomes null
//   AnyMap -> object; keys that are texts are used as they are, integer keys as
//     decimal text; an empty map is an empty object. A typed map whose key type
//     is not text follows the general rule: empty gives no child (an element:
//     the shared null node); keys of other types are skipped.
//   a node in a TqValueRef (or a SuperValue handle) -> that node itself,
//     shared; NodeCopyAny gives a new node sharing the given node's children.
//     SetValue copies the node deeply instead.
//   nil, an empty Error, functions and other objects -> nothing stored.
// A record field whose name does not start with an upper-case letter (A-Z) is
// private: fields of those kinds that are not bool, number or text are left out.
//
// New nodes come from the given value cache (none: nodes on their own); SetValue
// uses the node's own cache when it is a tree's root. The shared constant nodes
// are never changed. Nesting deeper than kMaxNativeDepth (a cyclic record
// graph) panics.
//
// Threads: none of this locks; the caller owns the tree during the call.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/object.h"
#include "base/record.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

inline constexpr int kMaxNativeDepth = 1024;

// A native type that writes itself into a node (found with dynamic_cast on an
// object). Given a fresh TypeInt child, or the node itself under SetValue.
class TqValueMarshaler {
 public:
  virtual ~TqValueMarshaler() = default;
  virtual void EncodeToTqValue(TqValue* dst) = 0;
};

// A node carried inside an Any. By reference the node itself is stored (later
// changes show in both trees); as a copy a new node that shares the given
// node's children. A SuperValue handle travels the same way (SuperValue::AsAny).
class TqValueRef final : public Object {
 public:
  explicit TqValueRef(TqValuePtr v, bool copy = false) : v_(std::move(v)), copy_(copy) {}
  const TqValuePtr& Node() const { return v_; }
  bool Copy() const { return copy_; }
  // Compact JSON of the node ("null" without node).
  std::string String() const override;

 private:
  TqValuePtr v_;
  bool copy_;
};

// A reference to a node, and a node given as a value.
Any NodeAny(TqValuePtr v);
Any NodeCopyAny(TqValuePtr v);
// The node an Any carries (TqValueRef), or none.
TqValuePtr NodeOfAny(const Any& v);

void SetValue(TqValue* n, const Any& v);
void SetKeyvalue(TqValue* parent, std::string_view key, const Any& v, ValueCache* c);
void SetIndexvalue(TqValue* parent, int64_t i, const Any& v, ValueCache* c);

// The same with a description of the value's native type, which decides what an
// Any alone cannot tell: the key type of an empty or non-text map, and whether
// a list holds references. t may be null.
void SetValueTyped(TqValue* n, const Any& v, const TypeDesc* t);
void SetKeyvalueTyped(TqValue* parent, std::string_view key, const Any& v, const TypeDesc* t, ValueCache* c);
void SetIndexvalueTyped(TqValue* parent, int64_t i, const Any& v, const TypeDesc* t, ValueCache* c);

// Native values of a C++ type: SetKeyvalueOf(n, "list", std::vector<int32_t>{1, 2}, nullptr).
template <class T>
void SetValueOf(TqValue* n, const T& v) {
  const TypeDesc& t = TypeOf<T>();
  SetValueTyped(n, t.get(&v), &t);
}
template <class T>
void SetKeyvalueOf(TqValue* parent, std::string_view key, const T& v, ValueCache* c) {
  const TypeDesc& t = TypeOf<T>();
  SetKeyvalueTyped(parent, key, t.get(&v), &t, c);
}
template <class T>
void SetIndexvalueOf(TqValue* parent, int64_t i, const T& v, ValueCache* c) {
  const TypeDesc& t = TypeOf<T>();
  SetIndexvalueTyped(parent, i, t.get(&v), &t, c);
}

// A record by address: its fields under their names in `parent`'s child `key`
// (an existing object child keeps its other keys), or in n itself (reset first).
void SetKeyRecordValue(TqValue* parent, std::string_view key, RecordRef rec, ValueCache* c);
void SetRecordValue(TqValue* n, RecordRef rec);

// Whether a record field of that name is private (not written unless it is a
// bool, a number or a text).
bool IsPrivateFieldName(std::string_view name);

}  // namespace ephgate::value
