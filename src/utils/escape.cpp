#include "utils/escape.h"

#include "base/ascii.h"
#include "utils/utf8.h"

namespace ephgate::utils {

namespace {

void appendU4(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHexUpper[(v >> 12) & 0xF]);
  out.push_back(kHexUpper[(v >> 8) & 0xF]);
  out.push_back(kHexUpper[(v >> 4) & 0xF]);
  out.push_back(kHexUpper[v & 0xF]);
}

// The short JSON escape of a character, or 0 when it has none.
char shortEscape(char32_t r) {
  switch (r) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

// Writes one character for JSON; true when it was handled (an escape or ASCII).
bool appendJsonLow(std::string& out, char32_t r) {
  if (char e = shortEscape(r)) {
    out.push_back('\\');
    out.push_back(e);
    return true;
  }
  if (r < 0x20) {
    appendU4(out, unsigned(r));
    return true;
  }
  if (r < 0x80) {
    out.push_back(char(r));
    return true;
  }
  return false;
}

}  // namespace

std::string EscapeSQLStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == '\'' || d.rune == '\\') {
      out.push_back(char(d.rune));
      out.push_back(char(d.rune));
    } else if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      AppendRune(out, RuneError);
    }
    i += d.size;
  }
  return out;
}

void AppendEscapeJsonStrSimple(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!appendJsonLow(out, d.rune)) {
      if (d.valid)
        out.append(s.substr(i, d.size));
      else
        AppendRune(out, RuneError);
    }
    i += d.size;
  }
}

std::string EscapeJsonStrSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  AppendEscapeJsonStrSimple(out, s);
  return out;
}

void AppendEscapeJsonStr(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (!appendJsonLow(out, r)) {
      if (r <= 0xFF) {
        AppendRune(out, r);
      } else if (r <= 0xFFFF) {
        appendU4(out, unsigned(r));
      } else {
        unsigned v = unsigned(r) - 0x10000;
        appendU4(out, 0xD800 + (v >> 10));
        appendU4(out, 0xDC00 + (v & 0x3FF));
      }
    }
    i += d.size;
  }
}

std::string EscapeJsonStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4 + 2);
  AppendEscapeJsonStr(out, s);
  return out;
}

}  // namespace ephgate::utils
