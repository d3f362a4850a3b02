#include "utils/cfmod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ephgate::utils {
namespace {

TEST(Cfmod, Values) {
  struct Case {
    double a, b, want;
  } cases[] = {
      {7.5, 2, 1.5}, {-7.5, 2, -1.5}, {7.5, -2, 1.5}, {6, 2, 0}, {0.5, 2, 0.5}, {10.5, 3, 1.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Cfmod(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Cfmod, NonFiniteQuotientGivesNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(Cfmod(1, 0)));
  EXPECT_TRUE(std::isnan(Cfmod(0, 0)));
  EXPECT_TRUE(std::isnan(Cfmod(inf, 2)));
  EXPECT_TRUE(std::isnan(Cfmod(nan, 2)));
  EXPECT_TRUE(std::isnan(Cfmod(2, nan)));
}

}  // namespace
}  // namespace ephgate::utils
