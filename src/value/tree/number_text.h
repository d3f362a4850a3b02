#pragma once
// Decimal texts of numbers: the fast integer and float parsers, the shortest
// float text, and the checked float conversions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ephgate::value {

// Decimal 64-bit integer: an optional '-', digits, nothing else.
std::pair<int64_t, Error> ParseInt64(std::string_view s);
int64_t StrToIntDef(std::string_view s, int64_t def);
// Decimal double: optional '-', digits, optional fraction, optional exponent;
// "inf" and "nan" in any case. Results are correctly rounded; an overflow gives
// an infinity without error.
std::pair<double, Error> ParseFloat(std::string_view s);
double StrToFloatDef(std::string_view s, double def);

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

}  // namespace ephgate::value
