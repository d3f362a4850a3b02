#include "utils/json_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/panic.h"
#include "utils_test_util.h"

namespace ephgate::utils {
namespace {

const char kOdd[] = "kv Pairs 长度必须是双数";

class Named : public Object {
 public:
  explicit Named(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

TEST(BuildJSONString, Objects) {
  EXPECT_EQ(BuildJSONString(), "{}");
  EXPECT_EQ(BuildJSONString({"name", "x", "n", 3, "ok", true}), R"({"name":"x","n":3,"ok":true})");
  EXPECT_EQ(BuildJSONString({"none", nullptr}), R"({"none":null})");
  EXPECT_EQ(test::PanicText([] { BuildJSONString({"a", 1, "b"}); }), kOdd);
}

TEST(JSONBuilder, AddValuesSkipsPairsWhoseKeyIsNoText) {
  JSONBuilder b;
  b.AddValues({7, "a", "k", "b"});
  EXPECT_EQ(b.String(), R"("k":"b")");
  JSONBuilder c;
  c.AddValues({7, "a", "k", "b", Any::Int64(8), "c", "m", 1});
  EXPECT_EQ(c.String(), R"("k":"b","m":1)");
}

TEST(JSONBuilder, OddPairListsWriteNothing) {
  JSONBuilder b;
  EXPECT_EQ(test::PanicText([&] { b.AddValues({"a", 1, "b"}); }), kOdd);
  EXPECT_EQ(b.String(), "");
  // AddObject has written its "{" by then.
  EXPECT_EQ(test::PanicText([&] { b.AddObject({"a"}); }), kOdd);
  EXPECT_EQ(b.String(), "{");
}

TEST(JSONBuilder, HandWrittenObject) {
  JSONBuilder b;
  b.ObjectBegin();
  b.Add("id", Any::Uint32(5)).Spliter();
  b.AddEscapeStr("msg", "中 é \"q\"\n");
  b.Spliter();
  b.Add("list", AnyList{1, "a"});
  b.ObjectEnd();
  EXPECT_EQ(b.String(), "{\"id\":5,\"msg\":\"\\u4E2D é \\\"q\\\"\\n\",\"list\":\"[1 a]\"}");
  EXPECT_EQ(b.Bytes().size(), b.String().size());
}

TEST(JSONBuilder, KeysAreEscaped) {
  JSONBuilder b;
  b.Add("a\"b\\c\x01", 1);
  EXPECT_EQ(b.String(), "\"a\\\"b\\\\c\\u0001\":1");
  JSONBuilder c;
  c.AddEscapeStr("line\nbreak", "v");
  EXPECT_EQ(c.String(), "\"line\\nbreak\":\"v\"");
  EXPECT_EQ(BuildJSONString({"tab\there", 1}), "{\"tab\\there\":1}");
}

TEST(JSONBuilder, CopiedAfterUseIsRefused) {
  JSONBuilder a;
  a.ObjectBegin();
  JSONBuilder copy = a;
  EXPECT_EQ(test::PanicText([&] { copy.ObjectEnd(); }), "utils: illegal use of non-zero BytesBuilder copied by value");
  a.ObjectEnd();
  EXPECT_EQ(a.String(), "{}");
}

TEST(ToJSONValString, Kinds) {
  const ZonePtr cst = FixedZone("CST", 8 * 3600);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Any v;
    std::string want;
  } cases[] = {
      {Any(), "null"},
      {true, "true"},
      {false, "false"},
      {0.25, "0.250000"},
      {1.5, "1.500000"},
      {Any::Float32(0.1f), "0.100000"},
      {-2.0, "-2.000000"},
      // JSON has no not-a-number or infinity.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {Any::Float32(-inf), "null"},
      {42, "42"},
      {Any::Int8(-5), "-5"},
      {Any::Int32(-2147483647 - 1), "-2147483648"},
      {Any::Uint8(255), "255"},
      {Any::Uint64(UINT64_MAX), "18446744073709551615"},
      {Time(), "\"\""},
      {Time::Date(2026, 12, 14, 8, 5, 9, 123456789, cst), "\"2026-12-14 08:05:09\""},
      {"x", "\"x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash\ttab", "\"back\\\\slash\\ttab\""},
      {"ctl\x01\x1f", "\"ctl\\u0001\\u001F\""},
      {"中文", "\"中文\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {Duration(1500 * 1000 * 1000), "\"1.5s\""},
      {Error::New("it \"failed\""), "\"it \\\"failed\\\"\""},
      {Any(std::make_shared<Named>("obj\n\"x\"")), "\"obj\\n\\\"x\\\"\""},
      {Bytes{1, 2}, "\"[1 2]\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSONValString(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace ephgate::utils
