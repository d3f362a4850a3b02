// Every kind through both writers and back through the reader, and random
// trees that must come back equal.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "value/json/reader.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

struct Writer {
  const char* name;
  bool indent;
  JsonEscapeStyle style;
};
const Writer kWriters[] = {
    {"compact unicode", false, EscapeUnicode},
    {"compact utf8", false, EscapeKeepUtf8},
    {"indented unicode", true, EscapeUnicode},
    {"indented utf8", true, EscapeKeepUtf8},
};

std::string write(const TqValue* v, const Writer& w) {
  std::string s;
  v->ToJson(w.indent, w.style, true, s);
  return s;
}

TEST(JsonRoundTrip, EveryKind) {
  TqValuePtr o = NewObject(false);
  o->SetKeyValue("object", NewValueFromJson(R"({"x":{"y":[]}})", false, false).first);
  o->SetKeyValue("array", NewValueFromJson(R"([1,[2],{}])", false, false).first);
  o->SetKeyString("string", "quote\" slash\\ ctl\x01\x1F tab\t nl\n \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 /");
  TqValuePtr raw = o->SetKey("raw", TypeRawString);
  raw->SetRawString("a\\n\\u00e9");
  o->SetKeyInt("int", std::numeric_limits<int64_t>::min());
  o->SetKeyInt("int2", std::numeric_limits<int64_t>::max());
  o->SetKeyFloat("float", 0.1f);
  o->SetKeyDouble("double", 0.1 + 0.2);
  o->SetKeyDouble("tiny", 5e-324);
  o->SetKeyDouble("huge", 1.7976931348623157e308);
  o->SetKeyTime("time", Time::UnixMilli(1600000000123));
  TqValuePtr bin = o->SetKey("binary", TypeBinary);
  const uint8_t bytes[] = {0xCA, 0xFE};
  bin->SetBinary(bytes);
  TqValuePtr oid = o->SetKey("oid", TypeBinary);
  oid->SetBinary(bytes);
  oid->SetExtTypeTag(7);
  TqValuePtr ext = o->SetKey("ext", TypeExtension);
  ext->SetExtType(2);
  o->SetKeyValue("null", NewValue(TypeNull));
  o->SetKeyBool("true", true);
  o->SetKeyBool("false", false);
  o->SetKeyValue("nan", NewValue(TypeNaN));
  o->SetKeyValue("inf", NewValue(TypeInf));
  o->SetKeyDouble("-inf", -std::numeric_limits<double>::infinity());

  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    std::string text = write(o.get(), w);
    auto [b, err] = NewValueFromJson(text, w.indent, false);
    ASSERT_FALSE(err) << text << "\n" << err.Text();
    EXPECT_EQ(b->Count(), o->Count());
    for (const char* k : {"object", "array", "string", "int", "int2", "double", "tiny", "huge", "time", "null", "true",
                          "false", "nan", "inf", "-inf"}) {
      EXPECT_TRUE(b->ValueByName(k)->Equal(o->ValueByName(k))) << k;
      EXPECT_EQ(b->ValueByName(k)->Type(), o->ValueByName(k)->Type()) << k;
    }
    // Kinds JSON has no form for come back as their nearest JSON value.
    EXPECT_EQ(b->StringByName("raw", ""), "a\n\xC3\xA9");
    EXPECT_EQ(b->ValueByName("float")->Double(), double(0.1f));
    EXPECT_EQ(b->StringByName("binary", ""), "Bin(CAFE)");
    EXPECT_EQ(b->StringByPath("", {"oid", "$oid"}), "CAFE");
    EXPECT_EQ(b->ValueByName("ext")->Type(), TypeNull);
    // A second pass gives the same text.
    EXPECT_EQ(write(b.get(), w), write(b.get(), w));
    std::string again = write(NewValueFromJson(write(b.get(), w), false, false).first.get(), w);
    EXPECT_EQ(again, write(b.get(), w));
  }
}

// Random trees of the JSON kinds.
class TreeGen {
 public:
  explicit TreeGen(uint64_t seed) : rng_(seed) {}

  TqValuePtr value(int depth) {
    int pick = static_cast<int>(rng_() % (depth > 4 ? 6 : 8));
    switch (pick) {
      case 0: return word();
      case 1: {
        TqValuePtr n = NewValue(TypeInt);
        n->SetInt(static_cast<int64_t>(rng_()) >> (rng_() % 64));
        return n;
      }
      case 2: {
        TqValuePtr n = NewValue(TypeDouble);
        double d;
        do {
          d = std::bit_cast<double>(rng_());
        } while (!std::isfinite(d));
        n->SetDouble(rng_() % 2 ? d : static_cast<double>(static_cast<int32_t>(rng_())) / 64.0);
        return n;
      }
      case 3:
      case 4:
      case 5: {
        TqValuePtr n = NewValue(TypeString);
        n->SetString(text());
        return n;
      }
      case 6: {
        TqValuePtr n = NewArray(false);
        int count = static_cast<int>(rng_() % 6);
        for (int i = 0; i < count; ++i) n->AppendValue(value(depth + 1));
        return n;
      }
      default: {
        TqValuePtr n = NewObject(false);
        int count = static_cast<int>(rng_() % 6);
        for (int i = 0; i < count; ++i) n->SetKeyValue(text(), value(depth + 1));
        return n;
      }
    }
  }

 private:
  TqValuePtr word() {
    switch (rng_() % 3) {
      case 0: return NewValue(TypeNull);
      case 1: return NewValue(TypeTrue);
      default: return NewValue(TypeFalse);
    }
  }
  std::string text() {
    static const char* const pieces[] = {"a",
                                         "Z",
                                         " ",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\n",
                                         "\t",
                                         "\x01",
                                         "\x7F",
                                         "\xC3\xA9",
                                         "\xE4\xB8\xAD",
                                         "\xF0\x9F\x98\x80",
                                         "0",
                                         "long piece of text",
                                         "{",
                                         "]"};
    std::string s;
    int n = static_cast<int>(rng_() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng_() % (sizeof pieces / sizeof pieces[0])];
    // Texts that read as dates are not plain texts any more.
    if (!s.empty() && (s[0] == 'D' || s[0] == '/')) s.insert(0, "x");
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(JsonRoundTrip, RandomTrees) {
  TreeGen gen(20240601);
  for (int i = 0; i < 1500; ++i) {
    TqValuePtr v = gen.value(0);
    for (const Writer& w : kWriters) {
      std::string text = write(v.get(), w);
      for (bool share : {false, true}) {
        auto [b, err] = NewValueFromJson(text, i % 2 == 0, share);
        ASSERT_FALSE(err) << w.name << ": " << text << "\n" << err.Text();
        ASSERT_TRUE(b->Equal(v.get())) << w.name << ": " << text << "\nread back as " << write(b.get(), w);
      }
    }
  }
}

}  // namespace
}  // namespace ephgate::value
