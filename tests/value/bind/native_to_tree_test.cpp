// Native values into the tree: every kind of Any under the three forms
// (a child by key, an element by position, the node itself), typed maps and
// lists, records, nodes, self-encoding objects.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/panic.h"
#include "value/bind/native_to_tree.h"
#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate {

namespace ntt_test {
using namespace ephgate::value;
struct Inner {
  int32_t X = 0;
};
struct Outer {
  int32_t A = 0;
  uint16_t B = 0;
  std::vector<int32_t> hidden;  // private: left out
  Inner In;
  std::optional<int32_t> Opt;
  Any Dyn;
  Time When;
  Bytes Raw;
  std::map<int32_t, std::string> ByNum;
};
struct Embedded : Inner {
  std::string Name;
};
// A record graph that refers to itself.
struct Link : RecordObject<Link> {
  std::shared_ptr<Link> Next;
};
}  // namespace ntt_test

template <>
const RecordDesc& DescribeRecord<ntt_test::Inner>() {
  static const RecordDesc d = RecordDesc::For<ntt_test::Inner>("Inner").Field("X", &ntt_test::Inner::X);
  return d;
}
template <>
const RecordDesc& DescribeRecord<ntt_test::Outer>() {
  using O = ntt_test::Outer;
  static const RecordDesc d = RecordDesc::For<O>("Outer")
                                  .Field("A", &O::A)
                                  .Field("B", &O::B)
                                  .Field("hidden", &O::hidden)
                                  .Field("In", &O::In)
                                  .Field("Opt", &O::Opt)
                                  .Field("Dyn", &O::Dyn)
                                  .Field("When", &O::When)
                                  .Field("Raw", &O::Raw)
                                  .Field("ByNum", &O::ByNum);
  return d;
}
template <>
const RecordDesc& DescribeRecord<ntt_test::Embedded>() {
  using E = ntt_test::Embedded;
  static const RecordDesc d = RecordDesc::For<E>("Embedded").Embed<ntt_test::Inner>("Inner").Field("Name", &E::Name);
  return d;
}
template <>
const RecordDesc& DescribeRecord<ntt_test::Link>() {
  static const RecordDesc d = RecordDesc::For<ntt_test::Link>("Link").Field("Next", &ntt_test::Link::Next);
  return d;
}

}  // namespace ephgate

namespace ephgate::value {

namespace {

using ephgate::ntt_test::Embedded;
using ephgate::ntt_test::Inner;
using ephgate::ntt_test::Link;
using ephgate::ntt_test::Outer;
using testutil::Json;
using testutil::Parse;

class Answer : public Object, public TqValueMarshaler {
 public:
  void EncodeToTqValue(TqValue* dst) override {
    EXPECT_EQ(dst->Type(), expect_kind);
    dst->SetString("encoded");
  }
  ValueType expect_kind = TypeInt;
};

TEST(NativeToTree, EveryKindUnderTheThreeForms) {
  Time t = Time::Date(2020, 9, 13, 12, 26, 40, 0, UTC());
  AnyMap text_map, int_map, float_map;
  text_map.emplace(Any("a"), Any(1));
  int_map.emplace(Any(5), Any("x"));
  float_map.emplace(Any(1.5), Any(1));
  TqValuePtr node = Parse(R"({"z":1})");
  auto answer = std::make_shared<Answer>();

  struct Row {
    const char* name;
    Any v;
    const char* key;    // the parent object after SetKeyvalue(parent, "k", v)
    const char* index;  // the parent array after SetIndexvalue(parent, -1, v)
    const char* self;   // an object node after SetValue(node, v)
  } rows[] = {
      {"nil", Any(), "{}", "[]", "{}"},
      {"bool", Any(true), R"({"k":true})", "[true]", "true"},
      {"int", Any(5), R"({"k":5})", "[5]", "5"},
      {"int8", Any::Int8(-3), R"({"k":-3})", "[-3]", "-3"},
      {"int16", Any::Int16(-300), R"({"k":-300})", "[-300]", "-300"},
      {"int32", Any::Int32(-70000), R"({"k":-70000})", "[-70000]", "-70000"},
      {"int64", Any::Int64(INT64_MIN), R"({"k":-9223372036854775808})", "[-9223372036854775808]",
       "-9223372036854775808"},
      {"uint", Any::Uint(7), R"({"k":7})", "[7]", "7"},
      {"uint8", Any::Uint8(255), R"({"k":255})", "[255]", "255"},
      {"uint16", Any::Uint16(65535), R"({"k":65535})", "[65535]", "65535"},
      {"uint32", Any::Uint32(4294967295u), R"({"k":4294967295})", "[4294967295]", "4294967295"},
      {"uint64", Any::Uint64(UINT64_MAX), R"({"k":-1})", "[-1]", "-1"},
      {"float32", Any(0.5f), R"({"k":0.5})", "[0.5]", "0.5"},
      {"float64", Any(2.25), R"({"k":2.25})", "[2.25]", "2.25"},
      {"string", Any("x\"y"), R"({"k":"x\"y"})", R"(["x\"y"])", R"("x\"y")"},
      {"bytes", Any(Bytes{1, 2}), R"j({"k":"Bin(0102)"})j", R"j(["Bin(0102)"])j", R"j("Bin(0102)")j"},
      {"time", Any(t), R"j({"k":"/Date(1600000000000)/"})j", R"j(["/Date(1600000000000)/"])j", nullptr},
      {"duration", Any(1500 * Millisecond), R"({"k":1500000000})", "[1500000000]", "1500000000"},
      {"no error", Any(Error()), "{}", "[]", "{}"},
      {"error", Any(Error::New("boom")), R"({"k":"boom"})", R"(["boom"])", R"("boom")"},
      {"list", Any(AnyList{Any(1), Any(), Any("a")}), R"({"k":[1,"a"]})", R"([[1,"a"]])", R"([1,"a"])"},
      {"text map", Any(text_map), R"({"k":{"a":1}})", R"([{"a":1}])", R"({"a":1})"},
      {"empty map", Any(AnyMap()), R"({"k":{}})", "[{}]", "{}"},
      {"int keys", Any(int_map), R"({"k":{"5":"x"}})", R"([{"5":"x"}])", R"({"5":"x"})"},
      {"float keys", Any(float_map), "{}", "[{}]", "{}"},
      {"function", Any(AnyFunc([](const AnyList&) { return Any(); })), "{}", "[]", "{}"},
      {"plain object", Any(std::make_shared<Object>()), "{}", "[]", "{}"},
      {"node", NodeAny(node), R"({"k":{"z":1}})", R"([{"z":1}])", R"({"z":1})"},
      {"node copy", NodeCopyAny(node), R"({"k":{"z":1}})", R"([{"z":1}])", R"({"z":1})"},
      {"record", BoxRecord(Inner{4}), R"({"k":{"X":4}})", R"([{"X":4}])", R"({"X":4})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TqValuePtr obj = NewObject(false);
    SetKeyvalue(obj.get(), "k", r.v, nullptr);
    EXPECT_EQ(Json(obj), r.key);
    TqValuePtr arr = NewArray(true);
    SetIndexvalue(arr.get(), -1, r.v, arr->ValueCache());
    EXPECT_EQ(Json(arr), r.index);
    TqValuePtr self = NewObject(false);
    SetValue(self.get(), r.v);
    if (r.self) {
      EXPECT_EQ(Json(self), r.self);
    }
  }
  // Kinds the JSON text does not show.
  TqValuePtr obj = NewObject(false);
  SetKeyvalue(obj.get(), "f", Any(0.5f), nullptr);
  SetKeyvalue(obj.get(), "b", Any(Bytes{1}), nullptr);
  SetKeyvalue(obj.get(), "t", Any(true), nullptr);
  EXPECT_EQ(obj->ValueByName("f")->Type(), TypeFloat);
  EXPECT_EQ(obj->ValueByName("b")->Type(), TypeBinary);
  EXPECT_EQ(obj->ValueByName("t"), SharedTrue());
  // SetValue with a time gives the day count as a double.
  TqValuePtr self = NewValue(TypeDateTime);
  SetValue(self.get(), Any(t));
  EXPECT_EQ(self->Type(), TypeDouble);
  EXPECT_EQ(self->Double(), Time2DelphiTime(t).Value());

  // A self-encoding object gets a fresh integer child, or the node itself.
  SetKeyvalue(obj.get(), "enc", Any(answer), nullptr);
  EXPECT_EQ(obj->StringByName("enc", ""), "encoded");
  SetIndexvalue(obj.get(), 0, Any(answer), nullptr);  // obj becomes an array
  EXPECT_EQ(Json(obj), R"(["encoded"])");
  answer->expect_kind = TypeArray;
  TqValuePtr a = NewArray(false);
  SetValue(a.get(), Any(answer));
  EXPECT_EQ(Json(a), R"("encoded")");
}

TEST(NativeToTree, ExistingChildrenAndArrays) {
  // A list of texts over an array of three integers replaces the first two.
  TqValuePtr p = Parse(R"({"k":[1,2,3],"m":{"old":1},"r":{"keep":true}})");
  SetKeyvalue(p.get(), "k", Any(AnyList{Any("a"), Any("b")}), nullptr);
  // An existing object child keeps its other keys.
  AnyMap m;
  m.emplace(Any("new"), Any(2));
  SetKeyvalue(p.get(), "m", Any(m), nullptr);
  SetKeyvalue(p.get(), "r", BoxRecord(Inner{1}), nullptr);
  EXPECT_EQ(Json(p), R"({"k":["a","b",3],"m":{"old":1,"new":2},"r":{"keep":true,"X":1}})");
  // SetValue resets first.
  SetValue(p->ValueByName("r"), BoxRecord(Inner{2}));
  SetValue(p->ValueByName("k"), Any(AnyList{Any(9)}));
  EXPECT_EQ(Json(p), R"({"k":[9],"m":{"old":1,"new":2},"r":{"X":2}})");

  // No value in a list leaves that element alone: on a new array the later ones move up.
  TqValuePtr q = NewObject(false);
  SetKeyvalue(q.get(), "l", Any(AnyList{Any(1), Any(), Any(3)}), nullptr);
  EXPECT_EQ(Json(q), R"({"l":[1,3]})");
  TqValuePtr q2 = Parse(R"({"l":[7,8,9,10]})");
  SetKeyvalue(q2.get(), "l", Any(AnyList{Any(1), Any(), Any(3)}), nullptr);
  EXPECT_EQ(Json(q2), R"({"l":[1,8,3,10]})");

  // A shared constant child is replaced by a fresh node, never changed.
  TqValuePtr c = Parse(R"({"n":null})");
  SetKeyvalue(c.get(), "n", Any(AnyList{Any(1)}), nullptr);
  EXPECT_EQ(Json(c), R"({"n":[1]})");
  EXPECT_EQ(SharedNull()->Type(), TypeNull);
  SetValue(SharedNull(), Any(5));
  EXPECT_EQ(SharedNull()->Type(), TypeNull);
}

TEST(NativeToTree, TypedMapsAndLists) {
  TqValuePtr p = NewObject(false);
  SetKeyvalueOf(p.get(), "e", std::map<int32_t, std::string>{}, nullptr);  // general rule: no child
  SetKeyvalueOf(p.get(), "t", std::map<std::string, int64_t>{}, nullptr);  // text keys: an empty object
  SetKeyvalueOf(p.get(), "n", std::map<int32_t, std::string>{{5, "x"}}, nullptr);
  SetKeyvalueOf(p.get(), "u", std::map<uint8_t, bool>{{200, true}}, nullptr);
  SetKeyvalueOf(p.get(), "f", std::map<double, int32_t>{{1.5, 1}}, nullptr);  // no child
  EXPECT_EQ(Json(p), R"({"t":{},"n":{"5":"x"},"u":{"200":true}})");

  TqValuePtr a = NewArray(false);
  SetIndexvalueOf(a.get(), -1, std::map<int32_t, std::string>{}, nullptr);     // the shared null element
  SetIndexvalueOf(a.get(), -1, std::map<double, int32_t>{{1.5, 1}}, nullptr);  // an empty object
  EXPECT_EQ(a->ValueByIndex(0), SharedNull());
  EXPECT_EQ(Json(a), "[null,{}]");
  TqValuePtr s = Parse(R"({"keep":1})");
  SetValueOf(s.get(), std::map<int32_t, std::string>{});
  EXPECT_EQ(Json(s), R"({"keep":1})");

  // A list of references: an element that refers to nothing becomes null.
  TqValuePtr l = NewObject(false);
  SetKeyvalueOf(l.get(), "o", std::vector<std::optional<int32_t>>{1, std::nullopt, 3}, nullptr);
  SetKeyvalueOf(l.get(), "r", std::vector<std::shared_ptr<Link>>{nullptr}, nullptr);
  SetKeyvalueOf(l.get(), "v", std::vector<std::vector<std::string>>{{"a"}, {}, {"b", "c"}}, nullptr);
  EXPECT_EQ(Json(l), R"({"o":[1,null,3],"r":[null],"v":[["a"],[],["b","c"]]})");
}

TEST(NativeToTree, Records) {
  Outer o;
  o.A = 1;
  o.B = 7;
  o.hidden = {1, 2};
  o.In.X = 3;
  o.Dyn = Any("dyn");
  o.When = Time::UnixMilli(1600000000123);
  o.Raw = {0xAB};
  o.ByNum = {{2, "two"}};
  TqValuePtr p = NewObject(false);
  SetKeyvalueOf(p.get(), "o", o, nullptr);
  EXPECT_EQ(
      Json(p),
      R"j({"o":{"A":1,"B":7,"In":{"X":3},"Dyn":"dyn","When":"/Date(1600000000123)/","Raw":"Bin(AB)","ByNum":{"2":"two"}}})j");
  o.Opt = 5;
  o.Dyn = Any();
  SetRecordValue(p.get(), RecordRef::Of(o));
  EXPECT_EQ(p->IntByName("Opt", 0), 5);
  EXPECT_EQ(p->ValueByName("Dyn"), nullptr);
  EXPECT_EQ(p->ValueByName("When")->Type(), TypeDateTime);

  // An embedded record is one field under its type's name.
  Embedded e;
  e.X = 9;
  e.Name = "n";
  TqValuePtr q = NewObject(false);
  SetKeyRecordValue(q.get(), "e", RecordRef::Of(e), nullptr);
  EXPECT_EQ(Json(q), R"({"e":{"Inner":{"X":9},"Name":"n"}})");

  // A record object given by reference, and one that refers to nothing.
  auto link = std::make_shared<Link>();
  SetKeyvalue(q.get(), "l", Any(link), nullptr);
  EXPECT_EQ(Json(q->ValueByName("l")), "{}");
  link->Next = std::make_shared<Link>();
  SetKeyvalue(q.get(), "l", Any(link), nullptr);
  EXPECT_EQ(Json(q->ValueByName("l")), R"({"Next":{}})");

  // A cyclic graph panics instead of recursing without end.
  link->Next->Next = link;
  Recovered r = Recover([&] { SetKeyvalue(q.get(), "cycle", Any(link), nullptr); });
  EXPECT_TRUE(r);
  link->Next->Next.reset();

  EXPECT_TRUE(IsPrivateFieldName("hidden"));
  EXPECT_TRUE(IsPrivateFieldName("_X"));
  EXPECT_TRUE(IsPrivateFieldName(""));
  EXPECT_FALSE(IsPrivateFieldName("Name"));
}

TEST(NativeToTree, NodesAreSharedOrCopied) {
  TqValuePtr node = Parse(R"({"z":{"deep":1}})");
  TqValuePtr p = NewObject(false);
  SetKeyvalue(p.get(), "ref", NodeAny(node), nullptr);
  SetKeyvalue(p.get(), "copy", NodeCopyAny(node), nullptr);
  TqValuePtr self = NewObject(false);
  SetValue(self.get(), NodeAny(node));
  node->SetKeyInt("added", 2);
  node->ValueByName("z")->SetKeyInt("deep", 5);
  EXPECT_EQ(p->ValueByName("ref"), node.get());
  // The copy is a new node that shares the children: a new key does not show,
  // a change inside a child does.
  EXPECT_EQ(Json(p->ValueByName("copy")), R"({"z":{"deep":5}})");
  // SetValue copies deeply.
  EXPECT_EQ(Json(self), R"({"z":{"deep":1}})");
  EXPECT_EQ(NodeOfAny(NodeAny(node)), node);
  EXPECT_FALSE(NodeOfAny(Any(1)));
  EXPECT_EQ(std::make_shared<TqValueRef>(node)->String(), Value2Json(node.get(), EscapeKeepUtf8, false));
  EXPECT_EQ(TqValueRef(nullptr).String(), "null");
}

TEST(NativeToTree, ValueCacheIsUsed) {
  TqValuePtr root = NewCacheValue(TypeObject);
  ValueCache* c = root->ValueCache();
  ASSERT_NE(c, nullptr);
  int64_t before = c->LiveNodes();
  SetKeyvalue(root.get(), "l", Any(AnyList{Any(1), Any(2), Any(AnyList{Any(3)})}), c);
  EXPECT_EQ(c->LiveNodes(), before + 5);
  EXPECT_EQ(Json(root), R"({"l":[1,2,[3]]})");
}

}  // namespace
}  // namespace ephgate::value
