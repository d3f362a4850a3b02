#pragma once
// Sprintf and friends: the printf every text of the system goes through.
//
// Verbs, flags, widths and precisions follow Go's fmt package for the kinds of Any:
//   %v %+v (same as %v) %s %d %x %X %o %O %b %c %q %U %p %e %E %f %F %g %G %t %T %%,
//   flags - + # 0 and blank, width and precision as digits or `*` (an integer operand).
// Default text forms (%v): nil "<nil>"; true/false; integers in decimal; floats in the
// shortest form that reads back (float32 as float32), exponent form below 1e-4 and from
// 1e+06 on ("1e+06", "1.5e-05"); texts as they are; Bytes as "[1 2 3]"; lists "[a b c]";
// maps "map[k:v k2:v2]" with sorted keys (nil first, then by kind, then by value); Time and
// Duration by their String(); Error by its text (a nil Error is nil); objects by
// Object::String(); functions by their address (0x…).
// Widths count characters (UTF-8 code points), not bytes; precision on a text cuts it
// to that many characters.
// Faults are written into the text as Go does: a wrong verb "%!d(string=hi)", a missing
// operand "%!d(MISSING)", operands left over "%!(EXTRA int=1, string=x)", a format ending
// in the middle of a verb "%!(NOVERB)", a `*` without an integer "%!(BADWIDTH)" or
// "%!(BADPREC)".
// Where Go's output rests on the memory layout of its own types the forms are ours: a
// wrong verb on a Time, an Error or an object shows its text ("%!d(time.Time=…)",
// "%!d(*errors.errorString=&{boom})", "%!d(*T=…)"); %#v prints as %v; argument indexes
// ("%[2]d") are not supported.
// %x/%X on floats give Go's hexadecimal float form ("0x1.8p+01"), %b on floats
// mantissa and binary exponent ("4503599627370496p-52").
#include <cstddef>
#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"

namespace ephgate {

// Formats args by format into a new text.
std::string SprintfV(std::string_view format, const Any* args, size_t n);
// Appends the formatted text to out (one buffer for many pieces).
void AppendSprintfV(std::string& out, std::string_view format, const Any* args, size_t n);
// An error whose text is the formatted text; %w takes an Error and prints it as %v.
Error ErrorfV(std::string_view format, const Any* args, size_t n);

// The %v text form of one value.
std::string ToText(const Any& v);
// The operands in their %v forms, a blank between two neighbours when neither is a text.
std::string SprintV(const Any* args, size_t n);
// The operands in their %v forms, a blank between every two, and a trailing "\n".
std::string SprintlnV(const Any* args, size_t n);

// Shortest decimal form of v that reads back as the same value (bits 32: as float32),
// Go's %v style: exponent form ("1e+06", "1e-05", at least two exponent digits) when
// the decimal exponent is below -4 or at least exp_limit, else positional ("100000",
// "0.0001", "3.14"). NaN, +Inf and -Inf are written so.
std::string FormatFloatShortest(double v, int bits, int exp_limit = 6);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfV(format, nullptr, 0);
  } else {
    const Any a[] = {Any(args)...};
    return SprintfV(format, a, sizeof...(A));
  }
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfV(format, nullptr, 0);
  } else {
    const Any a[] = {Any(args)...};
    return ErrorfV(format, a, sizeof...(A));
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const Any a[] = {Any(args)...};
    return SprintV(a, sizeof...(A));
  }
}

template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const Any a[] = {Any(args)...};
    return SprintlnV(a, sizeof...(A));
  }
}

}  // namespace ephgate
