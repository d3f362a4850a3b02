// Escaping for JSON string bodies and its undoing.
#include <gtest/gtest.h>

#include <string>

#include "value/json/reader.h"
#include "value/tree/escape.h"

namespace ephgate::value {
namespace {

TEST(Escape, JsonByte) {
  struct Case {
    std::string in;
    const char* unicode;
    const char* utf8;
    std::string read_back;  // what the reader makes of either form
  } cases[] = {
      {"a\t\xC3\xA9\"", "a\\t\\u00E9\\\"", "a\\t\xC3\xA9\\\"", "a\t\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\", "\\b\\f\\n\\r\\\\", "\b\f\n\r\\"},
      {std::string("\x01\x07\x0B\x1F\x00", 5), "\\u0001\\u0007\\u000B\\u001F\\u0000",
       "\\u0001\\u0007\\u000B\\u001F\\u0000", std::string("\x01\x07\x0B\x1F\x00", 5)},
      {"\x7F/", "\x7F/", "\x7F/", "\x7F/"},
      {"\xFF", "\\uFFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xE4\xB8", "\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // An encoded surrogate is three invalid bytes.
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes", "\\u4E2D\\u6587 long text past sixteen bytes",
       "\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes",
       "\xE4\xB8\xAD\xE6\x96\x87 long text past sixteen bytes"},
  };
  for (const auto& c : cases) {
    std::string u, k;
    EscapeJsonbyte(c.in, true, u);
    EscapeJsonbyte(c.in, false, k);
    EXPECT_EQ(u, c.unicode);
    EXPECT_EQ(k, c.utf8);
    for (const std::string* esc : {&u, &k}) {
      auto [v, err] = NewValueFromJson("\"" + *esc + "\"", false, false);
      ASSERT_FALSE(err) << *esc;
      EXPECT_EQ(v->StrView(), c.read_back) << *esc;
    }
  }
  std::string dst = "x";
  EscapeJsonbyte("y", false, dst);
  EXPECT_EQ(dst, "xy");
}

TEST(Escape, UnEscape) {
  struct Case {
    const char* in;
    bool url;
    std::string want;
  } cases[] = {
      {"\\q", false, "\\q"},
      {"\\u41x", false, "Ax"},
      {"\\ux", false, "ux"},
      {"a\\", false, "a\\"},
      {"\\u00e9", false, "\xC3\xA9"},
      {"\\uD83D\\uDE00", false, "\xF0\x9F\x98\x80"},
      {"\\uD83D", false, "\xEF\xBF\xBD"},
      {"\\uDE00\\uD83D", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\u12345", false,
       "\xE1\x88\xB4"
       "5"},
      {"\\\"\\'\\/\\\\\\a\\b\\f\\n\\r\\t\\v", false, "\"'/\\\a\b\f\n\r\t\v"},
      {"%20", false, "%20"},
      {"%20+", true, " +"},
      {"%41", true, "%41"},
      {"%0A", true, "%0A"},
      {"%4", true, "%4"},
      {"%4x", true, "%4x"},
      {"a%", true, "a%"},
      {"%zz", true, "%zz"},
      {"%C3%A9", true, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    UnEscapeStr(c.in, c.url, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
  EXPECT_EQ(ParserEscapeStr("a\\nb"), "a\nb");
}

}  // namespace
}  // namespace ephgate::value
