#pragma once
// Tree into native values: ToStdValue fills a native destination from a node.
//
// Destinations and what they take (a null node or destination takes nothing):
//   integers of every width, float, double, bool -> IntDef / FloatDef /
//     DoubleDef / BoolDef of the node with 0 or false, integers cut to the
//     destination's width (300 into an int8_t gives 44); Duration -> IntDef as
//     nanoseconds
//   std::string -> StringDef(""); Time -> GoTimeDef(zero time)
//   std::span<uint8_t> (a byte list given as a value) -> the node's payload
//     copied over its bytes, as many as fit; Bytes* -> the payload appended
//   AnyList* -> each element of an array converted (see ToStdAny) and appended
//   AnyMap* -> each entry of an object converted and stored under its key
//   std::map / std::unordered_map of texts to texts -> StringDef of each entry
//   a type deriving from TqValueUnMarshaler -> DecodeFromTqValue(node)
//   other lists (std::vector) -> list filling from an array: the list becomes
//     as long as the array and each element is read by the element type
//   records -> record filling from an object: entries are matched to fields by
//     name (exactly, or without regard to case), later entries win
// The result tells whether the destination was taken; a list filling reports
// true for any array, even when it could not fill the elements.
//
// Record fields take the readings above by their kind; fields that are maps,
// optionals, values of any type or errors are left alone, references
// (shared_ptr) only take the node through DecodeFromTqValue when they refer to
// an object that offers it. A Bytes field takes the payload of a binary node,
// or the integers of an array as bytes.
//
// Converters for further types sit in a process-wide registry keyed by type
// (stdValueConverters); record fields and list elements of those types are
// handed to the converter. Types that decode themselves by value register
// through RegisterTqValueUnMarshaler<T>().
//
// Threads: the caller owns the node and the destination; the registry may be
// used from any task.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "base/any.h"
#include "base/record.h"
#include "base/time.h"
#include "value/tree/tq_value.h"

namespace ephgate::value {

// A native type that reads itself from a node.
class TqValueUnMarshaler {
 public:
  virtual ~TqValueUnMarshaler() = default;
  virtual void DecodeFromTqValue(const TqValue* src) = 0;
};

// A converter: fills the native value at dst (of the registered type) from src.
using StdValueFromTqValue = std::function<void(void* dst, const TqValue* src)>;

// Adds or replaces the converter of a type.
void RegisterStdValueConverter(std::type_index type, StdValueFromTqValue fn);
// The converter of a type, or null.
std::shared_ptr<const StdValueFromTqValue> FindStdValueConverter(std::type_index type);

// Registers T's own DecodeFromTqValue, so that record fields and list elements
// of type T (held by value) decode themselves.
template <class T>
void RegisterTqValueUnMarshaler() {
  static_assert(std::is_base_of_v<TqValueUnMarshaler, T>, "T must derive from TqValueUnMarshaler");
  RegisterStdValueConverter(typeid(T),
                            [](void* dst, const TqValue* src) { static_cast<T*>(dst)->DecodeFromTqValue(src); });
}

// One node as a native value of its own kind: an object an AnyMap, an array an
// AnyList (both converted element by element), TypeInt int64, TypeFloat float32,
// TypeDouble float64, TypeDateTime a Time, binary and extension nodes their
// payload as Bytes, null nil, true and false booleans, texts strings. Not-a-number
// and infinity give false: they are left out of maps and lists.
bool ToStdAny(const TqValue* n, bool ignoreCase, Any& out);

// Type-erased form: the destination at p, of the type t describes.
bool ToStdValue(const TqValue* n, void* p, const TypeDesc& t, bool ignoreCase);
// A byte list given as a value: the payload over its bytes, its length kept.
bool ToStdValue(const TqValue* n, std::span<uint8_t> dst, bool ignoreCase);
// A destination inside an Any: an object that offers DecodeFromTqValue, or a
// record object (IRecord) filled from an object node. Values give false.
bool ToStdValue(const TqValue* n, const Any& dst, bool ignoreCase);

namespace detail {
bool toStdInt(const TqValue* n, void* p, size_t width, bool is_signed);
bool toStdFloat(const TqValue* n, float* p);
bool toStdDouble(const TqValue* n, double* p);
bool toStdBool(const TqValue* n, bool* p);
bool toStdString(const TqValue* n, std::string* p);
bool toStdTime(const TqValue* n, Time* p);
bool toStdBytes(const TqValue* n, Bytes* p);
bool toStdList(const TqValue* n, AnyList* p, bool ignoreCase);
bool toStdMap(const TqValue* n, AnyMap* p, bool ignoreCase);
bool toStdTextMap(const TqValue* n, const std::function<void(std::string, std::string)>& put);

template <class T>
struct IsTextMap : std::false_type {};
template <class C, class A>
struct IsTextMap<std::map<std::string, std::string, C, A>> : std::true_type {};
template <class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, std::string, H, E, A>> : std::true_type {};
}  // namespace detail

// A destination by address.
template <class T>
bool ToStdValue(const TqValue* n, T* dst, bool ignoreCase) {
  if (!n || !dst) return false;
  if constexpr (std::is_same_v<T, bool>) {
    return detail::toStdBool(n, dst);
  } else if constexpr (std::is_integral_v<T>) {
    return detail::toStdInt(n, dst, sizeof(T), std::is_signed_v<T>);
  } else if constexpr (std::is_same_v<T, float>) {
    return detail::toStdFloat(n, dst);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::toStdDouble(n, dst);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::toStdString(n, dst);
  } else if constexpr (std::is_same_v<T, Time>) {
    return detail::toStdTime(n, dst);
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t ns = 0;
    detail::toStdInt(n, &ns, sizeof ns, true);
    *dst = Duration(ns);
    return true;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return detail::toStdBytes(n, dst);
  } else if constexpr (std::is_same_v<T, AnyList>) {
    return detail::toStdList(n, dst, ignoreCase);
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    return detail::toStdMap(n, dst, ignoreCase);
  } else if constexpr (detail::IsTextMap<T>::value) {
    return detail::toStdTextMap(n, [dst](std::string k, std::string v) { (*dst)[std::move(k)] = std::move(v); });
  } else if constexpr (std::is_base_of_v<TqValueUnMarshaler, T>) {
    dst->DecodeFromTqValue(n);
    return true;
  } else {
    return ToStdValue(n, static_cast<void*>(dst), TypeOf<T>(), ignoreCase);
  }
}

// Record filling: the object's entries into the record at rec of type d.
void decode2reflectFromTqValue(void* rec, const TqValue* n, bool ignoreCase, const RecordDesc& d);
// List filling: the array's elements into the list at list of type t (a List
// shape). False, with the list unchanged, for a node that is no array or has no
// elements and for element types that cannot be read.
bool decodeArray2reflect(void* list, const TypeDesc& t, const TqValue* n, bool ignoreCase);

}  // namespace ephgate::value
