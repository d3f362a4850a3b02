#pragma once
// JSON text to value trees and back, for the value tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "value/json/reader.h"
#include "value/tree/json_writer.h"

namespace ephgate::value::testutil {

// The tree of a JSON text (cache: of cache nodes); a text that does not parse
// fails the test.
inline TqValuePtr Parse(std::string_view s, bool cache = false) {
  auto [v, err] = NewValueFromJson(s, cache, false);
  EXPECT_FALSE(err) << s << ": " << err.Text();
  return v;
}

// Compact JSON text of a node, UTF-8 kept as it is.
inline std::string Json(const TqValue* v) { return Value2Json(v, EscapeKeepUtf8, true); }
inline std::string Json(const TqValuePtr& v) { return Json(v.get()); }

}  // namespace ephgate::value::testutil
