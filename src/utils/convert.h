#pragma once
// Conversions of any-typed values with defaults, value lists, and access to a
// record's fields by name and by annotation.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/record.h"

namespace ephgate::utils {

// By the value's exact kind: booleans 1/0; integers of 8 and 16 bits and int32
// extended; 64-bit and platform integers (signed or not) by their low 32 bits;
// floats rounded half away from zero (saturating, NaN gives 0); a text read as
// a float and rounded so, def when it does not read; a time by its Unix seconds
// (low 32 bits); anything else (nil, uint32, durations, lists, …) its "%v"
// text read as a decimal int32, else 0.
int32_t GetInt32Value(const Any& v, int32_t def);
// As GetInt32Value in 64 bits: all 64-bit integers whole (uint64 max gives -1),
// uint32 zero-extended, a time by its Unix nanoseconds.
int64_t GetInt64Value(const Any& v, int64_t def);
// Floats and signed integers converted, a text read as a float; def for
// anything else (nil, booleans, unsigned integers, times, …).
double GetFloat64Value(const Any& v, double def);
// Texts as they are, bytes as text, signed integers "%d", floats "%f", a time
// as DateTimeString2; def for anything else (nil, booleans, unsigned, …).
std::string GetStrValue(const Any& v, const std::string& def);

// The values as a list, in order.
template <class... A>
AnyList MakeVars(const A&... args) {
  return AnyList{Any(args)...};
}

// A list of values filled once by its owner and then only read.
struct VarList {
  AnyList lst;

  // Replaces the list by n entries, entry i being gen(i), called for i = 0..n-1
  // in order (n <= 0: an empty list). Returns this list, so calls chain.
  VarList& RandVars(int64_t n, const std::function<Any(int64_t)>& gen);
  // The entry at i modulo the length (negative i counts from the end); nil for
  // an empty list.
  Any GetValueCycle(int64_t i) const;
};

std::shared_ptr<VarList> NewVarList();

// Field access by name on a record given by reference: a RecordRef, a pointer
// to a described record, or an Any holding a record object. Anything else (a
// null reference, a value that is no record) is "not a reference".

// The name of the first field, in declaration order, whose annotation under key
// is non-empty and equal to one of texts; "" when none or not a reference.
std::string GetObjectFieldNameByTag(RecordRef obj, std::string_view key, const std::vector<std::string>& texts);
std::string GetObjectFieldNameByTag(const Any& obj, std::string_view key, const std::vector<std::string>& texts);
// The named field's value; def when there is no such field or not a reference.
Any GetObjectVal(RecordRef obj, std::string_view name, const Any& def);
Any GetObjectVal(const Any& obj, std::string_view name, const Any& def);
// Sets the named field. Errors: "obj必须为结构体指针" (not a reference),
// "obj找不对对应的字段[name]" (no such field), and one for a value the field
// cannot hold; the record is unchanged on error.
Error SetObjectVal(RecordRef obj, std::string_view name, const Any& v);
Error SetObjectVal(const Any& obj, std::string_view name, const Any& v);

template <class T>
std::string GetObjectFieldNameByTag(T* obj, std::string_view key, const std::vector<std::string>& texts) {
  return GetObjectFieldNameByTag(obj ? RecordRef::Of(*obj) : RecordRef(), key, texts);
}
template <class T>
Any GetObjectVal(T* obj, std::string_view name, const Any& def) {
  return GetObjectVal(obj ? RecordRef::Of(*obj) : RecordRef(), name, def);
}
template <class T>
Error SetObjectVal(T* obj, std::string_view name, const Any& v) {
  return SetObjectVal(obj ? RecordRef::Of(*obj) : RecordRef(), name, v);
}

// Whether a field type is the point-in-time type (for copying query results
// into records).
bool IsTimeType(const TypeDesc& t);

}  // namespace ephgate::utils
