// SuperValue setters: keys, key/value lists, paths, positions, appending,
// conditional setters, native values in, removal and Clear.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/panic.h"
#include "value/super/super_test_util.h"
#include "value/super/super_value.h"
#include "value/tree/cache.h"

namespace ephgate {

namespace sv_set_test {
using namespace ephgate::value;
struct Person {
  std::string Name;
  uint16_t Age = 0;
  bool Vip = false;
  float Score = 0;
  std::vector<int32_t> tags;  // private: not written unless a bool, number or text
  int32_t level = 0;          // private, but a number: written
};
}  // namespace sv_set_test

template <>
const RecordDesc& DescribeRecord<sv_set_test::Person>() {
  using P = sv_set_test::Person;
  static const RecordDesc d = RecordDesc::For<P>("Person")
                                  .Field("Name", &P::Name)
                                  .Field("Age", &P::Age)
                                  .Field("Vip", &P::Vip)
                                  .Field("Score", &P::Score)
                                  .Field("tags", &P::tags)
                                  .Field("level", &P::level);
  return d;
}

}  // namespace ephgate

namespace ephgate::value {

namespace {

using ephgate::sv_set_test::Person;
using testutil::Compact;
using testutil::FromJson;

ValueType kindAt(const SuperValue& v, std::string_view key) {
  const TqValue* n = v.Val()->ValueByName(key);
  return n ? n->Type() : static_cast<ValueType>(255);
}

TEST(SuperValueSet, SetKeyValueByKind) {
  SuperValue v = NewSVObject();
  Time t = Time::Date(2020, 9, 13, 12, 26, 40, 0, UTC());
  v.SetKeyValue("b", true)
      .SetKeyValue("i8", Any::Int8(-3))
      .SetKeyValue("u16", Any::Uint16(7))
      .SetKeyValue("u64", Any::Uint64(std::numeric_limits<uint64_t>::max()))
      .SetKeyValue("f32", 0.1f)
      .SetKeyValue("f64", 2.5)
      .SetKeyValue("t", t)
      .SetKeyValue("s", "a\"b")
      .SetKeyValue("bytes", Bytes{1, 2})
      .SetKeyValue("nil", Any())
      .SetKeyValue("list", AnyList{Any(1), Any("x")});
  EXPECT_EQ(v.Val()->ValueByName("b"), SharedTrue());
  EXPECT_EQ(v.IntByName("i8"), -3);
  EXPECT_EQ(v.IntByName("u16"), 7);
  EXPECT_EQ(v.IntByName("u64"), -1);
  EXPECT_EQ(kindAt(v, "f32"), TypeDouble);
  EXPECT_EQ(v.StringByName("f32"), "0.10000000149011612");
  EXPECT_EQ(kindAt(v, "t"), TypeInt);
  EXPECT_EQ(v.IntByName("t"), 1600000000);
  EXPECT_EQ(v.StringByName("s"), "a\"b");
  EXPECT_EQ(kindAt(v, "bytes"), TypeBinary);
  EXPECT_FALSE(v.Exists("nil"));
  EXPECT_EQ(Compact(v.ValueByName("list")), R"([1,"x"])");

  // No value leaves an existing key unchanged.
  v.SetKeyValue("s", Any());
  EXPECT_EQ(v.StringByName("s"), "a\"b");
  // Replacing keeps the key's place.
  v.SetKeyValue("b", 5);
  EXPECT_EQ(v.KeyNameByIndex(0), "b");
  EXPECT_EQ(v.IntByName("b"), 5);
}

TEST(SuperValueSet, HandlesAreShared) {
  SuperValue a = NewSVObject();
  SuperValue other = FromJson(R"({"x":1})");
  a.SetKeyValue("k", other);
  other.SetKeyInt("x", 2);
  EXPECT_EQ(a.IntByPath("k.x"), 2);
  // Inside an Any (as in key/value lists) the handle is shared the same way.
  a.SetKeyValues("m", other, "n", 3);
  other.SetKeyInt("y", 9);
  EXPECT_EQ(a.IntByPath("m.y"), 9);
  EXPECT_EQ(a.IntByName("n"), 3);
  // A handle inside a map is shared too.
  AnyMap m;
  m.emplace(Any("h"), other.AsAny());
  a.SetKeyValue("map", Any(m));
  other.SetKeyInt("z", 4);
  EXPECT_EQ(a.IntByPath("map.h.z"), 4);
  // An empty handle changes nothing.
  a.SetKeyValue("k", SuperValue());
  a.SetKeyValue("k", SuperValue().AsAny());
  EXPECT_EQ(a.IntByPath("k.x"), 2);
  SuperValue arr = NewSVArray();
  arr.ArrayAppendValue(other).ArrayAppendValue(SuperValue()).ArrayAppendValue(other.AsAny());
  EXPECT_EQ(arr.Count(), 2);
  EXPECT_EQ(arr.ValueByIndex(1).Val(), other.Val());
}

TEST(SuperValueSet, SetKeyValues) {
  SuperValue v = NewSVObject();
  Recovered r = Recover([&] { v.SetKeyValues("a", 1, "b"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value, Any("kv Pairs 长度必须是双数"));
  EXPECT_EQ(v.Count(), 0);  // nothing stored before the panic
  v.SetKeyValues(AnyList{Any(5), Any(1), Any("b"), Any(2)});
  EXPECT_EQ(Compact(v), R"({"b":2})");
  // The odd list panics on an empty handle too: it is the caller's mistake.
  EXPECT_TRUE(Recover([] { SuperValue().SetKeyValues(AnyList{Any("a")}); }));
}

TEST(SuperValueSet, KeySettersOnOtherKinds) {
  SuperValue v = FromJson(R"({"a":[1,2],"s":"x"})");
  v.ValueByName("s").SetKeyInt("k", 1);  // a scalar becomes an object
  EXPECT_EQ(Compact(v), R"({"a":[1,2],"s":{"k":1}})");
  SuperValue a = v.ValueByName("a");
  a.SetKeyString("1", "two");  // a decimal key on an array is a position
  a.SetKeyBool("5", true);     // beyond the end: appended
  a.SetKeyDouble("-1", 1.5);   // -1 is no position: the array becomes an object
  EXPECT_EQ(Compact(v), R"({"a":{"-1":1.5},"s":{"k":1}})");
}

TEST(SuperValueSet, PathSettersCreateTheObjects) {
  SuperValue v = NewSVObject();
  v.SetString("a.b", "text");
  EXPECT_EQ(Compact(v), R"({"a":{"b":"text"}})");
  SuperValue w = FromJson(R"({"a":5})");
  w.SetString("a.b", "t");
  EXPECT_EQ(Compact(w), R"({"a":{"b":"t"}})");

  SuperValue x = FromJson(R"({"a":{"b":{"old":1},"c":2},"l":[{"x":1}]})");
  x.SetInt("a.b", 7);  // whatever was there, only the new value stays
  x.SetInt64("a.n.m", 8);
  x.SetDouble("d", 0.5);
  x.SetFloat("f", 0.25f);
  x.SetInt("l.0.x", 3);  // array positions along the path
  x.SetInt("l.5.y", 4);  // beyond the end: appended
  EXPECT_EQ(Compact(x), R"({"a":{"b":7,"c":2,"n":{"m":8}},"l":[{"x":3},{"y":4}],"d":0.5,"f":0.25})");
  EXPECT_EQ(kindAt(x, "f"), TypeFloat);

  SuperValue f = x.ForceByPath("a.c");  // a scalar at the end becomes an object
  f.SetKeyInt("z", 1);
  EXPECT_EQ(Compact(x.ValueByName("a")), R"({"b":7,"c":{"z":1},"n":{"m":8}})");
  EXPECT_EQ(x.ForceByPath("a.n").Val(), x.ValueByPath("a.n").Val());  // reused
  SuperValue arr = x.ForceArrayByPath("p.q");
  EXPECT_TRUE(arr.IsArray());
  arr.ArrayAppendValue(1);
  EXPECT_EQ(Compact(x.ValueByName("p")), R"({"q":[1]})");
  EXPECT_EQ(x.ForceArrayByPath("p.q").Val(), arr.Val());

  // SetKeyRecord: a deep copy of the handle's node at the path.
  SuperValue src = FromJson(R"({"k":[1,{"m":2}]})");
  x.SetKeyRecord("r.s", src);
  src.ValueByPath("k.1").SetKeyInt("m", 3);
  EXPECT_EQ(x.IntByPath("r.s.k.1.m"), 2);
  x.SetKeyRecord("r.s", SuperValue());  // an empty handle changes nothing
  EXPECT_EQ(x.IntByPath("r.s.k.1.m"), 2);
}

TEST(SuperValueSet, SetIndexValueByKind) {
  SuperValue a = NewSVArray();
  Time t = Time::Date(2020, 9, 13, 12, 26, 40, 0, UTC());
  a.SetIndexValue(-1, Any())
      .SetIndexValue(-1, 0.1f)
      .SetIndexValue(-1, 2.5)
      .SetIndexValue(-1, t)
      .SetIndexValue(-1, Any::Uint64(std::numeric_limits<uint64_t>::max()))
      .SetIndexValue(-1, Bytes{'h', 'i'})
      .SetIndexValue(-1, false)
      .SetIndexValue(-1, "s");
  ASSERT_EQ(a.Count(), 8);
  const TqValue* n = a.Val();
  EXPECT_EQ(n->ValueByIndex(0)->Type(), TypeString);
  EXPECT_EQ(a.AsStringByIndex(0, "d"), "");
  EXPECT_EQ(n->ValueByIndex(1)->Type(), TypeFloat);
  EXPECT_EQ(n->ValueByIndex(2)->Type(), TypeDouble);
  EXPECT_EQ(n->ValueByIndex(3)->Type(), TypeDateTime);
  EXPECT_EQ(n->ValueByIndex(3)->GoTime().UnixSec(), 1600000000);
  EXPECT_EQ(a.AsInt64ByIndex(4), -1);
  EXPECT_EQ(a.AsStringByIndex(5), "hi");
  EXPECT_EQ(n->ValueByIndex(6)->Type(), TypeFalse);
  EXPECT_EQ(a.AsStringByIndex(7), "s");

  // Inside the array a position replaces; beyond the end it appends.
  SuperValue b = FromJson("[1,2]");
  b.SetIndexValue(0, "x").SetIndexValue(7, "y").SetIndexValue(-5, "z");
  EXPECT_EQ(Compact(b), R"(["x",2,"y","z"])");
  // On an object the node becomes an array holding only the value.
  SuperValue o = FromJson(R"({"k":1})");
  o.SetIndexValue(3, "x");
  EXPECT_EQ(Compact(o), R"(["x"])");
  // Maps, lists and records are converted (not stored as an empty text).
  SuperValue c = NewSVArray();
  c.ArrayAppendValue(AnyList{Any(1), Any(2)}).ArrayAppendValue(BoxRecord(Person{"Ann", 30, false, 0, {}, 0}));
  EXPECT_EQ(Compact(c), R"([[1,2],{"Name":"Ann","Age":30,"Vip":false,"Score":0,"level":0}])");
}

TEST(SuperValueSet, Appending) {
  SuperValue v = FromJson(R"({"list":[1],"s":"x"})");
  SuperValue o = v.ValueByName("list").AppendObject();
  o.SetKeyInt("k", 2);
  EXPECT_EQ(Compact(v.ValueByName("list")), R"([1,{"k":2}])");
  v.ValueByName("s").AppendObject();  // not an array: becomes one first
  EXPECT_EQ(Compact(v.ValueByName("s")), "[{}]");

  SuperValue l = v.ValueByName("list");
  EXPECT_FALSE(l.AppendObjectFromByte(R"({"j":"long enough to be kept outside the node itself"})"));
  auto [h, err] = l.AppendObjectFromByteEx("[true]");
  ASSERT_FALSE(err);
  EXPECT_TRUE(h.IsArray());
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(l.StringByPath("2.j"), "long enough to be kept outside the node itself");
  EXPECT_TRUE(l.BoolByPath("3.0"));
  // A read error changes nothing.
  EXPECT_TRUE(l.AppendObjectFromByte("[1,"));
  auto [none, err2] = l.AppendObjectFromByteEx("{");
  EXPECT_TRUE(err2);
  EXPECT_FALSE(none);
  EXPECT_EQ(l.Count(), 4);
}

TEST(SuperValueSet, CheckSetValue) {
  SuperValue v = FromJson(R"({"k":5,"s":"x","b":true,"f":1.5})");
  EXPECT_FALSE(v.CheckSetValue("k", Any::Int64(5)));
  EXPECT_TRUE(v.CheckSetValue("k", Any::Int32(5)));  // narrower type: different, stored again
  EXPECT_EQ(v.IntByName("k"), 5);
  EXPECT_TRUE(v.CheckSetValue("k", Any::Int64(6)));
  EXPECT_EQ(v.IntByName("k"), 6);
  EXPECT_FALSE(v.CheckSetValue("s", "x"));
  EXPECT_TRUE(v.CheckSetValue("s", "y"));
  EXPECT_FALSE(v.CheckSetValue("b", true));
  EXPECT_FALSE(v.CheckSetValue("f", 1.5));
  EXPECT_FALSE(v.CheckSetValue("missing", Any()));
  EXPECT_TRUE(v.CheckSetValue("new", 1));
  EXPECT_EQ(v.IntByName("new"), 1);
  v.SetKeyValue("bin", Bytes{1});
  EXPECT_TRUE(v.CheckSetValue("bin", Bytes{1}));  // byte lists always count as different

  EXPECT_TRUE(v.CheckSetDefaultVal("d", "def"));
  EXPECT_FALSE(v.CheckSetDefaultVal("d", "other"));
  EXPECT_EQ(v.StringByName("d"), "def");
  EXPECT_FALSE(v.CheckSetDefaultVal("nil", Any()));
  EXPECT_FALSE(v.Exists("nil"));
}

TEST(SuperValueSet, FromNativeValues) {
  SuperValue v = NewSVObject();
  v.From(BoxRecord(Person{"Bob", 42, true, 1.5f, {1, 2}, 3}));
  EXPECT_EQ(Compact(v), R"({"Name":"Bob","Age":42,"Vip":true,"Score":1.5,"level":3})");
  EXPECT_EQ(kindAt(v, "Age"), TypeInt);
  EXPECT_EQ(kindAt(v, "Score"), TypeFloat);
  Person p{"Cy", 1, false, 0, {}, 0};
  SuperValue w = NewSVObject();
  w.From(RecordRef::Of(p));
  EXPECT_EQ(w.StringByName("Name"), "Cy");
  SuperValue w2 = NewSVObject();
  w2.FromNative(p);
  EXPECT_EQ(Compact(w2), Compact(w));

  AnyMap m;
  m.emplace(Any("a"), Any(1));
  m.emplace(Any("b"), Any(AnyList{Any(true)}));
  m.emplace(Any(7), Any("skipped: not a text key"));
  SuperValue x = NewSVObject();
  x.From(Any(m));
  EXPECT_EQ(x.Count(), 2);
  EXPECT_EQ(x.IntByName("a"), 1);
  EXPECT_TRUE(x.BoolByPath("b.0"));

  SuperValue l = NewSVObject();
  l.From(Any(AnyList{Any(1), Any(), Any("z")}));
  EXPECT_EQ(Compact(l), R"([1,"z"])");

  SuperValue u = NewSVObject();
  u.From(Any::Uint8(200));
  EXPECT_EQ(u.Val()->Type(), TypeInt);
  EXPECT_EQ(u.Int(), 200);
  u.From(Any("txt"));
  EXPECT_EQ(u.String(), "txt");
  for (const Any& other : {Any(5), Any(true), Any(1.5), Any::Uint16(3), Any(Bytes{1})}) {
    SuperValue z = FromJson(R"({"keep":1})");
    z.From(other);
    EXPECT_EQ(Compact(z), R"({"keep":1})") << other.TypeName();
  }
}

TEST(SuperValueSet, RemovalResetAndClear) {
  SuperValue v = FromJson(R"({"a":1,"b":2,"a":3,"c":[1,2,3]})");
  v.RemoveKey("a");
  EXPECT_EQ(Compact(v), R"({"b":2,"a":3,"c":[1,2,3]})");
  v.RemoveIndex(0);
  EXPECT_EQ(Compact(v), R"({"a":3,"c":[1,2,3]})");
  SuperValue c = v.ValueByName("c");
  c.RemoveIndex(1);
  c.RemoveIndex(5);
  c.RemoveIndex(-1);
  c.RemoveKey("0");  // no effect on an array
  EXPECT_EQ(Compact(c), "[1,3]");
  c.Reset();
  EXPECT_TRUE(c.IsArray());
  EXPECT_EQ(c.Count(), 0);

  SuperValue root = NewSVObjectCache(true);
  root.SetKeyValue("x", "y");
  SuperValue child = root.ForceByPath("k");
  child.SetKeyInt("n", 1);
  root.Clear();
  EXPECT_FALSE(root);
  // Other handles keep their nodes.
  EXPECT_EQ(child.IntByName("n"), 1);
  root.Clear();  // a handle without node is left unchanged
  EXPECT_FALSE(root);
}

TEST(SuperValueSet, EmptyHandleSettersDoNothing) {
  SuperValue e;
  e.SetKeyValue("a", 1).SetKeyInt("b", 2).SetKeyString("c", "x").SetKeyBool("d", true).SetKeyDouble("e", 1);
  e.SetKeyValues("a", 1);
  e.SetString("a.b", "x");
  e.SetInt("a", 1);
  e.SetDouble("a", 1);
  e.SetFloat("a", 1);
  e.SetKeyRecord("a", NewSVObject());
  EXPECT_FALSE(e.ForceByPath("a"));
  EXPECT_FALSE(e.ForceArrayByPath("a"));
  e.SetIndexValue(0, 1).ArrayAppendValue("x");
  EXPECT_FALSE(e.AppendObject());
  EXPECT_EQ(e.AppendObjectFromByte("{}"), ErrSVNoValue);
  EXPECT_FALSE(e.CheckSetValue("a", 1));
  EXPECT_FALSE(e.CheckSetDefaultVal("a", 1));
  e.From(Any(AnyList{Any(1)}));
  e.RemoveKey("a");
  e.RemoveIndex(0);
  e.Reset();
  e.Clear();
  EXPECT_FALSE(e);

  // A handle on a shared constant node never changes it.
  auto [t, err] = NewSVFromBuf("true");
  ASSERT_FALSE(err);
  t.SetKeyInt("a", 1);
  t.SetInt("a.b", 1);
  t.SetIndexValue(0, 1);
  t.From(Any("x"));
  t.Reset();
  EXPECT_EQ(t.Val(), SharedTrue());
  EXPECT_EQ(SharedTrue()->Type(), TypeTrue);
}

}  // namespace
}  // namespace ephgate::value
