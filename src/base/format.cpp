#include "base/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "base/panic.h"

namespace ephgate {
namespace {

constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Widths and precisions beyond this are refused (a runaway number, not a layout).
constexpr int64_t kMaxWidth = 1000000;

// ---------------------------------------------------------------- UTF-8

struct Decoded {
  char32_t r;
  size_t size;
};

// One code point from s; an invalid or cut-off sequence reads as U+FFFD of one byte.
Decoded decodeRune(const char* s, size_t n) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, unsigned lo, unsigned hi) {
    if (i >= n) return false;
    auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) return {char32_t(b0 & 0x1F) << 6 | (static_cast<unsigned char>(s[1]) & 0x3F), 2};
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      return {char32_t(b0 & 0x0F) << 12 | char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 6 |
                  (static_cast<unsigned char>(s[2]) & 0x3F),
              3};
    }
    return {kRuneError, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      return {char32_t(b0 & 0x07) << 18 | char32_t(static_cast<unsigned char>(s[1]) & 0x3F) << 12 |
                  char32_t(static_cast<unsigned char>(s[2]) & 0x3F) << 6 | (static_cast<unsigned char>(s[3]) & 0x3F),
              4};
    }
  }
  return {kRuneError, 1};
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += decodeRune(s.data() + i, s.size() - i).size;
    }
  }
  return count;
}

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// UTF-8 of r; surrogates and values past U+10FFFF give U+FFFD.
void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Printable as Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII blank. Controls, other separators, format characters, private use,
// noncharacters and the unassigned planes are not; code points not yet assigned
// inside the assigned planes count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (!validRune(r)) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // noncharacters
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0x2FA20, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0xEFFFF},
  };
  for (const auto& g : kNotPrint) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

// Go's strconv quoting of one code point inside a quoted literal.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == char32_t(quote) || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && isPrint(r)) {
      out += char(r);
      return;
    }
  } else if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLower[(r >> 4) & 0xF];
    out += kLower[r & 0xF];
    return;
  }
  if (!validRune(r)) r = kRuneError;
  int digits = 4;
  if (r < 0x10000) {
    out += "\\u";
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLower[(r >> s) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscapedRune(out, c, '"', asciiOnly);
      i++;
      continue;
    }
    Decoded d = decodeRune(s.data() + i, s.size() - i);
    if (d.size == 1) {  // invalid byte
      out += "\\x";
      out += kLower[c >> 4];
      out += kLower[c & 0xF];
    } else {
      appendEscapedRune(out, d.r, '"', asciiOnly);
    }
    i += d.size;
  }
  out += '"';
}

// Whether s can be written between back quotes unchanged.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s.data() + i, s.size() - i);
    i += d.size;
    if (d.size > 1) {
      if (d.r == 0xFEFF) return false;
      continue;
    }
    if (d.r == kRuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7F) return false;
  }
  return true;
}

// ---------------------------------------------------------------- floats

// Shortest round-trip digits of v (as float32 when bits is 32) in scientific form,
// written to buf ("-1.25e+06"); returns the length.
size_t shortestScientific(char* buf, size_t cap, double v, int bits) {
  auto r = bits == 32 ? std::to_chars(buf, buf + cap, static_cast<float>(v), std::chars_format::scientific)
                      : std::to_chars(buf, buf + cap, v, std::chars_format::scientific);
  return static_cast<size_t>(r.ptr - buf);
}

// Go's shortest %g: exponent form when exp < -4 || exp >= expLimit, else positional.
// v is finite. Returns the length written to buf (cap >= 64 + expLimit digits).
size_t shortestG(char* buf, size_t cap, double v, int bits, int expLimit, bool upper) {
  char sci[48];
  size_t n = shortestScientific(sci, sizeof sci, v, bits);
  size_t epos = 0;
  while (epos < n && sci[epos] != 'e') epos++;
  int exp = 0;
  std::from_chars(sci + epos + 1 + (sci[epos + 1] == '+'), sci + n, exp);
  if (exp < -4 || exp >= expLimit) {
    std::memcpy(buf, sci, n);
    if (upper) buf[epos] = 'E';
    return n;
  }
  // Positional form from the digits.
  char digits[24];
  size_t nd = 0;
  size_t i = 0;
  bool neg = sci[0] == '-';
  if (neg) i = 1;
  for (; i < epos; i++) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  size_t o = 0;
  auto put = [&](char c) {
    if (o < cap) buf[o++] = c;
  };
  if (neg) put('-');
  if (exp >= 0) {
    size_t intDigits = static_cast<size_t>(exp) + 1;
    for (size_t k = 0; k < intDigits; k++) put(k < nd ? digits[k] : '0');
    if (nd > intDigits) {
      put('.');
      for (size_t k = intDigits; k < nd; k++) put(digits[k]);
    }
  } else {
    put('0');
    put('.');
    for (int k = 0; k < -exp - 1; k++) put('0');
    for (size_t k = 0; k < nd; k++) put(digits[k]);
  }
  return o;
}

struct FloatParts {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

FloatParts floatParts(double v, int bits) {
  FloatParts p{};
  uint64_t b;
  int expbits, bias;
  if (bits == 32) {
    b = std::bit_cast<uint32_t>(static_cast<float>(v));
    p.mantbits = 23;
    expbits = 8;
    bias = -127;
    p.neg = (b >> 31) != 0;
  } else {
    b = std::bit_cast<uint64_t>(v);
    p.mantbits = 52;
    expbits = 11;
    bias = -1023;
    p.neg = (b >> 63) != 0;
  }
  int e = static_cast<int>(b >> p.mantbits) & ((1 << expbits) - 1);
  p.mant = b & ((uint64_t(1) << p.mantbits) - 1);
  if (e == 0) {
    e++;
  } else {
    p.mant |= uint64_t(1) << p.mantbits;
  }
  p.exp = e + bias;
  return p;
}

size_t appendDecimal(char* buf, uint64_t v) {
  auto r = std::to_chars(buf, buf + 24, v);
  return static_cast<size_t>(r.ptr - buf);
}

// %b of a float: decimal mantissa, 'p', binary exponent ("4503599627370496p-52").
size_t floatB(char* buf, double v, int bits) {
  FloatParts p = floatParts(v, bits);
  size_t o = 0;
  if (p.neg) buf[o++] = '-';
  o += appendDecimal(buf + o, p.mant);
  buf[o++] = 'p';
  int exp = p.exp - p.mantbits;
  if (exp >= 0) buf[o++] = '+';
  auto r = std::to_chars(buf + o, buf + o + 12, exp);
  return static_cast<size_t>(r.ptr - buf);
}

// %x/%X of a float: -0x1.yyyyp±dd, precision in hexadecimal digits (-1: as needed).
size_t floatX(char* buf, double v, int bits, int prec, char fmt) {
  FloatParts p = floatParts(v, bits);
  uint64_t mant = p.mant;
  int exp = p.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - p.mantbits;
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t(1) << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpper : kLower;
  size_t o = 0;
  if (p.neg) buf[o++] = '-';
  buf[o++] = '0';
  buf[o++] = fmt;
  buf[o++] = char('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    buf[o++] = '.';
    while (mant != 0) {
      buf[o++] = hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    buf[o++] = '.';
    for (int i = 0; i < prec; i++) {
      buf[o++] = hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  buf[o++] = fmt == 'X' ? 'P' : 'p';
  if (exp < 0) {
    buf[o++] = '-';
    exp = -exp;
  } else {
    buf[o++] = '+';
  }
  if (exp < 10) buf[o++] = '0';
  auto r = std::to_chars(buf + o, buf + o + 8, exp);
  return static_cast<size_t>(r.ptr - buf);
}

// Go's strconv.AppendFloat for the verbs fmt uses. buf must hold 400 + 2*prec bytes.
size_t strconvFloat(char* buf, size_t cap, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(buf, v > 0 ? "+Inf" : "-Inf", 4);
    return 4;
  }
  if (fmt == 'b') return floatB(buf, v, bits);
  if (fmt == 'x' || fmt == 'X') return floatX(buf, v, bits, prec, fmt);
  bool upper = fmt == 'E' || fmt == 'G';
  size_t n;
  if (prec < 0) {
    if (fmt == 'g' || fmt == 'G') return shortestG(buf, cap, v, bits, 6, upper);
    auto form = (fmt == 'f') ? std::chars_format::fixed : std::chars_format::scientific;
    auto r = bits == 32 ? std::to_chars(buf, buf + cap, static_cast<float>(v), form)
                        : std::to_chars(buf, buf + cap, v, form);
    n = static_cast<size_t>(r.ptr - buf);
  } else {
    std::chars_format form = std::chars_format::general;
    if (fmt == 'f') form = std::chars_format::fixed;
    if (fmt == 'e' || fmt == 'E') form = std::chars_format::scientific;
    if (form == std::chars_format::general && prec == 0) prec = 1;
    auto r = std::to_chars(buf, buf + cap, v, form, prec);
    n = static_cast<size_t>(r.ptr - buf);
  }
  if (upper) {
    for (size_t i = 0; i < n; i++) {
      if (buf[i] == 'e') buf[i] = 'E';
    }
  }
  return n;
}

// Scratch space for one number: on the stack unless a large precision needs more.
class Scratch {
 public:
  explicit Scratch(size_t need) {
    if (need <= sizeof stack_) {
      data_ = stack_;
      cap_ = sizeof stack_;
    } else {
      heap_.resize(need);
      data_ = heap_.data();
      cap_ = need;
    }
  }
  char* data() { return data_; }
  size_t cap() const { return cap_; }

 private:
  char stack_[512];
  std::string heap_;
  char* data_;
  size_t cap_;
};

// ---------------------------------------------------------------- map order

int compareAny(const Any& a, const Any& b);

bool isNil(const Any& a) { return a.IsNil() || (a.kind() == Kind::Error && a.GetError().IsNil()); }

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int comparePtr(const void* a, const void* b) {
  std::less<const void*> lt;
  return lt(a, b) ? -1 : (lt(b, a) ? 1 : 0);
}

// Key order of map texts: nil first, then by kind, then by value.
int compareAny(const Any& a, const Any& b) {
  bool an = isNil(a), bn = isNil(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  if (a.IsSigned()) return cmp3(a.Int(), b.Int());
  if (a.IsUnsigned()) return cmp3(a.Uint(), b.Uint());
  switch (a.kind()) {
    case Kind::Bool: return cmp3(a.Bool(), b.Bool());
    case Kind::Float32:
    case Kind::Float64: {
      double x = a.Float(), y = b.Float();
      bool xn = std::isnan(x), yn = std::isnan(y);
      if (xn || yn) return xn == yn ? 0 : (xn ? -1 : 1);
      return cmp3(x, y);
    }
    case Kind::String: return a.Str().compare(b.Str()) < 0 ? -1 : (a.Str() == b.Str() ? 0 : 1);
    case Kind::Bytes: {
      const Bytes& x = a.GetBytes();
      const Bytes& y = b.GetBytes();
      if (std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())) return -1;
      return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()) ? 1 : 0;
    }
    case Kind::Time: {
      const Time& x = a.GetTime();
      const Time& y = b.GetTime();
      int c = cmp3(x.AbsSeconds(), y.AbsSeconds());
      return c != 0 ? c : cmp3(x.Nanosecond(), y.Nanosecond());
    }
    case Kind::Duration: return cmp3(a.GetDuration().Nanoseconds(), b.GetDuration().Nanoseconds());
    case Kind::Error: return comparePtr(a.GetError().Identity(), b.GetError().Identity());
    case Kind::List: {
      const AnyList& x = a.List();
      const AnyList& y = b.List();
      for (size_t i = 0; i < x.size() && i < y.size(); i++) {
        int c = compareAny(x[i], y[i]);
        if (c != 0) return c;
      }
      return cmp3(x.size(), y.size());
    }
    case Kind::Map: return cmp3(a.Map().size(), b.Map().size());
    case Kind::Func: return comparePtr(&a.Func(), &b.Func());
    case Kind::Object: return comparePtr(a.Obj().get(), b.Obj().get());
    default: return 0;
  }
}

// ---------------------------------------------------------------- printer

struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;
  bool sharpV = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

bool isStringVerb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

std::string typeName(const Any& a) { return isNil(a) ? std::string("<nil>") : a.TypeName(); }

// Reads a width or precision; a number out of range ends the verb (i = end).
void parseNum(std::string_view s, size_t& i, int& num, bool& isNum) {
  num = 0;
  isNum = false;
  size_t k = i;
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
    if (num > kMaxWidth) {
      num = 0;
      isNum = false;
      i = s.size();
      return;
    }
    num = num * 10 + (s[k] - '0');
    isNum = true;
  }
  i = k;
}

// Width or precision from the operand at argNum (consumed when present).
bool intFromArg(const Any* a, size_t n, size_t& argNum, int& num) {
  num = 0;
  if (argNum >= n) return false;
  const Any& v = a[argNum++];
  int64_t x = 0;
  if (v.IsSigned()) {
    x = v.Int();
  } else if (v.IsUnsigned()) {
    if (v.Uint() > uint64_t(kMaxWidth)) return false;
    x = static_cast<int64_t>(v.Uint());
  } else if (v.kind() == Kind::Duration) {
    x = v.GetDuration().Nanoseconds();
  } else {
    return false;
  }
  if (x > kMaxWidth || x < -kMaxWidth) return false;
  num = static_cast<int>(x);
  return true;
}

class Printer {
 public:
  explicit Printer(std::string& out) : buf_(out) {}

  bool wrapErrs = false;

  void doPrintf(std::string_view format, const Any* a, size_t n);
  void doPrint(const Any* a, size_t n);
  void doPrintln(const Any* a, size_t n);
  void printArg(const Any& arg, char32_t verb, int depth);

 private:
  // Layout of one formatted piece.
  void writePadding(int64_t n);
  void pad(std::string_view s);
  void fmtBoolean(bool v) { pad(v ? "true" : "false"); }
  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits);
  void fmt0x64(uint64_t v, bool leading0x);
  void fmtUnicode(uint64_t u);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtFloat(double v, int bits, char verb, int prec);
  std::string_view truncate(std::string_view s) const;
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtSbx(const unsigned char* p, size_t length, const char* digits);
  void fmtQ(std::string_view s);

  // Operands by kind.
  void printInteger(uint64_t v, bool isSigned, char32_t verb, const Any& arg);
  void printFloat(double v, int bits, char32_t verb, const Any& arg);
  void printString(std::string_view s, char32_t verb, const Any& arg);
  void printBytes(const Bytes& b, char32_t verb);
  void printPointer(const Any& arg, char32_t verb);
  void printObject(const Any& arg, char32_t verb);
  void badVerb(char32_t verb, const Any& arg);
  void missingArg(char32_t verb);

  std::string& buf_;
  Flags f_;
  bool erroring_ = false;
};

void Printer::writePadding(int64_t n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  int64_t width = f_.wid - static_cast<int64_t>(runeCount(s));
  if (!f_.minus) {
    writePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    writePadding(width);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.precPresent) return s;
  int64_t n = f_.prec;
  for (size_t i = 0; i < s.size();) {
    if (--n < 0) return s.substr(0, i);
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s.data() + i, s.size() - i).size;
  }
  return s;
}

void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int64_t prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  char tmp[72];
  size_t i = sizeof tmp;
  switch (base) {
    case 10:
      while (u >= 10) {
        tmp[--i] = char('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        tmp[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        tmp[--i] = char('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        tmp[--i] = char('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  tmp[--i] = digits[u];
  int64_t ndig = static_cast<int64_t>(sizeof tmp - i);
  int64_t zeros = prec > ndig ? prec - ndig : 0;
  char pre[6];
  size_t np = 0;
  if (negative) {
    pre[np++] = '-';
  } else if (f_.plus) {
    pre[np++] = '+';
  } else if (f_.space) {
    pre[np++] = ' ';
  }
  if (verb == 'O') {
    pre[np++] = '0';
    pre[np++] = 'o';
  }
  if (f_.sharp) {
    if (base == 2) {
      pre[np++] = '0';
      pre[np++] = 'b';
    } else if (base == 8) {
      if (zeros == 0 && tmp[i] != '0') pre[np++] = '0';
    } else if (base == 16) {
      pre[np++] = '0';
      pre[np++] = digits[16];
    }
  }
  int64_t total = static_cast<int64_t>(np) + zeros + ndig;
  int64_t padding = f_.widPresent ? f_.wid - total : 0;
  if (padding > 0 && !f_.minus) buf_.append(static_cast<size_t>(padding), ' ');
  buf_.append(pre, np);
  if (zeros > 0) buf_.append(static_cast<size_t>(zeros), '0');
  buf_.append(tmp + i, static_cast<size_t>(ndig));
  if (padding > 0 && f_.minus) buf_.append(static_cast<size_t>(padding), ' ');
}

void Printer::fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  fmtInteger(v, 16, false, 'v', kLower);
  f_.sharp = sharp;
}

void Printer::fmtUnicode(uint64_t u) {
  int64_t prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  char hex[20];
  size_t i = sizeof hex;
  uint64_t x = u;
  do {
    hex[--i] = kUpper[x & 0xF];
    x >>= 4;
  } while (x != 0);
  size_t ndig = sizeof hex - i;
  std::string s = "U+";
  if (prec > static_cast<int64_t>(ndig)) s.append(static_cast<size_t>(prec) - ndig, '0');
  s.append(hex + i, ndig);
  if (f_.sharp && u <= kMaxRune && isPrint(static_cast<char32_t>(u))) {
    s += " '";
    appendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtC(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  appendRune(s, r);
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  if (!validRune(r)) r = kRuneError;
  std::string s = "'";
  appendEscapedRune(s, r, '\'', f_.plus);
  s += '\'';
  pad(s);
}

void Printer::fmtFloat(double v, int bits, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  Scratch sc(400 + 2 * static_cast<size_t>(prec < 0 ? 0 : prec));
  char* num = sc.data();
  size_t len = 1 + strconvFloat(num + 1, sc.cap() - 1, v, verb, prec, bits);
  // num[0] holds the sign: the one written, or '+'.
  if (num[1] == '-' || num[1] == '+') {
    num++;
    len--;
  } else {
    num[0] = '+';
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are no numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) {
      num++;
      len--;
    }
    pad(std::string_view(num, len));
    f_.zero = oldZero;
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros.
  if (f_.sharp && verb != 'b') {
    int64_t digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    char tail[16];
    size_t tn = 0;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < len; i++) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tn = std::min(len - i, sizeof tail);
        std::memcpy(tail, num + i, tn);
        len = i;
        break;
      }
      if (c != '0') sawNonzeroDigit = true;
      if (sawNonzeroDigit) digits--;
    }
    if (!hasDecimalPoint) {
      if (len == 2 && num[1] == '0') digits--;  // a leading 0 counts once
      num[len++] = '.';
    }
    while (digits > 0) {
      num[len++] = '0';
      digits--;
    }
    std::memcpy(num + len, tail, tn);
    len += tn;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int64_t>(len)) {
      buf_ += num[0];
      writePadding(f_.wid - static_cast<int64_t>(len));
      buf_.append(num + 1, len - 1);
      return;
    }
    pad(std::string_view(num, len));
    return;
  }
  pad(std::string_view(num + 1, len - 1));
}

void Printer::fmtSbx(const unsigned char* p, size_t length, const char* digits) {
  if (f_.precPresent && static_cast<size_t>(f_.prec) < length) length = static_cast<size_t>(f_.prec);
  int64_t width = 2 * static_cast<int64_t>(length);
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;                   // every byte gets its own 0x
      width += static_cast<int64_t>(length) - 1;  // blanks between bytes
    } else if (f_.sharp) {
      width += 2;  // one 0x for all
    }
  } else {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (size_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    buf_ += digits[p[i] >> 4];
    buf_ += digits[p[i] & 0xF];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
    pad(q);
    return;
  }
  if (!f_.widPresent || f_.wid == 0) {
    appendQuoted(buf_, s, f_.plus);
    return;
  }
  std::string q;
  appendQuoted(q, s, f_.plus);
  pad(q);
}

void Printer::printInteger(uint64_t v, bool isSigned, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v':
    case 'd': fmtInteger(v, 10, isSigned, verb, kLower); return;
    case 'b': fmtInteger(v, 2, isSigned, verb, kLower); return;
    case 'o':
    case 'O': fmtInteger(v, 8, isSigned, verb, kLower); return;
    case 'x': fmtInteger(v, 16, isSigned, verb, kLower); return;
    case 'X': fmtInteger(v, 16, isSigned, verb, kUpper); return;
    case 'c': fmtC(v); return;
    case 'q': fmtQc(v); return;
    case 'U': fmtUnicode(v); return;
    default: badVerb(verb, arg); return;
  }
}

void Printer::printFloat(double v, int bits, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v': fmtFloat(v, bits, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': fmtFloat(v, bits, char(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': fmtFloat(v, bits, char(verb), 6); return;
    case 'F': fmtFloat(v, bits, 'f', 6); return;
    default: badVerb(verb, arg); return;
  }
}

void Printer::printString(std::string_view s, char32_t verb, const Any& arg) {
  switch (verb) {
    case 'v':
    case 's': fmtS(s); return;
    case 'x': fmtSbx(reinterpret_cast<const unsigned char*>(s.data()), s.size(), kLower); return;
    case 'X': fmtSbx(reinterpret_cast<const unsigned char*>(s.data()), s.size(), kUpper); return;
    case 'q': fmtQ(s); return;
    default: badVerb(verb, arg); return;
  }
}

void Printer::printBytes(const Bytes& b, char32_t verb) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 's': fmtS(text); return;
    case 'x': fmtSbx(b.data(), b.size(), kLower); return;
    case 'X': fmtSbx(b.data(), b.size(), kUpper); return;
    case 'q': fmtQ(text); return;
    case 'v':
    case 'd':
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) buf_ += ' ';
        fmtInteger(b[i], 10, false, verb, kLower);
      }
      buf_ += ']';
      return;
    default:
      // Element by element, as a list of uint8.
      buf_ += '[';
      for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) buf_ += ' ';
        printInteger(b[i], false, verb, Any::Uint8(b[i]));
      }
      buf_ += ']';
      return;
  }
}

void Printer::printPointer(const Any& arg, char32_t verb) {
  const void* p = nullptr;
  switch (arg.kind()) {
    case Kind::Func: p = &arg.Func(); break;
    case Kind::Object: p = arg.Obj().get(); break;
    case Kind::List: p = arg.TryList(); break;
    case Kind::Map: p = arg.TryMap(); break;
    case Kind::Bytes: p = arg.GetBytes().data(); break;
    case Kind::Error: p = arg.GetError().Identity(); break;
    default: badVerb(verb, arg); return;
  }
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (u == 0) {
        pad("<nil>");
      } else {
        fmt0x64(u, !f_.sharp);
      }
      return;
    case 'p': fmt0x64(u, !f_.sharp); return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': printInteger(u, false, verb, arg); return;
    default: badVerb(verb, arg); return;
  }
}

void Printer::printObject(const Any& arg, char32_t verb) {
  if (!erroring_ && !isStringVerb(verb)) {
    badVerb(verb, arg);
    return;
  }
  std::string text;
  try {
    text = arg.Obj()->String();
  } catch (...) {
    // A failing String method prints as "%!v(PANIC=String method: …)".
    Any what;
    try {
      throw;
    } catch (const PanicError& e) {
      what = e.Value();
    } catch (const std::exception& e) {
      what = std::string(e.what());
    } catch (...) {
      what = "unknown exception";
    }
    Flags old = f_;
    f_ = Flags{};
    buf_ += "%!";
    appendRune(buf_, verb);
    buf_ += "(PANIC=String method: ";
    printArg(what, 'v', 0);
    buf_ += ')';
    f_ = old;
    return;
  }
  if (erroring_) {
    buf_ += text;
  } else {
    printString(text, verb, arg);
  }
}

void Printer::badVerb(char32_t verb, const Any& arg) {
  bool old = erroring_;
  erroring_ = true;
  buf_ += "%!";
  appendRune(buf_, verb);
  buf_ += '(';
  if (isNil(arg)) {
    buf_ += "<nil>";
  } else {
    buf_ += typeName(arg);
    buf_ += '=';
    printArg(arg, 'v', 0);
  }
  buf_ += ')';
  erroring_ = old;
}

void Printer::missingArg(char32_t verb) {
  buf_ += "%!";
  appendRune(buf_, verb);
  buf_ += "(MISSING)";
}

void Printer::printArg(const Any& arg, char32_t verb, int depth) {
  if (isNil(arg)) {
    if (depth > 0) {
      buf_ += "<nil>";
    } else if (verb == 'T' || verb == 'v') {
      pad("<nil>");
    } else {
      badVerb(verb, arg);
    }
    return;
  }
  if (depth == 0) {
    if (verb == 'T') {
      fmtS(typeName(arg));
      return;
    }
    if (verb == 'p') {
      printPointer(arg, verb);
      return;
    }
  }
  if (verb == 'w' && !erroring_) {
    // %w wraps an error in Errorf; everywhere else it is a wrong verb.
    if (!wrapErrs || arg.kind() != Kind::Error) {
      badVerb(verb, arg);
      return;
    }
    verb = 'v';
  }
  switch (arg.kind()) {
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        fmtBoolean(arg.Bool());
      } else {
        badVerb(verb, arg);
      }
      return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: printInteger(static_cast<uint64_t>(arg.Int()), true, verb, arg); return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: printInteger(arg.Uint(), false, verb, arg); return;
    case Kind::Float32: printFloat(arg.Float(), 32, verb, arg); return;
    case Kind::Float64: printFloat(arg.Float(), 64, verb, arg); return;
    case Kind::String: printString(arg.Str(), verb, arg); return;
    case Kind::Bytes: printBytes(arg.GetBytes(), verb); return;
    case Kind::Duration:
      // A span of time has a text form; as a number it is its count of nanoseconds.
      if (!erroring_ && isStringVerb(verb)) {
        printString(arg.GetDuration().String(), verb, arg);
      } else {
        printInteger(static_cast<uint64_t>(arg.GetDuration().Nanoseconds()), true, verb, arg);
      }
      return;
    case Kind::Time:
      if (erroring_) {
        buf_ += arg.GetTime().String();
      } else if (isStringVerb(verb)) {
        printString(arg.GetTime().String(), verb, arg);
      } else {
        badVerb(verb, arg);
      }
      return;
    case Kind::Error: {
      const std::string& text = arg.GetError().Text();
      if (erroring_) {
        buf_ += "&{";
        buf_ += text;
        buf_ += '}';
      } else if (isStringVerb(verb)) {
        printString(text, verb, arg);
      } else {
        badVerb(verb, arg);
      }
      return;
    }
    case Kind::Object: printObject(arg, verb); return;
    case Kind::Func: printPointer(arg, verb); return;
    case Kind::List: {
      buf_ += '[';
      bool first = true;
      for (const Any& e : arg.List()) {
        if (!first) buf_ += ' ';
        first = false;
        printArg(e, verb, depth + 1);
      }
      buf_ += ']';
      return;
    }
    case Kind::Map: {
      const AnyMap& m = arg.Map();
      std::vector<const AnyMap::value_type*> entries;
      entries.reserve(m.size());
      for (const auto& kv : m) entries.push_back(&kv);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* x, const auto* y) { return compareAny(x->first, y->first) < 0; });
      buf_ += "map[";
      bool first = true;
      for (const auto* kv : entries) {
        if (!first) buf_ += ' ';
        first = false;
        printArg(kv->first, verb, depth + 1);
        buf_ += ':';
        printArg(kv->second, verb, depth + 1);
      }
      buf_ += ']';
      return;
    }
    case Kind::Nil: return;  // handled above
  }
}

void Printer::doPrintf(std::string_view format, const Any* a, size_t n) {
  const size_t end = format.size();
  size_t argNum = 0;
  size_t i = 0;
  while (i < end) {
    size_t lasti = i;
    const void* pct = std::memchr(format.data() + i, '%', end - i);
    i = pct ? static_cast<size_t>(static_cast<const char*>(pct) - format.data()) : end;
    if (i > lasti) buf_.append(format.data() + lasti, i - lasti);
    if (i >= end) break;
    i++;  // the '%'

    f_ = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zeros only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    if (i < end && format[i] == '*') {
      i++;
      f_.widPresent = intFromArg(a, n, argNum, f_.wid);
      if (!f_.widPresent) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width pads on the right
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      parseNum(format, i, f_.wid, f_.widPresent);
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (format[i] == '*') {
        i++;
        f_.precPresent = intFromArg(a, n, argNum, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) buf_ += "%!(BADPREC)";
      } else {
        parseNum(format, i, f_.prec, f_.precPresent);
        if (!f_.precPresent) {  // "%.d" is precision 0
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      Decoded d = decodeRune(format.data() + i, end - i);
      verb = d.r;
      size = d.size;
    }
    i += size;

    if (verb == '%') {  // takes no operand, ignores width and precision
      buf_ += '%';
      continue;
    }
    if (argNum >= n) {
      missingArg(verb);
      continue;
    }
    if (verb == 'v') {
      // %+v and %#v print as %v for our kinds; the flags must not reach the numbers.
      f_.sharpV = f_.sharp;
      f_.sharp = false;
      f_.plusV = f_.plus;
      f_.plus = false;
    }
    printArg(a[argNum], verb, 0);
    argNum++;
  }

  if (argNum < n) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < n; k++) {
      if (k > argNum) buf_ += ", ";
      if (isNil(a[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += typeName(a[k]);
        buf_ += '=';
        printArg(a[k], 'v', 0);
      }
    }
    buf_ += ')';
  }
}

void Printer::doPrint(const Any* a, size_t n) {
  bool prevString = false;
  for (size_t k = 0; k < n; k++) {
    bool isString = a[k].kind() == Kind::String;
    if (k > 0 && !isString && !prevString) buf_ += ' ';
    printArg(a[k], 'v', 0);
    prevString = isString;
  }
}

void Printer::doPrintln(const Any* a, size_t n) {
  for (size_t k = 0; k < n; k++) {
    if (k > 0) buf_ += ' ';
    printArg(a[k], 'v', 0);
  }
  buf_ += '\n';
}

size_t estimate(std::string_view format, size_t n) { return format.size() + 16 * n; }

}  // namespace

void AppendSprintfV(std::string& out, std::string_view format, const Any* args, size_t n) {
  out.reserve(out.size() + estimate(format, n));
  Printer(out).doPrintf(format, args, n);
}

std::string SprintfV(std::string_view format, const Any* args, size_t n) {
  std::string out;
  out.reserve(estimate(format, n));
  Printer(out).doPrintf(format, args, n);
  return out;
}

Error ErrorfV(std::string_view format, const Any* args, size_t n) {
  std::string out;
  out.reserve(estimate(format, n));
  Printer p(out);
  p.wrapErrs = true;
  p.doPrintf(format, args, n);
  return Error::New(std::move(out));
}

std::string ToText(const Any& v) {
  if (const std::string* s = v.TryStr()) return *s;
  std::string out;
  Printer(out).printArg(v, 'v', 0);
  return out;
}

std::string SprintV(const Any* args, size_t n) {
  std::string out;
  out.reserve(16 * n);
  Printer(out).doPrint(args, n);
  return out;
}

std::string SprintlnV(const Any* args, size_t n) {
  std::string out;
  out.reserve(16 * n + 1);
  Printer(out).doPrintln(args, n);
  return out;
}

std::string FormatFloatShortest(double v, int bits, int exp_limit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (exp_limit < 0) exp_limit = 0;
  if (exp_limit > 400) exp_limit = 400;
  char buf[512];
  size_t n = shortestG(buf, sizeof buf, v, bits == 32 ? 32 : 64, exp_limit, false);
  return std::string(buf, n);
}

}  // namespace ephgate
