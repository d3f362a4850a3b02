#include "utils/convert.h"

#include <cmath>

#include "base/format.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::utils {

namespace {

// Rounds half away from zero into [lo, hi]; NaN gives 0.
int64_t roundSat(double f, int64_t lo, int64_t hi) {
  if (std::isnan(f)) return 0;
  const double r = std::round(f);
  if (r <= double(lo)) return lo;
  // double(hi) may round up past hi (2^63 for int64): compare with >=.
  if (r >= double(hi)) return hi;
  return int64_t(r);
}

int64_t fromText(const Any& v, int64_t lo, int64_t hi) {
  int64_t out;
  return ParseSignedInt(ToText(v), lo, hi, out) ? out : 0;
}

}  // namespace

int32_t GetInt32Value(const Any& v, int32_t def) {
  switch (v.kind()) {
    case Kind::Bool: return v.Bool() ? 1 : 0;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32: return int32_t(v.Int());
    case Kind::Uint8:
    case Kind::Uint16: return int32_t(v.Uint());
    case Kind::Int:
    case Kind::Int64: return int32_t(uint32_t(uint64_t(v.Int())));
    case Kind::Uint:
    case Kind::Uint64: return int32_t(uint32_t(v.Uint()));
    case Kind::Float32:
    case Kind::Float64: return int32_t(roundSat(v.Float(), INT32_MIN, INT32_MAX));
    case Kind::String: {
      double f;
      if (!ParseFloatText(v.Str(), 64, f)) return def;
      return int32_t(roundSat(f, INT32_MIN, INT32_MAX));
    }
    case Kind::Time: return int32_t(uint32_t(uint64_t(v.GetTime().UnixSec())));
    default: return int32_t(fromText(v, INT32_MIN, INT32_MAX));
  }
}

int64_t GetInt64Value(const Any& v, int64_t def) {
  switch (v.kind()) {
    case Kind::Bool: return v.Bool() ? 1 : 0;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return v.Int();
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: return int64_t(v.Uint());
    case Kind::Float32:
    case Kind::Float64: return roundSat(v.Float(), INT64_MIN, INT64_MAX);
    case Kind::String: {
      double f;
      if (!ParseFloatText(v.Str(), 64, f)) return def;
      return roundSat(f, INT64_MIN, INT64_MAX);
    }
    case Kind::Time: return v.GetTime().UnixNano();
    default: return fromText(v, INT64_MIN, INT64_MAX);
  }
}

double GetFloat64Value(const Any& v, double def) {
  switch (v.kind()) {
    case Kind::Float32:
    case Kind::Float64: return v.Float();
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return double(v.Int());
    case Kind::String: {
      double f;
      return ParseFloatText(v.Str(), 64, f) ? f : def;
    }
    default: return def;
  }
}

std::string GetStrValue(const Any& v, const std::string& def) {
  switch (v.kind()) {
    case Kind::String: return v.Str();
    case Kind::Bytes: {
      const Bytes& b = v.GetBytes();
      return std::string(b.begin(), b.end());
    }
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return Sprintf("%d", v);
    case Kind::Float32:
    case Kind::Float64: return Sprintf("%f", v);
    case Kind::Time: return DateTimeString2(v.GetTime());
    default: return def;
  }
}

VarList& VarList::RandVars(int64_t n, const std::function<Any(int64_t)>& gen) {
  AnyList l;
  if (n > 0) l.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) l.push_back(gen(i));
  lst = std::move(l);
  return *this;
}

Any VarList::GetValueCycle(int64_t i) const {
  if (lst.empty()) return Any();
  const int64_t n = int64_t(lst.size());
  return lst[size_t((i % n + n) % n)];
}

std::shared_ptr<VarList> NewVarList() { return std::make_shared<VarList>(); }

std::string GetObjectFieldNameByTag(RecordRef obj, std::string_view key, const std::vector<std::string>& texts) {
  if (!obj || !obj.Desc()) return {};
  for (const FieldDesc& f : obj.Desc()->Fields()) {
    const std::string& tag = f.Tag(key);
    if (tag.empty()) continue;
    for (const std::string& t : texts)
      if (t == tag) return f.Name();
  }
  return {};
}

std::string GetObjectFieldNameByTag(const Any& obj, std::string_view key, const std::vector<std::string>& texts) {
  return GetObjectFieldNameByTag(RecordOf(obj), key, texts);
}

Any GetObjectVal(RecordRef obj, std::string_view name, const Any& def) {
  const FieldDesc* f = obj.Field(name);
  return f ? f->Get(obj.Ptr()) : def;
}

Any GetObjectVal(const Any& obj, std::string_view name, const Any& def) {
  return GetObjectVal(RecordOf(obj), name, def);
}

Error SetObjectVal(RecordRef obj, std::string_view name, const Any& v) {
  if (!obj || !obj.Desc()) return Error::New("obj必须为结构体指针");
  const FieldDesc* f = obj.Field(name);
  if (!f) return Errorf("obj找不对对应的字段[%s]", std::string(name));
  if (!f->Set(obj.Ptr(), v)) return Errorf("obj字段[%s]不能取%T类型的值[%v]", std::string(name), v, v);
  return Error();
}

Error SetObjectVal(const Any& obj, std::string_view name, const Any& v) { return SetObjectVal(RecordOf(obj), name, v); }

bool IsTimeType(const TypeDesc& t) { return &t == &TypeOf<Time>(); }

}  // namespace ephgate::utils
