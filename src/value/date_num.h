#pragma once
// Day-count dates, JSON date texts, string escaping, hexadecimal dumps and the
// fast decimal parsers shared by the value tree and its codecs. Plain functions
// without shared mutable state.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace ephgate::value {

// A date as a day count: the integer part counts days since the base instant
// 1899-12-30 00:00:00 local wall time (by the zone's rules for that date), the
// fraction is the part of a day (0.5 = 12:00).
class TDateTime {
 public:
  constexpr TDateTime(double v = 0) : v_(v) {}
  constexpr operator double() const { return v_; }
  constexpr double Value() const { return v_; }
  // Base instant plus the whole days as fixed 24-hour spans plus the fraction
  // to the millisecond, in the local zone. Not-a-number gives the zero time;
  // counts beyond the years 1 to 9999 saturate at those limits.
  Time ToTime() const;
  // Stores the day count of t (no zero-time test).
  void WrapTime2Self(const Time& t);

 private:
  double v_;
};

// The base instant of TDateTime, computed once.
const Time& DelphiBaseTime();
// The day count of t; the zero time gives 0.
TDateTime Time2DelphiTime(const Time& t);

// "invalidate json dateTime format"
extern const Error& ErrJsonDateTime;

// Reads "/Date(count)/" or "Date(count)" with an optional sign and two offset
// characters after the count ("/Date(1600000000123+0800)/"). A count of ten or
// more characters is milliseconds (kept), a shorter one seconds. The offset is
// checked but does not move the instant, which is already counted from
// 1970-01-01 UTC. The result is shown in the local zone. Instants whose
// nanoseconds since 1970 do not fit in 64 bits fail with the format error.
std::pair<Time, Error> ParserJsonTime(std::string_view s);
// The same check without error texts: the nanoseconds since 1970 on success.
bool ParseJsonTimeNs(std::string_view s, int64_t& ns);

// Appends s escaped for a JSON string body: \b \t \n \f \r \" \\ in their short
// forms, every other character below U+0020 as \u00XX; with escapeNonAscii
// every character from U+0080 as \uXXXX (upper-case digits, a surrogate pair
// above U+FFFF), else as UTF-8. An invalid byte counts as U+FFFD.
void EscapeJsonbyte(std::string_view s, bool escapeNonAscii, std::string& dst);
// Undoes backslash escapes (\" \' \/ \\ \a \b \f \n \r \t \v, \u with up to
// four digits; a high and a low surrogate escape in a row give one character);
// with urlMode also %XX (see the source for the bytes that stay escaped).
void UnEscapeStr(std::string_view src, bool urlMode, std::string& dst);
std::string ParserEscapeStr(std::string_view src);

// Two upper-case hexadecimal digits per byte.
void Binary2Hex(std::span<const uint8_t> src, std::string& dst);
void Binary2Hex(std::string_view src, std::string& dst);
std::string Bin2Hex(std::span<const uint8_t> src);

// Decimal 64-bit integer: an optional '-', digits, nothing else.
std::pair<int64_t, Error> ParseInt64(std::string_view s);
int64_t StrToIntDef(std::string_view s, int64_t def);
// Decimal double: optional '-', digits, optional fraction, optional exponent;
// "inf" and "nan" in any case. Results are correctly rounded; an overflow gives
// an infinity without error.
std::pair<double, Error> ParseFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);

// A byte view of a text sharing its storage.
inline std::span<const uint8_t> FastString2Byte(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- helpers of the value library ----
enum class IntParse : uint8_t { Ok, Syntax, Range };
// ParseInt64 without error texts.
IntParse ParseInt64Fast(std::string_view s, int64_t& v);
// StrToFloatDef without error texts: false when ParseFloat would fail.
bool ParseFloatFast(std::string_view s, double& v);
// The correctly rounded double of the decimal mant × 10^e10, when it can be
// had without the general parser (mantissas of up to 19 digits, small
// exponents); false otherwise.
bool DecimalToDoubleFast(uint64_t mant, int e10, bool neg, double& v);
// Appends the shortest decimal that reads back as v, in positional notation
// ("1000000000000000000000", "0.0000001"); NaN, +Inf and -Inf for the special values.
void AppendDouble(std::string& dst, double v);
// Writes the same into buf (room for 400 bytes) and returns the length.
size_t FormatDouble(char* buf, double v);
// Nearest float to d; out-of-range values become infinities.
float ToFloat32(double d);
// d truncated toward zero; NaN and values outside the int64 range give the most negative value.
int64_t TruncToInt64(double d);
// The instant of a date-time node's nanoseconds, in the local zone.
Time TimeFromUnixNano(int64_t ns);
// Appends the UTF-8 bytes of code point r (U+FFFD for invalid ones).
void AppendUtf8(std::string& dst, uint32_t r);

}  // namespace ephgate::value
