#pragma once
// Backslash escaping of texts for JSON string bodies and its undoing.
#include <cstdint>
#include <string>
#include <string_view>

namespace ephgate::value {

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
// Appends the UTF-8 bytes of code point r (U+FFFD for invalid ones).
void AppendUtf8(std::string& dst, uint32_t r);

}  // namespace ephgate::value
