#include "base/any.h"

#include <bit>
#include <cmath>

#include "base/panic.h"

namespace ephgate {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Time: return "time.Time";
    case Kind::Duration: return "time.Duration";
    case Kind::Error: return "*errors.errorString";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[interface {}]interface {}";
    case Kind::Func: return "func";
    case Kind::Object: return "object";
  }
  return "?";
}

Any::Any(const char* v) : kind_(Kind::String), v_(std::string(v ? v : "")) {}
Any::Any(AnyList v) : kind_(Kind::List), v_(std::make_shared<const AnyList>(std::move(v))) {}
Any::Any(AnyMap v) : kind_(Kind::Map), v_(std::make_shared<const AnyMap>(std::move(v))) {}
Any::Any(AnyFunc v) {
  if (v) {
    kind_ = Kind::Func;
    v_ = std::make_shared<const AnyFunc>(std::move(v));
  }
}

Any Any::OfKind(Kind k, int64_t v) {
  switch (k) {
    case Kind::Int:
    case Kind::Int64: return Any(k, v);
    case Kind::Int8: return Int8(int8_t(v));
    case Kind::Int16: return Int16(int16_t(v));
    case Kind::Int32: return Int32(int32_t(v));
    case Kind::Float32:
    case Kind::Float64: return OfKindF(k, double(v));  // keeps the sign
    default: return OfKindU(k, uint64_t(v));
  }
}

Any Any::OfKindU(Kind k, uint64_t v) {
  switch (k) {
    case Kind::Uint:
    case Kind::Uint64: return Any(k, v);
    case Kind::Uint8: return Uint8(uint8_t(v));
    case Kind::Uint16: return Uint16(uint16_t(v));
    case Kind::Uint32: return Uint32(uint32_t(v));
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return OfKind(k, int64_t(v));
    case Kind::Float32:
    case Kind::Float64: return OfKindF(k, double(v));
    default: Panic(std::string("Any::OfKind: not a number kind: ") + KindName(k));
  }
}

Any Any::OfKindF(Kind k, double v) {
  if (k == Kind::Float32) return Float32(float(v));
  if (k == Kind::Float64) return Float64(v);
  Panic(std::string("Any::OfKindF: not a float kind: ") + KindName(k));
}

void Any::wrongKind(const char* want) const {
  Panic(std::string("interface conversion: interface {} is ") + TypeName() + ", not " + want);
}

bool Any::Bool() const {
  if (kind_ != Kind::Bool) wrongKind("bool");
  return std::get<bool>(v_);
}
int64_t Any::Int() const {
  if (!IsSigned()) wrongKind("signed integer");
  return std::get<int64_t>(v_);
}
uint64_t Any::Uint() const {
  if (!IsUnsigned()) wrongKind("unsigned integer");
  return std::get<uint64_t>(v_);
}
double Any::Float() const {
  if (!IsFloat()) wrongKind("float");
  return std::get<double>(v_);
}
const std::string& Any::Str() const {
  if (kind_ != Kind::String) wrongKind("string");
  return std::get<std::string>(v_);
}
const Bytes& Any::GetBytes() const {
  if (kind_ != Kind::Bytes) wrongKind("[]uint8");
  return std::get<ephgate::Bytes>(v_);
}
const Time& Any::GetTime() const {
  if (kind_ != Kind::Time) wrongKind("time.Time");
  return std::get<ephgate::Time>(v_);
}
Duration Any::GetDuration() const {
  if (kind_ != Kind::Duration) wrongKind("time.Duration");
  return std::get<ephgate::Duration>(v_);
}
const Error& Any::GetError() const {
  if (kind_ != Kind::Error) wrongKind("error");
  return std::get<ephgate::Error>(v_);
}
const AnyList& Any::List() const {
  if (kind_ != Kind::List) wrongKind("[]interface {}");
  return *std::get<std::shared_ptr<const AnyList>>(v_);
}
const AnyMap& Any::Map() const {
  if (kind_ != Kind::Map) wrongKind("map");
  return *std::get<std::shared_ptr<const AnyMap>>(v_);
}
const AnyFunc& Any::Func() const {
  if (kind_ != Kind::Func) wrongKind("func");
  return *std::get<std::shared_ptr<const AnyFunc>>(v_);
}
const ObjectRef& Any::Obj() const {
  if (kind_ != Kind::Object) wrongKind("object");
  return std::get<ObjectRef>(v_);
}
const AnyList* Any::TryList() const {
  return kind_ == Kind::List ? std::get<std::shared_ptr<const AnyList>>(v_).get() : nullptr;
}
const AnyMap* Any::TryMap() const {
  return kind_ == Kind::Map ? std::get<std::shared_ptr<const AnyMap>>(v_).get() : nullptr;
}

std::string Any::TypeName() const {
  if (kind_ == Kind::Nil) return "<nil>";
  if (kind_ == Kind::Object) return std::get<ObjectRef>(v_)->TypeName();
  return KindName(kind_);
}

bool Any::operator==(const Any& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Nil: return true;
    case Kind::List: {
      const auto& a = std::get<std::shared_ptr<const AnyList>>(v_);
      const auto& b = std::get<std::shared_ptr<const AnyList>>(o.v_);
      return a == b || *a == *b;
    }
    case Kind::Map: {
      const auto& a = std::get<std::shared_ptr<const AnyMap>>(v_);
      const auto& b = std::get<std::shared_ptr<const AnyMap>>(o.v_);
      if (a == b) return true;
      if (a->size() != b->size()) return false;
      for (const auto& [k, v] : *a) {
        auto it = b->find(k);
        if (it == b->end() || !(it->second == v)) return false;
      }
      return true;
    }
    case Kind::Time: return std::get<ephgate::Time>(v_).Equal(std::get<ephgate::Time>(o.v_));
    default: return v_ == o.v_;  // values; shared pointers (func, object) by identity
  }
}

static size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

size_t Any::TextHash(std::string_view s) {
  return mix(std::hash<int>()(int(Kind::String)), std::hash<std::string_view>()(s));
}

size_t Any::Hash() const {
  size_t h = std::hash<int>()(int(kind_));
  switch (kind_) {
    case Kind::Nil: return h;
    case Kind::Bool: return mix(h, std::get<bool>(v_));
    case Kind::Float32:
    case Kind::Float64: {
      double d = std::get<double>(v_);
      if (d == 0) d = 0;  // +0 and -0 are equal
      return mix(h, std::hash<double>()(d));
    }
    case Kind::String: return TextHash(std::get<std::string>(v_));
    case Kind::Bytes: {
      const auto& b = std::get<ephgate::Bytes>(v_);
      return mix(h, std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    }
    case Kind::Time: {
      const auto& t = std::get<ephgate::Time>(v_);
      return mix(mix(h, std::hash<int64_t>()(t.AbsSeconds())), std::hash<int>()(t.Nanosecond()));
    }
    case Kind::Duration: return mix(h, std::hash<int64_t>()(std::get<ephgate::Duration>(v_).Nanoseconds()));
    case Kind::Error: return mix(h, std::hash<const void*>()(std::get<ephgate::Error>(v_).Identity()));
    case Kind::List: {
      for (const auto& e : *std::get<std::shared_ptr<const AnyList>>(v_)) h = mix(h, e.Hash());
      return h;
    }
    case Kind::Map: {
      size_t acc = 0;  // order-independent
      for (const auto& [k, v] : *std::get<std::shared_ptr<const AnyMap>>(v_)) acc += mix(k.Hash(), v.Hash());
      return mix(h, acc);
    }
    case Kind::Func: return mix(h, std::hash<const void*>()(std::get<std::shared_ptr<const AnyFunc>>(v_).get()));
    case Kind::Object: return mix(h, std::hash<const void*>()(std::get<ObjectRef>(v_).get()));
    default:
      if (IsSigned()) return mix(h, std::hash<int64_t>()(std::get<int64_t>(v_)));
      return mix(h, std::hash<uint64_t>()(std::get<uint64_t>(v_)));
  }
}

}  // namespace ephgate
