#include "base/record.h"

#include <cfloat>
#include <cmath>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/panic.h"

namespace ephgate {

namespace detail {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

// The float, when it is finite, integral and within [lo, hi).
bool integralFloat(double d, double lo, double hi) {
  return std::isfinite(d) && std::trunc(d) == d && d >= lo && d < hi;
}

// An integer as a double (or float), when that holds it exactly.
bool exactFromSigned(int64_t x, bool f32, double& out) {
  const double d = f32 ? double(float(x)) : double(x);
  if (!(d >= -kTwo63 && d < kTwo63) || int64_t(d) != x) return false;
  out = d;
  return true;
}

bool exactFromUnsigned(uint64_t x, bool f32, double& out) {
  const double d = f32 ? double(float(x)) : double(x);
  if (!(d < kTwo64) || uint64_t(d) != x) return false;
  out = d;
  return true;
}

void appendUtf8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

// The body of a quoted annotation value (between the quotes) with Go's
// escapes resolved; false when an escape is malformed.
bool unquote(std::string_view q, std::string& out) {
  out.clear();
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return false;
    c = q[i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (i + n >= q.size()) return false;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          const int h = HexDigitValue(q[i + k]);
          if (h < 0) return false;
          v = v * 16 + uint32_t(h);
        }
        i += n;
        if (c == 'x') {
          out += char(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          appendUtf8(out, v);
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          if (i + 2 >= q.size()) return false;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            const char d = q[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + uint32_t(d - '0');
          }
          if (v > 255) return false;
          out += char(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

}  // namespace

bool ToSigned(const Any& v, int64_t lo, int64_t hi, int64_t& out) {
  int64_t x = 0;
  if (v.IsSigned()) {
    x = v.Int();
  } else if (v.IsUnsigned()) {
    const uint64_t u = v.Uint();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    x = int64_t(u);
  } else if (v.IsFloat()) {
    const double d = v.Float();
    if (!integralFloat(d, -kTwo63, kTwo63)) return false;
    x = int64_t(d);
  } else {
    return false;
  }
  if (x < lo || x > hi) return false;
  out = x;
  return true;
}

bool ToUnsigned(const Any& v, uint64_t hi, uint64_t& out) {
  uint64_t x = 0;
  if (v.IsUnsigned()) {
    x = v.Uint();
  } else if (v.IsSigned()) {
    const int64_t s = v.Int();
    if (s < 0) return false;
    x = uint64_t(s);
  } else if (v.IsFloat()) {
    const double d = v.Float();
    if (!integralFloat(d, 0, kTwo64)) return false;
    x = uint64_t(d);
  } else {
    return false;
  }
  if (x > hi) return false;
  out = x;
  return true;
}

bool ToFloat(const Any& v, bool f32, double& out) {
  if (v.IsFloat()) {
    const double d = v.Float();
    if (!f32) {
      out = d;
      return true;
    }
    if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) return false;
    out = double(float(d));
    return true;
  }
  if (v.IsSigned()) return exactFromSigned(v.Int(), f32, out);
  if (v.IsUnsigned()) return exactFromUnsigned(v.Uint(), f32, out);
  return false;
}

const IRecord* AsRecord(const Any& v, const std::type_index& type) {
  if (v.kind() != Kind::Object) return nullptr;
  const IRecord* r = dynamic_cast<const IRecord*>(v.Obj().get());
  if (!r || r->Desc().Type() != type) return nullptr;
  return r;
}

std::vector<std::pair<std::string, std::string>> ParseTags(std::string_view tags, std::string_view where) {
  std::vector<std::pair<std::string, std::string>> out;
  auto malformed = [&]() {
    Panic("record " + std::string(where) + ": malformed annotation `" + std::string(tags) + "`");
  };
  std::string_view t = tags;
  for (;;) {
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && uint8_t(t[i]) > ' ' && t[i] != ':' && t[i] != '"' && t[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') malformed();
    std::string key(t.substr(0, i));
    t.remove_prefix(i + 2);  // key, colon and opening quote
    size_t j = 0;
    while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
    if (j >= t.size()) malformed();
    std::string value;
    if (!unquote(t.substr(0, j), value)) malformed();
    t.remove_prefix(j + 1);
    if (!t.empty() && t[0] != ' ') malformed();
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

void DuplicateField(const std::string& record, const std::string& field) {
  Panic("record " + record + ": duplicate field " + field);
}

}  // namespace detail

namespace {

// Appended rather than "literal" + temporary, on which GCC 12 at -O3 gives a
// false -Wrestrict warning.
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + d.size());
  s.append(a).append(b).append(c).append(d);
  return s;
}

}  // namespace

std::string TypeDesc::Name() const {
  switch (shape) {
    case Shape::Scalar: return KindName(kind);
    case Shape::Dynamic: return "interface {}";
    case Shape::Record: return record().Name();
    case Shape::List: return joined("[]", elem->Name());
    case Shape::Map: return joined("map[", key->Name(), "]", elem->Name());
    case Shape::Optional: return joined("*", elem->Name());
    case Shape::Object: return joined("*", DemangleTypeName(target->name()));
  }
  return "?";
}

const std::string& FieldDesc::Tag(std::string_view key) const {
  static const NoDestructor<std::string> empty;
  for (const auto& [k, v] : tags_) {
    if (k == key) return v;
  }
  return *empty;
}

bool FieldDesc::HasTag(std::string_view key) const {
  for (const auto& kv : tags_) {
    if (kv.first == key) return true;
  }
  return false;
}

std::string_view FieldDesc::TagName(std::string_view key) const {
  std::string_view v = Tag(key);
  return v.substr(0, v.find(','));
}

bool FieldDesc::TagOption(std::string_view key, std::string_view opt) const {
  std::string_view v = Tag(key);
  size_t p = v.find(',');
  while (p != std::string_view::npos) {
    v.remove_prefix(p + 1);
    p = v.find(',');
    if (v.substr(0, p) == opt) return true;
  }
  return false;
}

const FieldDesc* RecordDesc::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.Name() == name) return &f;
  }
  return nullptr;
}

Any RecordRef::Get(std::string_view name, const Any& def) const {
  const FieldDesc* f = Field(name);
  if (!p_ || !f) return def;
  return f->Get(p_);
}

bool RecordRef::Set(std::string_view name, const Any& v) const {
  const FieldDesc* f = Field(name);
  if (!p_ || !f) return false;
  return f->Set(p_, v);
}

RecordRef RecordOf(IRecord& r) { return RecordRef(r.RecordPtr(), r.Desc()); }

RecordRef RecordOf(const Any& v) {
  if (v.kind() != Kind::Object) return {};
  auto* r = dynamic_cast<IRecord*>(v.Obj().get());
  return r ? RecordOf(*r) : RecordRef();
}

}  // namespace ephgate
