#pragma once
// UTF-8 decoding shared by the text helpers that work by character.
//
// Decoding follows RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF. A byte that does not begin a valid sequence decodes as U+FFFD with
// a width of one byte, so every walk over a text moves forward.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/any.h"

namespace ephgate::utils {

inline constexpr char32_t RuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // U+FFFD for an invalid byte
  int size;       // bytes taken, 1 for an invalid byte, 0 only at the end of the text
  bool valid;     // false when the byte at the position does not begin a valid sequence
};

// Decodes the character that starts at byte position pos of s.
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 bytes of r (U+FFFD for a surrogate or a value beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// A text cut to whole, valid UTF-8 characters within max bytes, in order: invalid
// bytes are skipped, and the first character that does not fit ends the walk.
Bytes TrimUtf8Buf(const Bytes& in, int64_t max);
std::string TrimUtf8Str(std::string_view s, int64_t max);

}  // namespace ephgate::utils
