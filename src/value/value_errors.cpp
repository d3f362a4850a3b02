#include "value/value_errors.h"

namespace ephgate::value {

const Error& ErrBsonFormat = *new Error(Error::New("invalidate bson format"));
const Error& ErrBsonArrayIndex = *new Error(Error::New("invalidate bson Array index"));
const Error& ErrBsonDocumentSize = *new Error(Error::New("BSONDocument size invalidate"));
const Error& ErrBsonTooDeep = *new Error(Error::New("bson: documents nested too deeply"));
const Error& ErrMsgpackReadCode = *new Error(Error::New("msgpack: readCode Error"));
const Error& ErrMsgpackObjectLength = *new Error(Error::New("msgpack: parse Object length Error"));
const Error& ErrMsgpackInteger = *new Error(Error::New("msgpack: parse integer error"));
const Error& ErrMsgpackCode = *new Error(Error::New("msgpack: invalidate msgpack code"));
const Error& ErrMsgpackMapKey = *new Error(Error::New("currently only string can be a map key"));
const Error& ErrMsgpackTooDeep = *new Error(Error::New("msgpack: maps and arrays nested too deeply"));

}  // namespace ephgate::value
