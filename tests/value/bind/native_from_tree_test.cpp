// Tree into native values: scalar destinations, byte lists, maps and lists of
// values, records, list filling, self-decoding types, the converter registry,
// and records into a tree, through JSON text and back.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "value/bind/native_to_tree.h"
#include "value/bind/tree_to_native.h"
#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/super/super_value.h"
#include "value/tree/json_writer.h"

namespace ephgate {

namespace nft_test {
using namespace ephgate::value;
enum class Mode : uint8_t { Off = 0, On = 1 };

// Decodes itself from any node: counts the calls and keeps the text.
struct Stamp : TqValueUnMarshaler {
  void DecodeFromTqValue(const TqValue* src) override {
    text = src->StringDef("");
    ++calls;
  }
  std::string text;
  int calls = 0;
};

struct Person {
  std::string Name;
  int32_t Age = 0;
};

struct Sub {
  std::vector<int16_t> L;
};

struct All {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Time T;
  Duration D;
  Bytes Raw;
  Mode M = Mode::Off;
  std::vector<int32_t> Ints;
  std::vector<std::string> Texts;
  std::vector<Person> People;
  std::vector<std::vector<uint8_t>> Nested;
  Person Boss;
  Sub S2;
  std::map<std::string, std::string> Tags;  // maps are left alone
  std::optional<int32_t> Opt;               // references too
  Any Dyn;                                  // and values of any type
};

struct WithStamp {
  Stamp St;
  int32_t N = 0;
};
}  // namespace nft_test

template <>
const RecordDesc& DescribeRecord<nft_test::Person>() {
  using P = nft_test::Person;
  static const RecordDesc d = RecordDesc::For<P>("Person").Field("Name", &P::Name).Field("Age", &P::Age);
  return d;
}
template <>
const RecordDesc& DescribeRecord<nft_test::Sub>() {
  static const RecordDesc d = RecordDesc::For<nft_test::Sub>("Sub").Field("L", &nft_test::Sub::L);
  return d;
}
template <>
const RecordDesc& DescribeRecord<nft_test::Stamp>() {
  static const RecordDesc d = RecordDesc::For<nft_test::Stamp>("Stamp").Field("text", &nft_test::Stamp::text);
  return d;
}
template <>
const RecordDesc& DescribeRecord<nft_test::WithStamp>() {
  using W = nft_test::WithStamp;
  static const RecordDesc d = RecordDesc::For<W>("WithStamp").Field("St", &W::St).Field("N", &W::N);
  return d;
}
template <>
const RecordDesc& DescribeRecord<nft_test::All>() {
  using A = nft_test::All;
  static const RecordDesc d = RecordDesc::For<A>("All")
                                  .Field("B", &A::B)
                                  .Field("I8", &A::I8)
                                  .Field("I16", &A::I16)
                                  .Field("I32", &A::I32)
                                  .Field("I64", &A::I64)
                                  .Field("U8", &A::U8)
                                  .Field("U16", &A::U16)
                                  .Field("U32", &A::U32)
                                  .Field("U64", &A::U64)
                                  .Field("F32", &A::F32)
                                  .Field("F64", &A::F64)
                                  .Field("S", &A::S)
                                  .Field("T", &A::T)
                                  .Field("D", &A::D)
                                  .Field("Raw", &A::Raw)
                                  .Field("M", &A::M)
                                  .Field("Ints", &A::Ints)
                                  .Field("Texts", &A::Texts)
                                  .Field("People", &A::People)
                                  .Field("Nested", &A::Nested)
                                  .Field("Boss", &A::Boss)
                                  .Field("S2", &A::S2)
                                  .Field("Tags", &A::Tags)
                                  .Field("Opt", &A::Opt)
                                  .Field("Dyn", &A::Dyn);
  return d;
}

}  // namespace ephgate

namespace ephgate::value {

namespace {

using ephgate::nft_test::All;
using ephgate::nft_test::Person;
using ephgate::nft_test::Stamp;
using testutil::Parse;

TEST(NativeFromTree, ScalarDestinations) {
  TqValuePtr n300 = Parse("300"), neg = Parse("-1"), txt = Parse(R"("12")"), f = Parse("2.75"), t = Parse("true"),
             obj = Parse("{}"), dt = Parse(R"("/Date(1600000000123)/")");
  int8_t i8 = 0;
  EXPECT_TRUE(ToStdValue(n300.get(), &i8, false));
  EXPECT_EQ(i8, 44);
  uint8_t u8 = 0;
  EXPECT_TRUE(ToStdValue(neg.get(), &u8, false));
  EXPECT_EQ(u8, 255);
  uint64_t u64 = 0;
  EXPECT_TRUE(ToStdValue(neg.get(), &u64, false));
  EXPECT_EQ(u64, UINT64_MAX);
  int32_t i32 = 5;
  EXPECT_TRUE(ToStdValue(obj.get(), &i32, false));
  EXPECT_EQ(i32, 0);
  EXPECT_TRUE(ToStdValue(txt.get(), &i32, false));
  EXPECT_EQ(i32, 12);
  int16_t i16 = 0;
  EXPECT_TRUE(ToStdValue(f.get(), &i16, false));
  EXPECT_EQ(i16, 2);
  float fl = 0;
  double d = 0;
  EXPECT_TRUE(ToStdValue(f.get(), &fl, false));
  EXPECT_TRUE(ToStdValue(txt.get(), &d, false));
  EXPECT_EQ(fl, 2.75f);
  EXPECT_EQ(d, 12);
  bool b = false;
  EXPECT_TRUE(ToStdValue(t.get(), &b, false));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ToStdValue(obj.get(), &b, false));
  EXPECT_FALSE(b);
  std::string s;
  EXPECT_TRUE(ToStdValue(n300.get(), &s, false));
  EXPECT_EQ(s, "300");
  Time tm;
  EXPECT_TRUE(ToStdValue(dt.get(), &tm, false));
  EXPECT_EQ(tm.UnixMilli(), 1600000000123);
  EXPECT_TRUE(ToStdValue(obj.get(), &tm, false));
  EXPECT_TRUE(tm.IsZero());
  Duration du;
  EXPECT_TRUE(ToStdValue(n300.get(), &du, false));
  EXPECT_EQ(du.Nanoseconds(), 300);

  // Values rather than places to fill are refused, as are null nodes and destinations.
  EXPECT_FALSE(ToStdValue(n300.get(), Any(5), false));
  EXPECT_FALSE(ToStdValue(n300.get(), Any("x"), false));
  EXPECT_FALSE(ToStdValue(nullptr, &i32, false));
  EXPECT_FALSE(ToStdValue(n300.get(), static_cast<int32_t*>(nullptr), false));
}

TEST(NativeFromTree, ByteLists) {
  TqValuePtr bin = NewValue(TypeBinary);
  const uint8_t five[] = {1, 2, 3, 4, 5};
  bin->SetBinary(five);
  uint8_t two[2] = {0, 0};
  EXPECT_TRUE(ToStdValue(bin.get(), std::span<uint8_t>(two), false));
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  Bytes one{9};
  EXPECT_TRUE(ToStdValue(bin.get(), &one, false));
  EXPECT_EQ(one, (Bytes{9, 1, 2, 3, 4, 5}));
  Bytes none;
  EXPECT_TRUE(ToStdValue(Parse("5").get(), &none, false));  // no payload: nothing appended
  EXPECT_TRUE(none.empty());
}

TEST(NativeFromTree, MapsAndListsOfValues) {
  TqValuePtr o = Parse(R"({"a":1,"b":null,"c":nan,"d":[1,2],"e":{"x":"y"},"f":1.5,"a":2})");
  AnyMap m;
  ASSERT_TRUE(ToStdValue(o.get(), &m, false));
  EXPECT_EQ(m.at(Any("a")), Any::Int64(2));  // a key met twice keeps the later value
  ASSERT_EQ(m.count(Any("b")), 1u);
  EXPECT_TRUE(m.at(Any("b")).IsNil());
  EXPECT_EQ(m.count(Any("c")), 0u);
  EXPECT_EQ(m.at(Any("d")), Any(AnyList{Any::Int64(1), Any::Int64(2)}));
  AnyMap inner;
  inner.emplace(Any("x"), Any("y"));
  EXPECT_EQ(m.at(Any("e")), Any(inner));
  EXPECT_EQ(m.at(Any("f")), Any::Float64(1.5));
  AnyMap m2;
  EXPECT_FALSE(ToStdValue(Parse("[1]").get(), &m2, false));

  AnyList l{Any("before")};
  ASSERT_TRUE(ToStdValue(Parse(R"([true,null,"x",inf])").get(), &l, false));
  EXPECT_EQ(l, (AnyList{Any("before"), Any(true), Any(), Any("x")}));
  EXPECT_FALSE(ToStdValue(Parse("{}").get(), &l, false));

  std::map<std::string, std::string> tm{{"keep", "k"}};
  ASSERT_TRUE(ToStdValue(Parse(R"({"a":1,"b":"t","c":null})").get(), &tm, false));
  EXPECT_EQ(tm, (std::map<std::string, std::string>{{"keep", "k"}, {"a", "1"}, {"b", "t"}, {"c", "null"}}));

  TqValuePtr f32 = NewValue(TypeFloat);
  f32->SetFloat(0.5f);
  Any out;
  ASSERT_TRUE(ToStdAny(f32.get(), false, out));
  EXPECT_EQ(out, Any::Float32(0.5f));
  EXPECT_FALSE(ToStdAny(SharedNaN(), false, out));
}

TEST(NativeFromTree, RecordsByName) {
  TqValuePtr lower = Parse(R"({"name":"ann","age":"31","other":1})");
  Person p;
  EXPECT_TRUE(ToStdValue(lower.get(), &p, true));
  EXPECT_EQ(p.Name, "ann");
  EXPECT_EQ(p.Age, 31);
  Person q;
  EXPECT_TRUE(ToStdValue(lower.get(), &q, false));
  EXPECT_EQ(q.Name, "");
  EXPECT_EQ(q.Age, 0);
  // A record from an array node gives false and changes nothing.
  Person r{"keep", 3};
  EXPECT_FALSE(ToStdValue(Parse(R"(["Name"])").get(), &r, false));
  EXPECT_EQ(r.Name, "keep");
  // Through an Any holding a record object.
  Any boxed = BoxRecord(Person{});
  EXPECT_TRUE(ToStdValue(Parse(R"({"Name":"box"})").get(), boxed, false));
  EXPECT_EQ(RecordOf(boxed).As<Person>()->Name, "box");
  EXPECT_FALSE(ToStdValue(Parse("[1]").get(), boxed, false));
  // A self-decoding destination, directly and inside an Any.
  Stamp st;
  EXPECT_TRUE(ToStdValue(Parse("[1]").get(), &st, false));
  EXPECT_EQ(st.calls, 1);
}

TEST(NativeFromTree, ListFilling) {
  TqValuePtr six = NewArray(false);
  for (int i = 0; i < 600; ++i) six->SetIndexInt(-1, i);
  std::vector<int32_t> v{7, 7, 7};
  EXPECT_TRUE(ToStdValue(six.get(), &v, false));
  ASSERT_EQ(v.size(), 600u);
  EXPECT_EQ(v[599], 599);
  std::vector<int32_t> big(1000, 1);
  EXPECT_TRUE(ToStdValue(six.get(), &big, false));
  EXPECT_EQ(big.size(), 600u);
  // An empty array keeps the old content: the filling reports false, the call true.
  std::vector<int32_t> keep{1, 2};
  EXPECT_TRUE(ToStdValue(Parse("[]").get(), &keep, false));
  EXPECT_EQ(keep, (std::vector<int32_t>{1, 2}));
  EXPECT_FALSE(decodeArray2reflect(&keep, TypeOf<std::vector<int32_t>>(), Parse("[]").get(), false));
  EXPECT_FALSE(ToStdValue(Parse("{}").get(), &keep, false));
  // Element types that cannot be read leave the list as it was.
  std::vector<std::optional<int32_t>> opts{1};
  EXPECT_FALSE(decodeArray2reflect(&opts, TypeOf<std::vector<std::optional<int32_t>>>(), Parse("[5,6]").get(), false));
  EXPECT_EQ(opts.size(), 1u);

  std::vector<Person> people;
  EXPECT_TRUE(ToStdValue(Parse(R"([{"Name":"a"},{"Age":2},5])").get(), &people, false));
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].Name, "a");
  EXPECT_EQ(people[1].Age, 2);
  std::vector<std::string> texts;
  EXPECT_TRUE(ToStdValue(Parse(R"(["a",1,null])").get(), &texts, false));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "1", "null"}));
  std::vector<Time> times;
  EXPECT_TRUE(ToStdValue(Parse(R"(["/Date(1000)/"])").get(), &times, false));
  EXPECT_EQ(times.at(0).UnixSec(), 1000);
}

TEST(NativeFromTree, ConvertersAndSelfDecodingFields) {
  RegisterTqValueUnMarshaler<Stamp>();
  nft_test::WithStamp w;
  EXPECT_TRUE(ToStdValue(Parse(R"({"St":{"text":"ignored"},"N":4})").get(), &w, false));
  EXPECT_EQ(w.St.calls, 1);
  EXPECT_NE(w.St.text.find("ignored"), std::string::npos);  // the whole child, as text
  EXPECT_EQ(w.N, 4);
  std::vector<Stamp> stamps;
  EXPECT_TRUE(ToStdValue(Parse(R"(["x","y"])").get(), &stamps, false));
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[1].text, "y");

  // A converter for a plain type takes over its fields.
  int calls = 0;
  RegisterStdValueConverter(typeid(Person), [&calls](void* dst, const TqValue* src) {
    static_cast<Person*>(dst)->Name = "conv:" + src->StringDef("");
    ++calls;
  });
  All a;
  EXPECT_TRUE(ToStdValue(Parse(R"({"Boss":5,"People":[1]})").get(), &a, false));
  EXPECT_EQ(a.Boss.Name, "conv:5");
  ASSERT_EQ(a.People.size(), 1u);
  EXPECT_EQ(a.People[0].Name, "conv:1");
  EXPECT_EQ(calls, 2);
  RegisterStdValueConverter(typeid(Person), nullptr);
  EXPECT_EQ(FindStdValueConverter(typeid(Person)), nullptr);
  RegisterStdValueConverter(typeid(Stamp), nullptr);
}

TEST(NativeFromTree, RecordRoundTripThroughJson) {
  All a;
  a.B = true;
  a.I8 = -8;
  a.I16 = -1600;
  a.I32 = -320000;
  a.I64 = INT64_MIN + 1;
  a.U8 = 250;
  a.U16 = 65000;
  a.U32 = 4000000000u;
  a.U64 = (uint64_t{1} << 63) + 5;
  a.F32 = 0.1f;
  a.F64 = 1e-300;
  a.S = "text \"quoted\" é";
  a.T = Time::UnixMilli(1600000000123);
  a.D = 90 * Second;
  a.Raw = {0, 1, 255};
  a.M = nft_test::Mode::On;
  a.Ints = {1, -2, 3};
  a.Texts = {"x", ""};
  a.People = {{"p1", 1}, {"p2", 2}};
  a.Nested = {{1, 2}, {}};
  a.Boss = {"boss", 50};
  a.S2.L = {-1, 2};
  a.Tags = {{"k", "v"}};
  a.Opt = 3;
  a.Dyn = Any("d");

  SuperValue sv = NewSVObject();
  sv.FromNative(a);
  std::string text = sv.AsJSONString(true);
  auto [back, err] = NewSVFromBuf(text);
  ASSERT_FALSE(err) << text;

  All b;
  b.Tags = {{"mine", "kept"}};
  ASSERT_TRUE(back.ToNative(&b)) << text;
  EXPECT_EQ(b.B, a.B);
  EXPECT_EQ(b.I8, a.I8);
  EXPECT_EQ(b.I16, a.I16);
  EXPECT_EQ(b.I32, a.I32);
  EXPECT_EQ(b.I64, a.I64);
  EXPECT_EQ(b.U8, a.U8);
  EXPECT_EQ(b.U16, a.U16);
  EXPECT_EQ(b.U32, a.U32);
  EXPECT_EQ(b.U64, a.U64);
  EXPECT_EQ(b.F32, a.F32);
  EXPECT_EQ(b.F64, a.F64);
  EXPECT_EQ(b.S, a.S);
  EXPECT_TRUE(b.T.Equal(a.T));
  EXPECT_EQ(b.D, a.D);
  EXPECT_EQ(b.Raw, Bytes{});  // the binary form "Bin(…)" is a text in JSON: not read back as bytes
  EXPECT_EQ(b.M, a.M);
  EXPECT_EQ(b.Ints, a.Ints);
  EXPECT_EQ(b.Texts, a.Texts);
  ASSERT_EQ(b.People.size(), 2u);
  EXPECT_EQ(b.People[1].Name, "p2");
  EXPECT_EQ(b.People[1].Age, 2);
  EXPECT_EQ(b.Nested, (std::vector<Bytes>{{}, {}}));  // byte lists inside: texts in JSON too
  EXPECT_EQ(b.Boss.Name, "boss");
  EXPECT_EQ(b.Boss.Age, 50);
  EXPECT_EQ(b.S2.L, a.S2.L);
  // Maps, optionals and values of any type are left alone.
  EXPECT_EQ(b.Tags, (std::map<std::string, std::string>{{"mine", "kept"}}));
  EXPECT_FALSE(b.Opt.has_value());
  EXPECT_TRUE(b.Dyn.IsNil());

  // Without JSON between, a binary field comes back whole.
  All c;
  ASSERT_TRUE(sv.ToNative(&c));
  EXPECT_EQ(c.Raw, a.Raw);
  EXPECT_EQ(c.Nested, a.Nested);
  EXPECT_EQ(c.U64, a.U64);
}

}  // namespace
}  // namespace ephgate::value
