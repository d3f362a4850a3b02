#pragma once
// The value library's shared error values, each created once and returned as
// the same value every time (compare with ==).
#include "base/error.h"

namespace ephgate::value {

// BSON reader.
extern const Error& ErrBsonFormat;        // "invalidate bson format"
extern const Error& ErrBsonArrayIndex;    // "invalidate bson Array index"
extern const Error& ErrBsonDocumentSize;  // "BSONDocument size invalidate"
extern const Error& ErrBsonTooDeep;       // "bson: documents nested too deeply"
// MessagePack reader.
extern const Error& ErrMsgpackReadCode;      // "msgpack: readCode Error"
extern const Error& ErrMsgpackObjectLength;  // "msgpack: parse Object length Error"
extern const Error& ErrMsgpackInteger;       // "msgpack: parse integer error"
extern const Error& ErrMsgpackCode;          // "msgpack: invalidate msgpack code"
extern const Error& ErrMsgpackMapKey;        // "currently only string can be a map key"
extern const Error& ErrMsgpackTooDeep;       // "msgpack: maps and arrays nested too deeply"

}  // namespace ephgate::value
