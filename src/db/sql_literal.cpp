#include "db/sql_literal.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "utils/escape.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace ephgate::db {

namespace {

// Fixed forms up to this length are read exactly by both databases; a longer
// one MariaDB takes for a DECIMAL of more than 65 digits and clamps.
constexpr size_t kMaxFixedLiteral = 24;

// The shortest text of v that reads back as v, in fixed form or, with
// general, in whichever of fixed and exponent form is shorter.
template <class F>
std::string shortest(F v, bool general) {
  char buf[400];
  std::to_chars_result r = general ? std::to_chars(buf, buf + sizeof buf, v)
                                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// "%f" when it reads back as the same value, else the shortest fixed form
// that does, else (a long fixed form) the shortest text with an exponent. A
// float32 reaches a FLOAT column as a double: the text must give that float
// back through a double and must not exceed FLT_MAX on the way.
std::string floatLiteral(double v, bool f32) {
  if (!std::isfinite(v)) return "NULL";
  auto readsBack = [&](const std::string& s) {
    double d = std::strtod(s.c_str(), nullptr);
    return f32 ? std::fabs(d) <= double(FLT_MAX) && float(d) == float(v) : d == v;
  };
  std::string s = Sprintf("%f", v);
  if (s.size() <= kMaxFixedLiteral && readsBack(s)) return s;
  for (bool general : {false, true}) {
    s = f32 ? shortest(float(v), general) : shortest(v, general);
    if ((general || s.size() <= kMaxFixedLiteral) && readsBack(s)) return s;
  }
  return shortest(v, true);
}

// A text as a literal. Bytes that begin no valid UTF-8 character become
// U+FFFD. Quotes are doubled, which both databases read alike in every
// mode. What a MariaDB session reads a backslash as depends on its sql_mode,
// which any statement may change: a text with a backslash is written as
// hexadecimal bytes with an explicit character set, which no mode reads
// otherwise. SQLite would end the statement at a NUL: a text holding one is
// written as hexadecimal bytes cast to text.
std::string textLiteral(std::string_view s, const Dialect& d) {
  bool my = d.kind == sql::DialectKind::MySQL;
  // Most texts are valid UTF-8 without a quote or anything else to mind:
  // they are copied once.
  bool plain = true;
  for (size_t i = 0; plain && i < s.size();) {
    utils::DecodedRune r = utils::DecodeRune(s, i);
    plain = r.valid && r.rune != U'\'' && r.rune != 0 && !(my && r.rune == U'\\');
    i += size_t(r.size);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  if (plain) {
    out += s;
    out += '\'';
    return out;
  }
  std::string valid;
  valid.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utils::DecodedRune r = utils::DecodeRune(s, i);
    if (r.valid)
      valid.append(s.substr(i, size_t(r.size)));
    else
      utils::AppendRune(valid, utils::RuneError);
    i += size_t(r.size);
  }
  if (valid.find_first_of(my ? std::string_view("\\\0", 2) : std::string_view("\0", 1)) != std::string::npos) {
    std::string hex = utils::Binary2Hex(utils::ByteView(reinterpret_cast<const uint8_t*>(valid.data()), valid.size()));
    return my ? "_utf8mb4 X'" + hex + "'" : "CAST(X'" + hex + "' AS TEXT)";
  }
  for (char c : valid) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool upperIs(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (char(std::toupper(static_cast<unsigned char>(s[i]))) != word[i]) return false;
  return true;
}

}  // namespace

std::string ToSQLVal(const Any& v, const Dialect& d) {
  switch (v.kind()) {
    case Kind::Nil: return "NULL";
    case Kind::Bool: return v.Bool() ? "1" : "0";
    case Kind::Float32: return floatLiteral(v.Float(), true);
    case Kind::Float64: return floatLiteral(v.Float(), false);
    case Kind::Bytes: {
      const Bytes& b = v.GetBytes();
      std::string hex = utils::Binary2Hex(b);
      if (b.empty() || d.kind == sql::DialectKind::SQLite) return "X'" + hex + "'";
      return "0x" + hex;
    }
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int64: return Sprintf("%d", v.Int());
    case Kind::Int16:
    case Kind::Int32: return Sprintf("'%d'", v.Int());
    case Kind::Time: {
      const Time& t = v.GetTime();
      std::string s(1, '\'');  // appended: "'" + temporary draws a false GCC 12 -Wrestrict warning
      s += (t.IsZero() ? t : t.In(Local())).Format("2006-01-02 15:04:05");
      s += '\'';
      return s;
    }
    case Kind::String: return textLiteral(v.Str(), d);
    default:
      if (d.kind == sql::DialectKind::SQLite && v.IsUnsigned() && v.Uint() > uint64_t(INT64_MAX))
        return Sprintf("%s('%d')", std::string(sql::kSQLiteUint64Refusal), v.Uint());
      return textLiteral(ToText(v), d);
  }
}

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    unsigned char c0 = static_cast<unsigned char>(part[0]);
    if (!(std::isalpha(c0) || c0 == '_') || c0 >= 0x80) return false;
    for (char ch : part) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || !(std::isalnum(c) || c == '_')) return false;
    }
    if (upperIs(part, "TRUE") || upperIs(part, "FALSE") || upperIs(part, "NULL") || upperIs(part, "UNKNOWN"))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace ephgate::db
