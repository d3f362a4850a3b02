// SuperValue iteration, field lists, option callbacks, JSON output, files,
// merging, copying and the remaining utilities.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "value/super/super_test_util.h"
#include "value/super/super_value.h"

namespace ephgate::value {
namespace {

using testutil::Compact;
using testutil::FromJson;

TEST(SuperValueIter, Range) {
  SuperValue v = FromJson(R"({"a":1,"b":2})");
  std::vector<std::string> seen;
  EXPECT_EQ(v.Range([&](const std::string& k, const SuperValue&) {
    seen.push_back(k);
    return k != "b";
  }),
            1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.Range([](const std::string& k, const SuperValue& c) { return k == "a" ? c.Int() == 1 : false; }), 1);
  EXPECT_EQ(v.Range([](const std::string&, const SuperValue&) { return false; }), 0);
  EXPECT_EQ(v.Range([](const std::string&, const SuperValue&) { return true; }), 2);
  int calls = 0;
  EXPECT_EQ(FromJson(R"("text")").Range([&](const std::string&, const SuperValue&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);

  // Array elements come with empty keys; the handles share the nodes.
  SuperValue a = FromJson(R"([{"x":1},{"x":2}])");
  a.Range([](const std::string& k, const SuperValue& c) {
    EXPECT_EQ(k, "");
    c.SetKeyInt("x", c.IntByName("x") * 10);
    return true;
  });
  EXPECT_EQ(Compact(a), R"([{"x":10},{"x":20}])");

  // Removing children during the walk ends it early, without reading past the end.
  SuperValue r = FromJson("[1,2,3,4]");
  EXPECT_EQ(r.Range([&](const std::string&, const SuperValue&) {
    r.RemoveIndex(0);
    return true;
  }),
            2);
  EXPECT_EQ(SuperValue().Range([](const std::string&, const SuperValue&) { return true; }), 0);
}

TEST(SuperValueIter, SortAndRange) {
  SuperValue v = FromJson(R"({"c":3,"a":1,"b":2,"x":1,"d":4})");
  std::vector<std::string> order;
  v.SortAndRange([](const std::string& k, const SuperValue&) { return k != "d"; },
                 [](const std::string&, const SuperValue& a, const std::string&, const SuperValue& b) {
                   return a.Int() < b.Int();
                 },
                 [&](const std::string& k, const SuperValue&) {
                   order.push_back(k);
                   return k != "b";
                 });
  // Stable: a before x (both 1); the visitor stopped at b.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "x", "b"}));

  // Without filter and less: every child in order.
  order.clear();
  v.SortAndRange(nullptr, nullptr, [&](const std::string& k, const SuperValue&) { return order.push_back(k), true; });
  EXPECT_EQ(order.size(), 5u);
  EXPECT_EQ(order.front(), "c");

  // A comparison that is no order at all still ends with every child once.
  SuperValue big = NewSVArray();
  for (int i = 0; i < 200; ++i) big.ArrayAppendValue(i % 7);
  int64_t sum = 0, n = 0;
  big.SortAndRange(
      nullptr, [](const std::string&, const SuperValue&, const std::string&, const SuperValue&) { return true; },
      [&](const std::string&, const SuperValue& e) { return sum += e.Int(), ++n, true; });
  EXPECT_EQ(n, 200);
  int64_t want = 0;
  for (int i = 0; i < 200; ++i) want += i % 7;
  EXPECT_EQ(sum, want);
}

TEST(SuperValueIter, RangeFields) {
  SuperValue v = FromJson(R"({"a":1,"ab":2,"b":3})");
  auto keys = [&](std::string_view fields, int64_t* count = nullptr) {
    std::string out;
    int64_t c = v.RangeFields(fields, [&](const std::string& k, const SuperValue&) { return out += k + ",", true; });
    if (count) *count = c;
    return out;
  };
  int64_t c = 0;
  EXPECT_EQ(keys("a;b", &c), "a,b,");
  EXPECT_EQ(c, 2);
  EXPECT_EQ(keys("ab"), "ab,b,");  // a substring test, not a name match
  EXPECT_EQ(keys("b;b;"), "b,");   // listed twice, visited once
  EXPECT_EQ(keys(""), "");
  EXPECT_EQ(keys("zz"), "");
  EXPECT_EQ(v.RangeFields("a;ab;b", [](const std::string& k, const SuperValue&) { return k != "ab"; }), 2);

  SuperValue arr = FromJson("[1,2,3]");
  EXPECT_EQ(arr.RangeFields("anything", [](const std::string&, const SuperValue&) { return true; }), 3);

  std::string texts;
  SuperValue t = FromJson(R"({"s":"x","n":5,"z":null})");
  EXPECT_EQ(t.RangeFieldsStrV(
                "s;n;z", [&](const std::string& k, const std::string& s) { return texts += k + "=" + s + ";", true; }),
            3);
  EXPECT_EQ(texts, "s=x;n=5;z=null;");
  EXPECT_EQ(SuperValue().RangeFieldsStrV("a", [](const std::string&, const std::string&) { return true; }), 0);

  struct Row {
    const char* json;
    const char* fields;
    bool one_empty, all_empty;
  } rows[] = {
      {R"({"a":1,"b":2})", "a;b", false, false},
      {R"({"a":1,"b":2})", "a;b;", true, false},  // the trailing ';' counts one item more
      {R"({"a":1,"b":2})", "a;c", true, false},
      {R"({"a":"","b":2})", "a;b", true, false},
      {R"({"a":""})", "a", true, true},
      {R"({})", "a", true, true},
      {R"({"a":"","b":""})", "a;b", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.json) + " " + r.fields);
    SuperValue x = FromJson(r.json);
    EXPECT_EQ(x.IfOneOfFieldsIsEmpty(r.fields), r.one_empty);
    EXPECT_EQ(x.IfAllFieldsIsEmpty(r.fields), r.all_empty);
  }
}

TEST(SuperValueIter, OptionCallbacks) {
  struct Row {
    const char* json;                   // the configuration
    std::optional<std::string> str;     // CheckStrFunc's text, none when not called
    std::optional<std::string> exists;  // CheckExistsStrFunc's text
    std::optional<int64_t> num;         // CheckExistsIntFunc's (and CheckIntFunc's) number
    std::optional<Any> var;             // CheckFunc's value
  } rows[] = {
      {R"({"port":""})", std::nullopt, "", 0, Any("")},
      {R"({"port":0})", "0", "0", 0, Any::Int64(0)},
      {R"({"port":"80"})", "80", "80", 80, Any("80")},
      {R"({"port":"x"})", "x", "x", 0, Any("x")},
      {R"({"port":" 80"})", " 80", " 80", 0, Any(" 80")},
      {R"({"port":null})", "null", "null", 0, Any()},
      {R"({"port":true})", "true", "true", 1, Any(true)},
      {R"({"port":1.9})", "1.9", "1.9", 1, Any::Float64(1.9)},
      {R"({"port":[1]})", "[\r\n  1\r\n]", "[\r\n  1\r\n]", 0, Any("[1]")},
      {R"({"other":1})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    SuperValue conf = FromJson(std::string(R"({"srv":)") + r.json + "}");
    std::optional<std::string> str, exists;
    std::optional<int64_t> num, num2;
    std::optional<Any> var;
    EXPECT_EQ(conf.CheckStrFunc("srv.port", [&](const std::string& s) { str = s; }), r.str.has_value());
    EXPECT_EQ(conf.CheckExistsStrFunc("srv.port", [&](const std::string& s) { exists = s; }), r.exists.has_value());
    EXPECT_EQ(conf.CheckExistsIntFunc("srv.port", [&](int64_t v) { num = v; }), r.num.has_value());
    EXPECT_EQ(conf.CheckIntFunc("srv.port", [&](int64_t v) { num2 = v; }), r.num.has_value());
    EXPECT_EQ(conf.CheckFunc("srv.port", [&](const Any& v) { var = v; }), r.var.has_value());
    EXPECT_EQ(str, r.str);
    EXPECT_EQ(exists, r.exists);
    EXPECT_EQ(num, r.num);
    EXPECT_EQ(num2, r.num);
    EXPECT_EQ(var, r.var);
  }
  int calls = 0;
  SuperValue e;
  EXPECT_FALSE(e.CheckStrFunc("a", [&](const std::string&) { ++calls; }));
  EXPECT_FALSE(e.CheckExistsIntFunc("a", [&](int64_t) { ++calls; }));
  EXPECT_FALSE(e.CheckFunc("a", [&](const Any&) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST(SuperValueIter, JsonOutput) {
  SuperValue v = FromJson(R"({"k":"é","n":[1,{"d":"/Date(1600000000123)/"}]})");
  EXPECT_EQ(v.AsJSONString(true), R"({"k":"\u00E9","n":[1,{"d":"/Date(1600000000123)/"}]})");
  Bytes b = v.AsJSONBytes(true);
  EXPECT_EQ(std::string(b.begin(), b.end()), v.AsJSONString(true));
  std::string ind = v.AsJSONString(false);
  EXPECT_NE(ind.find("\"k\":\"é\""), std::string::npos) << ind;
  EXPECT_NE(ind.find("\r\n  \"n\""), std::string::npos) << ind;
  EXPECT_EQ(ind.find('\n'), ind.find('\r') + 1);
  EXPECT_EQ(v.ToString(), ind);
  EXPECT_EQ(v.String(), ind);
  EXPECT_EQ(v.AsJSONStringEx(false, true), ind);
  EXPECT_EQ(v.AsJSONStringEx(true, false), v.AsJSONString(true));
  EXPECT_EQ(v.AsJSONStringEx(false, false), R"({"k":"é","n":[1,{"d":"/Date(1600000000123)/"}]})");
  Bytes be = v.AsJSONBytesEx(true, true);
  EXPECT_NE(std::string(be.begin(), be.end()).find("\\u00E9"), std::string::npos);
  EXPECT_EQ(SuperValue().AsJSONString(false), "null");
}

// A topic service re-serialises what is published: the instants must survive.
// Counts of fewer than ten digits read as seconds, so the writer pads its
// milliseconds to ten.
TEST(SuperValueIter, JsonDatesReadBackAsTheSameInstants) {
  const std::string in = R"j({"t":"Date(5)","u":"/Date(86400000)/","v":"/Date(-0000000001)/"})j";
  SuperValue v = FromJson(in);
  // Both counts have fewer than ten digits: seconds (1000 days for "u").
  const int64_t want[] = {5000, 86400000000, -1};
  for (bool compact : {true, false}) {
    SuperValue back = v;
    for (int round = 0; round < 2; ++round) {
      Bytes b = back.AsJSONBytes(compact);
      back = FromJson(std::string(b.begin(), b.end()));
      for (int i = 0; i < 3; ++i) {
        const TqValue* n = back.Val()->ValueByIndex(i);
        ASSERT_TRUE(n);
        ASSERT_EQ(n->Type(), TypeDateTime) << std::string(b.begin(), b.end());
        EXPECT_EQ(n->GoTime().UnixMilli(), want[i]) << std::string(b.begin(), b.end());
      }
    }
  }
  EXPECT_EQ(v.AsJSONString(true),
            R"j({"t":"/Date(0000005000)/","u":"/Date(86400000000)/","v":"/Date(-0000000001)/"})j");
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("sv_iter_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string readAll(const std::string& path) {
  auto [b, err] = ReadFile(path);
  EXPECT_FALSE(err) << path;
  return std::string(b.begin(), b.end());
}

TEST(SuperValueIter, FilesRoundTrip) {
  TempDir dir;
  SuperValue v = FromJson(R"({"name":"站点","list":[1,2.5,true,null],"sub":{"x":"a\"b"},"t":"/Date(1600000000123)/"})");

  ASSERT_FALSE(v.SaveFile(dir.file("a.json"), true));
  EXPECT_EQ(readAll(dir.file("a.json")), v.AsJSONStringEx(false, false));
  auto [back, err] = NewSVFromFile(dir.file("a.json"));
  ASSERT_FALSE(err);
  EXPECT_EQ(Compact(back), Compact(v));
  EXPECT_EQ(back.ValueByName("t").Val()->Type(), TypeDateTime);

  ASSERT_FALSE(v.SaveFile2(dir.file("b.json"), false, true));
  EXPECT_EQ(readAll(dir.file("b.json")), v.AsJSONString(true));
  auto [back2, err2] = NewSVFromFile(dir.file("b.json"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(back2.StringByName("name"), "站点");

  ASSERT_FALSE(Value2File(v.Val(), dir.file("c.json"), true, false, true));
  std::string c = readAll(dir.file("c.json"));
  EXPECT_EQ(c, "\xEF\xBB\xBF" + v.AsJSONString(false));
  // What the system writes, it reads back: the loaders skip one byte-order mark.
  auto [back3, err3] = NewSVFromFile(dir.file("c.json"));
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(Compact(back3), Compact(v));
  SuperValue into = NewSVObject();
  ASSERT_FALSE(into.JsonParserFromFile(dir.file("c.json")));
  EXPECT_EQ(Compact(into), Compact(v));
  // Only one: a second mark is no JSON.
  {
    std::ofstream f(dir.file("bom2.json"), std::ios::binary);
    f << "\xEF\xBB\xBF\xEF\xBB\xBF{}";
  }
  EXPECT_TRUE(NewSVFromFile(dir.file("bom2.json")).second);
  EXPECT_TRUE(into.JsonParserFromFile(dir.file("bom2.json")));
  EXPECT_EQ(Compact(into), Compact(v));  // unchanged by the failed load

  // The file is emptied first.
  ASSERT_FALSE(NewSVObject().SaveFile(dir.file("c.json"), false));
  EXPECT_EQ(readAll(dir.file("c.json")), "{}");
  ASSERT_FALSE(SuperValue().SaveFile(dir.file("d.json"), false));
  EXPECT_EQ(readAll(dir.file("d.json")), "null");

  // Failures are reported: opening, the byte-order mark, the text.
  EXPECT_TRUE(v.SaveFile(dir.file("no/such/dir.json"), false));
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_TRUE(Value2File(v.Val(), "/dev/full", true, false, false));
    EXPECT_TRUE(Value2File(v.Val(), "/dev/full", false, false, false));
  }
}

TEST(SuperValueIter, SerialisingOneTreeFromSeveralTasks) {
  SuperValue v = NewSVObject();
  ASSERT_FALSE(v.JsonParserFromByte(R"({"a":"x\ny","b":[1,2,{"c":"\u00e9"}],"d":"/Date(1600000000123)/"})"));
  for (int i = 0; i < 50; ++i) v.ForceByPath("list").SetKeyInt(std::to_string(i), i);
  const std::string want_c = v.AsJSONString(true), want_i = v.AsJSONString(false), want_s = v.String();
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (v.AsJSONString(true) != want_c || v.AsJSONString(false) != want_i || v.String() != want_s ||
            v.ValueByName("a").String() != "x\ny") {
          ++bad;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(SuperValueIter, Merge) {
  SuperValue dst = FromJson(R"({"a":{"y":3},"b":[1]})");
  dst.Merge(FromJson(R"({"a":{"x":1},"b":2})"));
  EXPECT_EQ(Compact(dst), R"({"a":{"y":3,"x":1},"b":2})");

  SuperValue arr = FromJson(R"([1,"x",{"k":1}])");
  arr.Merge(FromJson(R"([1,2,{"k":1},"x"])"));
  EXPECT_EQ(Compact(arr), R"([1,"x",{"k":1},2])");
  SuperValue mixed = FromJson(R"({"a":1})");
  mixed.Merge(FromJson("[1]"));  // an object and an array: nothing happens
  EXPECT_EQ(Compact(mixed), R"({"a":1})");

  std::vector<std::string> paths;
  SuperValue m = FromJson(R"({"keep":1,"rep":1,"comb":1,"odd":1,"o":{"i":1}})");
  m.MergeWith(FromJson(R"({"keep":2,"rep":2,"comb":2,"odd":2,"new":2,"o":{"i":2}})"),
              [&](const std::string& path, const SuperValue& old_v, const SuperValue& new_v) {
                paths.push_back(path);
                if (!old_v.IsObject()) {
                  EXPECT_EQ(old_v.Int() + 1, new_v.Int());
                }
                if (path == "rep") return MergeReplace;
                if (path == "comb" || path == "o") return MergeCombine;
                if (path == "odd") return static_cast<MergeOp>(7);  // unknown codes keep the old value
                return MergeKeep;
              });
  EXPECT_EQ(Compact(m), R"({"keep":1,"rep":2,"comb":[1,2],"odd":1,"o":{"i":1},"new":2})");
  EXPECT_EQ(paths, (std::vector<std::string>{"keep", "rep", "comb", "odd", "o", "o/i"}));
  SuperValue().Merge(m);
  m.Merge(SuperValue());
}

TEST(SuperValueIter, Copies) {
  SuperValue src = FromJson(R"({"y":{"v":1},"z":2})");
  SuperValue a = FromJson(R"({"z":0,"keep":true})");
  EXPECT_EQ(a.CopyFrom(src), 2);
  EXPECT_EQ(Compact(a), R"({"z":2,"keep":true,"y":{"v":1}})");
  src.ValueByName("y").SetKeyInt("v", 5);
  EXPECT_EQ(a.IntByPath("y.v"), 1);  // deep copies

  SuperValue b = NewSVObject();
  EXPECT_EQ(b.CopyFromRef(src), 2);
  src.ValueByName("y").SetKeyInt("v", 6);
  EXPECT_EQ(b.IntByPath("y.v"), 6);  // shared

  SuperValue c = NewSVObject();
  EXPECT_EQ(c.CopyFrom(FromJson("[1,2,3]")), 3);  // array elements all carry the empty key
  EXPECT_EQ(Compact(c), R"({"":3})");
  EXPECT_EQ(a.CopyFrom(a), 3);  // onto itself: every key keeps a copy of itself
  EXPECT_EQ(Compact(a), R"({"z":2,"keep":true,"y":{"v":1}})");

  SuperValue f = NewSVObject();
  EXPECT_EQ(f.CopyFromByFields(FromJson(R"({"y":1,"z":2})"), "x=y;z"), 2);
  EXPECT_EQ(Compact(f), R"({"x":1,"z":2})");
  SuperValue from = FromJson(R"({"a":{"n":1},"b":2," c":3})");
  SuperValue g = NewSVObject();
  EXPECT_EQ(g.CopyFromByFields(from, " a \t; =b;;t= c;missing;q=missing"), 2);
  EXPECT_EQ(Compact(g), R"({"a":{"n":1},"t":3})");
  from.ValueByName("a").SetKeyInt("n", 9);
  EXPECT_EQ(g.IntByPath("a.n"), 9);  // shared, not copied

  SuperValue r = FromJson(R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(r.RemoveFields("a,b;;c"), 3);
  EXPECT_EQ(Compact(r), "{}");
  SuperValue r2 = FromJson(R"({"a":1,"c":3})");
  EXPECT_EQ(r2.RemoveFields("a,b;;c"), 3);
  EXPECT_EQ(Compact(r2), "{}");
  EXPECT_EQ(r2.RemoveFields(""), 0);
  EXPECT_EQ(FromJson("[1]").RemoveFields("0"), 1);
  EXPECT_EQ(SuperValue().RemoveFields("a"), 0);
  EXPECT_EQ(SuperValue().CopyFrom(src), 0);
}

TEST(SuperValueIter, ChangeValueAsDateTimeString) {
  SuperValue v = FromJson(R"({"t":1600000000,"s":"2024-03-05 10:00:00","bad":"x"})");
  v.ChangeValueAsDateTimeString("t");
  v.ChangeValueAsDateTimeString("s");
  v.ChangeValueAsDateTimeString("bad");
  v.ChangeValueAsDateTimeString("missing");
  EXPECT_EQ(v.StringByName("t"), "2020-09-13 14:26:40");  // local (Berlin summer time)
  EXPECT_EQ(v.StringByName("s"), "2024-03-05 10:00:00");
  EXPECT_EQ(v.StringByName("bad", "d"), "");
  EXPECT_EQ(v.StringByName("missing", "d"), "");
}

TEST(SuperValueIter, FindByChild) {
  SuperValue list = FromJson(R"([{"id":5},{"id":7,"n":"first"},{"id":7,"n":"second"},{"id":"7"}])");
  SuperValue hit = list.FindByChild("id", Any::Int64(7));
  EXPECT_EQ(hit.StringByName("n"), "first");
  EXPECT_EQ(list.FindByChild("id", Any("7")).StringByName("n"), "first");  // the text reading of 7
  EXPECT_FALSE(list.FindByChild("id", Any::Int64(8)));
  EXPECT_FALSE(list.FindByChild("nope", Any(1)));
  EXPECT_EQ(list.FindByChild("nope", Any()).Val(), list.ValueByIndex(0).Val());

  struct Row {
    const char* json;
    Any v;
    bool eq;
  } rows[] = {
      {"1", Any(true), true},
      {"0", Any(false), true},
      {"\"true\"", Any(true), true},
      {"1.5", Any(1.5), true},
      {"\"1.5\"", Any(1.5), true},
      {"0.1", Any(0.1f), true},
      {"-1", Any::Uint64(UINT64_MAX), true},
      {"7", Any::Int8(7), true},
      {"7.9", Any(7), true},
      {"\"x\"", Any("x"), true},
      {"5", Any("5"), true},
      {"null", Any(), false},
      {"{}", Any(Bytes{}), false},
      {R"("2024-03-05 10:00:00")", Any(Time::Date(2024, 3, 5, 10, 0, 0, 0, UTC())), true},
      {R"("2024-03-05 10:00:00")", Any(Time::Date(2024, 3, 5, 10, 0, 0, 0, Local())), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    SuperValue x = FromJson(r.json);
    EXPECT_EQ(tqvalueEqV(x.Val(), r.v), r.eq);
  }
  EXPECT_TRUE(tqvalueEqV(nullptr, Any()));
  EXPECT_FALSE(tqvalueEqV(nullptr, Any(1)));
  SuperValue a = FromJson(R"({"k":[1,2]})"), b = FromJson(R"({"k":[1,2]})");
  EXPECT_TRUE(tqvalueEqV(a.Val(), b.AsAny()));  // handles: equal text readings
  EXPECT_FALSE(tqvalueEqV(a.Val(), FromJson("[1]").AsAny()));
}

}  // namespace
}  // namespace ephgate::value
