// The JSON reader: what it accepts, what it refuses and how it says so.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <limits>

#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::Json;
using testutil::Parse;

std::string errorOf(std::string_view s) {
  auto [v, err] = NewValueFromJson(s, false, false);
  EXPECT_FALSE(v) << s;
  return err.Text();
}

TEST(JsonReader, Numbers) {
  struct Case {
    const char* in;
    ValueType kind;
    double value;
  } cases[] = {
      {"123", TypeInt, 123},
      {"123 \r\n\t", TypeInt, 123},
      {"1.5", TypeDouble, 1.5},
      {"1e5", TypeDouble, 100000},
      {"2E-3", TypeDouble, 0.002},
      {"-0", TypeInt, 0},
      {"013", TypeInt, 13},  // leading zeros stay accepted
      {"-007.50", TypeDouble, -7.5},
      {"-9223372036854775808", TypeInt, -9223372036854775808.0},
      {"12345678901234567890", TypeDouble, 12345678901234567890.0},  // too large for 64 bits
      {"-99999999999999999999", TypeDouble, -99999999999999999999.0},
      {"1e999", TypeDouble, std::numeric_limits<double>::infinity()},
      {"-1e400", TypeDouble, -std::numeric_limits<double>::infinity()},
      {"-inf", TypeDouble, -std::numeric_limits<double>::infinity()},
      {"-Inf", TypeDouble, -std::numeric_limits<double>::infinity()},
      {"1e-400", TypeDouble, 0},
      {"-65.613616999999977", TypeDouble, -65.613616999999977},
      {"-65.613616999999977                         ", TypeDouble, -65.613616999999977},
      {"1234567.1234567890123                       ", TypeDouble, 1234567.1234567890123},
      {"0.1234567812345678                          ", TypeDouble, 0.1234567812345678},
      {"-0.0                                        ", TypeDouble, -0.0},
  };
  for (const auto& c : cases) {
    TqValuePtr v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->Type(), c.kind) << c.in;
    EXPECT_EQ(v->Double(), c.value) << c.in;
  }
  EXPECT_EQ(Parse("9223372036854775807")->Int(), std::numeric_limits<int64_t>::max());
  // Minus infinity keeps its sign in both kinds of tree and through a cache.
  for (bool cache : {false, true}) {
    TqValuePtr a = Parse("[-inf,-INF,+inf,-1e400]", cache);
    EXPECT_EQ(Json(a.get()), "[-Inf,-Inf,+Inf,-Inf]");
    EXPECT_EQ(a->ValueByIndex(2), SharedInf());
  }
}

// Runs of number bytes that are no number are refused, never read as 0.
TEST(JsonReader, MalformedNumbers) {
  for (const char* n : {"+5", "--5", "1.2.3", "1e", "1e+", ".5", "5.", "0e", "0e+-1", "1-2", "-e5", "e5", "1e5e",
                        "5.e3", "-.5", "1E--2", "00.", "--inf"}) {
    SCOPED_TRACE(n);
    JsonReadResult r = ReadJson(n, false, false);
    EXPECT_FALSE(r.value);
    ASSERT_TRUE(r.syntax) << r.err.Text();
    EXPECT_EQ(r.detail.Type, JsonErrNumber);
    EXPECT_EQ(r.err.Text(), std::string("解析在数据") + n + "处发生错误：无效的数字");
    for (bool cache : {false, true}) {
      for (std::string doc : {std::string("[1,") + n + "]", std::string(R"({"port":)") + n + "}",
                              std::string("[") + n + ",                                1]"}) {
        auto [v, err] = NewValueFromJson(doc, cache, cache);
        EXPECT_FALSE(v) << doc;
        EXPECT_EQ(err.Text(), "解析在数据" + doc.substr(doc.find(n), 32) + "处发生错误：无效的数字") << doc;
      }
    }
    // Loading into a node refuses it the same way.
    TqValuePtr into = NewObject(false);
    EXPECT_EQ(into->LoadFromJson(std::string("[") + n + "]", false).Text(),
              std::string("解析在数据") + n + "]处发生错误：无效的数字");
  }
  EXPECT_EQ(String(JsonErrNumber), "无效的数字");
}

TEST(JsonReader, NumbersAgreeWithStrtod) {
  // The reader's own number scanner against the C library, around every branch
  // (short and long mantissas, 8-digit steps, exponents in and out of the fast range).
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int i = 0; i < 50000; ++i) {
    std::string t;
    if (next() & 1) t += '-';
    int intd = 1 + static_cast<int>(next() % 22);
    for (int d = 0; d < intd; ++d) t += static_cast<char>('0' + next() % 10);
    bool is_float = false;
    if (next() % 3) {
      t += '.';
      int fd = 1 + static_cast<int>(next() % 22);
      for (int d = 0; d < fd; ++d) t += static_cast<char>('0' + next() % 10);
      is_float = true;
    }
    if (next() % 3 == 0) {
      t += (next() & 1) ? 'e' : 'E';
      if (next() & 1) t += (next() & 1) ? '+' : '-';
      t += std::to_string(next() % 70);
      is_float = true;
    }
    // Half the documents leave room after the number for the reader's
    // word-at-a-time paths.
    std::string doc = "[" + t + "]" + std::string(i % 4 < 2 ? 24 : 0, ' ');
    auto [v, err] = NewValueFromJson(doc, i % 2 == 0, false);
    ASSERT_FALSE(err) << doc;
    TqValue* n = v->ValueByIndex(0);
    double want = std::strtod(t.c_str(), nullptr);
    if (is_float || n->Type() == TypeDouble) {
      ASSERT_EQ(n->Type(), TypeDouble) << t;
      ASSERT_EQ(std::bit_cast<uint64_t>(n->Double()), std::bit_cast<uint64_t>(want)) << t;
    } else {
      ASSERT_EQ(n->Type(), TypeInt) << t;
      ASSERT_EQ(n->Int(), std::strtoll(t.c_str(), nullptr, 10)) << t;
    }
  }
}

TEST(JsonReader, WordsAndSpecialTokens) {
  for (const char* s : {"INF", "+Inf", "inf"}) EXPECT_EQ(Parse(s).get(), SharedInf()) << s;
  for (const char* s : {"nan", "NaN", "-nan", "+NAN"}) EXPECT_EQ(Parse(s).get(), SharedNaN()) << s;
  EXPECT_EQ(Parse("null").get(), SharedNull());
  EXPECT_EQ(Parse("true").get(), SharedTrue());
  EXPECT_EQ(Parse(" false ").get(), SharedFalse());
  for (const char* s : {"nul", "none", "tru", "fals", "n"}) {
    auto [v, err] = NewValueFromJson(s, false, false);
    EXPECT_EQ(err, ErrInvalidJson) << s;
  }
  EXPECT_EQ(errorOf("nanx"), "解析在数据x处发生错误：未知的错误");
  EXPECT_EQ(errorOf("truex"), "解析在数据x处发生错误：未知的错误");
  EXPECT_EQ(errorOf("xyz"), "无效的Json格式");
  EXPECT_EQ(errorOf("-in"), "无效的Json格式");
}

TEST(JsonReader, ErrorTexts) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"   ", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"[1 2]", "解析在数据 2]处发生错误：缺少值分隔符,"},
      {"[1     x]", "解析在数据 x]处发生错误：缺少值分隔符,"},
      {"[1", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1,", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"[", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1,]", "无效的Json格式"},
      {R"({"a" 1})", "解析在数据 1}处发生错误：缺少键值分隔符："},
      {R"({"a":1,})", "解析在数据}处发生错误：缺少键值开始的\""},
      {R"({"a":1 "b":2})", "解析在数据 \"b\":2}处发生错误：缺少值分隔符,"},
      {"{a:1}", "解析在数据a:1}处发生错误：缺少键值开始的\""},
      {"{", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {R"({"a":1)", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {R"({"a")", "解析在数据处发生错误：缺少键值分隔符："},
      {R"({"a":)", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {R"("abc)", "解析在数据处发生错误：缺少键值开始的\""},
      {R"("a\x")", "解析在数据处发生错误：缺少键值开始的\""},
      {R"("a\u12")", "解析在数据处发生错误：缺少键值开始的\""},
      {"\"a\\", "解析在数据处发生错误：缺少键值开始的\""},
      {"\"a\tb\"", "解析在数据处发生错误：未知的错误"},
      {"{}x", "解析在数据x处发生错误：未知的错误"},
      {"[1]]", "解析在数据]处发生错误：未知的错误"},
      {"[1]  , 2", "解析在数据 , 2处发生错误：未知的错误"},
      {R"(["an excerpt is cut after thirty-two bytes of input" x])", "解析在数据 x]处发生错误：缺少值分隔符,"},
      {R"([1 "a long rest of the document that goes on and on"])",
       "解析在数据 \"a long rest of the document th处发生错误：缺少值分隔符,"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.in), c.err) << c.in;

  JsonReadResult r = ReadJson("[1     x]", false, false);
  ASSERT_TRUE(r.syntax);
  EXPECT_EQ(r.detail.Type, JsonErrValueSep);
  EXPECT_EQ(r.detail.InvalidIndex, 4);
  EXPECT_EQ(r.detail.parseB.substr(0, 7), "     x]");
  EXPECT_EQ(String(JsonErrType(3)), "缺少键值结束的\"");
  EXPECT_EQ(String(JsonErrType(200)), "未知的错误");
}

TEST(JsonReader, Conformance) {
  // Texts the reader must accept, with their compact form.
  struct Ok {
    const char* in;
    const char* out;
  } accepted[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {" [ ] ", "[]"},
      {R"({"a":[1,{"b":null}],"c":"d"})", R"({"a":[1,{"b":null}],"c":"d"})"},
      {R"("x")", R"("x")"},
      {"-1.5e+10", "-15000000000"},
      {"[1e-5,0.5,-0.25]", "[0.00001,0.5,-0.25]"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u4E2D")", "\"A\xC3\xA9\xE4\xB8\xAD\""},
      {R"({"":""})", R"({"":""})"},
      {"[[[]]]", "[[[]]]"},
      {"\t\r\n{\"a\"\t:\r\n1}\n", R"({"a":1})"},
      {"[true,false,null]", "[true,false,null]"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\"", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      // Beyond standard JSON.
      {"[nan,inf,-inf,NaN]", "[NaN,+Inf,-Inf,NaN]"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"[01]", "[1]"},
      {"\"a\\n\tb\"", R"("a\n\tb")"},  // a raw tab after an escape passes
      {"[1] trailing", nullptr},       // (refused: see below)
  };
  for (const auto& c : accepted) {
    if (!c.out) continue;
    TqValuePtr v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Json(v.get()), c.out) << c.in;
  }
  // Texts it must refuse.
  const char* refused[] = {
      "{",           "[",
      R"({"a"})",    R"({"a":})",
      "{a:1}",       "[1,]",
      R"({"a":1,})", "[1 2]",
      R"("abc)",     R"("\q")",
      R"("\u12")",   "tru",
      "nul",         "[1]]",
      "{}x",         "'a'",
      "[01x]",       "//c\n1",
      "[1,2",        "\"a\tb\"",
      R"({"a":1}})", "[1] trailing",
      "{\"a\":[}",   ",",
      "\"\x01\"",    "[-]",
      "[+]",         "{\"a\":1 \"b\":2}",
  };
  for (const char* s : refused) {
    auto [v, err] = NewValueFromJson(s, false, false);
    EXPECT_FALSE(v) << s;
    EXPECT_TRUE(err) << s;
  }
}

TEST(JsonReader, Strings) {
  EXPECT_EQ(Parse(R"("\u00e9")")->StrView(), "\xC3\xA9");
  EXPECT_EQ(Parse(R"("\uD83D\uDE00")")->StrView(), "\xF0\x9F\x98\x80");  // a pair is one character
  EXPECT_EQ(Parse(R"("\uD83D")")->StrView(), "\xEF\xBF\xBD");
  EXPECT_EQ(Parse(R"("\uDE00\uD83D")")->StrView(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Parse(R"("\uD83Dx")")->StrView(), "\xEF\xBF\xBDx");
  std::string longer(300, 'q');
  EXPECT_EQ(Parse("\"" + longer + "\\n" + longer + "\"")->StrView(), longer + "\n" + longer);

  TqValuePtr d = Parse(R"j({"/Date(1600000000123)/":"/Date(1600000000123)/","s":"Date(999999999)"})j");
  EXPECT_EQ(d->KeyNameByIndex(0), "/Date(1600000000123)/");
  TqValue* t = d->ValueByIndex(0);
  ASSERT_EQ(t->Type(), TypeDateTime);
  EXPECT_EQ(t->IntDef(0), 1600000000123000000);  // milliseconds kept
  EXPECT_EQ(d->ValueByName("s")->IntDef(0), 999999999000000000);
  // Counts too large for a date stay texts.
  EXPECT_EQ(Parse(R"j("/Date(99999999999999999)/")j")->Type(), TypeString);
  EXPECT_EQ(Parse(R"j("\/Date(5)\/")j")->Type(), TypeDateTime);
}

TEST(JsonReader, NestingLimit) {
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(Parse(ok));
  std::string objs;
  for (int i = 0; i < kMaxJsonDepth; ++i) objs += "{\"a\":";
  objs += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(Parse(objs));
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  JsonReadResult r = ReadJson(deep, true, false);
  EXPECT_FALSE(r.value);
  ASSERT_TRUE(r.syntax);
  EXPECT_EQ(r.detail.Type, JsonErrTooDeep);
  EXPECT_EQ(r.err.Text(), "解析在数据" + std::string(32, ']') + "处发生错误：Json嵌套层数超过1024层");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_TRUE(NewValueFromJson(std::string(1000000, '['), false, false).second);
}

TEST(JsonReader, TextsOutliveTheirInput) {
  for (bool cache : {false, true}) {
    for (bool share : {false, true}) {
      auto* input = new std::string(R"({"key that is longer than twenty-two":"value that is longer than twenty-two",)"
                                    R"("e":"esc\naped text longer than twenty-two"})");
      auto [v, err] = NewValueFromJson(*input, cache, share);
      ASSERT_FALSE(err);
      std::fill(input->begin(), input->end(), 'X');
      delete input;
      EXPECT_EQ(v->KeyNameByIndex(0), "key that is longer than twenty-two");
      EXPECT_EQ(v->StringByName("key that is longer than twenty-two", ""), "value that is longer than twenty-two");
      EXPECT_EQ(v->StringByName("e", ""), "esc\naped text longer than twenty-two");
    }
  }
  // A shared buffer is used in place and kept alive by the tree.
  auto bytes = std::make_shared<Bytes>();
  std::string text = R"(["a text in a shared buffer, not copied"])";
  bytes->assign(text.begin(), text.end());
  SharedBytes sb{std::shared_ptr<const Bytes>(bytes)};
  for (bool cache : {false, true}) {
    auto [v, err] = NewValueFromJson(sb, cache);
    ASSERT_FALSE(err);
    std::string_view s = v->ValueByIndex(0)->StrView();
    EXPECT_EQ(s, "a text in a shared buffer, not copied");
    EXPECT_EQ(s.data(), reinterpret_cast<const char*>(bytes->data()) + 2);
  }
  TqValuePtr kept;
  {
    auto owned = std::make_shared<const Bytes>(text.begin(), text.end());
    SharedBytes local(owned);
    owned.reset();
    kept = NewValueFromJson(local, false).first;
  }
  EXPECT_EQ(kept->ValueByIndex(0)->StrView(), "a text in a shared buffer, not copied");
}

TEST(JsonReader, CacheHoldsTheTree) {
  uint32_t before = ValueCacheCount();
  TqValuePtr v = Parse(R"({"a":[1,2,3],"b":{"c":"d"}})", true);
  ValueCache* c = v->ValueCache();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->LiveNodes(), 7);
  EXPECT_EQ(v->ValueByName("a")->ValueCache(), nullptr);
  // Scalars at the top take no cache.
  EXPECT_EQ(Parse("true", true).get(), SharedTrue());
  EXPECT_FALSE(NewValueFromJson("[1,", true, false).first);
  EXPECT_LE(ValueCacheCount(), before + 2);  // one held by the tree, one for the other reads
}

TEST(JsonReader, LoadIntoANode) {
  TqValuePtr n = NewObject(false);
  n->SetKeyInt("old", 1);
  ASSERT_FALSE(n->LoadFromJson("[1,2]", false));
  EXPECT_EQ(n->Type(), TypeArray);
  EXPECT_EQ(Json(n.get()), "[1,2]");
  ASSERT_FALSE(n->LoadFromJson("1.5", true));
  EXPECT_EQ(n->Type(), TypeDouble);
  ASSERT_FALSE(n->LoadFromJson("true", false));
  EXPECT_EQ(n->Type(), TypeTrue);
  EXPECT_FALSE(n->ReadOnly());
  ASSERT_FALSE(n->LoadFromJson("+INF", false));
  EXPECT_EQ(n->Type(), TypeInf);
  ASSERT_FALSE(n->LoadFromJson("-INF", false));
  EXPECT_EQ(n->Type(), TypeDouble);
  EXPECT_EQ(n->Double(), -std::numeric_limits<double>::infinity());
  ASSERT_FALSE(n->LoadFromJson(R"j("/Date(1600000000123)/")j", false));
  EXPECT_EQ(n->Type(), TypeDateTime);
  ASSERT_FALSE(n->LoadFromJson("[1] not examined", false));
  EXPECT_EQ(n->LoadFromJson("tru", false).Text(), "无效的Json格式");
  EXPECT_EQ(n->LoadFromJson("{\"a\":tru}", false), ErrInvalidJson);
  EXPECT_EQ(n->LoadFromJson("[1,", false).Text(), "解析在数据处发生错误：缺少对象的结束返回符}");
  EXPECT_FALSE(n->LoadFromJson("   ", false));
  EXPECT_EQ(n->Count(), 0);

  // A cache's root refills its own cache.
  TqValuePtr root = NewObject(true);
  ValueCache* c = root->ValueCache();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(root->LoadFromJson(R"({"k":"a text longer than the inline room","l":[1,2,3]})", i % 2 == 0));
    EXPECT_EQ(root->ValueCache(), c);
    EXPECT_EQ(c->LiveNodes(), 6);
    EXPECT_EQ(root->StringByName("k", ""), "a text longer than the inline room");
  }
  TqValuePtr held(root->ValueByName("l"));
  ASSERT_FALSE(root->LoadFromJson(R"({"x":1})", true));
  EXPECT_EQ(Json(held.get()), "[1,2,3]");
  EXPECT_EQ(Json(root.get()), R"({"x":1})");
}

}  // namespace
}  // namespace ephgate::value
