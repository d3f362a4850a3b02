#include "utils/utf8.h"

namespace ephgate::utils {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {RuneError, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {char32_t(b0), 1, true};
  const DecodedRune bad{RuneError, 1, false};
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  if (left < size_t(need)) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < need; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need, true};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = RuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

namespace {

template <class Out>
void trimUtf8(std::string_view in, int64_t max, Out& out) {
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    DecodedRune d = DecodeRune(in, i);
    if (!d.valid) {
      ++i;  // skip the byte that begins no valid character
      continue;
    }
    if (int64_t(out.size()) + d.size > max) break;
    out.insert(out.end(), in.begin() + i, in.begin() + i + d.size);
    i += d.size;
  }
}

}  // namespace

Bytes TrimUtf8Buf(const Bytes& in, int64_t max) {
  Bytes out;
  trimUtf8(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), max, out);
  return out;
}

std::string TrimUtf8Str(std::string_view s, int64_t max) {
  std::string out;
  trimUtf8(s, max, out);
  return out;
}

}  // namespace ephgate::utils
