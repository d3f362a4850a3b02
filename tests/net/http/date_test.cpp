#include "net/http/date.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ephgate::net {
namespace {

TEST(HttpDate, FormatTable) {
  const struct {
    int64_t sec;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHttpDate(c.sec), c.want) << c.sec;
  // The extremes of the second count have a date too.
  EXPECT_EQ(FormatHttpDate(INT64_MIN).substr(0, 5), "Sun, ");
  EXPECT_FALSE(FormatHttpDate(INT64_MAX).empty());
}

TEST(HttpDate, ParseTable) {
  const struct {
    const char* text;
    bool ok;
    int64_t sec;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777}, {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},      {"Tue, 29 Feb 2000 00:00:00 GMT", true, 951782400},
      {"Mon, 29 Feb 2100 00:00:00 GMT", false, 0},        {"Thu, 31 Apr 2021 00:00:00 GMT", false, 0},
      {"Thu, 01 Jan 1970 24:00:00 GMT", false, 0},        {"Thu, 01 Jan 1970 00:00:00 UTC", false, 0},
  };
  for (const auto& c : cases) {
    const auto [sec, ok] = ParseHttpDateUnix(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(sec, c.sec) << c.text;
  }
}

}  // namespace
}  // namespace ephgate::net
