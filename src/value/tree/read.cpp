// Reading value nodes: lookups, typed getters, comparison.
#include <locale.h>
#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cwctype>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "value/tree/escape.h"
#include "value/tree/hex.h"
#include "value/tree/internal.h"
#include "value/tree/json_date.h"
#include "value/tree/json_writer.h"
#include "value/tree/number_text.h"
#include "value/tree/text_codec.h"

namespace ephgate::value {

namespace detail {

void PanicTooDeep() { Panic("value tree nested too deeply (or cyclic)"); }

void AppendLocalDateText(std::string& out, int64_t ns) {
  TimeFromUnixNano(ns).AppendFormat(out, "2006-01-02 15:04:05");
}

void AppendBinaryForm(std::string& out, uint8_t ext_type, std::string_view payload) {
  if (ext_type == 7) {
    out += "{\"$oid\":\"";
    Binary2Hex(payload.substr(0, 12), out);
    out += "\"}";
  } else if (ext_type == 19) {
    out += "{\"Decimal128\":\"";
    Binary2Hex(payload.substr(0, 16), out);
    out += "\"}";
  } else {
    out += "Bin(";
    Binary2Hex(payload.substr(0, 12), out);
    out += ')';
  }
}

namespace {
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

uint32_t nextRune(std::string_view s, size_t& i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  uint32_t r;
  size_t len;
  if (!DecodeUtf8(p + i, p + s.size(), r, len)) {
    r = 0xFFFD;
    len = 1;
  }
  i += len;
  return r;
}
}  // namespace

bool EqualFoldUtf8(std::string_view a, std::string_view b) {
  locale_t loc = utf8Locale();
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ra = nextRune(a, i), rb = nextRune(b, j);
    if (ra == rb) continue;
    if (ra < 0x80 && rb < 0x80) {
      auto low = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (low(ra) == low(rb)) continue;
      return false;
    }
    if (!loc) return false;
    if (towlower_l(static_cast<wint_t>(ra), loc) == towlower_l(static_cast<wint_t>(rb), loc)) continue;
    if (towupper_l(static_cast<wint_t>(ra), loc) == towupper_l(static_cast<wint_t>(rb), loc)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace detail

namespace {

double asDouble(uint64_t bits) { return std::bit_cast<double>(bits); }
float asFloat(uint64_t bits) { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }

Time parseLocalForms(std::string_view s, bool& ok) {
  // Never destroyed: values are read on every thread, also while the process exits.
  static const NoDestructor<std::array<std::string, 3>> forms(
      std::array<std::string, 3>{"2006-01-02T15:04:05Z", "2006-01-02 15:04:05", "2006/01/02 15:04:05"});
  std::string text(s);
  for (const auto& f : *forms) {
    auto [t, good] = ParseInLocation(f, text, Local());
    if (good) {
      ok = true;
      return t;
    }
  }
  ok = false;
  return Time();
}

}  // namespace

// ---- lookups ----

TqValue* TqValue::ValueByName(std::string_view key) const {
  if (DataType_ == TypeObject) {
    const ObjList& o = u_.obj;
    for (uint32_t i = 0; i < o.size; ++i) {
      if (o.data[i].K.view() == key) return o.data[i].V;
    }
    return nullptr;
  }
  if (DataType_ == TypeArray) {
    int64_t i;
    if (ParseInt64Fast(key, i) != IntParse::Ok || i < 0 || i >= int64_t{u_.arr.size}) return nullptr;
    return u_.arr.data[i];
  }
  return nullptr;
}

TqValue* TqValue::ValueByPath(KeyList keys) const {
  const TqValue* cur = this;
  for (std::string_view k : keys) {
    cur = cur->ValueByName(k);
    if (!cur) return nullptr;
  }
  return const_cast<TqValue*>(cur);
}

TqValue* TqValue::ValueByIndex(int64_t i) const {
  if (i < 0) return nullptr;
  if (DataType_ == TypeObject) return i < int64_t{u_.obj.size} ? u_.obj.data[i].V : nullptr;
  if (DataType_ == TypeArray) return i < int64_t{u_.arr.size} ? u_.arr.data[i] : nullptr;
  return nullptr;
}

std::string_view TqValue::KeyNameByIndex(int64_t i) const {
  if (DataType_ == TypeObject && i >= 0 && i < int64_t{u_.obj.size}) return u_.obj.data[i].K.view();
  return {};
}

std::pair<std::string_view, TqValue*> TqValue::Items(int64_t i) const {
  if (DataType_ == TypeObject && i >= 0 && i < int64_t{u_.obj.size}) return {u_.obj.data[i].K.view(), u_.obj.data[i].V};
  if (DataType_ == TypeArray && i >= 0 && i < int64_t{u_.arr.size}) return {{}, u_.arr.data[i]};
  return {{}, nullptr};
}

int64_t TqValue::Count() const {
  if (DataType_ == TypeObject) return u_.obj.size;
  if (DataType_ == TypeArray) return u_.arr.size;
  return 0;
}

void TqValue::Visit(const std::function<bool(std::string_view, TqValue*)>& fn) const {
  // The count is read again after each call, so a callback that changes the
  // node cannot make the walk read past the end.
  for (int64_t i = 0; i < Count(); ++i) {
    auto [k, v] = Items(i);
    if (!fn(k, v)) return;
  }
}

// ---- getters ----

void TqValue::convertRaw() const {
  if (DataType_ != TypeRawString) return;
  auto* self = const_cast<TqValue*>(this);
  touch();
  std::string out;
  UnEscapeStr(u_.text.view(), false, out);
  Text t = Text::Copy(out);
  self->u_.text.Release();
  self->u_.text = t;
  self->DataType_ = TypeString;
}

std::string_view TqValue::StrView() const {
  if (DataType_ == TypeRawString) convertRaw();
  return DataType_ == TypeString ? u_.text.view() : std::string_view();
}

std::string TqValue::StringDef(std::string_view def) const {
  switch (DataType_) {
    case TypeObject:
    case TypeArray: {
      std::string out;
      formatValue(this, EscapeNone, false, out, 0);
      return out;
    }
    case TypeString: return std::string(u_.text.view());
    case TypeRawString: convertRaw(); return std::string(u_.text.view());
    case TypeInt: return std::to_string(static_cast<int64_t>(u_.bits));
    case TypeFloat: {
      std::string out;
      AppendDouble(out, static_cast<double>(asFloat(u_.bits)));
      return out;
    }
    case TypeDouble: {
      std::string out;
      AppendDouble(out, asDouble(u_.bits));
      return out;
    }
    case TypeDateTime: {
      std::string out;
      detail::AppendLocalDateText(out, static_cast<int64_t>(u_.bits));
      return out;
    }
    case TypeBinary: {
      std::string out;
      detail::AppendBinaryForm(out, ExtType_, u_.text.view());
      return out;
    }
    case TypeNull: return "null";
    case TypeTrue: return "true";
    case TypeFalse: return "false";
    default: return std::string(def);
  }
}

int64_t TqValue::IntDef(int64_t def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: {
      int64_t v;
      return ParseInt64Fast(u_.text.view(), v) == IntParse::Ok ? v : def;
    }
    case TypeInt:
    case TypeDateTime: return static_cast<int64_t>(u_.bits);
    case TypeFloat: return TruncToInt64(static_cast<double>(asFloat(u_.bits)));
    case TypeDouble: return TruncToInt64(asDouble(u_.bits));
    case TypeTrue: return 1;
    case TypeFalse: return 0;
    default: return def;
  }
}

double TqValue::DoubleDef(double def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return StrToFloatDef(u_.text.view(), 0);
    case TypeInt:
    case TypeDateTime: return static_cast<double>(static_cast<int64_t>(u_.bits));
    case TypeFloat: return static_cast<double>(asFloat(u_.bits));
    case TypeDouble: return asDouble(u_.bits);
    case TypeTrue: return 1;
    case TypeFalse: return 0;
    default: return def;
  }
}

float TqValue::FloatDef(float def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return ToFloat32(StrToFloatDef(u_.text.view(), 0));
    case TypeInt:
    case TypeDateTime: return static_cast<float>(static_cast<int64_t>(u_.bits));
    case TypeFloat: return asFloat(u_.bits);
    case TypeDouble: return ToFloat32(asDouble(u_.bits));
    case TypeTrue: return 1;
    case TypeFalse: return 0;
    default: return def;
  }
}

bool TqValue::BoolDef(bool def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: {
      std::string_view t = u_.text.view();
      if (t.size() != 4) return false;
      for (size_t i = 0; i < 4; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != "true"[i]) return false;
      }
      return true;
    }
    case TypeInt:
    case TypeDateTime: return static_cast<int64_t>(u_.bits) > 0;
    case TypeFloat: return asFloat(u_.bits) > 0;
    case TypeDouble: {
      double d = asDouble(u_.bits);
      return d > 0 || (std::isnan(d) && !std::signbit(d));
    }
    case TypeTrue: return true;
    case TypeFalse: return false;
    default: return def;
  }
}

TDateTime TqValue::DateTimeDef(TDateTime def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: {
      bool ok;
      Time t = parseLocalForms(u_.text.view(), ok);
      return ok ? Time2DelphiTime(t) : def;
    }
    case TypeInt: return TDateTime(static_cast<double>(static_cast<int64_t>(u_.bits)));
    case TypeFloat: return TDateTime(static_cast<double>(asFloat(u_.bits)));
    case TypeDouble: return TDateTime(asDouble(u_.bits));
    case TypeDateTime: return Time2DelphiTime(TimeFromUnixNano(static_cast<int64_t>(u_.bits)));
    default: return def;
  }
}

Time TqValue::GoTimeDef(const Time& def) const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: {
      std::string text(u_.text.view());
      {
        auto [t, ok] = ParseInLocation("2006-01-02T15:04:05Z07:00", text, nullptr);
        if (ok) return t;
      }
      bool ok;
      Time t = parseLocalForms(text, ok);
      if (ok) return t;
      static const NoDestructor<std::array<std::string, 4>> quoted(std::array<std::string, 4>{
          "\"2006-01-02T15:04:05.999999999Z07:00\"",
          "\"Monday, 02-Jan-06 15:04:05 MST\"",
          "\"Mon, 02 Jan 2006 15:04:05 MST\"",
          "\"Mon, 02 Jan 2006 15:04:05 -0700\"",
      });
      for (const auto& f : *quoted) {
        auto [q, good] = ParseInLocation(f, text, nullptr);
        if (good) return q;
      }
      return def;
    }
    case TypeInt:
    case TypeDateTime: return TimeFromUnixNano(static_cast<int64_t>(u_.bits));
    case TypeFloat: return TDateTime(static_cast<double>(asFloat(u_.bits))).ToTime();
    case TypeDouble: return TDateTime(asDouble(u_.bits)).ToTime();
    default: return def;
  }
}

ephgate::Duration TqValue::Duration(ephgate::Duration def) const {
  switch (DataType_) {
    case TypeRawString: convertRaw(); [[fallthrough]];
    case TypeString: {
      auto [d, ok] = ParseDuration(std::string(u_.text.view()));
      return ok ? d : def;
    }
    case TypeInt: return ephgate::Duration(static_cast<int64_t>(u_.bits));
    default: return def;
  }
}

// By key, by path, by position.

std::string TqValue::StringByName(std::string_view key, std::string_view def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->StringDef(def) : std::string(def);
}
std::string TqValue::StringByPath(std::string_view def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->StringDef(def) : std::string(def);
}
std::string TqValue::StringByIndex(int64_t i, std::string_view def) const {
  const TqValue* v = ValueByIndex(i);
  return v ? v->StringDef({}) : std::string(def);
}

int64_t TqValue::IntByName(std::string_view key, int64_t def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->IntDef(def) : def;
}
int64_t TqValue::IntByPath(int64_t def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->IntDef(def) : def;
}
int64_t TqValue::IntByIndex(int64_t i, int64_t def) const {
  const TqValue* v = ValueByIndex(i);
  return v ? v->IntDef(0) : def;
}

bool TqValue::BoolByName(std::string_view key, bool def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->BoolDef(def) : def;
}
bool TqValue::BoolByPath(bool def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->BoolDef(def) : def;
}
bool TqValue::BoolByIndex(int64_t i, bool def) const {
  const TqValue* v = ValueByIndex(i);
  return v ? v->BoolDef(false) : def;
}

float TqValue::FloatByName(std::string_view key, float def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->FloatDef(def) : def;
}
float TqValue::FloatByPath(float def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->FloatDef(def) : def;
}
float TqValue::FloatByIndex(int64_t i, float def) const {
  const TqValue* v = ValueByIndex(i);
  return v ? v->FloatDef(0) : def;
}

double TqValue::DoubleByName(std::string_view key, double def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->DoubleDef(def) : def;
}
double TqValue::DoubleByPath(double def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->DoubleDef(def) : def;
}
double TqValue::DoubleByIndex(int64_t i, double def) const {
  const TqValue* v = ValueByIndex(i);
  return v ? v->DoubleDef(0) : def;
}

TDateTime TqValue::AsDateTime(std::string_view key, TDateTime def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->DateTimeDef(def) : def;
}
TDateTime TqValue::DateTimeByPath(TDateTime def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->DateTimeDef(def) : def;
}

Time TqValue::TimeByName(std::string_view key, const Time& def) const {
  const TqValue* v = ValueByName(key);
  return v ? v->GoTimeDef(def) : def;
}
Time TqValue::GoTimeByPath(const Time& def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->GoTimeDef(def) : def;
}

ephgate::Duration TqValue::DurationByName(ephgate::Duration def, std::string_view key) const {
  const TqValue* v = ValueByName(key);
  return v ? v->Duration(def) : def;
}
ephgate::Duration TqValue::DurationByPath(ephgate::Duration def, KeyList keys) const {
  const TqValue* v = ValueByPath(keys);
  return v ? v->Duration(def) : def;
}

// ---- comparison ----

namespace {

bool isNumberKind(ValueType k) { return k == TypeInt || k == TypeFloat || k == TypeDouble; }

bool equalNodes(const TqValue* a, const TqValue* b, int depth);

}  // namespace

struct EqualAccess {
  static bool same(const TqValue* a, const TqValue* b, int depth) {
    switch (a->DataType_) {
      case TypeObject: {
        const auto& x = a->u_.obj;
        const auto& y = b->u_.obj;
        if (x.size != y.size) return false;
        for (uint32_t i = 0; i < x.size; ++i) {
          if (x.data[i].K.view() != y.data[i].K.view()) return false;
          if (!equalNodes(x.data[i].V, y.data[i].V, depth + 1)) return false;
        }
        return true;
      }
      case TypeArray: {
        const auto& x = a->u_.arr;
        const auto& y = b->u_.arr;
        if (x.size != y.size) return false;
        for (uint32_t i = 0; i < x.size; ++i) {
          if (!equalNodes(x.data[i], y.data[i], depth + 1)) return false;
        }
        return true;
      }
      case TypeString:
      case TypeRawString:
      case TypeBinary:
      case TypeExtension: return a->u_.text.view() == b->u_.text.view();
      case TypeInt:
      case TypeDateTime:
      case TypeFloat:
      case TypeDouble: return a->u_.bits == b->u_.bits;
      default: return true;
    }
  }
};

namespace {

bool equalNodes(const TqValue* a, const TqValue* b, int depth) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
  ValueType ka = a->Type(), kb = b->Type();
  if (ka != kb) {
    if ((ka == TypeString && kb == TypeRawString) || (ka == TypeRawString && kb == TypeString)) {
      return detail::EqualFoldUtf8(a->StringDef({}), b->StringDef({}));
    }
    if (isNumberKind(ka) && isNumberKind(kb)) return a->DoubleDef(0) == b->DoubleDef(0);
    return false;
  }
  return EqualAccess::same(a, b, depth);
}

}  // namespace

bool TqValue::Equal(const TqValue* other) const { return equalNodes(this, other, 0); }

}  // namespace ephgate::value
