#pragma once
// A value tree as MessagePack: Value2MsgPack and TqValue::ToMsgPack.
//
// Integers take their smallest form (non-negative values the unsigned codes),
// TypeFloat float 32, TypeDouble float 64, texts str (TypeRawString unescaped
// first, which turns the node into TypeString), TypeBinary bin, TypeDateTime
// the timestamp extension in its smallest form, TypeExtension its type byte
// and data; null, true, false as nil, true, false; an entry or element without
// a node as nil. An extension node of type -1 with 4 or 8 data bytes (no
// timestamp) is written as ext 8, since the fixext forms would read back as
// timestamps. TypeNaN and TypeInf are written as the float 64 NaN and
// +Inf, an extension node without payload as an empty extension of type 0, so
// every node is exactly one MessagePack value.
#include "base/any.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

// Appends the MessagePack form of v (none: nil) to dst and returns dst; an
// empty dst without room gets room for 256 bytes first.
Bytes Value2MsgPack(const TqValue* v, Bytes dst = {});

}  // namespace ephgate::value
