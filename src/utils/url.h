#pragma once
// Percent-decoding of URL texts.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ephgate::utils {

// The text of the error for a bad escape: "invalid URL escape " and the escape
// (at most three bytes from its '%') quoted, with quotes, backslashes and
// non-printable characters written as backslash escapes.
std::string EscapeErrorText(std::string_view escape);

// Percent-decodes s: "%" and two hexadecimal digits give that byte; in mode 3 (a
// query component) '+' also becomes a blank. A bad escape gives ("", error) with
// EscapeErrorText; a text with nothing to decode comes back unchanged.
std::pair<std::string, Error> UnescapeEx(std::string_view s, int mode);
// UnescapeEx in mode 3.
std::pair<std::string, Error> QueryUnescape(std::string_view s);

}  // namespace ephgate::utils
