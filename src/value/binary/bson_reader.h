#pragma once
// BSON into a value tree: TqValue::LoadFromBson.
//
// The input is one document; its elements go into the target node by name
// (the node becomes an object; an array node takes names that read as
// integers as positions), and a repeated name reuses the earlier child: a
// scalar replaces it, a nested document or array is read into it. Element
// types and node kinds:
//   double -> TypeDouble; string -> TypeString; document -> TypeObject;
//   array -> TypeArray; binary sub-type 2 -> TypeBinary (the inner data),
//   other binary -> TypeExtension with ExtType 5 (payload: sub-type, data);
//   ObjectId -> TypeBinary with ExtType 7; boolean -> TypeTrue / TypeFalse;
//   UTC date-time -> TypeDateTime; null, undefined, min key, max key ->
//   TypeNull; int32, int64 -> TypeInt; timestamp -> TypeInt with ExtType 17;
//   decimal128 -> TypeBinary with ExtType 19.
// Other element types (regular expression, DB pointer, code, symbol, code
// with scope, unassigned bytes) fail with ErrBsonFormat. New nodes come from
// the target's value cache when it is a cache's root; bytes after the
// document are ignored.
//
// Hostile input is safe: every size and length is read as signed and must be
// within the enclosing document, and nesting is limited to kMaxBsonDepth
// documents. On an error the target keeps the elements stored before it.
// Date-times beyond the node's range (about the years 1677 to 2262) are held
// at its limits.
#include "value/tree/tq_value.h"

namespace ephgate::value {

inline constexpr int kMaxBsonDepth = 1024;

}  // namespace ephgate::value
