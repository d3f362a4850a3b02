// Day counts, JSON date texts, escaping and the number parsers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "value/date_num.h"
#include "value/json_reader.h"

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
    EXPECT_LE(std::llabs(back.Sub(t).Milliseconds()), 1) << t.String() << " -> " << double(d) << " -> " << back.String();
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

TEST(UnixNano, WholeRangeRoundTrips) {
  for (int64_t ns : {INT64_MIN, INT64_MIN + 1, int64_t(-1), int64_t(0), int64_t(1), int64_t(-1500000000), INT64_MAX}) {
    const Time t = TimeFromUnixNano(ns);
    EXPECT_EQ(t.UnixNano(), ns) << ns;
    EXPECT_GE(t.Nanosecond(), 0);
    EXPECT_LT(t.Nanosecond(), 1000000000);
  }
}

TEST(JsonDateText, Forms) {
  struct Case {
    const char* text;
    int64_t ns;       // when ok
    const char* err;  // "" when ok
  } cases[] = {
      {"/Date(1600000000123)/", 1600000000123000000, ""},  // milliseconds kept
      {"Date(999999999)", 999999999000000000, ""},         // nine digits: seconds
      {"Date(1600000000)", 1600000000000000, ""},          // ten digits: milliseconds
      {"/Date(1600000000123+0800)/", 1600000000123000000, ""},
      {"/Date(1600000000123-0130)/", 1600000000123000000, ""},
      {"/Date()/", 0, "invalidate json dateTime format"},
      {"Date(5", 0, "invalidate json dateTime format"},
      {"/Date(12a)/", 0, "invalidate json dateTime format"},
      {"/Date(5)", 0, "invalidate json dateTime format"},
      {"/Date(-5)/", 0, "cannot parse int64 from empty string"},
      {"/Date(1600000000+8)/", 0, "invalidate json dateTime format"},
      {"/Date(1600000000+xy)/", 0, "invalidate json dateTime format"},
      {"/Date(12x+0800)/", 0, "unparsed tail left after parsing int64 form \"12x\": \"x\""},
      // Instants beyond 64-bit nanoseconds stay texts.
      {"/Date(99999999999999999)/", 0, "invalidate json dateTime format"},
      {"/Date(9223372036854775807)/", 0, "invalidate json dateTime format"},
      {"/Date(99999999999999999999)/", 0, "invalidate json dateTime format"},
      {"date(5)", 0, "invalidate json dateTime format"},
  };
  for (const auto& c : cases) {
    auto [t, err] = ParserJsonTime(c.text);
    if (*c.err) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Text(), c.err) << c.text;
      int64_t ns;
      EXPECT_FALSE(ParseJsonTimeNs(c.text, ns)) << c.text;
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(t.UnixNano(), c.ns) << c.text;
      EXPECT_EQ(t.Location(), Local());
    }
  }
  EXPECT_EQ(ParserJsonTime("x").second, ErrJsonDateTime);
}

TEST(Escape, JsonByte) {
  struct Case {
    std::string in;
    const char* unicode;
    const char* utf8;
    std::string read_back;  // what the reader makes of either form
  } cases[] = {
      {"a\t\xC3\xA9\"", "a\\t\\u00E9\\\"", "a\\t\xC3\xA9\\\"", "a\t\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\", "\\b\\f\\n\\r\\\\", "\b\f\n\r\\"},
      {std::string("\x01\x07\x0B\x1F\x00", 5), "\\u0001\\u0007\\u000B\\u001F\\u0000",
       "\\u0001\\u0007\\u000B\\u001F\\u0000", std::string("\x01\x07\x0B\x1F\x00", 5)},
      {"\x7F/", "\x7F/", "\x7F/", "\x7F/"},
      {"\xFF", "\\uFFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // An encoded surrogate is three invalid bytes.
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes", "\\u4E2D\\u6587 long text past sixteen bytes",
       "\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes", "\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes"},
  };
  for (const auto& c : cases) {
    std::string u, k;
    EscapeJsonbyte(c.in, true, u);
    EscapeJsonbyte(c.in, false, k);
    EXPECT_EQ(u, c.unicode);
    EXPECT_EQ(k, c.utf8);
    for (const std::string* esc : {&u, &k}) {
      auto [v, err] = NewValueFromJson("\"" + *esc + "\"", false, false);
      ASSERT_FALSE(err) << *esc;
      EXPECT_EQ(v->StrView(), c.read_back) << *esc;
    }
  }
  std::string dst = "x";
  EscapeJsonbyte("y", false, dst);
  EXPECT_EQ(dst, "xy");
}

TEST(Escape, UnEscape) {
  struct Case {
    const char* in;
    bool url;
    std::string want;
  } cases[] = {
      {"\\q", false, "\\q"},
      {"\\u41x", false, "Ax"},
      {"\\ux", false, "ux"},
      {"a\\", false, "a\\"},
      {"\\u00e9", false, "\xC3\xA9"},
      {"\\uD83D\\uDE00", false, "\xF0\x9F\x98\x80"},
      {"\\uD83D", false, "\xEF\xBF\xBD"},
      {"\\uDE00\\uD83D", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\u12345", false, "\xE1\x88\xB4" "5"},
      {"\\\"\\'\\/\\\\\\a\\b\\f\\n\\r\\t\\v", false, "\"'/\\\a\b\f\n\r\t\v"},
      {"%20", false, "%20"},
      {"%20+", true, " +"},
      {"%41", true, "%41"},
      {"%0A", true, "%0A"},
      {"%4", true, "%4"},
      {"%4x", true, "%4x"},
      {"a%", true, "a%"},
      {"%zz", true, "%zz"},
      {"%C3%A9", true, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    UnEscapeStr(c.in, c.url, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
  EXPECT_EQ(ParserEscapeStr("a\\nb"), "a\nb");
}

TEST(Hex, UpperCaseDigits) {
  const uint8_t b[] = {0x01, 0xAB, 0xFF, 0x00};
  EXPECT_EQ(Bin2Hex(b), "01ABFF00");
  std::string d = "x";
  Binary2Hex(std::string_view("\x10", 1), d);
  EXPECT_EQ(d, "x10");
}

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
