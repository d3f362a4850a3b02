#include "utils/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ephgate::utils {
namespace {

using Pair = std::pair<std::string, std::string>;

TEST(TextHex, BufToHexStr) {
  const Bytes b = {0x0A, 0xFF};
  EXPECT_EQ(BufToHexStr(b, 0, " "), "0A FF ");
  EXPECT_EQ(BufToHexStr(b, 1, " "), "0A ");
  EXPECT_EQ(BufToHexStr(b, 0, ""), "0AFF");
  EXPECT_EQ(BufToHexStr(b, -3, ","), "0A,FF,");
  EXPECT_EQ(BufToHexStr(b, 99, "-"), "0A-FF-");
  EXPECT_EQ(BufToHexStr(Bytes{}, 0, " "), "");
  EXPECT_EQ(BufToHexStr(Bytes{0x00, 0x5c}, 0, ", "), "00, 5C, ");
  EXPECT_EQ(Binary2Hex(Bytes{0x00, 0xAB, 0x7F}), "00AB7F");
  EXPECT_EQ(Binary2Hex(Bytes{}), "");
}

TEST(TextHex, HexToIntAndHexValue) {
  const struct {
    const char* text;
    uint8_t want;
  } cases[] = {
      {"4F", 0x4F},
      {"14F", 0x4F},
      {"", 0},
      {"ff", 0xFF},
      {"Ab", 0xAB},
      {"0", 0},
      {"7", 7},
      // Any other character counts as its code minus 55.
      {"G", uint8_t('G' - 55)},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToInt(c.text), c.want) << c.text;
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('!'), uint8_t('!' - 55));  // wraps modulo 256
  EXPECT_EQ(HexValue(U'中'), uint8_t(0x4E2D - 55));
}

TEST(TextHex, DecimalToAny) {
  const struct {
    int64_t n;
    int base;
    const char* want;
  } cases[] = {
      {0, 16, ""},    {255, 16, "FF"}, {10, 2, "1010"},
      {35, 16, "23"}, {8, 8, "10"},    {-1, 16, ""},
      {10, 1, ""},    {10, 17, ""},    {INT64_MAX, 16, "7FFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalToAny(c.n, c.base), c.want) << c.n << " base " << c.base;
}

TEST(TextSplit, Split2Str) {
  EXPECT_EQ(Split2Str("a-b-c", "-"), Pair("a", "b-c"));
  EXPECT_EQ(Split2Str("abc", "-"), Pair("abc", ""));
  EXPECT_EQ(Split2Str("", "-"), Pair("", ""));
  EXPECT_EQ(Split2Str("key==v", "=="), Pair("key", "v"));
  EXPECT_EQ(Split2Str("-x", "-"), Pair("", "x"));
  EXPECT_EQ(Split2Str("abc", ""), Pair("a", "bc"));
  EXPECT_EQ(Split2Str("中文", ""), Pair("中", "文"));
}

TEST(TextSplit, RangeStringSep2) {
  std::vector<std::pair<int, std::string>> seen;
  auto all = [&](int i, std::string_view p) {
    seen.emplace_back(i, std::string(p));
    return true;
  };
  EXPECT_EQ(RangeStringSep2(";a,,b;", all, ',', ';'), 4);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, ""}, {1, "a"}, {2, ""}, {3, "b"}}));

  seen.clear();
  auto stopAtA = [&](int i, std::string_view p) {
    seen.emplace_back(i, std::string(p));
    return p != "a";
  };
  EXPECT_EQ(RangeStringSep2(";a,,b;", stopAtA, ',', ';'), 2);
  EXPECT_EQ(seen.size(), 2u);

  seen.clear();
  EXPECT_EQ(RangeStringSep2("", all, ',', ';'), 0);
  EXPECT_EQ(RangeStringSep2("x", all, ',', ';'), 1);
  seen.clear();
  EXPECT_EQ(RangeStringSep2("甲、乙，丙", all, U'、', U'，'), 3);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "甲"}, {1, "乙"}, {2, "丙"}}));
}

TEST(TextSplit, CutPrefixByRune) {
  const struct {
    const char* text;
    int64_t n;
    bool keep;
    Pair want;
  } cases[] = {
      {"/plug/x", 0, false, {"", "/plug/x"}},   {"/plug/x", 0, true, {"/", "plug/x"}},
      {"plug/x/y", 1, false, {"plug/x", "/y"}}, {"plug/x/y", 1, true, {"plug/x/", "y"}},
      {"plug/x/y", 0, false, {"plug", "/x/y"}}, {"plug/x/y", 2, false, {"", "plug/x/y"}},
      {"plug", 0, false, {"", "plug"}},         {"", 0, true, {"", ""}},
      {"a/b", -1, false, {"a", "/b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CutPrefixByRune(c.text, c.n, c.keep, '/'), c.want) << c.text << " n=" << c.n << " keep=" << c.keep;
  EXPECT_EQ(CutPrefixByRune("中/文/字", 1, false, '/'), Pair("中/文", "/字"));
  EXPECT_EQ(CutPrefixByRune("中。文", 0, true, U'。'), Pair("中。", "文"));
}

TEST(TextSplit, CutPrefixFuncCallsThePredicateUntilItMatches) {
  int calls = 0;
  auto digit = [&](char32_t r) {
    ++calls;
    return r >= '0' && r <= '9';
  };
  EXPECT_EQ(CutPrefixFunc("ab1cd2", false, digit), Pair("ab", "1cd2"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(CutNPrefixFunc("ab1cd2ef", 1, true, digit), Pair("ab1cd2", "ef"));
  EXPECT_EQ(CutPrefixFunc("abc", true, digit), Pair("", "abc"));
}

TEST(TextSplit, GetBetween) {
  const struct {
    const char* text;
    const char* b;
    const char* e;
    int64_t index;
    const char* want;
  } cases[] = {
      {"a$$x$$b$$y$$", "$$", "$$", 1, "y"},
      {"a$$x$$b$$y$$", "$$", "$$", 0, "x"},
      {"a$$x$$b$$y$$", "$$", "$$", 2, ""},
      {"a$$x$$b$$y$$", "$$", "$$", -1, ""},
      {"<a><b>", "<", ">", 1, "b"},
      {"<a", "<", ">", 0, ""},
      {"abc", "", "", 0, ""},
      {"a]b]", "", "]", 1, "b"},
      {"", "<", ">", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBetween(c.text, c.b, c.e, c.index), c.want) << c.text << " " << c.index;
}

TEST(TextSearch, StrIndex) {
  const std::vector<std::string> list = {"Alpha", "beta", "ÄRGER", "beta"};
  EXPECT_EQ(StrIndex("beta", list), 1);
  EXPECT_EQ(StrIndex("alpha", list), -1);
  EXPECT_EQ(StrIndex("x", {}), -1);
  EXPECT_EQ(StrIndexIgnoreCase("alpha", list), 0);
  EXPECT_EQ(StrIndexIgnoreCase("BETA", list), 1);
  EXPECT_EQ(StrIndexIgnoreCase("ärger", list), 2);
  EXPECT_EQ(StrIndexIgnoreCase("gamma", list), -1);
}

TEST(TextCut, LeftStr) {
  EXPECT_EQ(LeftStr("中文abc", 2), "中文");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(LeftStr("ab", 0), "");
  EXPECT_EQ(LeftStr("ab", -1), "");
  EXPECT_EQ(LeftStr("a\xff"
                    "b",
                    2),
            "a\xef\xbf\xbd");
  EXPECT_EQ(LeftStr("a\xff"
                    "b",
                    9),
            "a\xef\xbf\xbd"
            "b");
}

TEST(TextCut, TrimAndCombine) {
  EXPECT_EQ(Trim(" \t\r\nab c\n\t "), "ab c");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\vx\v"), "\vx\v");  // only blanks, CR, LF and tabs
  EXPECT_EQ(CombineIfNotEmpty("-", "x"), "-x");
  EXPECT_EQ(CombineIfNotEmpty("-", ""), "");
}

TEST(TextCut, AddPrefixForWidth) {
  const struct {
    const char* text;
    int64_t width;
    const char* pad;
    const char* want;
  } cases[] = {
      {"7", 4, "", "   7"},
      {"7", 4, "ab", "aba7"},
      {"1234", 4, "0", "1234"},
      {"12345", 4, "0", "12345"},
      {"7", 3, "0", "007"},
      {"", 2, "x", "xx"},
      {"7", -5, "0", "7"},
      {"7", 3, "中",
       "\xe4\xb8"
       "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddPrefixForWidth(c.text, c.width, c.pad), c.want) << c.text;
}

// The one signed parser behind StrToIntDef, StrToInt64Def, the converters'
// text fallback and the HTTP query integers: signs, ranges and both bases.
TEST(TextNumber, ParseSignedInt) {
  const struct {
    const char* text;
    int64_t lo, hi;
    int base;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", INT64_MIN, INT64_MAX, 10, true, 0},
      {"-0", INT64_MIN, INT64_MAX, 10, true, 0},
      {"+0", INT64_MIN, INT64_MAX, 10, true, 0},
      {"+12", INT64_MIN, INT64_MAX, 10, true, 12},
      {"-12", INT64_MIN, INT64_MAX, 10, true, -12},
      {"000000000000000000000000000042", INT64_MIN, INT64_MAX, 10, true, 42},
      {"9223372036854775807", INT64_MIN, INT64_MAX, 10, true, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, 10, true, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, 10, false, 0},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, 10, false, 0},
      {"18446744073709551616", INT64_MIN, INT64_MAX, 10, false, 0},
      {"2147483647", INT32_MIN, INT32_MAX, 10, true, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MAX, 10, true, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, 10, false, 0},
      {"-2147483649", INT32_MIN, INT32_MAX, 10, false, 0},
      {"-1", 0, 100, 10, false, 0},
      {"101", 0, 100, 10, false, 0},
      {"", INT64_MIN, INT64_MAX, 10, false, 0},
      {"+", INT64_MIN, INT64_MAX, 10, false, 0},
      {"-", INT64_MIN, INT64_MAX, 10, false, 0},
      {"+-1", INT64_MIN, INT64_MAX, 10, false, 0},
      {"-+1", INT64_MIN, INT64_MAX, 10, false, 0},
      {"--1", INT64_MIN, INT64_MAX, 10, false, 0},
      {" 1", INT64_MIN, INT64_MAX, 10, false, 0},
      {"1 ", INT64_MIN, INT64_MAX, 10, false, 0},
      {"1a", INT64_MIN, INT64_MAX, 10, false, 0},
      {"1.0", INT64_MIN, INT64_MAX, 10, false, 0},
      {"\xef\xbc\x91", INT64_MIN, INT64_MAX, 10, false, 0},
      {"ff", INT64_MIN, INT64_MAX, 16, true, 255},
      {"-FF", INT64_MIN, INT64_MAX, 16, true, -255},
      {"7fffffffffffffff", INT64_MIN, INT64_MAX, 16, true, INT64_MAX},
      {"-8000000000000000", INT64_MIN, INT64_MAX, 16, true, INT64_MIN},
      {"8000000000000000", INT64_MIN, INT64_MAX, 16, false, 0},
      {"0x10", INT64_MIN, INT64_MAX, 16, false, 0},
      {"g", INT64_MIN, INT64_MAX, 16, false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 99;
    EXPECT_EQ(ParseSignedInt(c.text, c.lo, c.hi, got, c.base), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.want : 99) << c.text;
  }
}

TEST(TextNumber, StrToIntDef) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"2147483648", 5},
      {"-2147483648", -2147483648},
      {"2147483647", 2147483647},
      {"+12", 12},
      {"-0", 0},
      {"1 2", 5},
      {" 1", 5},
      {"", 5},
      {"+", 5},
      {"0x10", 5},
      {"1.0", 5},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, 5), c.want) << c.text;
}

TEST(TextNumber, StrToInt64Def) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0x1A", 26},
      {"0X1A", 7},
      {"0xff", 255},
      {"0x-1a", -26},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 7},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"0x8000000000000000", 7},
      {"0x", 7},
      {"0xg", 7},
      {"", 7},
      {"-12", -12},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt64Def(c.text, 7), c.want) << c.text;
}

TEST(TextNumber, StrToFloat64Def) {
  const struct {
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {"1.5", true, 1.5},        {"-2e3", true, -2000},
      {"+.5", true, 0.5},        {"5.", true, 5},
      {"1_000.5", true, 1000.5}, {"0x1.8p1", true, 3},
      {"0X_1p-2", true, 0.25},   {"1e-400", true, 0},  // underflow reads as zero
      {"inf", true, INFINITY},   {"-Infinity", true, -INFINITY},
      {"1e400", false, 0},       {"0x1.8", false, 0},  // a hexadecimal mantissa needs its exponent
      {"1__0", false, 0},        {"_1", false, 0},
      {"1_", false, 0},          {"1_.5", false, 0},
      {".", false, 0},           {"", false, 0},
      {"1e", false, 0},          {" 1", false, 0},
      {"1,5", false, 0},         {"+nan", false, 0},
      {"infx", false, 0},        {"in", false, 0},
  };
  for (const auto& c : cases) {
    const double got = StrToFloat64Def(c.text, 42);
    EXPECT_EQ(got, c.ok ? c.want : 42.0) << c.text;
  }
  EXPECT_TRUE(std::isnan(StrToFloat64Def("NaN", 1)));
}

TEST(TextNumber, StrToFloat32Def) {
  EXPECT_EQ(StrToFloat32Def("0.1", 9), 0.1f);
  EXPECT_EQ(StrToFloat32Def("3.4028234e38", 9), 3.4028234e38f);
  EXPECT_EQ(StrToFloat32Def("1e39", 9), 9);  // beyond the 32-bit range
  EXPECT_EQ(StrToFloat32Def("1e300", 9), 9);
  EXPECT_EQ(StrToFloat32Def("abc", 9), 9);
  EXPECT_EQ(StrToFloat32Def("-INF", 9), -INFINITY);
}

TEST(TextRandom, AlphabetsAndLengths) {
  for (int64_t n : {int64_t(0), int64_t(-3)}) {
    EXPECT_EQ(RandHexString(n), "");
    EXPECT_EQ(RandKeyString(n), "");
  }
  const std::string hex = RandHexString(24), key = RandKeyString(24);
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
  EXPECT_NE(RandKeyString(24), key);
  // Every character of the alphabet turns up in a long draw.
  const std::string many = RandKeyString(36 * 200);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 36u);
  const std::string manyHex = RandHexString(16 * 200 + 1);
  EXPECT_EQ(manyHex.size(), 16u * 200 + 1);
  EXPECT_EQ(std::set<char>(manyHex.begin(), manyHex.end()).size(), 16u);
}

TEST(TextRandom, ConcurrentDrawsGiveDistinctKeys) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&got, i] {
      for (int k = 0; k < kEach; ++k) got[i].push_back(k % 2 ? RandKeyString(24) : RandHexString(24));
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(TextBytes, TrimPrefixAndByteSets) {
  const Bytes reply = {'I', 'C', 'Y', ' ', '2', '0', '0', ' ', 'O', 'K', '\r', '\n', 0xD3, 0x00};
  auto [rest, found] = TrimPrefixBuf(reply, "ICY 200 OK");
  EXPECT_TRUE(found);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.data(), reply.data() + 10);  // shares the storage
  auto [same, none] = TrimPrefixBuf(reply, "HTTP/1.1");
  EXPECT_FALSE(none);
  EXPECT_EQ(same.size(), reply.size());
  EXPECT_TRUE(TrimPrefixBuf(Bytes{}, "").second);
  EXPECT_FALSE(TrimPrefixBuf(Bytes{'I'}, "ICY").second);

  const ByteView body = TrimPrefixBytes(rest, "\r\n");
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0], 0xD3);
  EXPECT_TRUE(TrimPrefixBytes(Bytes{'\r', '\n'}, "\r\n").empty());
  EXPECT_EQ(TrimPrefixBytes(Bytes{'a'}, "").size(), 1u);
  EXPECT_TRUE(CheckByteIn('\n', "\r\n"));
  EXPECT_FALSE(CheckByteIn('x', "\r\n"));
  EXPECT_TRUE(CheckByteIn(0xD3, Bytes{0x01, 0xD3}));
}

TEST(TextValues, Bool2StrAndObjectHexAddr) {
  EXPECT_EQ(Bool2Str(true), "true");
  EXPECT_EQ(Bool2Str(false), "false");
  auto obj = std::make_shared<Object>();
  const std::string addr = ObjectHexAddr(Any(obj));
  EXPECT_EQ(addr.rfind("0x", 0), 0u) << addr;
  EXPECT_EQ(addr, ObjectHexAddr(Any(obj)));
  EXPECT_NE(addr, ObjectHexAddr(Any(std::make_shared<Object>())));
}

TEST(TextTask, TaskIdsAreStableAndDistinct) {
  const uint64_t mine = GetCurrentTaskID();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentTaskID(), mine);
  uint64_t a = 0, b = 0;
  std::thread ta([&] { a = GetCurrentTaskID(); });
  std::thread tb([&] { b = GetCurrentTaskID(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, mine);
  EXPECT_NE(b, mine);
  EXPECT_NE(a, 0u);
}

}  // namespace
}  // namespace ephgate::utils
