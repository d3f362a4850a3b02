// SuperValue: construction, loading, lookup, typed getters, readings.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>

#include "base/io.h"
#include "value/json/reader.h"
#include "value/super/super_test_util.h"
#include "value/super/super_value.h"
#include "value/tree/cache.h"

namespace ephgate::value {
namespace {

using testutil::Compact;
using testutil::FromJson;

// One row per kind of child: what each keyed getter gives with the defaults
// "D", -9, true and -9.5.
struct GetterRow {
  const char* key;
  const char* str;       // StringByName / StringByPath
  int64_t as_int;        // AsInt
  int64_t int_by_name;   // IntByName, AsInt64, Int64ByPath
  int64_t int_by_path;   // IntByPath
  bool as_bool;          // AsBool
  bool bool_by_name;     // BoolByName, BoolByPath
  double f64;            // AsFloat64, Float64ByPath (and AsFloat32 where exact)
  double float_by_path;  // AsFloatByPath
};

TEST(SuperValueGet, GetterTablePerKind) {
  SuperValue v = FromJson(R"({"s":"12","neg":"-7","hex":"0x1F","f":"1.5","big":"99999999999","plus":"+5",
    "yes":"yes","bad":"x","empty":"","i":42,"one":1,"two":2,"d":2.5,"t":true,"fa":false,"n":null,"o":{},"a":[1]})");
  const GetterRow rows[] = {
      {"s", "12", 12, 12, 12, false, false, 12, 12},
      {"neg", "-7", -7, -7, -7, false, false, -7, -7},
      {"hex", "0x1F", -9, 31, -9, false, false, -9.5, -9.5},
      {"f", "1.5", -9, -9, -9, false, false, 1.5, 1.5},
      // Beyond 32 bits: AsInt refuses it, the 64-bit readings take it.
      {"big", "99999999999", -9, 99999999999, 99999999999, false, false, 99999999999, 99999997952},
      // '+' is accepted by the general parsers, not by ParseInt64 (IntByPath).
      {"plus", "+5", 5, 5, -9, false, false, 5, 5},
      {"yes", "yes", -9, -9, -9, true, true, -9.5, -9.5},
      {"bad", "x", -9, -9, -9, false, false, -9.5, -9.5},
      {"empty", "", -9, -9, -9, true, true, -9.5, -9.5},
      {"i", "42", 42, 42, 42, true, false, 42, 42},
      {"one", "1", 1, 1, 1, true, true, 1, 1},
      {"two", "2", 2, 2, 2, true, false, 2, 2},
      {"d", "2.5", 2, 2, 2, true, false, 2.5, 2.5},
      {"t", "true", 1, 1, 1, true, true, 1, -9.5},
      {"fa", "false", 0, 0, 0, false, false, 0, -9.5},
      // Null, objects and arrays have no number: the caller's default where
      // IntDef takes it, else 0.
      {"n", "null", -9, 0, -9, false, false, 0, -9.5},
      {"o", "{\r\n\r\n}", -9, 0, -9, false, false, 0, -9.5},
      {"missing", "D", -9, -9, -9, true, true, -9.5, -9.5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(v.StringByName(r.key, "D"), r.str);
    EXPECT_EQ(v.AsString(r.key, "D"), r.str);
    EXPECT_EQ(v.StringByPath(r.key, "D"), r.str);
    EXPECT_EQ(v.AsInt(r.key, -9), r.as_int);
    EXPECT_EQ(v.IntByName(r.key, -9), r.int_by_name);
    EXPECT_EQ(v.AsInt64(r.key, -9), r.int_by_name);
    EXPECT_EQ(v.Int64ByName(r.key, -9), r.int_by_name);
    EXPECT_EQ(v.Int64ByPath(r.key, -9), r.int_by_name);
    EXPECT_EQ(v.IntByPath(r.key, -9), r.int_by_path);
    EXPECT_EQ(v.AsBool(r.key, true), r.as_bool);
    EXPECT_EQ(v.BoolByName(r.key, true), r.bool_by_name);
    EXPECT_EQ(v.BoolByPath(r.key, true), r.bool_by_name);
    EXPECT_EQ(v.AsFloat64(r.key, -9.5), r.f64);
    EXPECT_EQ(v.AsDouble(r.key, -9.5), r.f64);
    EXPECT_EQ(v.Float64ByName(r.key, -9.5), r.f64);
    EXPECT_EQ(v.Float64ByPath(r.key, -9.5), r.f64);
    EXPECT_EQ(v.AsFloat32(r.key, -9.5f), static_cast<float>(r.f64));
    EXPECT_EQ(v.Float32ByPath(r.key, -9.5f), static_cast<float>(r.f64));
    EXPECT_EQ(v.AsFloatByPath(r.key, -9.5f), static_cast<float>(r.float_by_path));
  }
  // The array reads as indented JSON text.
  EXPECT_NE(v.StringByName("a").find("\r\n"), std::string::npos);
  // A 32-bit float text beyond the float range fails to the default.
  EXPECT_EQ(FromJson(R"({"x":"1e300"})").AsFloat32("x", 3), 3);
  EXPECT_EQ(FromJson(R"({"x":"1e300"})").AsFloat64("x", 3), 1e300);
}

TEST(SuperValueGet, IndexGetters) {
  SuperValue a = FromJson(R"(["12","x",42,2.5,true,null,{},"0x10",""])");
  struct Row {
    int64_t i;
    const char* str;
    int64_t as_int, as_int64;
    bool as_bool;  // default true
    double f;      // AsFloat64ByIndex, default -9.5
  } rows[] = {
      {0, "12", 12, 12, false, 12},      {1, "x", -9, -9, false, 0},    {2, "42", 42, 42, true, 42},
      {3, "2.5", 2, 2, true, 2.5},       {4, "true", 1, 1, true, 1},    {5, "null", 0, 0, false, 0},
      {6, "{\r\n\r\n}", 0, 0, false, 0}, {7, "0x10", -9, 16, false, 0}, {8, "", -9, -9, true, 0},
      {9, "D", -9, -9, true, -9.5},      {-1, "D", -9, -9, true, -9.5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.i);
    EXPECT_EQ(a.AsStringByIndex(r.i, "D"), r.str);
    EXPECT_EQ(a.AsIntByIndex(r.i, -9), r.as_int);
    EXPECT_EQ(a.AsInt64ByIndex(r.i, -9), r.as_int64);
    EXPECT_EQ(a.AsBoolByIndex(r.i, true), r.as_bool);
    EXPECT_EQ(a.AsFloat64ByIndex(r.i, -9.5), r.f);
    EXPECT_EQ(a.AsFloat32ByIndex(r.i, -9.5f), static_cast<float>(r.f));
  }
}

TEST(SuperValueGet, PathsAndPositions) {
  SuperValue v = FromJson(R"({"a":{"b":[10,"20",{"c":true}]},"":{"":1},"k.x":5})");
  EXPECT_EQ(v.StringByPath("a.b.1", "x"), "20");
  EXPECT_EQ(v.IntByPath("a.b.0", 0), 10);
  EXPECT_TRUE(v.BoolByPath("a.b.2.c", false));
  EXPECT_FALSE(v.ValueByPath("a.b.3"));
  EXPECT_FALSE(v.ValueByPath("a..b"));
  EXPECT_FALSE(v.ValueByPath("a.b.+1"));
  EXPECT_FALSE(v.ValueByPath("a.b.-1"));
  EXPECT_EQ(v.IntByPath("a.b.000", 0), 10);  // leading zeros are allowed
  EXPECT_EQ(v.ValueByPath("a.b").Count(), 3);
  EXPECT_EQ(v.IntByPath(".", 0), 1);   // two empty keys
  EXPECT_FALSE(v.ValueByPath("k.x"));  // no escape for '.'
  EXPECT_EQ(v.ValueByPathEx(KeyList{"k.x"}).Int(), 5);
  EXPECT_EQ(v.ValueByPathEx(std::vector<std::string_view>{"a", "b", "0"}).Int(), 10);
  EXPECT_EQ(v.ValueByPathEx(KeyList{}).Val(), v.Val());
  EXPECT_TRUE(v.ExistsByPath("a.b.2.c"));
  EXPECT_FALSE(v.ExistsByPath("a.b.2.d"));
  EXPECT_TRUE(v.Exists("a"));
  EXPECT_FALSE(v.Exists("A"));  // keys are case sensitive

  SuperValue arr = v.ValueByPath("a.b");
  EXPECT_FALSE(arr.ValueByIndex(5));
  EXPECT_FALSE(arr.ValueByIndex(-1));
  EXPECT_EQ(arr.ValueByIndex(1).String(), "20");
  EXPECT_EQ(arr.KeyNameByIndex(0), "");
  EXPECT_EQ(v.KeyNameByIndex(0), "a");
  EXPECT_EQ(v.KeyNameByIndex(3), "");
  EXPECT_EQ(v.ValueByIndex(0).Val(), v.ValueByName("a").Val());
  EXPECT_EQ(v.AsRecord(0).Val(), v.AsRecordByName("a").Val());
  EXPECT_EQ(v.ValueByName("a").Count(), 1);
  EXPECT_EQ(v.ValueByName("k.x").Count(), 0);  // a scalar
  EXPECT_TRUE(v.IsObject());
  EXPECT_TRUE(arr.IsArray());
  EXPECT_TRUE(arr.ValueByIndex(1).IsString());
  EXPECT_FALSE(arr.ValueByIndex(0).IsString());

  // Repeated keys: lookups see the first.
  EXPECT_EQ(FromJson(R"({"k":1,"k":2})").IntByName("k"), 1);

  // A lookup result shares the tree: a change through it shows everywhere.
  v.ValueByPath("a.b.2").SetKeyInt("c", 7);
  EXPECT_EQ(v.IntByPath("a.b.2.c"), 7);
}

TEST(SuperValueGet, DateTimeReading) {
  ZonePtr plus8 = FixedZone("", 8 * 3600);
  Time def8 = Time::Date(2000, 1, 1, 0, 0, 0, 0, plus8);
  SuperValue v = FromJson(R"({"s":"2024-03-05 10:00:00","z":0,"i":1600000000,"o":{},"bad":"nope",
    "dt":"/Date(1600000000123)/","d":45000.5})");

  Time t = v.AsDateTime("s", def8);
  EXPECT_TRUE(t.Equal(Time::Date(2024, 3, 5, 10, 0, 0, 0, plus8)));
  EXPECT_EQ(t.ZoneInfo().second, 8 * 3600);
  // A default without zone reads the text as UTC.
  EXPECT_EQ(v.AsDateTime("s").UnixSec(), Time::Date(2024, 3, 5, 10, 0, 0, 0, UTC()).UnixSec());

  Time z = v.AsDateTime("z", Time());
  EXPECT_EQ(z.UnixSec(), 0);
  EXPECT_EQ(z.Location(), Local());
  // Integers are Unix seconds shown in the default's zone.
  Time i = v.DateTimeByName("i", def8);
  EXPECT_EQ(i.UnixSec(), 1600000000);
  EXPECT_EQ(i.ZoneInfo().second, 8 * 3600);

  EXPECT_EQ(v.AsDateTime("o", def8), def8);
  EXPECT_EQ(v.AsDateTime("bad", def8), def8);
  EXPECT_EQ(v.AsDateTime("missing", def8), def8);

  // A date-time node goes through its day count: milliseconds kept, local zone.
  Time dt = v.DateTimeByPath("dt");
  EXPECT_EQ(dt.UnixMilli(), 1600000000123);
  EXPECT_EQ(dt.Location(), Local());
  // Also in the repeated hour of a clock change (02:30 summer time, 2023-10-29 in Berlin).
  TqValuePtr node = NewValue(TypeDateTime);
  node->SetTime(Time::Unix(1698539400, 123456789));
  EXPECT_EQ(valAsDateTime(node.get(), Time()).UnixNano(), 1698539400123000000);
  EXPECT_TRUE(tqvalueEqV(node.get(), Any(Time::UnixMilli(1698539400123))));
  // A float is a day count since 1899-12-30 local.
  EXPECT_EQ(v.AsDateTime("d").Format("2006-01-02 15:04:05"), "2023-03-15 12:00:00");

  SuperValue a = FromJson(R"(["2024-03-05 10:00:00",null])");
  EXPECT_EQ(a.AsDateTimeByIndex(0, def8), Time::Date(2024, 3, 5, 10, 0, 0, 0, plus8).In(plus8));
  EXPECT_EQ(a.AsDateTimeByIndex(1, def8), def8);
  EXPECT_EQ(a.AsDateTimeByIndex(2, def8), def8);
  EXPECT_EQ(v.ValueByName("i").DateTime().UnixSec(), 1600000000);
}

TEST(SuperValueGet, OwnValueAndNativeValues) {
  SuperValue v = FromJson(R"({"o":{"k":"é","d":"/Date(0)/"},"i":5,"d":1.5,"t":true,"f":false,"n":null,"s":"x",
    "dt":"/Date(1600000000123)/"})");
  v.Val()->SetKeyFloat("f32", 0.5f);
  v.Val()->SetKey("bin", TypeBinary)->SetBinary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ab"), 2));

  EXPECT_EQ(v.VarByName("o").Str(), R"({"k":"é","d":"1970-01-01 01:00:00"})");
  EXPECT_EQ(v.VarByName("i"), Any::Int64(5));
  EXPECT_EQ(v.VarByName("d"), Any::Float64(1.5));
  EXPECT_EQ(v.VarByName("f32"), Any::Float64(0.5));
  EXPECT_EQ(v.VarByName("t"), Any(true));
  EXPECT_EQ(v.VarByName("f"), Any(false));
  EXPECT_TRUE(v.VarByName("n").IsNil());
  EXPECT_TRUE(v.VarByName("missing").IsNil());
  EXPECT_EQ(v.VarByName("s"), Any("x"));
  EXPECT_EQ(v.VarByName("bin"), Any(Bytes{'a', 'b'}));
  Any dt = v.VarByPath("dt");
  ASSERT_EQ(dt.kind(), Kind::Time);
  EXPECT_EQ(dt.GetTime().UnixMilli(), 1600000000123);
  EXPECT_EQ(v.VarByIdx(1), Any::Int64(5));
  EXPECT_TRUE(v.VarByIdx(99).IsNil());
  EXPECT_EQ(v.ValueByName("i").Variant(), Any::Int64(5));

  EXPECT_EQ(v.ValueByName("i").Int(), 5);
  EXPECT_EQ(v.ValueByName("d").Int64(), 1);
  EXPECT_EQ(v.ValueByName("s").Int(), 0);
  EXPECT_TRUE(v.ValueByName("t").Bool());
  EXPECT_FALSE(v.ValueByName("s").Bool());
  EXPECT_EQ(v.ValueByName("d").Float32(), 1.5f);
  EXPECT_EQ(v.ValueByName("d").Double(), 1.5);
  EXPECT_EQ(v.ValueByName("n").String(), "null");
  EXPECT_EQ(v.ValueByName("s").String(), "x");
  // Objects: indented JSON keeping UTF-8, date-times in milliseconds.
  std::string o = v.ValueByName("o").String();
  EXPECT_EQ(o, v.ValueByName("o").AsJSONString(false));
  EXPECT_NE(o.find("é"), std::string::npos);
  EXPECT_NE(o.find("/Date(0000000000)/"), std::string::npos);
}

TEST(SuperValueGet, EscapedTextsReadUnescaped) {
  // Share mode keeps escaped texts in escaped form until they are read.
  SuperValue v = NewSVObject();
  ASSERT_FALSE(v.JsonParserFromByte(R"({"a":"x\ny","b":"\u00e9"})"));
  SuperValue a = v.ValueByName("a");
  EXPECT_TRUE(a.IsString());
  EXPECT_EQ(a.String(), "x\ny");
  EXPECT_EQ(v.StringByName("a"), "x\ny");
  EXPECT_EQ(v.StringByName("b"), "é");
  EXPECT_EQ(v.AsJSONString(true), R"({"a":"x\ny","b":"\u00E9"})");
}

TEST(SuperValueGet, Construction) {
  EXPECT_TRUE(NewSVObject().IsObject());
  EXPECT_EQ(NewSVObject().Val()->ValueCache(), nullptr);
  EXPECT_NE(NewSVObjectCache(true).Val()->ValueCache(), nullptr);
  EXPECT_EQ(NewSVObjectCache(false).Val()->ValueCache(), nullptr);
  EXPECT_TRUE(NewSVArray().IsArray());
  TqValuePtr n = NewValue(TypeInt);
  EXPECT_EQ(NewSVFromVal(n).Val(), n.get());

  auto [a, err] = NewSVFromBuf("[1,2]");
  ASSERT_FALSE(err);
  EXPECT_TRUE(a.IsArray());
  EXPECT_EQ(a.Count(), 2);
  auto [b, err2] = NewSVFromBuf(Bytes{'{', '}'});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(b.IsObject());

  for (const char* bad : {"{", "[1,", "nul", "{\"a\" 1}", "1 2"}) {
    auto [x, e] = NewSVFromBuf(bad);
    EXPECT_TRUE(e) << bad;
    EXPECT_FALSE(x) << bad;
    auto [y, e2] = NewValueFromJson(bad, false, false);
    EXPECT_EQ(e.Text(), e2.Text()) << bad;  // the reader's error unchanged
  }
  auto [none, e3] = NewSVFromBuf("");
  EXPECT_FALSE(none);
  EXPECT_TRUE(e3);

  SuperValue c = NewSVObjectFromBufIfErrThenNewCache("{bad", true);
  EXPECT_TRUE(c.IsObject());
  EXPECT_EQ(c.Count(), 0);
  EXPECT_NE(c.Val()->ValueCache(), nullptr);
  SuperValue d = NewSVObjectFromBufIfErrThenNewCache(R"({"k":3})", false);
  EXPECT_EQ(d.IntByName("k"), 3);

  // Clone: a deep copy in a fresh cache.
  SuperValue orig = FromJson(R"({"a":{"b":1}})");
  SuperValue cl = orig.Clone();
  cl.ValueByName("a").SetKeyInt("b", 2);
  EXPECT_EQ(orig.IntByPath("a.b"), 1);
  EXPECT_EQ(cl.IntByPath("a.b"), 2);
  EXPECT_NE(cl.Val()->ValueCache(), nullptr);
}

// The loaders' trees come from a slab but behave as trees without a cache:
// the root owns none, nodes added later are made on their own, nodes kept
// elsewhere outlive the root, and every slab goes back to the pool.
TEST(SuperValueGet, LoaderTreesOwnNoCache) {
  const std::string doc =
      R"({"name":"a text longer than the inline room of a node","list":[1,2.5,"x",{"k":[true,null]}],"n":-7})";
  uint32_t before = ValueCacheCount();
  for (int round = 0; round < 50; ++round) {
    auto [v, err] = NewSVFromBuf(doc);
    ASSERT_FALSE(err);
    EXPECT_EQ(v.Val()->ValueCache(), nullptr);
    EXPECT_EQ(Compact(v), doc);
    SuperValue kept = v.ValueByName("list");
    SuperValue keptText = v.ValueByName("name");
    if (round % 3 == 1) {
      // Changes through any handle, then the root goes first.
      v.SetKeyString("added", "made on its own, not in the slab of the read");
      kept.ValueByIndex(3).SetKeyInt("z", 9);
      v.RemoveFields("n");
      EXPECT_EQ(v.ValueByName("added").Val()->ValueCache(), nullptr);
      EXPECT_EQ(v.IntByPath("list.3.z"), 9);
    }
    if (round % 3 == 2) v.Clear();
    v = SuperValue();
    EXPECT_EQ(Compact(kept).substr(0, 12), R"([1,2.5,"x",{)");
    EXPECT_EQ(keptText.String(), "a text longer than the inline room of a node");
    // A copy into another tree shares nothing that dies with the slab.
    SuperValue other = NewSVObject();
    other.Val()->CopyFrom(kept.Val(), nullptr);
    kept = SuperValue();
    keptText = SuperValue();
    EXPECT_EQ(other.Val()->Type(), TypeArray);
    EXPECT_EQ(other.StringByPath("2"), "x");
  }
  EXPECT_LE(ValueCacheCount(), before + 2);  // the slabs went back to the pool

  // The file loaders and the other loaders take the same path.
  SuperValue d = NewSVObjectFromBufIfErrThenNewCache(doc, false);
  EXPECT_EQ(d.Val()->ValueCache(), nullptr);
  EXPECT_EQ(Compact(d), doc);
  SuperValue into = NewSVObject();
  ASSERT_FALSE(into.JsonParserFromByte2(doc, false, false));
  EXPECT_EQ(Compact(into), doc);
  EXPECT_EQ(into.Val()->ValueCache(), nullptr);
}

TEST(SuperValueGet, LoadersReplaceTheNodeInPlace) {
  SuperValue root = FromJson(R"({"conf":{"old":1},"keep":2})");
  SuperValue conf = root.ValueByName("conf");
  ASSERT_FALSE(conf.JsonParserFromByte(R"({"new":[1,2]})"));
  EXPECT_EQ(Compact(root), R"({"conf":{"new":[1,2]},"keep":2})");
  ASSERT_FALSE(conf.JsonParserFromByte2("[3]", true, false));
  EXPECT_EQ(Compact(root), R"({"conf":[3],"keep":2})");

  // On error the node is unchanged.
  EXPECT_TRUE(conf.JsonParserFromByte("[1,"));
  EXPECT_TRUE(conf.JsonParserFromByte2("{", false, false));
  EXPECT_EQ(Compact(root), R"({"conf":[3],"keep":2})");

  // Texts read in share mode stay valid after the input is gone.
  {
    std::string in = R"({"long":"a text well beyond the inline size of a node"})";
    ASSERT_FALSE(conf.JsonParserFromByte(in));
    in.assign(in.size(), 'z');
  }
  EXPECT_EQ(conf.StringByName("long"), "a text well beyond the inline size of a node");

  auto dir = std::filesystem::temp_directory_path() / ("sv_load_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "c.json").string();
  ASSERT_FALSE(WriteFile(file, std::string_view(R"({"f":true})")));
  ASSERT_FALSE(conf.JsonParserFromFile(file));
  EXPECT_TRUE(root.BoolByPath("conf.f"));
  EXPECT_TRUE(conf.JsonParserFromFile((dir / "missing.json").string()));
  EXPECT_TRUE(root.BoolByPath("conf.f"));
  auto [f, ferr] = NewSVFromFile(file);
  EXPECT_FALSE(ferr);
  EXPECT_TRUE(f.AsBool("f"));
  auto [g, gerr] = NewSVFromFile((dir / "missing.json").string());
  EXPECT_TRUE(gerr);
  EXPECT_FALSE(g);
  std::filesystem::remove_all(dir);

  // The shared constant nodes are never changed.
  auto [nul, nerr] = NewSVFromBuf("null");
  ASSERT_FALSE(nerr);
  EXPECT_EQ(nul.Val(), SharedNull());
  EXPECT_EQ(nul.JsonParserFromByte("{}"), ErrReadOnlyValue);
  EXPECT_EQ(nul.Val()->Type(), TypeNull);
}

TEST(SuperValueGet, EmptyHandleIsSafe) {
  SuperValue e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_FALSE(e.ValueByName("a"));
  EXPECT_FALSE(e.ValueByPath("a.b"));
  EXPECT_FALSE(e.ValueByPathEx(KeyList{"a"}));
  EXPECT_FALSE(e.ValueByIndex(0));
  EXPECT_FALSE(e.Exists("a"));
  EXPECT_FALSE(e.ExistsByPath(""));
  EXPECT_EQ(e.Count(), 0);
  EXPECT_EQ(e.KeyNameByIndex(0), "");
  EXPECT_FALSE(e.IsObject() || e.IsArray() || e.IsString());
  EXPECT_EQ(e.StringByName("a", "d"), "d");
  EXPECT_EQ(e.AsInt("a", 3), 3);
  EXPECT_EQ(e.IntByPath("a", 4), 4);
  EXPECT_TRUE(e.AsBool("a", true));
  EXPECT_EQ(e.AsFloat64("a", 1.5), 1.5);
  EXPECT_EQ(e.AsFloatByPath("a", 2.5f), 2.5f);
  EXPECT_EQ(e.AsStringByIndex(0, "d"), "d");
  EXPECT_EQ(e.Int(), 0);
  EXPECT_FALSE(e.Bool());
  EXPECT_EQ(e.String(), "");
  EXPECT_TRUE(e.Variant().IsNil());
  EXPECT_TRUE(e.DateTime().IsZero());
  EXPECT_EQ(e.JsonParserFromByte("{}"), ErrSVNoValue);
  EXPECT_EQ(e.JsonParserFromFile("/nonexistent"), ErrSVNoValue);
  EXPECT_FALSE(e.Clone());
  EXPECT_EQ(e.AsJSONString(true), "null");
  EXPECT_EQ(e.ToString(), "null");
}

class Plugin : public Object, public IReloadConf {
 public:
  Error ReloadConf(const SuperValue& conf) override {
    ++calls;
    port = conf.IntByName("port", -1);
    return conf ? Error() : Error::New("no conf");
  }
  int calls = 0;
  int64_t port = 0;
};

TEST(SuperValueGet, TryReloadConf) {
  auto p = std::make_shared<Plugin>();
  SuperValue conf = FromJson(R"({"port":80})");
  auto [called, err] = TryReloadConf(Any(p), conf);
  EXPECT_TRUE(called);
  EXPECT_FALSE(err);
  EXPECT_EQ(p->port, 80);
  auto [called2, err2] = TryReloadConf(p.get(), SuperValue());
  EXPECT_TRUE(called2);
  EXPECT_EQ(err2.Text(), "no conf");
  EXPECT_EQ(p->calls, 2);

  auto plain = std::make_shared<Object>();
  auto [c3, e3] = TryReloadConf(Any(plain), conf);
  EXPECT_FALSE(c3);
  EXPECT_FALSE(e3);
  auto [c4, e4] = TryReloadConf(Any(5), conf);
  EXPECT_FALSE(c4);
  EXPECT_FALSE(e4);
  auto [c5, e5] = TryReloadConf(static_cast<Object*>(nullptr), conf);
  EXPECT_FALSE(c5);
  EXPECT_FALSE(e5);
}

}  // namespace
}  // namespace ephgate::value
