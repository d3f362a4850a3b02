#include "utils/log_text.h"

#include <algorithm>

#include "base/ascii.h"
#include "utils/utf8.h"

namespace ephgate::utils {

std::string LogText(std::string_view text, size_t limit) { return LogText(text, limit, text.size()); }

std::string LogText(std::string_view text, size_t limit, size_t whole) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(text, pos);
      if (d.valid) {
        if (pos + d.size > limit) break;
        out.append(text.substr(pos, d.size));
        pos += d.size;
        continue;
      }
    }
    if (pos + 1 > limit) break;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out.push_back(kHexLower[c >> 4]);
          out.push_back(kHexLower[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  if (pos < text.size() || whole > text.size()) {
    out += "...(";
    out += std::to_string(std::max(whole, text.size()));
    out += " bytes)";
  }
  return out;
}

}  // namespace ephgate::utils
