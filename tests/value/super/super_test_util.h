#pragma once
// Super values from JSON text and back, for the super value tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "value/super/super_value.h"

namespace ephgate::value::testutil {

// The super value of a JSON text; a text that does not parse fails the test.
inline SuperValue FromJson(std::string_view json) {
  auto [v, err] = NewSVFromBuf(json);
  EXPECT_FALSE(err) << json << ": " << err.Text();
  return v;
}

// Compact JSON text of a super value.
inline std::string Compact(const SuperValue& v) { return v.AsJSONStringEx(false, false); }

}  // namespace ephgate::value::testutil
