#pragma once
// Small text jobs shared by the whole framework: hexadecimal dumps and digits,
// splitting and cutting, searching, fixed-width fields, lenient numbers with
// defaults, random identifiers, byte prefixes and the running task's id.
//
// Functions that work by character decode UTF-8 and count a byte that begins
// no valid character as one character U+FFFD (RangeStringSep2, HexToInt, the
// CutPrefix family, StrIndexIgnoreCase, LeftStr); the others work on bytes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"

namespace ephgate::utils {

using ByteView = std::span<const uint8_t>;

// Hexadecimal -------------------------------------------------------------

// Each byte as two upper-case hexadecimal digits, no separator.
std::string Binary2Hex(ByteView b);
// Each of the first n bytes (all when n <= 0) as two upper-case digits followed
// by sep, so the text ends with sep: {0x0A, 0xFF}, " " -> "0A FF ".
std::string BufToHexStr(ByteView b, int64_t n, std::string_view sep);
// Folds the characters into one byte, value * 16 + HexValue(character), mod 256.
uint8_t HexToInt(std::string_view s);
// '0'-'9' and 'a'-'f' as usual; any other character its code minus 55 (mod 256).
uint8_t HexValue(char32_t c);
// n in base 2..16 with the digits "0123456789ABCDEF", no leading zeros; 0, a
// negative n or a base outside 2..16 gives "".
std::string DecimalToAny(int64_t n, int base);

// Splitting, cutting, searching -------------------------------------------

// Before and after the first sep: ("", "") for an empty text, (s, "") when sep
// does not occur; an empty sep cuts after the first character.
std::pair<std::string, std::string> Split2Str(std::string_view s, std::string_view sep);
// Calls fn(index, piece) for each piece between sep1/sep2 characters: leading and
// adjacent separators give empty pieces, a trailing one none. Stops when fn
// answers false. Returns the number of calls. The piece is valid during the call.
int RangeStringSep2(std::string_view s, const std::function<bool(int, std::string_view)>& fn, char32_t sep1,
                    char32_t sep2);
// Cuts at the first character for which pred is true: head before it and rest from
// it (keepSep: head up to and including it, rest after it). No match, or an empty
// head, gives ("", s).
std::pair<std::string, std::string> CutPrefixFunc(std::string_view s, bool keepSep,
                                                  const std::function<bool(char32_t)>& pred);
// CutPrefixFunc at the (n+1)-th character for which pred is true.
std::pair<std::string, std::string> CutNPrefixFunc(std::string_view s, int64_t n, bool keepSep,
                                                   const std::function<bool(char32_t)>& pred);
// CutNPrefixFunc at the (n+1)-th occurrence of sep.
std::pair<std::string, std::string> CutPrefixByRune(std::string_view s, int64_t n, bool keepSep, char32_t sep);
// The index-th (from 0) text enclosed by begin and the next end; "" when there are fewer.
std::string GetBetween(std::string_view s, std::string_view begin, std::string_view end, int64_t index);
// Index of the first item equal to s, -1 when none.
int StrIndex(std::string_view s, const std::vector<std::string>& list);
// The same comparing by simple Unicode lower case.
int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& list);
// The first n characters (invalid bytes as U+FFFD); "" for n < 0.
std::string LeftStr(std::string_view s, int64_t n);
// Without leading and trailing blanks, CR, LF and tabs.
std::string Trim(std::string_view s);
// Every occurrence of from (not empty) replaced by to, scanning s once from the
// left; a replacement is never scanned again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// prefix + s, or "" when s is empty.
std::string CombineIfNotEmpty(std::string_view prefix, std::string_view s);
// s right-aligned in width bytes, padded in front with pad repeated and cut to
// size (an empty pad is one blank); s unchanged when it fills the width.
std::string AddPrefixForWidth(std::string_view s, int64_t width, std::string_view pad);

// Numbers from text -------------------------------------------------------------

// The whole of s as digits of base (10 or 16, either case) after an optional
// "+" or "-", its value within [lo, hi]: true with it in out. No blanks, no
// base prefix, one sign at most.
bool ParseSignedInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out, int base = 10);

// The default on any failure:

// Decimal, optional sign, within the 32-bit range.
int StrToIntDef(std::string_view s, int def);
// Decimal, optional sign, 64-bit; else "0x" followed by a signed hexadecimal number.
int64_t StrToInt64Def(std::string_view s, int64_t def);
// Floating-point syntax: sign, decimal with fraction and exponent, or "0x" mantissa
// with a 'p' exponent, single underscores between digits, "inf", "infinity" and
// "nan" in any case. Out of range (overflow) gives the default.
float StrToFloat32Def(std::string_view s, float def);
double StrToFloat64Def(std::string_view s, double def);
// The same syntax as a check: true with the value (rounded to 32 bits when bits is 32).
bool ParseFloatText(std::string_view s, int bits, double& out);

// Random texts from the process-wide source ---------------------------------

// n characters from "0123456789ABCDEF"; "" for n <= 0.
std::string RandHexString(int64_t n);
// n characters from "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"; "" for n <= 0.
std::string RandKeyString(int64_t n);

// Bytes and values -----------------------------------------------------------

// The rest after prefix (sharing b's storage) and true, else b and false.
std::pair<ByteView, bool> TrimPrefixBuf(ByteView b, ByteView prefix);
std::pair<ByteView, bool> TrimPrefixBuf(ByteView b, std::string_view prefix);
// b without its leading run of bytes from set.
ByteView TrimPrefixBytes(ByteView b, ByteView set);
ByteView TrimPrefixBytes(ByteView b, std::string_view set);
bool CheckByteIn(uint8_t c, ByteView set);
bool CheckByteIn(uint8_t c, std::string_view set);
// "true" or "false".
std::string Bool2Str(bool b);
// The value formatted with "%p".
std::string ObjectHexAddr(const Any& v);

// A number for the running task, stable for its life and distinct among running
// tasks (the thread id); used as a label in status and debug texts.
uint64_t GetCurrentTaskID();

}  // namespace ephgate::utils
