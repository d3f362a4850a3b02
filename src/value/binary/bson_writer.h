#pragma once
// A value tree as BSON: TqValue::ToBson.
//
// An object is written as a document, an array as an array document (names
// 0, 1, 2, …), any other node as its bare value bytes. Element types follow
// the kinds as the reader maps them (TypeInt as int32 when it fits, else
// int64; TypeFloat widened to double; an entry without a node as null).
// Every output is well-formed: TypeNaN and TypeInf are written as the double
// NaN and +Inf, a key is cut at its first 0x00 byte, and binary or extension
// nodes whose tag does not fit their payload (an ObjectId tag on other than 12
// bytes, a Decimal128 tag on other than 16, tags BSON has no use for) are
// written as generic binary data.
#include "value/tree/tq_value.h"
