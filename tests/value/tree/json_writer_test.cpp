// Compact and indented JSON text of value trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/json_date.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::Parse;

TEST(JsonWriter, CompactHasNoBlanks) {
  TqValuePtr o = Parse("{ \"a\" : 1 ,\r\n \"b\" : [ true , null ] }");
  EXPECT_EQ(Value2Json(o.get(), EscapeUnicode, true), R"({"a":1,"b":[true,null]})");
  std::string dst = "prefix:";
  Value2Json(o.get(), EscapeNone, false, dst);
  EXPECT_EQ(dst, R"(prefix:{"a":1,"b":[true,null]})");
  EXPECT_EQ(Value2Json(nullptr, EscapeUnicode, true), "null");
}

TEST(JsonWriter, IndentedLayout) {
  TqValuePtr o = Parse(R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(Value2FormatJson(o.get(), EscapeKeepUtf8, true),
            "{\r\n  \"a\":1,\r\n  \"b\":[\r\n    true,\r\n    null\r\n  ]\r\n}");
  EXPECT_EQ(Value2FormatJson(Parse(R"({"e":[]})").get(), EscapeKeepUtf8, true), "{\r\n  \"e\":[\r\n\r\n  ]\r\n}");
  EXPECT_EQ(Value2FormatJson(Parse("{}").get(), EscapeKeepUtf8, true), "{\r\n\r\n}");
  std::string at2;
  formatValue(Parse("[1]").get(), EscapeKeepUtf8, true, at2, 2);
  EXPECT_EQ(at2, "[\r\n      1\r\n    ]");
  std::string s;
  Parse(R"({"k":"v"})")->ToJson(true, EscapeKeepUtf8, true, s);
  EXPECT_EQ(s, "{\r\n  \"k\":\"v\"\r\n}");
}

TEST(JsonWriter, EscapeStyles) {
  TqValuePtr o = NewObject(false);
  o->SetKeyString("k\xC3\xA9", "\xC3\xA9\n\"");
  EXPECT_EQ(Value2Json(o.get(), EscapeUnicode, true), R"({"k\u00E9":"\u00E9\n\""})");
  EXPECT_EQ(Value2Json(o.get(), EscapeKeepUtf8, true), "{\"k\xC3\xA9\":\"\xC3\xA9\\n\\\"\"}");
  EXPECT_EQ(Value2Json(o.get(), JsonEscapeStyle(7), true), "{\"k\xC3\xA9\":\"\xC3\xA9\\n\\\"\"}");
  EXPECT_EQ(Value2Json(o.get(), EscapeNone, true), "{\"k\xC3\xA9\":\"\xC3\xA9\n\"\"}");
  // An escaped-form text is written as stored in every style.
  TqValuePtr r = NewValue(TypeRawString);
  r->SetRawString("a\\u00e9");
  EXPECT_EQ(Value2Json(r.get(), EscapeUnicode, true), R"("a\u00e9")");
}

TEST(JsonWriter, Scalars) {
  TqValuePtr t = NewValue(TypeDateTime);
  t->SetTime(Time::Date(2020, 9, 13, 12, 26, 40, 123000000, UTC()));
  EXPECT_EQ(Value2Json(t.get(), EscapeUnicode, true), "\"/Date(1600000000123)/\"");
  t->SetTime(Time::Date(2021, 3, 4, 5, 6, 7, 0, Local()));
  EXPECT_EQ(Value2Json(t.get(), EscapeUnicode, false), "\"2021-03-04 05:06:07\"");
  // Counts of fewer than ten digits are zero-padded (the reader takes them as
  // seconds otherwise); sub-millisecond parts are truncated toward zero.
  const struct {
    int64_t ns;
    const char* json;
  } dates[] = {
      {0, "\"/Date(0000000000)/\""},
      {5000000000, "\"/Date(0000005000)/\""},
      {-1500000000, "\"/Date(-0000001500)/\""},
      {-1000000, "\"/Date(-0000000001)/\""},
      {-999999, "\"/Date(0000000000)/\""},
      {999999999999999, "\"/Date(0999999999)/\""},
      {1000000000000000, "\"/Date(1000000000)/\""},
      {INT64_MIN, "\"/Date(-9223372036854)/\""},
      {INT64_MAX, "\"/Date(9223372036854)/\""},
  };
  for (const auto& c : dates) {
    t->SetTime(TimeFromUnixNano(c.ns));
    EXPECT_EQ(Value2Json(t.get(), EscapeUnicode, true), c.json) << c.ns;
  }

  TqValuePtr f = NewValue(TypeFloat);
  f->SetFloat(0.5f);
  EXPECT_EQ(Value2Json(f.get(), EscapeUnicode, true), "0.5");
  f->SetFloat(0.1f);
  EXPECT_EQ(Value2Json(f.get(), EscapeUnicode, true), "0.10000000149011612");
  TqValuePtr d = NewValue(TypeDouble);
  d->SetDouble(100);
  EXPECT_EQ(Value2Json(d.get(), EscapeUnicode, true), "100");
  d->SetDouble(1e-7);
  EXPECT_EQ(Value2Json(d.get(), EscapeUnicode, true), "0.0000001");
  TqValuePtr i = NewValue(TypeInt);
  i->SetInt(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value2Json(i.get(), EscapeUnicode, true), "-9223372036854775808");
}

TEST(JsonWriter, EveryMemberGetsAValue) {
  // Kinds without a JSON form still write a value the reader accepts.
  TqValuePtr o = NewObject(false);
  o->SetKeyValue("nan", NewValue(TypeNaN));
  o->SetKeyValue("inf", NewValue(TypeInf));
  o->SetKeyDouble("dn", std::nan(""));
  o->SetKeyDouble("dpi", std::numeric_limits<double>::infinity());
  o->SetKeyDouble("dmi", -std::numeric_limits<double>::infinity());
  TqValuePtr ext = o->SetKey("ext", TypeExtension);
  ext->SetExtType(1);
  TqValuePtr bin = o->SetKey("bin", TypeBinary);
  const uint8_t three[] = {0x01, 0xAB, 0xFF};
  bin->SetBinary(three);
  TqValuePtr oid = o->SetKey("oid", TypeBinary);
  uint8_t twelve[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  oid->SetBinary(twelve);
  oid->SetExtTypeTag(7);
  o->SetKeyValue("none", nullptr);
  TqValuePtr arr = o->SetKey("arr", TypeArray);
  arr->AppendValue(nullptr);
  arr->AppendValue(NewValue(TypeExtension));

  const char* want = R"j({"nan":NaN,"inf":+Inf,"dn":NaN,"dpi":+Inf,"dmi":-Inf,"ext":null,"bin":"Bin(01ABFF)",)j"
                     R"j("oid":{"$oid":"000102030405060708090A0B"},"none":null,"arr":[null,null]})j";
  std::string compact = Value2Json(o.get(), EscapeUnicode, true);
  EXPECT_EQ(compact, want);
  std::string indented = Value2FormatJson(o.get(), EscapeKeepUtf8, true);
  EXPECT_NE(indented.find("\"bin\":\"Bin(01ABFF)\""), std::string::npos);
  EXPECT_NE(indented.find("\"oid\":{\"$oid\":\"000102030405060708090A0B\"}"), std::string::npos);
  for (const std::string& text : {compact, indented}) {
    auto [back, err] = NewValueFromJson(text, false, false);
    ASSERT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(back->ValueByName("nan"), SharedNaN());
    EXPECT_EQ(back->ValueByName("dpi"), SharedInf());
    ASSERT_EQ(back->ValueByName("dmi")->Type(), TypeDouble);  // the sign survives
    EXPECT_EQ(back->ValueByName("dmi")->Double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(back->StringByName("bin", ""), "Bin(01ABFF)");
    EXPECT_EQ(back->StringByPath("", {"oid", "$oid"}), "000102030405060708090A0B");
    EXPECT_EQ(back->ValueByName("ext"), SharedNull());
  }
  TqValuePtr b20 = NewValue(TypeBinary);
  uint8_t twenty[20] = {};
  b20->SetBinary(twenty);
  EXPECT_EQ(Value2FormatJson(b20.get(), EscapeKeepUtf8, true), "\"Bin(" + std::string(24, '0') + ")\"");
}

}  // namespace
}  // namespace ephgate::value
