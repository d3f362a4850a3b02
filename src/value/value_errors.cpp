#include "value/value_errors.h"

namespace ephgate::value {

const Error ErrBsonFormat = Error::New("invalidate bson format");
const Error ErrBsonArrayIndex = Error::New("invalidate bson Array index");
const Error ErrBsonDocumentSize = Error::New("BSONDocument size invalidate");
const Error ErrBsonTooDeep = Error::New("bson: documents nested too deeply");
const Error ErrMsgpackReadCode = Error::New("msgpack: readCode Error");
const Error ErrMsgpackObjectLength = Error::New("msgpack: parse Object length Error");
const Error ErrMsgpackInteger = Error::New("msgpack: parse integer error");
const Error ErrMsgpackCode = Error::New("msgpack: invalidate msgpack code");
const Error ErrMsgpackMapKey = Error::New("currently only string can be a map key");
const Error ErrMsgpackTooDeep = Error::New("msgpack: maps and arrays nested too deeply");

}  // namespace ephgate::value
