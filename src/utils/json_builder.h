#pragma once
// JSONBuilder: flat JSON object text from key/value pairs, on a BytesBuilder.
//
// It does not track nesting or separators: the caller writes "{", "}" and ","
// where they belong, or uses AddObject/AddValues, which do. Keys and the text
// forms of values are escaped as JSON text, so what it writes is valid JSON
// whatever the keys and values hold. Like BytesBuilder it belongs to one task
// at a time and must not be copied once written.
#include <span>
#include <string>
#include <string_view>

#include "base/any.h"
#include "utils/bytes_builder.h"

namespace ephgate::utils {

class JSONBuilder {
 public:
  // "{", "}" and the member separator ",".
  void ObjectBegin();
  void ObjectEnd();
  void Spliter();
  // "key":value with the value as ToJSONValString writes it; no separator.
  JSONBuilder& Add(std::string_view key, const Any& value);
  // "key":"text" with the text escaped by EscapeJsonStr; no separator.
  JSONBuilder& AddEscapeStr(std::string_view key, std::string_view text);
  // The pairs (key, value, key, value, …) as members separated by ","; a pair
  // whose key is not a text is skipped. An odd count panics with
  // "kv Pairs 长度必须是双数" before anything is written.
  JSONBuilder& AddValues(const AnyList& kv);
  // "{", AddValues of the pairs, "}".
  JSONBuilder& AddObject(const AnyList& kv);

  std::span<const uint8_t> Bytes() const { return b_.Bytes(); }
  const std::string& String() const { return b_.String(); }
  BytesBuilder& Builder() { return b_; }

 private:
  BytesBuilder b_;
};

inline JSONBuilder NewJSONBuilder() { return JSONBuilder(); }

// The JSON object text of the pairs, as AddObject writes it.
std::string BuildJSONString(const AnyList& kv = {});

// The JSON text of one value: nil as null; booleans; floats with six decimals
// ("%f"), NaN and infinities as null; integers in decimal; a time as
// "2006-01-02 15:04:05" in its own zone ("" for the zero time); a text as a
// JSON string; any other value as its text form (%v) in a JSON string.
std::string ToJSONValString(const Any& v);
// Appends ToJSONValString of v.
void AppendJSONVal(std::string& out, const Any& v);

}  // namespace ephgate::utils
