#pragma once
// Any: a value of any type that keeps its exact kind.
//
// Mapping from C++ types to kinds (constructors):
//   nullptr / default           -> Nil
//   bool                        -> Bool
//   int                         -> Int      (the platform integer, 64-bit range)
//   long, long long (int64_t)   -> Int64
//   signed char (int8_t)        -> Int8
//   short (int16_t)             -> Int16
//   unsigned int                -> Uint     (the platform unsigned integer)
//   unsigned long/long long     -> Uint64   (uint64_t)
//   unsigned char (uint8_t)     -> Uint8
//   unsigned short (uint16_t)   -> Uint16
//   float -> Float32, double -> Float64
//   const char*, std::string, std::string_view -> String
//   Bytes (std::vector<uint8_t>) -> Bytes
//   Time, Duration, Error       -> Time, Duration, Error
//   AnyList, AnyMap, AnyFunc    -> List, Map, Func
//   std::shared_ptr<T>, T derived from Object -> Object (a null reference is Nil)
// int32_t and uint32_t coincide with int and unsigned int: use Any::Int32(v) and
// Any::Uint32(v); every kind has such a factory (Any::Int64(v), Any::Uint8(v), …).
// `char` is refused: say Any::Int8(c), Any::Uint8(c) or Any(std::string(1, c)).
//
// Equality: same kind and same value ("1" != 1, int32 1 != int64 1); lists and
// maps compare element by element; functions and objects by identity. NaN is
// not equal to itself. Hashing agrees with equality, so Any serves as a map key.
//
// Typed access panics (PanicError) on a wrong kind; Try… forms return null instead.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/object.h"
#include "base/time.h"

namespace ephgate {

using Bytes = std::vector<uint8_t>;

enum class Kind : uint8_t {
  Nil,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  Time,
  Duration,
  Error,
  List,
  Map,
  Func,
  Object,
};

// Name of a kind ("int32", "string", …).
const char* KindName(Kind k);

class Any;
struct AnyHash {
  size_t operator()(const Any& a) const;
};
using AnyList = std::vector<Any>;
using AnyFunc = std::function<Any(const AnyList&)>;
class AnyMap;

class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool v) : kind_(Kind::Bool), v_(v) {}
  Any(int v) : kind_(Kind::Int), v_(int64_t(v)) {}
  Any(long v) : kind_(Kind::Int64), v_(int64_t(v)) {}
  Any(long long v) : kind_(Kind::Int64), v_(int64_t(v)) {}
  Any(signed char v) : kind_(Kind::Int8), v_(int64_t(v)) {}
  Any(short v) : kind_(Kind::Int16), v_(int64_t(v)) {}
  Any(unsigned int v) : kind_(Kind::Uint), v_(uint64_t(v)) {}
  Any(unsigned long v) : kind_(Kind::Uint64), v_(uint64_t(v)) {}
  Any(unsigned long long v) : kind_(Kind::Uint64), v_(uint64_t(v)) {}
  Any(unsigned char v) : kind_(Kind::Uint8), v_(uint64_t(v)) {}
  Any(unsigned short v) : kind_(Kind::Uint16), v_(uint64_t(v)) {}
  Any(char) = delete;
  Any(float v) : kind_(Kind::Float32), v_(double(v)) {}
  Any(double v) : kind_(Kind::Float64), v_(v) {}
  Any(const char* v);
  Any(std::string v) : kind_(Kind::String), v_(std::move(v)) {}
  Any(std::string_view v) : kind_(Kind::String), v_(std::string(v)) {}
  Any(Bytes v) : kind_(Kind::Bytes), v_(std::move(v)) {}
  Any(Time v) : kind_(Kind::Time), v_(std::move(v)) {}
  Any(Duration v) : kind_(Kind::Duration), v_(v) {}
  Any(Error v) : kind_(Kind::Error), v_(std::move(v)) {}
  Any(AnyList v);
  Any(AnyMap v);
  Any(AnyFunc v);
  template <class T, std::enable_if_t<std::is_base_of_v<Object, T>, int> = 0>
  Any(std::shared_ptr<T> p) : kind_(p ? Kind::Object : Kind::Nil), v_(objectStorage(std::move(p))) {}

  // Explicit factories, one per kind.
  static Any Int(int64_t v) { return Any(Kind::Int, int64_t(v)); }
  static Any Int8(int8_t v) { return Any(Kind::Int8, int64_t(v)); }
  static Any Int16(int16_t v) { return Any(Kind::Int16, int64_t(v)); }
  static Any Int32(int32_t v) { return Any(Kind::Int32, int64_t(v)); }
  static Any Int64(int64_t v) { return Any(Kind::Int64, int64_t(v)); }
  static Any Uint(uint64_t v) { return Any(Kind::Uint, uint64_t(v)); }
  static Any Uint8(uint8_t v) { return Any(Kind::Uint8, uint64_t(v)); }
  static Any Uint16(uint16_t v) { return Any(Kind::Uint16, uint64_t(v)); }
  static Any Uint32(uint32_t v) { return Any(Kind::Uint32, uint64_t(v)); }
  static Any Uint64(uint64_t v) { return Any(Kind::Uint64, uint64_t(v)); }
  static Any Float32(float v) { return Any(Kind::Float32, double(v)); }
  static Any Float64(double v) { return Any(Kind::Float64, v); }
  // A signed or unsigned integer of the given integer kind, or a float of a float kind.
  static Any OfKind(Kind k, int64_t v);
  static Any OfKindU(Kind k, uint64_t v);
  static Any OfKindF(Kind k, double v);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool IsString() const { return kind_ == Kind::String; }

  // Typed access; a wrong kind panics.
  bool Bool() const;
  int64_t Int() const;    // any signed integer kind
  uint64_t Uint() const;  // any unsigned integer kind
  double Float() const;   // Float32 or Float64
  const std::string& Str() const;
  const Bytes& GetBytes() const;
  const Time& GetTime() const;
  Duration GetDuration() const;
  const Error& GetError() const;
  const AnyList& List() const;
  const AnyMap& Map() const;
  const AnyFunc& Func() const;
  const ObjectRef& Obj() const;
  template <class T>
  std::shared_ptr<T> ObjAs() const {
    if (kind_ != Kind::Object) return nullptr;
    return std::dynamic_pointer_cast<T>(std::get<ObjectRef>(v_));
  }

  // Null when the kind differs.
  const std::string* TryStr() const { return kind_ == Kind::String ? &std::get<std::string>(v_) : nullptr; }
  const Bytes* TryBytes() const { return kind_ == Kind::Bytes ? &std::get<ephgate::Bytes>(v_) : nullptr; }
  const Time* TryTime() const { return kind_ == Kind::Time ? &std::get<ephgate::Time>(v_) : nullptr; }
  const AnyList* TryList() const;
  const AnyMap* TryMap() const;

  // Go-style type name for %T: "int", "int32", "uint8", "float64", "string",
  // "[]uint8", "time.Time", "time.Duration", "*errors.errorString",
  // "[]interface {}", "map[interface {}]interface {}", "func", the object's type.
  std::string TypeName() const;

  bool operator==(const Any& o) const;
  bool operator!=(const Any& o) const { return !(*this == o); }
  size_t Hash() const;
  // Hash() of a String holding s, without making the Any.
  static size_t TextHash(std::string_view s);

 private:
  template <class V>
  Any(Kind k, V v) : kind_(k), v_(std::move(v)) {}

  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ephgate::Bytes,
                               ephgate::Time, ephgate::Duration, ephgate::Error, std::shared_ptr<const AnyList>,
                               std::shared_ptr<const AnyMap>, std::shared_ptr<const AnyFunc>, ObjectRef>;
  void wrongKind(const char* want) const;
  template <class T>
  static Storage objectStorage(std::shared_ptr<T> p) {
    if (!p) return Storage{};
    return Storage{std::in_place_type<ObjectRef>, std::static_pointer_cast<Object>(std::move(p))};
  }

  Kind kind_ = Kind::Nil;
  Storage v_;
};

inline size_t AnyHash::operator()(const Any& a) const { return a.Hash(); }

// A map of Any to Any. Iteration order is unspecified; text forms sort the keys.
class AnyMap : public std::unordered_map<Any, Any, AnyHash> {
 public:
  using std::unordered_map<Any, Any, AnyHash>::unordered_map;
};

}  // namespace ephgate
