#include "utils/text.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/ascii.h"
#include "base/format.h"
#include "utils/random.h"
#include "utils/utf8.h"

namespace ephgate::utils {

namespace {

constexpr char kKeyDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool isTrimSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The C locale for number parsing (independent of the process locale) and a
// UTF-8 one for Unicode lower case. Created once, never freed.
locale_t cLocale() {
  static locale_t l = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return l;
}
locale_t utf8Locale() {
  static locale_t l = [] {
    locale_t u = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return u ? u : cLocale();
  }();
  return l;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return char32_t(towlower_l(wint_t(r), utf8Locale()));
}

// Underscores only between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = char(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the floating-point syntax and gives the text without underscores in
// the form strtod reads.
bool floatSyntax(std::string_view s, std::string& clean, bool& special) {
  special = false;
  if (s.empty()) return false;
  size_t i = 0;
  // Infinity and not-a-number, any letter case; only infinity takes a sign.
  if (const size_t j = (s[0] == '+' || s[0] == '-') ? 1 : 0;
      j < s.size() && ((s[j] | 0x20) == 'i' || (s[j] | 0x20) == 'n')) {
    std::string low(s.substr(j));
    for (char& c : low) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (low == "inf" || low == "infinity" || (j == 0 && low == "nan")) {
      special = true;
      clean.assign(s);
      return true;
    }
  }
  clean.clear();
  clean.reserve(s.size());
  if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = char(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      clean.push_back(c);
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      sawDigits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!sawDigits) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == expChar) {
    clean.push_back(expChar);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    bool expDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expDigits = true;
      clean.push_back(s[i]);
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s)) return false;
  return true;
}

}  // namespace

// Hexadecimal ---------------------------------------------------------------

std::string Binary2Hex(ByteView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHexUpper[b[i] >> 4];
    out[2 * i + 1] = kHexUpper[b[i] & 0xF];
  }
  return out;
}

std::string BufToHexStr(ByteView b, int64_t n, std::string_view sep) {
  size_t count = b.size();
  if (n > 0 && uint64_t(n) < count) count = size_t(n);
  std::string out;
  out.reserve(count * (2 + sep.size()));
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kHexUpper[b[i] >> 4]);
    out.push_back(kHexUpper[b[i] & 0xF]);
    out.append(sep);
  }
  return out;
}

uint8_t HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return uint8_t(uint32_t(c) - 55u);
}

uint8_t HexToInt(std::string_view s) {
  uint8_t v = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    v = uint8_t(v * 16u + HexValue(d.rune));
    i += size_t(d.size);
  }
  return v;
}

std::string DecimalToAny(int64_t n, int base) {
  if (n <= 0 || base < 2 || base > 16) return {};
  char buf[64];
  int k = 0;
  uint64_t u = uint64_t(n);
  while (u > 0) {
    buf[k++] = kHexUpper[u % uint64_t(base)];
    u /= uint64_t(base);
  }
  std::string out;
  out.reserve(size_t(k));
  while (k > 0) out.push_back(buf[--k]);
  return out;
}

// Splitting, cutting, searching -----------------------------------------------

std::pair<std::string, std::string> Split2Str(std::string_view s, std::string_view sep) {
  if (s.empty()) return {};
  size_t pos, skip;
  if (sep.empty()) {
    pos = size_t(DecodeRune(s, 0).size);
    skip = 0;
  } else {
    pos = s.find(sep);
    if (pos == std::string_view::npos) return {std::string(s), std::string()};
    skip = sep.size();
  }
  return {std::string(s.substr(0, pos)), std::string(s.substr(pos + skip))};
}

int RangeStringSep2(std::string_view s, const std::function<bool(int, std::string_view)>& fn, char32_t sep1,
                    char32_t sep2) {
  int calls = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == sep1 || d.rune == sep2) {
      const bool more = fn(calls, s.substr(start, i - start));
      ++calls;
      if (!more) return calls;
      start = i + size_t(d.size);
    }
    i += size_t(d.size);
  }
  if (start < s.size()) {
    fn(calls, s.substr(start));
    ++calls;
  }
  return calls;
}

std::pair<std::string, std::string> CutPrefixFunc(std::string_view s, bool keepSep,
                                                  const std::function<bool(char32_t)>& pred) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (pred(d.rune)) {
      if (keepSep) {
        const size_t cut = i + size_t(d.size);
        return {std::string(s.substr(0, cut)), std::string(s.substr(cut))};
      }
      if (i == 0) break;
      return {std::string(s.substr(0, i)), std::string(s.substr(i))};
    }
    i += size_t(d.size);
  }
  return {std::string(), std::string(s)};
}

std::pair<std::string, std::string> CutNPrefixFunc(std::string_view s, int64_t n, bool keepSep,
                                                   const std::function<bool(char32_t)>& pred) {
  int64_t seen = 0;
  return CutPrefixFunc(s, keepSep, [&](char32_t r) {
    if (!pred(r)) return false;
    if (seen < n) {
      ++seen;
      return false;
    }
    return true;
  });
}

std::pair<std::string, std::string> CutPrefixByRune(std::string_view s, int64_t n, bool keepSep, char32_t sep) {
  return CutNPrefixFunc(s, n, keepSep, [sep](char32_t r) { return r == sep; });
}

std::string GetBetween(std::string_view s, std::string_view begin, std::string_view end, int64_t index) {
  if (begin.empty() && end.empty()) return {};
  std::string_view cur = s;
  int64_t found = 0;
  for (;;) {
    const size_t b = cur.find(begin);
    if (b == std::string_view::npos) return {};
    const std::string_view after = cur.substr(b + begin.size());
    const size_t e = after.find(end);
    if (e == std::string_view::npos) return {};
    if (found == index) return std::string(after.substr(0, e));
    cur = after.substr(e + end.size());
    ++found;
    if (cur.size() <= begin.size()) return {};
  }
}

int StrIndex(std::string_view s, const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == s) return int(i);
  return -1;
}

int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& list) {
  auto lower = [](std::string_view t) {
    std::u32string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
      DecodedRune d = DecodeRune(t, i);
      out.push_back(lowerRune(d.rune));
      i += size_t(d.size);
    }
    return out;
  };
  const std::u32string ls = lower(s);
  for (size_t i = 0; i < list.size(); ++i)
    if (lower(list[i]) == ls) return int(i);
  return -1;
}

std::string LeftStr(std::string_view s, int64_t n) {
  std::string out;
  if (n <= 0) return out;
  int64_t taken = 0;
  for (size_t i = 0; i < s.size() && taken < n; ++taken) {
    DecodedRune d = DecodeRune(s, i);
    if (d.valid)
      out.append(s.substr(i, size_t(d.size)));
    else
      AppendRune(out, RuneError);
    i += size_t(d.size);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isTrimSpace(s[b])) ++b;
  while (e > b && isTrimSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string CombineIfNotEmpty(std::string_view prefix, std::string_view s) {
  if (s.empty()) return {};
  std::string out;
  out.reserve(prefix.size() + s.size());
  out.append(prefix).append(s);
  return out;
}

std::string AddPrefixForWidth(std::string_view s, int64_t width, std::string_view pad) {
  const int64_t missing = width - int64_t(s.size());
  if (missing < 1) return std::string(s);
  if (pad.empty()) pad = " ";
  std::string out;
  out.reserve(size_t(missing) + s.size());
  while (int64_t(out.size()) < missing) {
    const size_t k = std::min(pad.size(), size_t(missing) - out.size());
    out.append(pad.substr(0, k));
  }
  out.append(s);
  return out;
}

// Numbers from text -------------------------------------------------------------

bool ParseSignedInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude as unsigned: from_chars then takes no sign of its own.
  uint64_t mag = 0;
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, mag, base);
  if (ec != std::errc() || p != end) return false;
  if (mag > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  const int64_t v = neg ? int64_t(uint64_t(0) - mag) : int64_t(mag);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

int StrToIntDef(std::string_view s, int def) {
  int64_t v;
  return ParseSignedInt(s, INT32_MIN, INT32_MAX, v) ? int(v) : def;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v;
  if (ParseSignedInt(s, INT64_MIN, INT64_MAX, v)) return v;
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x' && ParseSignedInt(s.substr(2), INT64_MIN, INT64_MAX, v, 16)) return v;
  return def;
}

bool ParseFloatText(std::string_view s, int bits, double& out) {
  std::string clean;
  bool special;
  if (!floatSyntax(s, clean, special)) return false;
  char* end = nullptr;
  if (bits == 32) {
    const float f = strtof_l(clean.c_str(), &end, cLocale());
    if (end != clean.c_str() + clean.size()) return false;
    if (!special && std::isinf(f)) return false;  // beyond the 32-bit range
    out = double(f);
  } else {
    const double d = strtod_l(clean.c_str(), &end, cLocale());
    if (end != clean.c_str() + clean.size()) return false;
    if (!special && std::isinf(d)) return false;  // beyond the 64-bit range
    out = d;
  }
  return true;
}

float StrToFloat32Def(std::string_view s, float def) {
  double v;
  return ParseFloatText(s, 32, v) ? float(v) : def;
}

double StrToFloat64Def(std::string_view s, double def) {
  double v;
  return ParseFloatText(s, 64, v) ? v : def;
}

// Random texts ----------------------------------------------------------------------

std::string RandHexString(int64_t n) {
  if (n <= 0) return {};
  std::string out(size_t(n), '0');
  uint8_t buf[64];
  size_t have = 0, pos = 0;
  for (auto& c : out) {
    if (pos == have) {
      have = std::min(sizeof buf, (out.size() + 1) / 2);
      RandBytes(buf, have);
      pos = 0;
    }
    c = kHexUpper[buf[pos++] & 0xF];
  }
  return out;
}

std::string RandKeyString(int64_t n) {
  if (n <= 0) return {};
  std::string out(size_t(n), '0');
  uint8_t buf[64];
  size_t have = 0, pos = 0;
  for (size_t i = 0; i < out.size();) {
    if (pos == have) {
      have = sizeof buf;
      RandBytes(buf, have);
      pos = 0;
    }
    const uint8_t v = buf[pos++];
    // 252 = 7 * 36: bytes above it would favour the first characters.
    if (v >= 252) continue;
    out[i++] = kKeyDigits[v % 36];
  }
  return out;
}

// Bytes and values --------------------------------------------------------------------

namespace {
ByteView asBytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
}  // namespace

std::pair<ByteView, bool> TrimPrefixBuf(ByteView b, ByteView prefix) {
  if (b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin()))
    return {b.subspan(prefix.size()), true};
  return {b, false};
}

std::pair<ByteView, bool> TrimPrefixBuf(ByteView b, std::string_view prefix) {
  return TrimPrefixBuf(b, asBytes(prefix));
}

bool CheckByteIn(uint8_t c, ByteView set) {
  for (uint8_t x : set)
    if (x == c) return true;
  return false;
}

bool CheckByteIn(uint8_t c, std::string_view set) { return CheckByteIn(c, asBytes(set)); }

ByteView TrimPrefixBytes(ByteView b, ByteView set) {
  size_t i = 0;
  while (i < b.size() && CheckByteIn(b[i], set)) ++i;
  return b.subspan(i);
}

ByteView TrimPrefixBytes(ByteView b, std::string_view set) { return TrimPrefixBytes(b, asBytes(set)); }

std::string Bool2Str(bool b) { return b ? "true" : "false"; }

std::string ObjectHexAddr(const Any& v) { return Sprintf("%p", v); }

uint64_t GetCurrentTaskID() {
  // Each task is a thread; its kernel id is stable for its life and unique among
  // running threads.
  thread_local const uint64_t id = uint64_t(gettid());
  return id;
}

}  // namespace ephgate::utils
