// Day counts from 1899-12-30 local time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/tree/day_count.h"

namespace ephgate::value {
namespace {

Time local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return Time::Date(y, mo, d, h, mi, s, int64_t{ms} * 1000000, Local());
}

TEST(DelphiTime, ToTimeCountsLocalCalendarDays) {
  struct Case {
    double x;
    Time want;
  } cases[] = {
      {0, local(1899, 12, 30, 0, 0, 0)},
      {1.5, local(1899, 12, 31, 12, 0, 0)},
      {45000.25, local(2023, 3, 15, 6, 0, 0)},
      // Negative counts move back in both parts: 30 hours before the base.
      {-1.25, local(1899, 12, 28, 18, 0, 0)},
      // Summer time: a day count is wall-clock time.
      {45444.5, local(2024, 6, 1, 12, 0, 0)},
      {45444.0 + 1.0 / 48, local(2024, 6, 1, 0, 30, 0)},
  };
  for (const auto& c : cases) {
    Time t = TDateTime(c.x).ToTime();
    EXPECT_TRUE(t.Equal(c.want)) << c.x << " gives " << t.String() << ", want " << c.want.String();
    EXPECT_EQ(t.Location(), Local());
  }
  EXPECT_TRUE(DelphiBaseTime().Equal(local(1899, 12, 30, 0, 0, 0)));
}

TEST(DelphiTime, RoundTripsToTheMillisecond) {
  EXPECT_EQ(double(Time2DelphiTime(Time())), 0.0);
  // Near local midnight in summer and winter, before and after 1970.
  Time times[] = {local(2024, 6, 1, 0, 30, 0, 250), local(2024, 1, 15, 23, 59, 59, 999), local(1950, 7, 1, 0, 0, 1),
                  local(2099, 12, 31, 12, 34, 56, 789), local(1899, 12, 30, 0, 0, 0)};
  for (const Time& t : times) {
    TDateTime d = Time2DelphiTime(t);
    Time back = d.ToTime();
    EXPECT_LE(std::llabs(back.Sub(t).Milliseconds()), 1)
        << t.String() << " -> " << double(d) << " -> " << back.String();
  }
  TDateTime w;
  w.WrapTime2Self(local(1899, 12, 31, 18, 0, 0));
  EXPECT_DOUBLE_EQ(double(w), 1.75);
}

TEST(DelphiTime, OutOfRangeCountsAreSafe) {
  EXPECT_TRUE(TDateTime(std::nan("")).ToTime().IsZero());
  EXPECT_EQ(TDateTime(1e300).ToTime().Year(), 9999);
  EXPECT_EQ(TDateTime(-1e300).ToTime().Year(), 1);
  EXPECT_EQ(TDateTime(std::numeric_limits<double>::infinity()).ToTime().Year(), 9999);
}

}  // namespace
}  // namespace ephgate::value
