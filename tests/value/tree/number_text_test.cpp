// The number parsers, the shortest float text and the float conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "value/tree/number_text.h"

namespace ephgate::value {
namespace {

TEST(Numbers, ParseInt64) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"", 0, "cannot parse int64 from empty string"},
      {"-", 0, "cannot parse int64 from \"-\""},
      {"+5", 0, "cannot parse int64 from \"+5\""},
      {"12ab", 0, "unparsed tail left after parsing int64 form \"12ab\": \"ab\""},
      {" 1", 0, "cannot parse int64 from \" 1\""},
      {"-123", -123, ""},
      {"0012", 12, ""},
      {"999999999999999999", 999999999999999999, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", std::numeric_limits<int64_t>::max(),
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"1234567890123456789x", 0, "strconv.ParseInt: parsing \"1234567890123456789x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt64(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
    EXPECT_EQ(StrToIntDef(c.in, 77), *c.err ? 77 : c.want) << c.in;
  }
}

TEST(Numbers, ParseFloat) {
  double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double want;
    const char* err;
  } cases[] = {
      {"1.5", 1.5, ""},
      {"-2.5e-3", -0.0025, ""},
      {"1e400", inf, ""},
      {"-1e400", -inf, ""},
      {"1e-400", 0, ""},
      {"INF", inf, ""},
      {"-inf", -inf, ""},
      {"+Inf", inf, ""},
      {"1.e5", 100000, ""},
      {"0.1", 0.1, ""},
      {"100", 100, ""},
      {"9007199254740993", 9007199254740992.0, ""},
      {"0.30000000000000004", 0.30000000000000004, ""},
      {"-65.613616999999977", -65.613616999999977, ""},
      {"123456789012345678e-5", 1234567890123.45678, ""},
      {"1.23456789012345678901", 1.23456789012345678901, ""},
      {"2.2250738585072014e-308", 2.2250738585072014e-308, ""},
      {"4.9406564584124654e-324", 4.9406564584124654e-324, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"", 0, "cannot parse float64 from empty string"},
      {"-", 0, "cannot parse float64 from \"-\""},
      {"1.", 0, "cannot parse fractional part in \"1.\""},
      {"1e", 0, "cannot parse exponent in \"1e\""},
      {"1e+", 0, "cannot parse exponent in \"1e+\""},
      {"1.5x", 0, "cannot parse float64 from \"1.5x\""},
      {"1e5x", 0, "cannot parse float64 from \"1e5x\""},
      {".5", 0, "unparsed tail left after parsing float64 from \".5\": \".5\""},
      {"infinity", 0, "unparsed tail left after parsing float64 from \"infinity\": \"infinity\""},
      {"1e301x", 0, "cannot parse float64 from \"1e301x\""},
      {"1.2345678901234567890x", 0,
       "cannot parse mantissa in \"1.2345678901234567890x\": strconv.ParseFloat: parsing "
       "\"1.2345678901234567890x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseFloat(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (!*c.err) {
      EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.want)) << c.in << " gives " << v;
      EXPECT_EQ(std::bit_cast<uint64_t>(StrToFloatDef(c.in, 9)), std::bit_cast<uint64_t>(c.want)) << c.in;
    } else {
      EXPECT_EQ(StrToFloatDef(c.in, 9), 9) << c.in;
    }
  }
  auto [n, err] = ParseFloat("NaN");
  EXPECT_FALSE(err);
  EXPECT_EQ(std::bit_cast<uint64_t>(n), 0x7FF8000000000001ULL);
}

TEST(Numbers, ParseFloatAgreesWithStrtod) {
  // Correct rounding on random decimal texts of up to 20 digits.
  uint64_t s = 88172645463325252ULL;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (next() & 1) t += '-';
    int digits = 1 + static_cast<int>(next() % 20);
    for (int d = 0; d < digits; ++d) t += static_cast<char>('0' + next() % 10);
    if (next() % 3) t.insert(t.size() - static_cast<size_t>(next() % digits), ".");
    if (t.back() == '.') t += '5';
    if (t[0] == '.' || (t[0] == '-' && t[1] == '.')) t.insert(t[0] == '-' ? 1 : 0, "0");
    if (next() % 2) t += "e" + std::to_string(static_cast<int>(next() % 60) - 30);
    auto [v, err] = ParseFloat(t);
    ASSERT_FALSE(err) << t << ": " << err.Text();
    double want = std::strtod(t.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(want)) << t;
  }
}

TEST(Numbers, ShortestPositionalText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {double(0.1f), "0.10000000149011612"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {100, "100"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendDouble(s, c.v);
    EXPECT_EQ(s, c.want);
  }
  std::string tiny;
  AppendDouble(tiny, 5e-324);
  EXPECT_EQ(tiny.size(), 326u);
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), 5e-324);
}

TEST(Numbers, ConversionsSaturate) {
  EXPECT_EQ(TruncToInt64(-2.9), -2);
  EXPECT_EQ(TruncToInt64(1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncToInt64(std::nan("")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncToInt64(9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ToFloat32(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(ToFloat32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(ToFloat32(double(std::numeric_limits<float>::max())), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(ToFloat32(std::nan(""))));
}

}  // namespace
}  // namespace ephgate::value
