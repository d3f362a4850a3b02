#pragma once
// Escaping of texts for SQL string literals and JSON strings.
//
// The escapers work by UTF-8 character; a byte that begins no valid character
// is treated as U+FFFD. The JSON escapers escape every control character
// U+0000..U+001F (\b \t \n \f \r where a short form exists, else \u00XX), so
// their output placed between double quotes is always valid JSON.
#include <string>
#include <string_view>

namespace ephgate::utils {

// Every single quote and every backslash doubled.
std::string EscapeSQLStr(std::string_view s);

// The short escapes \b \t \n \f \r \" \\, other control characters as \u00XX,
// every other character unchanged (as UTF-8).
std::string EscapeJsonStrSimple(std::string_view s);
void AppendEscapeJsonStrSimple(std::string& out, std::string_view s);

// As EscapeJsonStrSimple up to U+00FF; U+0100..U+FFFF as \uXXXX (upper-case
// digits); characters above U+FFFF as a UTF-16 surrogate pair of such escapes.
std::string EscapeJsonStr(std::string_view s);
void AppendEscapeJsonStr(std::string& out, std::string_view s);

}  // namespace ephgate::utils
