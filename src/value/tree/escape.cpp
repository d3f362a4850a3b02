#include "value/tree/escape.h"

#include "base/ascii.h"
#include "value/tree/text_codec.h"

namespace ephgate::value {

void EscapeJsonbyte(std::string_view s, bool escapeNonAscii, std::string& dst) {
  if (dst.empty()) dst.reserve(s.size() * 2);
  detail::OutBuf out(dst);
  detail::EscapeJson(out, s, escapeNonAscii);
}

void AppendUtf8(std::string& dst, uint32_t r) {
  char b[4];
  dst.append(b, detail::EncodeUtf8(b, r));
}

namespace {

// Up to four hexadecimal digits at s[i]: their value and count.
int hexRun(std::string_view s, size_t i, uint32_t& v) {
  int n = 0;
  v = 0;
  while (n < 4 && i + n < s.size()) {
    int h = HexDigitValue(s[i + n]);
    if (h < 0) break;
    v = v * 16 + static_cast<uint32_t>(h);
    ++n;
  }
  return n;
}

}  // namespace

void UnEscapeStr(std::string_view src, bool urlMode, std::string& dst) {
  const size_t n = src.size();
  if (dst.empty()) dst.reserve(n);
  size_t i = 0;
  while (i < n) {
    char c = src[i];
    if (c == '\\') {
      if (i + 1 >= n) {
        dst.push_back('\\');
        break;
      }
      char e = src[i + 1];
      char out = 0;
      switch (e) {
        case '"': out = '"'; break;
        case '\'': out = '\''; break;
        case '/': out = '/'; break;
        case '\\': out = '\\'; break;
        case 'a': out = '\a'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'v': out = '\v'; break;
        default: break;
      }
      if (out) {
        dst.push_back(out);
        i += 2;
        continue;
      }
      if (e != 'u') {
        dst.push_back('\\');
        dst.push_back(e);
        i += 2;
        continue;
      }
      uint32_t code;
      int digits = hexRun(src, i + 2, code);
      if (digits == 0) {
        dst.push_back('u');
        i += 2;
        continue;
      }
      i += 2 + static_cast<size_t>(digits);
      // A high surrogate escape followed by a low one is one character.
      if (digits == 4 && code >= 0xD800 && code <= 0xDBFF && i + 6 <= n && src[i] == '\\' && src[i + 1] == 'u') {
        uint32_t low;
        if (hexRun(src, i + 2, low) == 4 && low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      AppendUtf8(dst, code);
      continue;
    }
    if (c == '%' && urlMode) {
      int h1 = i + 1 < n ? HexDigitValue(src[i + 1]) : -1;
      int h2 = (h1 >= 0 && i + 2 < n) ? HexDigitValue(src[i + 2]) : -1;
      if (h1 >= 0 && h2 >= 0) {
        unsigned char b = static_cast<unsigned char>(h1 * 16 + h2);
        if (b < 0x20 || HexDigitValue(static_cast<char>(b)) >= 0) {
          dst.append(src.data() + i, 3);
        } else {
          dst.push_back(static_cast<char>(b));
        }
        i += 3;
        continue;
      }
      dst.push_back('%');
      ++i;
      if (h1 >= 0) {
        dst.push_back(src[i]);
        ++i;
      }
      continue;
    }
    dst.push_back(c);
    ++i;
  }
}

std::string ParserEscapeStr(std::string_view src) {
  std::string out;
  UnEscapeStr(src, false, out);
  return out;
}

}  // namespace ephgate::value
