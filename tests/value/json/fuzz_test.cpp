// Random, truncated and mutated input: the reader either builds a tree or
// reports an error, never anything else, and what it accepts the writers
// write as text it accepts again. Meant for the sanitizer build.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "value/json/reader.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

const char kDoc[] =
    R"j({"name":"ephgate","list":[1,-2.5e3,true,false,null,"Date(999999999)","/Date(1600000000123+0800)/",)j"
    R"({"nested":{"deep":[[[],{}],"\u00e9\uD83D\uDE00\n\t\"\\"]}},nan,-inf,12345678901234567890],)"
    R"("text":"\u4e2d\u6587 and more text to pass sixteen bytes","esc":"a\/b\bc\fd","e":1E-7})";

void checkOne(std::string_view in, bool cache, bool share) {
  JsonReadResult r = ReadJson(in, cache, share);
  if (!r.value) {
    ASSERT_TRUE(r.err) << in;
    return;
  }
  ASSERT_FALSE(r.err);
  for (JsonEscapeStyle style : {EscapeUnicode, EscapeKeepUtf8}) {
    std::string compact = Value2Json(r.value.get(), style, true);
    auto [c, cerr] = NewValueFromJson(compact, false, false);
    ASSERT_FALSE(cerr) << in << "\nwritten as " << compact << "\n" << cerr.Text();
    std::string indented = Value2FormatJson(r.value.get(), style, true);
    auto [d, derr] = NewValueFromJson(indented, false, false);
    ASSERT_FALSE(derr) << in << "\nwritten as " << indented << "\n" << derr.Text();
  }
  // The readings of every node are defined for any content.
  r.value->Visit([](std::string_view, TqValue* v) {
    if (v) {
      (void)v->String();
      (void)v->IntDef(0);
      (void)v->DoubleDef(0);
      (void)v->BoolDef(false);
      (void)v->GoTime();
      (void)v->DateTime();
    }
    return true;
  });
}

TEST(JsonFuzz, Truncations) {
  std::string doc = kDoc;
  ASSERT_FALSE(NewValueFromJson(doc, false, false).second);
  for (size_t n = 0; n <= doc.size(); ++n) {
    checkOne(std::string_view(doc.data(), n), n % 2 == 0, n % 3 == 0);
    checkOne(std::string_view(doc.data() + n, doc.size() - n), n % 2 == 1, n % 3 == 1);
  }
}

TEST(JsonFuzz, Mutations) {
  std::mt19937_64 rng(7);
  std::string doc = kDoc;
  const char alphabet[] = "{}[]\":,\\ntfu0123456789+-.eE \t\r\n\x01\x7F\xC3\xA9\xFF/D()";
  for (int i = 0; i < 6000; ++i) {
    std::string m = doc;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: m.erase(at, 1 + rng() % 3); break;
        default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      if (m.empty()) m.push_back('x');
    }
    checkOne(m, i % 2 == 0, i % 5 == 0);
  }
}

TEST(JsonFuzz, RandomBytes) {
  std::mt19937_64 rng(11);
  const char alphabet[] = "{}[]\":,\\ntrufalsei0123456789+-.eE \t\x01\xC3\xA9\xFF/Dz";
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    size_t len = rng() % 64;
    for (size_t k = 0; k < len; ++k) {
      s += rng() % 8 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
    }
    checkOne(s, i % 2 == 0, i % 3 == 0);
  }
  // Unbalanced deep nesting of both kinds.
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += rng() % 2 ? "[" : "{\"k\":";
  checkOne(deep, true, false);
}

}  // namespace
}  // namespace ephgate::value
