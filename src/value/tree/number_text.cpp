#include "value/tree/number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/format.h"
#include "value/tree/decimal_fast.h"

namespace ephgate::value {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

double nanValue() { return std::bit_cast<double>(uint64_t{0x7FF8000000000001ULL}); }
double infValue() { return std::bit_cast<double>(uint64_t{0x7FF0000000000000ULL}); }

// The correctly rounded decimal parser behind the fast paths. Syntax errors
// give false; out-of-range values give an infinity or zero.
bool generalFloat(std::string_view s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  double out = 0;
  auto [ptr, ec] = std::from_chars(b, e, out, std::chars_format::general);
  if (ptr != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the decimal magnitude of the text.
    const char* p = b;
    bool neg = false;
    if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
    int64_t mag = 0;
    bool seen = false;
    for (; p < e && isDigit(*p); ++p) {
      if (*p != '0') seen = true;
      if (seen) ++mag;
    }
    if (p < e && *p == '.') {
      for (++p; p < e && isDigit(*p); ++p) {
        if (seen) continue;
        if (*p != '0')
          seen = true;
        else
          --mag;
      }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool eneg = false;
      if (p < e && (*p == '-' || *p == '+')) eneg = *p++ == '-';
      int64_t ex = 0;
      for (; p < e && isDigit(*p); ++p) {
        if (ex < 100000000) ex = ex * 10 + (*p - '0');
      }
      mag += eneg ? -ex : ex;
    }
    out = mag > 0 ? infValue() : 0.0;
    if (neg) out = -out;
  }
  v = out;
  return true;
}

// Status of the float parse, in the order of the error texts.
enum class FloatErr : uint8_t {
  None,
  Empty,         // cannot parse float64 from empty string
  Syntax,        // cannot parse float64 from %q
  Tail,          // unparsed tail left after parsing float64 from %q: %q
  Fraction,      // cannot parse fractional part in %q
  Exponent,      // cannot parse exponent in %q
  GeneralPlain,  // the general parser's own error
  GeneralMant,   // cannot parse mantissa in %q: %s
  GeneralExp,    // cannot parse exponent in %q: %s
};

FloatErr parseFloatCore(std::string_view s, double& v, size_t& tail_at) {
  const size_t n = s.size();
  if (n == 0) return FloatErr::Empty;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (n == 1) return FloatErr::Syntax;
  }
  const size_t int_start = i;
  uint64_t mant = 0;
  while (i < n && isDigit(s[i])) {
    mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
    if (i > 18) return generalFloat(s, v) ? FloatErr::None : FloatErr::GeneralPlain;
  }
  const size_t int_digits = i - int_start;
  if (int_digits == 0) {
    std::string_view rest = s.substr(i);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    if (AsciiEqualFold(rest, "inf")) {
      v = neg ? -infValue() : infValue();
      return FloatErr::None;
    }
    if (AsciiEqualFold(rest, "nan")) {
      v = nanValue();
      return FloatErr::None;
    }
    tail_at = i;
    return FloatErr::Tail;
  }
  int64_t e10 = 0;
  size_t digits = int_digits;
  if (i == n) {
    double d = static_cast<double>(mant);
    v = neg ? -d : d;
    return FloatErr::None;
  }
  if (s[i] == '.') {
    ++i;
    if (i == n) return FloatErr::Fraction;
    while (i < n && isDigit(s[i])) {
      mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      --e10;
      if (++digits > 18) {
        if (generalFloat(s, v)) return FloatErr::None;
        return FloatErr::GeneralMant;
      }
    }
  }
  if (i < n) {
    if (s[i] != 'e' && s[i] != 'E') return FloatErr::Syntax;
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == n || !isDigit(s[i])) return FloatErr::Exponent;
    int ex = 0;
    while (i < n && isDigit(s[i])) {
      ex = ex * 10 + (s[i] - '0');
      ++i;
      if (ex > 300) {
        for (size_t j = i; j < n; ++j) {
          if (!isDigit(s[j])) return FloatErr::Syntax;
        }
        if (generalFloat(s, v)) return FloatErr::None;
        return FloatErr::GeneralExp;
      }
    }
    if (i != n) return FloatErr::Syntax;
    e10 += eneg ? -ex : ex;
  }
  if (e10 >= -1000 && e10 <= 1000 && DecimalToDoubleFast(mant, static_cast<int>(e10), neg, v)) return FloatErr::None;
  return generalFloat(s, v) ? FloatErr::None : FloatErr::GeneralPlain;
}

Error generalFloatError(std::string_view s) {
  return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", std::string(s));
}

}  // namespace

bool DecimalToDoubleFast(uint64_t mant, int e10, bool neg, double& v) {
  return detail::DecimalToDouble(mant, e10, neg, v);
}

IntParse ParseInt64Fast(std::string_view s, int64_t& v) {
  const size_t n = s.size();
  if (n == 0) return IntParse::Syntax;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (n == 1) return IntParse::Syntax;
  }
  const size_t start = i;
  uint64_t acc = 0;
  while (i < n && isDigit(s[i])) {
    acc = acc * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
    if (i > 18) {
      int64_t out = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out, 10);
      if (ec == std::errc::result_out_of_range) {
        v = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        return IntParse::Range;
      }
      if (ec != std::errc() || ptr != s.data() + n) {
        v = 0;
        return IntParse::Syntax;
      }
      v = out;
      return IntParse::Ok;
    }
  }
  if (i == start || i != n) return IntParse::Syntax;
  // At most 18 digits: no overflow.
  v = neg ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
  return IntParse::Ok;
}

std::pair<int64_t, Error> ParseInt64(std::string_view s) {
  int64_t v = 0;
  IntParse r = ParseInt64Fast(s, v);
  if (r == IntParse::Ok) return {v, Error()};
  std::string text(s);
  if (s.empty()) return {0, Error::New("cannot parse int64 from empty string")};
  size_t start = s[0] == '-' ? 1 : 0;
  size_t i = start;
  while (i < s.size() && i <= 18 && isDigit(s[i])) ++i;
  if (i > 18) {
    // The general parser's verdict.
    if (r == IntParse::Range) return {v, Errorf("strconv.ParseInt: parsing %q: value out of range", text)};
    return {0, Errorf("strconv.ParseInt: parsing %q: invalid syntax", text)};
  }
  if (i == start) return {0, Errorf("cannot parse int64 from %q", text)};
  return {0, Errorf("unparsed tail left after parsing int64 form %q: %q", text, std::string(s.substr(i)))};
}

int64_t StrToIntDef(std::string_view s, int64_t def) {
  int64_t v;
  return ParseInt64Fast(s, v) == IntParse::Ok ? v : def;
}

bool ParseFloatFast(std::string_view s, double& v) {
  size_t tail = 0;
  return parseFloatCore(s, v, tail) == FloatErr::None;
}

std::pair<double, Error> ParseFloat(std::string_view s) {
  double v = 0;
  size_t tail = 0;
  FloatErr e = parseFloatCore(s, v, tail);
  std::string text(s);
  switch (e) {
    case FloatErr::None: return {v, Error()};
    case FloatErr::Empty: return {0, Error::New("cannot parse float64 from empty string")};
    case FloatErr::Syntax: return {0, Errorf("cannot parse float64 from %q", text)};
    case FloatErr::Tail:
      return {0, Errorf("unparsed tail left after parsing float64 from %q: %q", text, std::string(s.substr(tail)))};
    case FloatErr::Fraction: return {0, Errorf("cannot parse fractional part in %q", text)};
    case FloatErr::Exponent: return {0, Errorf("cannot parse exponent in %q", text)};
    case FloatErr::GeneralPlain: return {0, generalFloatError(s)};
    case FloatErr::GeneralMant:
      return {0, Errorf("cannot parse mantissa in %q: %s", text, generalFloatError(s).Text())};
    case FloatErr::GeneralExp: return {0, Errorf("cannot parse exponent in %q: %s", text, generalFloatError(s).Text())};
  }
  return {0, Errorf("cannot parse float64 from %q", text)};
}

double StrToFloatDef(std::string_view s, double def) {
  double v;
  return ParseFloatFast(s, v) ? v : def;
}

size_t FormatDouble(char* buf, double v) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(buf, v > 0 ? "+Inf" : "-Inf", 4);
    return 4;
  }
  auto r = std::to_chars(buf, buf + 400, v, std::chars_format::fixed);
  return static_cast<size_t>(r.ptr - buf);
}

void AppendDouble(std::string& dst, double v) {
  char buf[400];
  dst.append(buf, FormatDouble(buf, v));
}

float ToFloat32(double d) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Half a unit in the last place above the largest float rounds to infinity.
  constexpr double kOver = kMax + 0x1p103;
  if (d > kMax) return d >= kOver ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
  if (d < -kMax) return d <= -kOver ? -std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

int64_t TruncToInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace ephgate::value
