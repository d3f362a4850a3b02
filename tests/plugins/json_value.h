#pragma once
// JSON text as a super value, for the plugins tests.
#include <gtest/gtest.h>

#include <string>

#include "value/super/super_value.h"

namespace pluginstest {

// The super value of a JSON text; a text that does not parse fails the test.
inline ephgate::value::SuperValue JSON(const std::string& text) {
  auto [v, err] = ephgate::value::NewSVFromBuf(text);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return v;
}

}  // namespace pluginstest
