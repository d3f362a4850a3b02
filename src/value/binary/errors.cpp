#include "value/binary/errors.h"
#include "base/no_destructor.h"

namespace ephgate::value {

const NoDestructor<Error> errBsonFormatKept(Error::New("invalidate bson format"));
const Error& ErrBsonFormat = *errBsonFormatKept;
const NoDestructor<Error> errBsonArrayIndexKept(Error::New("invalidate bson Array index"));
const Error& ErrBsonArrayIndex = *errBsonArrayIndexKept;
const NoDestructor<Error> errBsonDocumentSizeKept(Error::New("BSONDocument size invalidate"));
const Error& ErrBsonDocumentSize = *errBsonDocumentSizeKept;
const NoDestructor<Error> errBsonTooDeepKept(Error::New("bson: documents nested too deeply"));
const Error& ErrBsonTooDeep = *errBsonTooDeepKept;
const NoDestructor<Error> errMsgpackReadCodeKept(Error::New("msgpack: readCode Error"));
const Error& ErrMsgpackReadCode = *errMsgpackReadCodeKept;
const NoDestructor<Error> errMsgpackObjectLengthKept(Error::New("msgpack: parse Object length Error"));
const Error& ErrMsgpackObjectLength = *errMsgpackObjectLengthKept;
const NoDestructor<Error> errMsgpackIntegerKept(Error::New("msgpack: parse integer error"));
const Error& ErrMsgpackInteger = *errMsgpackIntegerKept;
const NoDestructor<Error> errMsgpackCodeKept(Error::New("msgpack: invalidate msgpack code"));
const Error& ErrMsgpackCode = *errMsgpackCodeKept;
const NoDestructor<Error> errMsgpackMapKeyKept(Error::New("currently only string can be a map key"));
const Error& ErrMsgpackMapKey = *errMsgpackMapKeyKept;
const NoDestructor<Error> errMsgpackTooDeepKept(Error::New("msgpack: maps and arrays nested too deeply"));
const Error& ErrMsgpackTooDeep = *errMsgpackTooDeepKept;

}  // namespace ephgate::value
