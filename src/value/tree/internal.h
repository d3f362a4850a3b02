#pragma once
// Internal helpers shared by the node, reader and writer sources.
#include <cstdint>
#include <string>
#include <string_view>

#include "value/tree/tq_value.h"

namespace ephgate::value::detail {

// Deepest tree the recursive walks (writers, copies, comparison, merge) accept;
// a deeper or cyclic tree panics instead of exhausting the stack.
inline constexpr int kMaxWalkDepth = 4096;
[[noreturn]] void PanicTooDeep();

// "2021-03-04 05:06:07" in local time for nanoseconds since 1970.
void AppendLocalDateText(std::string& out, int64_t ns);
// {"$oid":"…"}, {"Decimal128":"…"} or Bin(…) of a binary node's payload.
void AppendBinaryForm(std::string& out, uint8_t ext_type, std::string_view payload);
// Case-insensitive comparison by Unicode simple case folding.
bool EqualFoldUtf8(std::string_view a, std::string_view b);

}  // namespace ephgate::value::detail
