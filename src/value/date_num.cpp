#include "value/date_num.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/civil.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "value/decimal_fast.h"
#include "value/text_codec.h"

namespace ephgate::value {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kMsPerDay = 86400000;
// Day numbers of the TDateTime range: 0001-01-01 and 9999-12-31.
constexpr int64_t kMinDelphiDay = -693593;
constexpr int64_t kMaxDelphiDay = 2958465;

constexpr int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);  // -25569

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
        if (*p != '0') seen = true;
        else --mag;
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
  Empty,          // cannot parse float64 from empty string
  Syntax,         // cannot parse float64 from %q
  Tail,           // unparsed tail left after parsing float64 from %q: %q
  Fraction,       // cannot parse fractional part in %q
  Exponent,       // cannot parse exponent in %q
  GeneralPlain,   // the general parser's own error
  GeneralMant,    // cannot parse mantissa in %q: %s
  GeneralExp,     // cannot parse exponent in %q: %s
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

bool DecimalToDoubleFast(uint64_t mant, int e10, bool neg, double& v) { return detail::DecimalToDouble(mant, e10, neg, v); }

// ---- TDateTime ----

const Time& DelphiBaseTime() {
  static const Time base = Time::Date(1899, 12, 30, 0, 0, 0, 0, Local());
  return base;
}

Time TDateTime::ToTime() const {
  double x = v_;
  if (std::isnan(x)) return Time();
  double d = std::trunc(x);
  double f = x - d;
  if (d < static_cast<double>(kMinDelphiDay)) {
    d = static_cast<double>(kMinDelphiDay);
    f = 0;
  } else if (d > static_cast<double>(kMaxDelphiDay)) {
    d = static_cast<double>(kMaxDelphiDay);
    f = 0;
  }
  // A day count is local wall-clock time: whole days on the calendar, the
  // fraction as time of day (to the millisecond).
  int64_t total = static_cast<int64_t>(d) * kMsPerDay + static_cast<int64_t>(std::trunc(f * static_cast<double>(kMsPerDay)));
  int64_t days = floorDiv(total, kMsPerDay);
  int64_t ms = total - days * kMsPerDay;
  return Time::Date(1899, 12, static_cast<int>(30 + days), 0, 0, 0, ms * 1000000, Local());
}

void TDateTime::WrapTime2Self(const Time& t) {
  Time lt = t.In(Local());
  auto c = lt.Calendar();
  int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDelphiEpochDays;
  double ns_of_day = static_cast<double>((int64_t{c.hour} * 3600 + c.minute * 60 + c.second) * kNsPerSec + c.nanosecond);
  v_ = static_cast<double>(days) + ns_of_day / (static_cast<double>(kMsPerDay) * 1e6);
}

TDateTime Time2DelphiTime(const Time& t) {
  if (t.IsZero()) return TDateTime(0);
  TDateTime d;
  d.WrapTime2Self(t);
  return d;
}

// ---- JSON date texts ----

const NoDestructor<Error> errJsonDateTimeKept(Error::New("invalidate json dateTime format"));
const Error& ErrJsonDateTime = *errJsonDateTimeKept;

namespace {

// 0: ok; 1: format error; 2: the integer parse of the count before the sign failed.
int jsonTimeCore(std::string_view s, int64_t& ns, std::string_view* bad_count) {
  std::string_view body;
  if (s.size() >= 6 && s.substr(0, 5) == "Date(" && s.back() == ')') {
    body = s.substr(5, s.size() - 6);
  } else if (s.size() >= 8 && s.substr(0, 6) == "/Date(" && s.substr(s.size() - 2) == ")/") {
    body = s.substr(6, s.size() - 8);
  } else {
    return 1;
  }
  size_t p = body.find('+');
  if (p == std::string_view::npos) p = body.find('-');
  int64_t count = 0;
  size_t count_len;
  if (p == std::string_view::npos) {
    if (body.empty()) return 1;
    for (char c : body) {
      if (!isDigit(c)) return 1;
    }
    if (ParseInt64Fast(body, count) != IntParse::Ok) return 1;
    count_len = body.size();
  } else {
    std::string_view before = body.substr(0, p);
    if (ParseInt64Fast(before, count) != IntParse::Ok) {
      if (bad_count) *bad_count = before;
      return 2;
    }
    std::string_view after = body.substr(p + 1);
    int64_t off;
    if (after.size() < 2 || ParseInt64Fast(after.substr(0, 2), off) != IntParse::Ok) return 1;
    count_len = before.size();
  }
  int64_t r;
  if (count_len >= 10) {
    if (__builtin_mul_overflow(count, int64_t{1000000}, &r)) return 1;
  } else {
    if (__builtin_mul_overflow(count, kNsPerSec, &r)) return 1;
  }
  ns = r;
  return 0;
}

}  // namespace

bool ParseJsonTimeNs(std::string_view s, int64_t& ns) { return jsonTimeCore(s, ns, nullptr) == 0; }

std::pair<Time, Error> ParserJsonTime(std::string_view s) {
  int64_t ns = 0;
  std::string_view bad;
  switch (jsonTimeCore(s, ns, &bad)) {
    case 0:
      return {TimeFromUnixNano(ns), Error()};
    case 2:
      return {Time(), ParseInt64(bad).second};
    default:
      return {Time(), ErrJsonDateTime};
  }
}

Time TimeFromUnixNano(int64_t ns) {
  // Quotient and remainder first: sec * 1e9 can overflow near INT64_MIN.
  int64_t sec = ns / kNsPerSec, rem = ns % kNsPerSec;
  if (rem < 0) {
    rem += kNsPerSec;
    sec--;
  }
  return Time::Unix(sec, rem);
}

// ---- escaping ----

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

void Binary2Hex(std::span<const uint8_t> src, std::string& dst) {
  size_t off = dst.size();
  dst.resize(off + src.size() * 2);
  char* d = dst.data() + off;
  for (uint8_t b : src) {
    *d++ = kHexUpper[b >> 4];
    *d++ = kHexUpper[b & 15];
  }
}

void Binary2Hex(std::string_view src, std::string& dst) { Binary2Hex(FastString2Byte(src), dst); }

std::string Bin2Hex(std::span<const uint8_t> src) {
  std::string s;
  Binary2Hex(src, s);
  return s;
}

// ---- numbers ----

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
    case FloatErr::GeneralMant: return {0, Errorf("cannot parse mantissa in %q: %s", text, generalFloatError(s).Text())};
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
