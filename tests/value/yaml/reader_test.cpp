// The YAML-subset reader: the tree each construct gives (as compact JSON),
// the errors and their texts, anchors merged into themselves, and hostile
// input (deep nesting, alias blow-up, truncated and random bytes).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "value/json/reader.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"
#include "value/yaml/reader.h"

namespace ephgate::value {
namespace {

std::string compact(const TqValue* v) { return Value2Json(v, EscapeKeepUtf8, true); }

struct Loaded {
  std::string json;
  std::string err;
};

Loaded load(std::string_view yaml, bool cache) {
  TqValuePtr v = cache ? NewCacheValue(TypeObject) : NewObject(false);
  Error err = v->LoadFromYaml(yaml);
  return {compact(v.get()), err ? err.Text() : std::string()};
}

struct Case {
  const char* what;
  const char* yaml;
  const char* json;
  const char* err = "";  // the error text, or none
};

const Case kCases[] = {
    // mappings and indentation
    {"nested mapping", "a: 1\nb:\n  c: 2\nd: x", R"({"a":1,"b":{"c":2},"d":"x"})"},
    {"first line indented", "  a: 1\nb: 2", R"({"a":1,"b":2})"},
    {"dedent to the root", "a:\n    b: 1\n  c: 2\nd: 3", R"({"a":{"b":1},"c":2,"d":3})"},
    {"repeated key reuses the member", "a: 1\na: 2", R"({"a":2})"},
    {"colon in the value", "k: a: b\nu: http://x", R"({"k":"a: b","u":"http://x"})"},
    {"key with a colon, deeper", "x:\n  a:b", R"({"x":{"a:b":{}}})"},
    {"tab is content", "a:\n\tb: 1", R"({"a":{},"\tb":1})"},
    // sequences
    {"sequence under a key", "list:\n  - x\n  - y", R"({"list":["x","y"]})"},
    {"unindented items replace the root", "list:\n- x\n- y", R"(["x","y"])"},
    {"items opening mappings", "list:\n  - a: 1\n    b: 2\n  - c: 3", R"({"list":[{"a":1,"b":2},{"c":3}]})"},
    {"root sequence", "- a\n- b: 1\n  c: 2\n- 3", R"(["a",{"b":1,"c":2},3])"},
    {"item key without value", "- k:", R"([{"k":null}])"},
    {"nested sequences", "m:\n  -\n    - a\n    - b\n  -\n    - c", R"({"m":[["a","b"],["c"]]})"},
    {"dash dropped when deeper", "a:\n  -5", R"({"a":[5]})"},
    // scalars
    {"scalar typing",
     "q: \"a b\"\nn: null\nt: ~\ny: yes\nh: 0x10\nl: [1, 2]\nm: {a: 1}\nT: true\nF: false\ni: 5\nf: -2.5",
     R"({"q":"\"a b\"","n":"null","t":"~","y":"yes","h":"0x10","l":"","m":"","T":true,"F":false,"i":5,"f":-2.5})"},
    {"continuation of a scalar", "a: x\n  - y\nb: p\n  : q", R"({"a":"x y","b":"p :q"})"},
    // comments and skipped lines
    {"comments", "# head\na: 1 # note\n    # indented\nb: 2", R"({"a":1,"b":2})"},
    {"comment mark at position 1", "a #b", R"({"a #b":{}})"},
    {"short and blank lines", "a: 1\n   \n\nb\nc: 2\nz", R"({"a":1,"c":2})"},
    {"single byte alone", "a", "{}"},
    {"CR LF line ends", "a: 1\r\nb:\r\n  c: x\r\n  \r\n\r\nd: 2\r\n", R"({"a":1,"b":{"c":"x"},"d":2})"},
    // anchors, aliases, merges
    {"anchor and merge", "base: &b\n  x: 1\nd:\n  <<: *b\n  y: 2", R"({"base":{"x":1},"d":{"x":1,"y":2}})"},
    {"scalar anchor and aliases", "a: &x 5\nb: *x\nc: *nope", R"({"a":5,"b":5,"c":"*nope"})"},
    {"alias of a mapping, deeper", "a: &x\n  k: v\nb:\n  c: *x\n  d: *y",
     R"({"a":{"k":"v"},"b":{"c":{"k":"v"},"d":"*y"}})"},
    {"anchor only, not the first key", "z: 0\nbase: &b\n  x: 1\nd:\n  <<: *b", R"({"z":0,"base":{"x":1},"d":{"x":1}})"},
    {"anchor in an item", "- &i 7\n- *i", "[7,7]"},
    {"merge keeps existing members", "b: &b\n  x: 1\nd:\n  x: 2\n  <<: *b", R"({"b":{"x":1},"d":{"x":2,"x":1}})"},
    {"merge of nothing is a key", "<<: *none", R"({"<<":"*none"})"},
    {"merge of a scalar is a key", "s: &s 1\nm:\n  <<: *s", R"({"s":1,"m":{"<<":1}})"},
    {"mapping merged into itself", "x: &x\n  a: 1\n  <<: *x\n  b: 2", R"({"x":{"a":1,"a":1,"b":2}})"},
    {"merged into its own member", "x: &x\n  a: 1\n  y:\n    <<: *x", R"({"x":{"a":1,"y":{"a":1,"y":{}}}})"},
    {"alias inside the anchored node", "x: &x\n  a: 1\n  c: *x", R"({"x":{"a":1,"c":{"a":1,"c":""}}})"},
    // errors: the text, and what was stored before stays
    {"item right after a sibling", "a: 1\n-x", R"({"a":1})", "无效的Yaml格式：x"},
    {"item with an empty key", "- : x", R"([""])", "无效的Yaml格式：: x"},
    {"sibling without key/value form", "a: 1\nbc # c", R"({"a":1})", "无效的Yaml格式：bc"},
    {"sibling with an empty key", "a:\n  b: 1\n  : z", R"({"a":{"b":1}})", "无效的Yaml格式：: z"},
    {"empty key under a mapping", "a:\n  : z", R"({"a":{}})", "无效的Yaml格式：: z"},
    {"dedent without key/value form", "a:\n  b: 1\ncd", R"({"a":{"b":1}})", "无效的Yaml格式：cd"},
    {"merge without value", "a:\n  <<:", R"({"a":{}})", "无效的Yaml格式：<<:"},
};

TEST(YamlReader, Constructs) {
  for (bool cache : {false, true}) {
    for (const Case& c : kCases) {
      Loaded got = load(c.yaml, cache);
      EXPECT_EQ(got.json, c.json) << c.what << (cache ? " (cache)" : "");
      EXPECT_EQ(got.err, c.err) << c.what << (cache ? " (cache)" : "");
    }
  }
}

TEST(YamlReader, EmptyInputAndKinds) {
  TqValuePtr v = NewObject(false);
  ASSERT_FALSE(v->LoadFromYaml("a: 1"));
  ASSERT_FALSE(v->LoadFromYaml(" \n\t\r\n"));  // nothing but white space: emptied
  EXPECT_EQ(compact(v.get()), "{}");
  ASSERT_FALSE(v->LoadFromYaml("\n\t- x"));
  EXPECT_EQ(compact(v.get()), R"(["x"])");
  EXPECT_EQ(SharedNull()->LoadFromYaml("a: 1"), ErrReadOnlyValue);
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(2 * i, ' ') + "a:\n";
  return s;
}

TEST(YamlReader, NestingLimit) {
  EXPECT_EQ(load(nested(kMaxYamlDepth), true).err, "");
  EXPECT_EQ(load(nested(kMaxYamlDepth + 1), true).err, "无效的Yaml格式：a:");
  // An alias of a deep node placed deep again meets the same limit.
  auto aliasAt = [](int depth) {
    std::string y = "x: &x\n";
    for (int i = 1; i <= 600; ++i) y += std::string(2 * i, ' ') + "a:\n";
    y += "y:\n";
    for (int i = 1; i <= depth; ++i) y += std::string(2 * i, ' ') + "a:\n";
    return y + std::string(2 * depth + 2, ' ') + "k: *x\n";
  };
  EXPECT_EQ(load(aliasAt(400), true).err, "");
  EXPECT_EQ(load(aliasAt(500), true).err, "无效的Yaml格式：k: *x");
}

TEST(YamlReader, CopyBlowUpIsRefused) {
  // Each line doubles the anchored node; without a limit 40 lines would copy 2^40 nodes.
  const char* doubling[] = {"  c%d: *a\n", "  <<: *a\n"};
  for (const char* form : doubling) {
    std::string y = "a: &a\n  x: 1\n";
    for (int i = 0; i < 40; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, form, i);
      y += line;
    }
    TqValuePtr v = NewCacheValue(TypeObject);
    Error err = v->LoadFromYaml(y);
    ASSERT_TRUE(err) << form;
    EXPECT_EQ(err.Text().rfind("无效的Yaml格式：", 0), 0u);
    EXPECT_LT(v->ValueCache()->LiveNodes(), 4 * kMaxYamlCopyNodes);
  }
}

const char kDoc[] =
    "# config\nname: gate # the name\nbase: &b\n  host: 127.0.0.1\n  port: 2101\nlist:\n  - a: 1\n    b: [x]\n"
    "  - plain\n  -\n    - deep\nsrv:\n  <<: *b\n  port: 80\n  copy: *b\n  self: &s\n    k: v\n    <<: *s\n"
    "flag: true\r\nq: \"x # y\"\n";

TEST(YamlReader, TruncatedAndRandomInput) {
  std::string doc = kDoc;
  for (size_t n = 0; n <= doc.size(); ++n) {
    TqValuePtr v = NewCacheValue(TypeObject);
    (void)v->LoadFromYaml(std::string_view(doc).substr(0, n));
    (void)compact(v.get());
  }
  std::mt19937 rng(12345);
  const std::string alphabet = " \n -:#&*<>ab\r\t{}[]\"x1";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    size_t len = rng() % 160;
    if (i % 3 == 0) {
      // Mutations of the document.
      s = doc;
      for (int m = 0; m < 4; ++m) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
    } else {
      for (size_t j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
    }
    TqValuePtr v = i % 2 ? NewCacheValue(TypeObject) : NewObject(false);
    (void)v->LoadFromYaml(s);
    (void)compact(v.get());
  }
}

TEST(ConcurrencyYamlReader, ParallelParses) {
  std::string want = load(kDoc, true).json;
  ASSERT_EQ(want,
            R"({"name":"gate","base":{"host":"127.0.0.1","port":2101},"list":[{"a":1,"b":""},"plain",["deep"]],)"
            R"("srv":{"host":"127.0.0.1","port":80,"copy":{"host":"127.0.0.1","port":2101},"self":{"k":"v","k":"v"}},)"
            R"("flag":true,"q":"\"x"})");
  std::vector<std::thread> ts;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) bad[t] += load(kDoc, i % 2).json != want;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ephgate::value
