#pragma once
// MessagePack into a value tree: TqValue::LoadFromMsgPack.
//
// Integers read as TypeInt (a uint 64 above the int64 range keeps its bits),
// float 32 / 64 as TypeFloat / TypeDouble, str as TypeString, bin as
// TypeBinary, the timestamp extension as TypeDateTime, other extensions as
// TypeExtension (payload: type byte, data), nil / true / false as the shared
// nodes, maps as objects (string keys only; a repeated key replaces the earlier
// value in place) and arrays as arrays. New nodes come from the target's value
// cache when it is a cache's root.
//
// At the top level the target node itself takes the value; a timestamp there
// becomes the TDateTime of the instant in local time (a TypeDouble). Only the
// first value is read; bytes after it are ignored.
//
// Hostile input is safe: every length is checked against the bytes left
// before use, nothing is reserved from a declared count, and nesting is
// limited to kMaxMsgPackDepth maps and arrays. A timestamp whose time does not
// fit the node (or an ext 8 timestamp whose length is not 12) is kept as a plain
// extension value, so nothing is lost.
#include "value/binary/msgpack_codes.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

inline constexpr int kMaxMsgPackDepth = 1024;

}  // namespace ephgate::value
