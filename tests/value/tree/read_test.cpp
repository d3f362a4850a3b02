// Lookups, typed getters and comparison of nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::Parse;

TqValuePtr node(ValueType k) { return getValue(nullptr, k); }

TEST(ValueRead, Lookups) {
  TqValuePtr a = Parse("[10,20]");
  EXPECT_EQ(a->ValueByName("1")->Int(), 20);
  EXPECT_EQ(a->ValueByName("01")->Int(), 20);
  for (const char* k : {"2", "-1", "x", "+1", " 1", ""}) EXPECT_EQ(a->ValueByName(k), nullptr) << k;
  EXPECT_EQ(a->ValueByPath({}), a.get());
  EXPECT_EQ(a->ValueByIndex(1)->Int(), 20);
  EXPECT_EQ(a->ValueByIndex(2), nullptr);
  EXPECT_EQ(a->ValueByIndex(-1), nullptr);
  EXPECT_EQ(a->KeyNameByIndex(0), "");
  EXPECT_EQ(a->Items(0).second->Int(), 10);

  TqValuePtr o = Parse(R"({"a":{"b":[1,{"c":"x"}]},"k":2})");
  EXPECT_EQ(o->StringByPath("", {"a", "b", "1", "c"}), "x");
  EXPECT_EQ(o->ValueByPath({"a", "zz", "c"}), nullptr);
  EXPECT_EQ(o->KeyNameByIndex(1), "k");
  EXPECT_EQ(o->Items(1).first, "k");
  EXPECT_EQ(o->Count(), 2);
  EXPECT_EQ(o->ValueByName("k")->Count(), 0);
  EXPECT_EQ(o->ValueByName("k")->ValueByName("x"), nullptr);

  std::vector<std::string> seen;
  o->Visit([&](std::string_view k, TqValue*) {
    seen.emplace_back(k);
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(ValueRead, TypedGettersByKeyAndPosition) {
  TqValuePtr o = Parse(R"({"n":"12","x":"12x","t":"abc","i":3})");
  EXPECT_EQ(o->IntByName("n", 5), 12);
  EXPECT_EQ(o->IntByName("x", 5), 5);
  EXPECT_EQ(o->IntByName("missing", 5), 5);
  EXPECT_EQ(o->DoubleByName("t", 9), 0);  // an unreadable text is 0, not the default
  EXPECT_EQ(o->DoubleByName("missing", 9), 9);
  EXPECT_EQ(o->StringByName("i", "d"), "3");
  EXPECT_EQ(o->AsInt64("i", 0), 3);

  TqValuePtr a = Parse(R"(["abc"])");
  EXPECT_EQ(a->IntByIndex(0, 7), 0);  // present: the kernel runs with 0, not the default
  EXPECT_EQ(a->IntByIndex(5, 7), 7);
  EXPECT_EQ(a->StringByIndex(5, "d"), "d");
  EXPECT_EQ(a->BoolByIndex(0, true), false);
}

TEST(ValueRead, BoolDef) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {"false", false}, {"null", true}, {"\"TRUE\"", true}, {"\"yes\"", false}, {"-3", false},
      {"1", true},      {"0.5", true},  {"{}", true},       {"nan", true},      {"\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.json)->BoolDef(true), c.want) << c.json;
  TqValuePtr f = node(TypeFloat);
  f->SetFloat(-1.5f);
  EXPECT_FALSE(f->BoolDef(true));
  TqValuePtr d = node(TypeDouble);
  d->SetDouble(std::nan(""));
  EXPECT_TRUE(d->BoolDef(false));
  d->SetDouble(-std::nan(""));
  EXPECT_FALSE(d->BoolDef(true));
}

TEST(ValueRead, StringDef) {
  TqValuePtr f = node(TypeFloat);
  f->SetFloat(0.1f);
  EXPECT_EQ(f->String(), "0.10000000149011612");
  TqValuePtr d = node(TypeDouble);
  d->SetDouble(1e21);
  EXPECT_EQ(d->String(), "1" + std::string(21, '0'));
  d->SetDouble(std::numeric_limits<double>::infinity());
  EXPECT_EQ(d->String(), "+Inf");
  d->SetDouble(std::nan(""));
  EXPECT_EQ(d->String(), "NaN");
  EXPECT_EQ(Parse("-5")->String(), "-5");
  EXPECT_EQ(Parse("null")->String(), "null");
  EXPECT_EQ(Parse("true")->StringDef("d"), "true");
  EXPECT_EQ(Parse("nan")->StringDef("d"), "d");

  TqValuePtr b = node(TypeBinary);
  const uint8_t three[] = {0x01, 0xAB, 0xFF};
  b->SetBinary(three);
  EXPECT_EQ(b->String(), "Bin(01ABFF)");
  uint8_t twenty[20];
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
  b->SetBinary(twenty);
  EXPECT_EQ(b->String(), "Bin(000102030405060708090A0B)");
  b->SetExtTypeTag(7);
  EXPECT_EQ(b->String(), R"({"$oid":"000102030405060708090A0B"})");
  b->SetExtTypeTag(19);
  EXPECT_EQ(b->String(), R"({"Decimal128":"000102030405060708090A0B0C0D0E0F"})");
  b->SetBinary(three);
  EXPECT_EQ(b->String(), R"({"Decimal128":"01ABFF"})");

  TqValuePtr t = node(TypeDateTime);
  t->SetTime(Time::Date(2021, 3, 4, 5, 6, 7, 0, Local()));
  EXPECT_EQ(t->String(), "2021-03-04 05:06:07");

  // Containers are shown as indented text without escaping.
  EXPECT_EQ(Parse(R"({"a":"\u00e9"})")->String(), "{\r\n  \"a\":\"\xC3\xA9\"\r\n}");

  TqValuePtr raw = node(TypeRawString);
  raw->SetRawString("a\\nb");
  EXPECT_EQ(raw->IntDef(4), 4);  // read on the escaped text, unchanged
  EXPECT_EQ(raw->Type(), TypeRawString);
  EXPECT_EQ(raw->String(), "a\nb");
  EXPECT_EQ(raw->Type(), TypeString);
}

TEST(ValueRead, NumberConversions) {
  TqValuePtr d = node(TypeDouble);
  struct Case {
    double v;
    int64_t want;
  } cases[] = {{-2.9, -2},
               {2.9, 2},
               {1e300, std::numeric_limits<int64_t>::min()},
               {std::nan(""), std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) {
    d->SetDouble(c.v);
    EXPECT_EQ(d->Int(), c.want) << c.v;
  }
  d->SetDouble(1e300);
  EXPECT_EQ(d->Float(), std::numeric_limits<float>::infinity());
  TqValuePtr i = Parse("16777217");
  EXPECT_EQ(i->Float(), 16777216.0f);
  EXPECT_EQ(i->Double(), 16777217.0);
  TqValuePtr s = Parse(R"("2.5")");
  EXPECT_EQ(s->Float(), 2.5f);
  EXPECT_EQ(Parse("true")->Double(), 1);
  EXPECT_EQ(Parse("[]")->DoubleDef(4), 4);
  TqValuePtr t = node(TypeDateTime);
  t->SetTime(Time::Unix(1, 5));
  EXPECT_EQ(t->Int(), 1000000005);
}

TEST(ValueRead, Durations) {
  EXPECT_EQ(Parse(R"("1h30m")")->Duration(Duration(7)), Duration(5400000000000));
  EXPECT_EQ(Parse("1000")->Duration(Duration(7)), Duration(1000));
  EXPECT_EQ(Parse("1.5")->Duration(Duration(7)), Duration(7));
  EXPECT_EQ(Parse(R"("soon")")->Duration(Duration(7)), Duration(7));
  TqValuePtr o = Parse(R"({"t":"-1m","u":"2.5s"})");
  EXPECT_EQ(o->DurationByName(Duration(0), "t"), Duration(-60000000000));
  EXPECT_EQ(o->DurationByPath(Duration(0), {"u"}), Duration(2500000000));
  EXPECT_EQ(o->AsDuration(Duration(3), "zz"), Duration(3));
}

TEST(ValueRead, Times) {
  Time t = Parse(R"("2021-03-04T05:06:07+08:00")")->GoTime();
  EXPECT_EQ(t.UnixSec(), Time::Date(2021, 3, 3, 21, 6, 7, 0, UTC()).UnixSec());
  EXPECT_EQ(t.ZoneInfo().second, 8 * 3600);
  Time l = Parse(R"("2021-03-04 05:06:07")")->GoTime();
  EXPECT_TRUE(l.Equal(Time::Date(2021, 3, 4, 5, 6, 7, 0, Local())));
  EXPECT_EQ(Parse(R"("2021/03/04 05:06:07")")->GoTime().UnixSec(), l.UnixSec());
  // The Z of this form is a letter, not UTC.
  EXPECT_EQ(Parse(R"("2021-03-04T05:06:07Z")")->DateTime(), Parse(R"("2021-03-04 05:06:07")")->DateTime());
  Time e = Parse("0")->GoTime();
  EXPECT_EQ(e.UnixNano(), 0);
  EXPECT_EQ(e.Location(), Local());
  Time def = Time::Unix(42, 0);
  EXPECT_TRUE(Parse(R"("not a time")")->GoTimeDef(def).Equal(def));
  EXPECT_TRUE(Parse("[]")->GoTimeDef(def).Equal(def));
  EXPECT_TRUE(Parse("1.5")->GoTime().Equal(Time::Date(1899, 12, 31, 12, 0, 0, 0, Local())));

  EXPECT_DOUBLE_EQ(double(Parse(R"("1899-12-31 12:00:00")")->DateTime()), 1.5);
  EXPECT_DOUBLE_EQ(double(Parse("3")->DateTime()), 3.0);
  EXPECT_DOUBLE_EQ(double(Parse(R"("x")")->DateTime()), -1.0);
  TqValuePtr dt = node(TypeDateTime);
  dt->SetTime(Time::Date(1899, 12, 31, 18, 0, 0, 0, Local()));
  EXPECT_DOUBLE_EQ(double(dt->DateTime()), 1.75);
  TqValuePtr o = Parse(R"({"when":"2021-03-04 05:06:07"})");
  EXPECT_EQ(o->TimeByName("when", Time()).UnixSec(), l.UnixSec());
  EXPECT_EQ(double(o->AsDateTime("nope", 2.0)), 2.0);
}

TEST(ValueRead, Equal) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
      {"[1,2]", "[1,2,3]", false},
      {"[1,2,3]", "[1,2]", false},
      {"1", "1.0", true},
      {"1", "\"1\"", false},
      {"null", "null", true},
      {"nan", "NaN", true},
      {"[{}]", "[[]]", false},
      {R"("abc")", R"("abc")", true},
      {"0", "false", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.a)->Equal(Parse(c.b).get()), c.want) << c.a << " vs " << c.b;

  TqValuePtr d1 = node(TypeDouble), d2 = node(TypeDouble);
  d1->SetDouble(0.0);
  d2->SetDouble(-0.0);
  EXPECT_FALSE(d1->Equal(d2.get()));  // same kind: bit patterns
  EXPECT_TRUE(d1->Equal(Parse("0").get()));
  d1->SetDouble(std::nan(""));
  d2->SetDouble(std::nan(""));
  EXPECT_TRUE(d1->Equal(d2.get()));
  EXPECT_FALSE(d1->Equal(Parse("0").get()));

  TqValuePtr raw = node(TypeRawString);
  raw->SetRawString("\\u00C9T\\u00c9");
  TqValuePtr s = node(TypeString);
  s->SetString("\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(s->Equal(raw.get()));  // letter case folded, escapes undone
  EXPECT_FALSE(s->Equal(nullptr));

  TqValuePtr b1 = node(TypeBinary), b2 = node(TypeBinary);
  const uint8_t x[] = {1, 2};
  b1->SetBinary(x);
  b2->SetBinary(x);
  b2->SetExtTypeTag(5);
  EXPECT_TRUE(b1->Equal(b2.get()));

  TqValuePtr i = node(TypeInt), t = node(TypeDateTime);
  EXPECT_FALSE(i->Equal(t.get()));
}

}  // namespace
}  // namespace ephgate::value
