#include "db/sql_literal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "utils/escape.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace ephgate::db {

namespace {

// "%f" when it reads back as the same value, else the shortest fixed form.
std::string floatLiteral(double v, bool f32) {
  if (!std::isfinite(v)) return "NULL";
  std::string s = Sprintf("%f", v);
  bool exact = f32 ? std::strtof(s.c_str(), nullptr) == float(v) : std::strtod(s.c_str(), nullptr) == v;
  if (exact) return s;
  char buf[400];
  std::to_chars_result r = f32 ? std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return s;
  return std::string(buf, r.ptr);
}

std::string quoted(std::string_view s, const Dialect& d) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += EscapeSQLText(s, d);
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

std::string EscapeSQLText(std::string_view s, const Dialect& d) {
  if (d.kind == sql::DialectKind::MySQL && !d.noBackslashEscapes) return utils::EscapeSQLStr(s);
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    utils::DecodedRune r = utils::DecodeRune(s, i);
    if (r.rune == U'\'') out += "''";
    else if (r.rune == utils::RuneError && r.size == 1) utils::AppendRune(out, r.rune);
    else out.append(s.substr(i, size_t(r.size)));
    i += size_t(r.size > 0 ? r.size : 1);
  }
  return out;
}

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
      return "'" + (t.IsZero() ? t : t.In(Local())).Format("2006-01-02 15:04:05") + "'";
    }
    case Kind::String: return quoted(v.Str(), d);
    default: return quoted(ToText(v), d);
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
    if (upperIs(part, "TRUE") || upperIs(part, "FALSE") || upperIs(part, "NULL") || upperIs(part, "UNKNOWN")) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace ephgate::db
