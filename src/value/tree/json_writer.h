#pragma once
// The JSON writers of the value tree: compact text on one line, or indented
// text with CR LF line ends and two spaces per level. Keys are written in the
// stored order. Both append to one caller buffer.
//
// Every member and element gets a value: not-a-number and infinity nodes are
// written NaN and +Inf (as a double node holding them: NaN, +Inf, -Inf), which
// the reader reads back; a binary node is written {"$oid":"…"} (sub-type 7),
// {"Decimal128":"…"} (sub-type 19) or "Bin(…)" as a string; an extension node
// is written null. A missing node (an entry without node) is written null.
// Date-times are "/Date(ms)/" with dateAsMs (milliseconds truncated toward
// zero, at least ten digits so that the reader takes them as milliseconds:
// "/Date(0000005000)/", "/Date(-0000000001)/"), else the local
// "2006-01-02 15:04:05" text, both as strings. EscapeNone writes keys and texts byte for byte (for
// display; not valid JSON when a text holds a quote or a control character).
#include <cstdint>
#include <string>

#include "value/tree/tq_value.h"

namespace ephgate::value {

void Value2Json(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst);
std::string Value2Json(const TqValue* v, JsonEscapeStyle style, bool dateAsMs);
// Indented text laid out for nesting depth `depth` (0 for a whole document).
void formatValue(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst, int64_t depth);
void Value2FormatJson(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst);
std::string Value2FormatJson(const TqValue* v, JsonEscapeStyle style, bool dateAsMs);

}  // namespace ephgate::value
