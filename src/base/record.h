#pragma once
// Records with fields by name.
//
// A record type (a plain struct) declares its fields once, in declaration
// order: a name, annotations under keys written like Go struct tags
// (`json:"name,omitempty" db:"col"`), and the member. The conversions between
// records and value trees and the SQL row copying work from that list.
//
//   struct Point { int32_t x = 0; std::string name; };
//   // in the header:  template <> const RecordDesc& DescribeRecord<Point>();
//   // in one source:
//   template <> const RecordDesc& DescribeRecord<Point>() {
//     static const RecordDesc d = RecordDesc::For<Point>("Point")
//         .Field("X", &Point::x, R"(json:"x")")
//         .Field("Name", &Point::name, R"(json:"name")");
//     return d;
//   }
//
// Field types and their kinds (TypeOf<T>()):
//   bool -> Bool; int8_t, int16_t, int32_t (also int), int64_t (also long,
//   long long) -> Int8, Int16, Int32, Int64; the unsigned types alike -> Uint8 …
//   Uint64. Fields always have the fixed-width kinds: Kind::Int and Kind::Uint
//   (the platform integers) are never field kinds, as int and int32_t are one
//   type. `char` is refused (its sign is unclear): use int8_t or uint8_t.
//   float -> Float32, double -> Float64; std::string -> String; Bytes -> Bytes;
//   Time, Duration, Error -> Time, Duration, Error;
//   enum class E : U -> the kind of U (unscoped enums are refused);
//   Any -> any kind (Shape::Dynamic, kind Nil);
//   std::shared_ptr<T>, T an Object -> Object (a null reference reads as nil);
//   std::optional<T> -> the kind of T (empty reads as nil; Shape::Optional);
//   std::vector<T> (not bool; uint8_t is Bytes), AnyList -> List;
//   std::map / std::unordered_map with scalar keys, AnyMap -> Map;
//   any other struct with a DescribeRecord specialisation -> Object
//   (Shape::Record): read as a copy boxed in an IRecord object.
//
// Setters take an Any and return false, leaving the field unchanged, when the
// value does not fit: another kind, or a number out of the field's range.
// Numbers convert between kinds only without loss: integers of any kind into
// an integer field when the value is in range; a float into an integer field
// only when it is finite and has no fraction; an integer into a float field
// only when the float holds it exactly; a float64 into a float32 field rounds
// to nearest, but a finite value beyond the float32 range is refused. Duration
// fields also take an integer count of nanoseconds. Nil clears Bytes, lists,
// maps, optionals, references and errors, and is refused by the other kinds.
// Lists and maps convert element by element, all or nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/object.h"

namespace ephgate {

class RecordDesc;
class FieldDesc;
template <class T>
class RecordBuilder;

// The description of record type T. Declared here, specialised by each record
// type (declare the specialisation in the record's header, define it once).
template <class T>
const RecordDesc& DescribeRecord();

// A record handled by reference, inside an Any or elsewhere. Derives from
// Object virtually, so an object may offer it beside other capabilities.
class IRecord : public virtual Object {
 public:
  virtual const RecordDesc& Desc() const = 0;
  // The address of the record that Desc() describes.
  virtual void* RecordPtr() = 0;
  const void* RecordPtr() const { return const_cast<IRecord*>(this)->RecordPtr(); }
};

// A record value boxed as an object.
template <class T>
class RecordBox final : public IRecord {
 public:
  RecordBox() = default;
  explicit RecordBox(T v) : value(std::move(v)) {}
  const RecordDesc& Desc() const override { return DescribeRecord<T>(); }
  void* RecordPtr() override { return &value; }
  T value{};
};

// Base for a record type that is itself an object: struct Conf : RecordObject<Conf> {…}.
template <class D>
class RecordObject : public IRecord {
 public:
  const RecordDesc& Desc() const override { return DescribeRecord<D>(); }
  void* RecordPtr() override { return static_cast<D*>(this); }
};

// A record value as an Any (an IRecord object holding a copy).
template <class T>
Any BoxRecord(T v) {
  return Any(ObjectRef(std::make_shared<RecordBox<T>>(std::move(v))));
}

// How a native type is built, for code that walks values by shape.
enum class Shape : uint8_t {
  Scalar,    // bool, numbers, text, Bytes, Time, Duration, Error, scoped enums
  Record,    // a described record
  List,      // std::vector
  Map,       // std::map, std::unordered_map, AnyMap
  Optional,  // std::optional
  Object,    // std::shared_ptr to an Object
  Dynamic,   // Any
};

// The run-time description of a native type. One per type (TypeOf<T>()), so
// descriptions compare by address.
struct TypeDesc {
  Kind kind;
  Shape shape;
  std::type_index type;
  const TypeDesc* elem = nullptr;           // List, Optional: the element; Map: the value
  const TypeDesc* key = nullptr;            // Map: the key
  const RecordDesc& (*record)() = nullptr;  // Record: its description (looked up on use)
  const std::type_info* target = nullptr;   // Object: the referenced type
  // The value at p as an Any, and setting the value at p (see the rules above).
  Any (*get)(const void* p) = nullptr;
  bool (*set)(void* p, const Any& v) = nullptr;
  // Lists: element count, new length (new elements default-made), element
  // address (null when i is out of range).
  size_t (*list_size)(const void* p) = nullptr;
  void (*list_resize)(void* p, size_t n) = nullptr;
  void* (*list_at)(void* p, size_t i) = nullptr;

  const RecordDesc* Record() const { return record ? &record() : nullptr; }
  // Go-style name: "int32", "string", "[]uint8", "[]int32", "map[string]int64",
  // "*T" for optionals and references, "interface {}", the record's name.
  std::string Name() const;
};

template <class T>
const TypeDesc& TypeOf();

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsStdMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsChar = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                                std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
template <class T, bool = std::is_enum_v<T>>
struct IsScopedEnum : std::false_type {};
template <class T>
struct IsScopedEnum<T, true> : std::bool_constant<!std::is_convertible_v<T, std::underlying_type_t<T>>> {};
template <class T>
inline constexpr bool kScopedEnum = IsScopedEnum<T>::value;
template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, bool> || std::is_arithmetic_v<T> || kScopedEnum<T> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, Bytes> || std::is_same_v<T, Time> || std::is_same_v<T, Duration> || std::is_same_v<T, Error>;

// Lossless number conversions (the rules above).
bool ToSigned(const Any& v, int64_t lo, int64_t hi, int64_t& out);
bool ToUnsigned(const Any& v, uint64_t hi, uint64_t& out);
bool ToFloat(const Any& v, bool f32, double& out);
const IRecord* AsRecord(const Any& v, const std::type_index& type);

template <class T>
constexpr Kind IntKind() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? Kind::Int8 : Kind::Uint8;
    case 2: return s ? Kind::Int16 : Kind::Uint16;
    case 4: return s ? Kind::Int32 : Kind::Uint32;
    default: return s ? Kind::Int64 : Kind::Uint64;
  }
}

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (kScopedEnum<T>)
    return KindOf<std::underlying_type_t<T>>();
  else if constexpr (std::is_integral_v<T>)
    return IntKind<T>();
  else if constexpr (std::is_same_v<T, float>)
    return Kind::Float32;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::String;
  else if constexpr (std::is_same_v<T, Bytes>)
    return Kind::Bytes;
  else if constexpr (std::is_same_v<T, Time>)
    return Kind::Time;
  else if constexpr (std::is_same_v<T, Duration>)
    return Kind::Duration;
  else if constexpr (std::is_same_v<T, Error>)
    return Kind::Error;
  else if constexpr (std::is_same_v<T, Any>)
    return Kind::Nil;
  else if constexpr (std::is_same_v<T, AnyMap> || IsStdMap<T>::value)
    return Kind::Map;
  else if constexpr (IsVector<T>::value)
    return Kind::List;
  else if constexpr (IsOptional<T>::value)
    return KindOf<typename T::value_type>();
  else
    return Kind::Object;  // references and records
}

template <class T>
constexpr Shape ShapeOf() {
  if constexpr (kIsScalar<T>)
    return Shape::Scalar;
  else if constexpr (std::is_same_v<T, Any>)
    return Shape::Dynamic;
  else if constexpr (std::is_same_v<T, AnyMap> || IsStdMap<T>::value)
    return Shape::Map;
  else if constexpr (IsVector<T>::value)
    return Shape::List;
  else if constexpr (IsOptional<T>::value)
    return Shape::Optional;
  else if constexpr (IsShared<T>::value)
    return Shape::Object;
  else
    return Shape::Record;
}

// Compile-time checks of a field or element type.
template <class T>
constexpr void CheckType() {
  static_assert(!std::is_const_v<T> && !std::is_reference_v<T> && !std::is_pointer_v<T>,
                "record fields must be plain, assignable values");
  static_assert(!kIsChar<T>, "char fields are refused: use int8_t, uint8_t or std::string");
  static_assert(!std::is_same_v<T, long double>, "long double fields are not supported");
  static_assert(!std::is_enum_v<T> || kScopedEnum<T>, "use a scoped enum (enum class) with a fixed type");
  static_assert(!std::is_same_v<T, std::vector<bool>>, "std::vector<bool> is not supported");
  if constexpr (IsShared<T>::value) {
    static_assert(std::is_base_of_v<Object, typename T::element_type>, "references must point to Objects");
  }
  if constexpr (IsStdMap<T>::value) {
    static_assert(kIsScalar<typename T::key_type>, "map keys must be scalar types");
  }
  if constexpr (ShapeOf<T>() == Shape::Record) {
    static_assert(std::is_class_v<T> && std::is_default_constructible_v<T> && std::is_copy_assignable_v<T>,
                  "records must be default-constructible and copyable structs");
  }
}

template <class T>
Any ToAny(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Any(v);
  } else if constexpr (kScopedEnum<T>) {
    return ToAny(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Any::OfKind(IntKind<T>(), int64_t(v));
    } else {
      return Any::OfKindU(IntKind<T>(), uint64_t(v));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return Any::Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return Any::Float64(v);
  } else if constexpr (kIsScalar<T> || std::is_same_v<T, AnyMap>) {
    return Any(v);
  } else if constexpr (std::is_same_v<T, Any>) {
    return v;
  } else if constexpr (IsShared<T>::value) {
    return Any(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToAny(*v) : Any();
  } else if constexpr (IsVector<T>::value) {
    AnyList l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(ToAny(e));
    return Any(std::move(l));
  } else if constexpr (IsStdMap<T>::value) {
    AnyMap m;
    for (const auto& [k, e] : v) m.insert_or_assign(ToAny(k), ToAny(e));
    return Any(std::move(m));
  } else {
    return BoxRecord<T>(v);
  }
}

template <class T>
bool FromAny(const Any& a, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (a.kind() != Kind::Bool) return false;
    out = a.Bool();
  } else if constexpr (kScopedEnum<T>) {
    std::underlying_type_t<T> u{};
    if (!FromAny(a, u)) return false;
    out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (!ToSigned(a, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) return false;
      out = T(x);
    } else {
      uint64_t x = 0;
      if (!ToUnsigned(a, std::numeric_limits<T>::max(), x)) return false;
      out = T(x);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!ToFloat(a, std::is_same_v<T, float>, d)) return false;
    out = T(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (a.kind() != Kind::String) return false;
    out = a.Str();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (a.IsNil()) {
      out.clear();
    } else {
      if (a.kind() != Kind::Bytes) return false;
      out = a.GetBytes();
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    if (a.kind() != Kind::Time) return false;
    out = a.GetTime();
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (a.kind() == Kind::Duration) {
      out = a.GetDuration();
    } else {
      int64_t ns = 0;
      if (!a.IsInteger() || !ToSigned(a, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), ns))
        return false;
      out = Duration(ns);
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    if (a.IsNil()) {
      out = Error();
    } else {
      if (a.kind() != Kind::Error) return false;
      out = a.GetError();
    }
  } else if constexpr (std::is_same_v<T, Any>) {
    out = a;
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    if (a.IsNil()) {
      out.clear();
    } else {
      if (a.kind() != Kind::Map) return false;
      out = a.Map();
    }
  } else if constexpr (IsShared<T>::value) {
    if (a.IsNil()) {
      out.reset();
    } else {
      auto p = a.ObjAs<typename T::element_type>();
      if (!p) return false;
      out = std::move(p);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (a.IsNil()) {
      out.reset();
    } else {
      typename T::value_type v{};
      if (!FromAny(a, v)) return false;
      out = std::move(v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (a.IsNil()) {
      out.clear();
    } else {
      const AnyList* l = a.TryList();
      if (!l) return false;
      T tmp;
      tmp.reserve(l->size());
      for (const Any& e : *l) {
        typename T::value_type v{};
        if (!FromAny(e, v)) return false;
        tmp.push_back(std::move(v));
      }
      out = std::move(tmp);
    }
  } else if constexpr (IsStdMap<T>::value) {
    if (a.IsNil()) {
      out.clear();
    } else {
      const AnyMap* m = a.TryMap();
      if (!m) return false;
      T tmp;
      for (const auto& [k, e] : *m) {
        typename T::key_type kk{};
        typename T::mapped_type vv{};
        if (!FromAny(k, kk) || !FromAny(e, vv)) return false;
        tmp.insert_or_assign(std::move(kk), std::move(vv));
      }
      out = std::move(tmp);
    }
  } else {
    const IRecord* r = AsRecord(a, typeid(T));
    if (!r) return false;
    out = *static_cast<const T*>(r->RecordPtr());
  }
  return true;
}

template <class T>
TypeDesc MakeType() {
  CheckType<T>();
  TypeDesc d{KindOf<T>(), ShapeOf<T>(), std::type_index(typeid(T))};
  d.get = [](const void* p) -> Any { return ToAny(*static_cast<const T*>(p)); };
  d.set = [](void* p, const Any& v) -> bool { return FromAny(v, *static_cast<T*>(p)); };
  if constexpr (ShapeOf<T>() == Shape::List) {
    d.elem = &TypeOf<typename T::value_type>();
    d.list_size = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
    d.list_resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
    d.list_at = [](void* p, size_t i) -> void* {
      auto& v = *static_cast<T*>(p);
      return i < v.size() ? static_cast<void*>(&v[i]) : nullptr;
    };
  } else if constexpr (ShapeOf<T>() == Shape::Optional) {
    d.elem = &TypeOf<typename T::value_type>();
  } else if constexpr (ShapeOf<T>() == Shape::Map && !std::is_same_v<T, AnyMap>) {
    d.key = &TypeOf<typename T::key_type>();
    d.elem = &TypeOf<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, AnyMap>) {
    d.key = &TypeOf<Any>();
    d.elem = &TypeOf<Any>();
  } else if constexpr (ShapeOf<T>() == Shape::Record) {
    d.record = &DescribeRecord<T>;
  } else if constexpr (ShapeOf<T>() == Shape::Object) {
    d.target = &typeid(typename T::element_type);
  }
  return d;
}

// Parses `key:"value" key2:"value2"`; panics on a malformed annotation.
std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags, std::string_view where);

}  // namespace detail

template <class T>
const TypeDesc& TypeOf() {
  using U = std::remove_cv_t<T>;
  static const TypeDesc d = detail::MakeType<U>();
  return d;
}

// One field of a record.
class FieldDesc {
 public:
  const std::string& Name() const { return name_; }
  const TypeDesc& Type() const { return *type_; }
  Kind kind() const { return type_->kind; }
  // The description of a record-typed field; null for other fields.
  const RecordDesc* Record() const { return type_->Record(); }

  // The annotations as declared, and by key in declaration order.
  const std::string& RawTags() const { return raw_tags_; }
  const std::vector<std::pair<std::string, std::string>>& Tags() const { return tags_; }
  // The annotation under key; empty when absent.
  const std::string& Tag(std::string_view key) const;
  // Whether key is present (even with an empty value).
  bool HasTag(std::string_view key) const;
  // The name part of Tag(key): the text before the first comma.
  std::string_view TagName(std::string_view key) const;
  // Whether one of the comma-separated options after the name is opt
  // (TagOption("json", "omitempty") for `json:"x,omitempty"`).
  bool TagOption(std::string_view key, std::string_view opt) const;

  // The field inside the record at rec (rec must be of the described type).
  void* Ptr(void* rec) const { return access_(rec); }
  const void* Ptr(const void* rec) const { return access_(const_cast<void*>(rec)); }
  Any Get(const void* rec) const { return type_->get(Ptr(rec)); }
  // False, with the field unchanged, when v does not fit the field.
  bool Set(void* rec, const Any& v) const { return type_->set(Ptr(rec), v); }

 private:
  template <class>
  friend class RecordBuilder;
  FieldDesc(std::string name, const TypeDesc* type, std::function<void*(void*)> access, std::string raw_tags,
            std::vector<std::pair<std::string, std::string>> tags)
      : name_(std::move(name)),
        type_(type),
        access_(std::move(access)),
        raw_tags_(std::move(raw_tags)),
        tags_(std::move(tags)) {}

  std::string name_;
  const TypeDesc* type_;
  std::function<void*(void*)> access_;
  std::string raw_tags_;
  std::vector<std::pair<std::string, std::string>> tags_;
};

// The fields of one record type in declaration order.
class RecordDesc {
 public:
  template <class T>
  static RecordBuilder<T> For(std::string name);

  const std::string& Name() const { return name_; }
  std::type_index Type() const { return type_; }
  const std::vector<FieldDesc>& Fields() const { return fields_; }
  // The first field with exactly this name; null when none.
  const FieldDesc* Find(std::string_view name) const;
  // A new record of this type with default values, and a copy of the record at p.
  std::shared_ptr<IRecord> New() const { return new_(); }
  std::shared_ptr<IRecord> Box(const void* p) const { return box_(p); }

 private:
  template <class>
  friend class RecordBuilder;
  RecordDesc(std::string name, std::type_index type) : name_(std::move(name)), type_(type) {}

  std::string name_;
  std::type_index type_;
  std::vector<FieldDesc> fields_;
  std::shared_ptr<IRecord> (*new_)() = nullptr;
  std::shared_ptr<IRecord> (*box_)(const void*) = nullptr;
};

// Declares the fields of T; converts to the finished RecordDesc. A repeated
// field name or a malformed annotation panics.
template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) : desc_(std::move(name), std::type_index(typeid(T))) {
    desc_.new_ = []() -> std::shared_ptr<IRecord> { return std::make_shared<RecordBox<T>>(); };
    desc_.box_ = [](const void* p) -> std::shared_ptr<IRecord> {
      return std::make_shared<RecordBox<T>>(*static_cast<const T*>(p));
    };
  }

  // A data member of T (or of a base of T).
  template <class M, class C>
  RecordBuilder& Field(std::string name, M C::* member, std::string_view tags = {}) {
    static_assert(std::is_base_of_v<C, T>, "the member must belong to the record type");
    static_assert(!std::is_function_v<M>, "only data members are fields");
    add(std::move(name), &TypeOf<M>(), [member](void* rec) -> void* { return &(static_cast<T*>(rec)->*member); }, tags);
    return *this;
  }
  // A base record B of T as one field (Go's embedded struct), named `name`.
  template <class B>
  RecordBuilder& Embed(std::string name, std::string_view tags = {}) {
    static_assert(std::is_base_of_v<B, T>, "Embed takes a base of the record type");
    add(std::move(name), &TypeOf<B>(), [](void* rec) -> void* { return static_cast<B*>(static_cast<T*>(rec)); }, tags);
    return *this;
  }

  operator RecordDesc() const { return desc_; }

 private:
  void add(std::string name, const TypeDesc* type, std::function<void*(void*)> access, std::string_view tags);

  RecordDesc desc_;
};

template <class T>
RecordBuilder<T> RecordDesc::For(std::string name) {
  return RecordBuilder<T>(std::move(name));
}

namespace detail {
[[noreturn]] void DuplicateField(const std::string& record, const std::string& field);
}

template <class T>
void RecordBuilder<T>::add(std::string name, const TypeDesc* type, std::function<void*(void*)> access,
                           std::string_view tags) {
  if (desc_.Find(name)) detail::DuplicateField(desc_.name_, name);
  auto parsed = detail::ParseTags(tags, desc_.name_ + "." + name);
  desc_.fields_.push_back(FieldDesc(std::move(name), type, std::move(access), std::string(tags), std::move(parsed)));
}

// A record by address with its description: the type-erased handle through
// which conversions and SQL copying reach fields by name. It does not own the
// record.
class RecordRef {
 public:
  RecordRef() = default;
  RecordRef(void* rec, const RecordDesc& desc) : p_(rec), d_(rec ? &desc : nullptr) {}
  template <class T>
  static RecordRef Of(T& rec) {
    return RecordRef(&rec, DescribeRecord<T>());
  }

  explicit operator bool() const { return p_ != nullptr; }
  void* Ptr() const { return p_; }
  const RecordDesc* Desc() const { return d_; }
  // The record as T when it is one, else null.
  template <class T>
  T* As() const {
    return d_ && d_->Type() == std::type_index(typeid(T)) ? static_cast<T*>(p_) : nullptr;
  }

  const FieldDesc* Field(std::string_view name) const { return d_ ? d_->Find(name) : nullptr; }
  // The named field's value; `def` when there is no such field or no record.
  Any Get(std::string_view name, const Any& def = {}) const;
  // Sets the named field; false when there is no such field or no record, or
  // when the value does not fit (the field is then unchanged).
  bool Set(std::string_view name, const Any& v) const;

 private:
  void* p_ = nullptr;
  const RecordDesc* d_ = nullptr;
};

// The record inside an Any that holds an IRecord object (valid while that
// object lives); an empty handle for anything else.
RecordRef RecordOf(const Any& v);
RecordRef RecordOf(IRecord& r);

}  // namespace ephgate
