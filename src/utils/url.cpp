#include "utils/url.h"

#include "base/ascii.h"
#include "utils/utf8.h"

namespace ephgate::utils {

namespace {

constexpr int kModeQuery = 3;

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII blank.
// An escape text holds at most three bytes, so beyond ASCII only two-byte
// characters (up to U+07FF) can occur; their non-printable ones are listed.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  static const char32_t notPrint[][2] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B},
      {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058B, 0x058C},
      {0x0590, 0x0590}, {0x05C8, 0x05CF}, {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070E, 0x070F}, {0x074B, 0x074C}, {0x07B2, 0x07BF}, {0x07FB, 0x07FC},
  };
  for (const auto& range : notPrint)
    if (r >= range[0] && r <= range[1]) return false;
  // Line and paragraph separators, format characters and the like.
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || (r >= 0x200B && r <= 0x200F)) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexLower[(v >> (4 * i)) & 0xF]);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    if (!d.valid) {
      appendHex(out, "\\x", uint8_t(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, size_t(d.size)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F)
            appendHex(out, "\\x", uint32_t(r), 2);
          else if (r < 0x10000)
            appendHex(out, "\\u", uint32_t(r), 4);
          else
            appendHex(out, "\\U", uint32_t(r), 8);
      }
    }
    i += size_t(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string EscapeErrorText(std::string_view escape) { return "invalid URL escape " + quote(escape); }

std::pair<std::string, Error> UnescapeEx(std::string_view s, int mode) {
  size_t escapes = 0;
  bool plus = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return {std::string(), Error::New(EscapeErrorText(s.substr(i, 3)))};
      ++escapes;
      i += 2;
    } else if (s[i] == '+') {
      if (mode == kModeQuery) plus = true;
    }
  }
  if (escapes == 0 && !plus) return {std::string(s), Error()};
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(char(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == kModeQuery) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), Error()};
}

std::pair<std::string, Error> QueryUnescape(std::string_view s) { return UnescapeEx(s, kModeQuery); }

}  // namespace ephgate::utils
