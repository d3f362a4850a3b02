// Sprintf and friends. Expected texts are what Go's fmt prints for the same verbs and values.
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/panic.h"

namespace ephgate {
namespace {

struct Row {
  const char* format;
  std::vector<Any> args;
  std::string want;
};

void checkRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(SprintfV(r.format, r.args.data(), r.args.size()), r.want) << "format: " << r.format;
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Sprintf, VerbsFlagsAndKinds) {
  Error boom = Error::New("boom");
  Error nilErr;
  checkRows({
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%+d|% d|%+05d|% 05d", {7, 7, 7, 7}, "+7| 7|+0007| 0007"},
      {"%.4d|%8.4d|%-8.4d|%08.4d", {42, -42, 42, 42}, "0042|   -0042|0042    |    0042"},
      {"%.0d|%3.0d|%.0d", {0, 0, 1}, "|   |1"},
      {"%x|%X|%#x|%#X|%x", {255, 255, 255, 255, -255}, "ff|FF|0xff|0XFF|-ff"},
      {"%o|%#o|%O|%b|%#b", {8, 8, 8, 5, 5}, "10|010|0o10|101|0b101"},
      {"%#08x|%08b", {255, 5}, "0x000000ff|00000101"},
      {"%v|%v|%v|%v",
       {Any::Int8(-128), Any::Int16(-300), Any::Int32(-70000), Any::Int64(INT64_MIN)},
       "-128|-300|-70000|-9223372036854775808"},
      {"%v|%v|%v|%v|%v",
       {Any::Uint(7), Any::Uint8(255), Any::Uint16(65535), Any::Uint32(4294967295u), Any::Uint64(UINT64_MAX)},
       "7|255|65535|4294967295|18446744073709551615"},
      {"%x|%X|%d",
       {Any::Uint64(UINT64_MAX), Any::Int8(-1), Any::Int64(INT64_MIN)},
       "ffffffffffffffff|-1|-9223372036854775808"},
      {"%.2X|%.2X|%.2x|%.8X",
       {Any::Uint8(10), Any::Uint8(255), Any::Uint8(1), Any::Uint32(0xABCDEF)},
       "0A|FF|01|00ABCDEF"},
      {"%c|%c|%c|%c|%5c|%-3c|",
       {Any::Int32('A'), Any::Int32(0x4E16), Any::Int32(-1), Any::Int32(0xD800), Any::Int32('x'), Any::Int32('y')},
       "A|世|\uFFFD|\uFFFD|    x|y  |"},
      {"%q|%q|%q|%+q|%q",
       {Any::Int32('a'), Any::Int32('\''), Any::Int32('\n'), Any::Int32(0x263A), Any::Int32(0x110000)},
       "'a'|'\\''|'\\n'|'\\u263a'|'\uFFFD'"},
      {"%U|%#U|%#U|%.6U|%8U|",
       {Any::Int32(0x1F600), Any::Int32('x'), Any::Int32(7), Any::Int32(0x41), Any::Int32(0x41)},
       "U+1F600|U+0078 'x'|U+0007|U+000041|  U+0041|"},
      {"%v|%s|%f|%t|%z", {5, 5, 5, 5, 5}, "5|%!s(int=5)|%!f(int=5)|%!t(int=5)|%!z(int=5)"},
      {"%+t|%5t", {5, 5}, "%!t(int=+5)|%!t(int=    5)"},
      {"%v|%t|%6t|%-6t|%d", {true, false, true, true, true}, "true|false|  true|true  |%!d(bool=true)"},
      {"%v|%v|%v|%v|%v", {3.14, 100000.0, 1000000.0, 1234567.0, 0.0001}, "3.14|100000|1e+06|1.234567e+06|0.0001"},
      {"%v|%v|%v|%v|%v", {1e+21, 1e+20, 1e-05, 1e-07, -2.5e-10}, "1e+21|1e+20|1e-05|1e-07|-2.5e-10"},
      {"%v|%v|%v|%v",
       {Any::Float32(0.1f), Any::Float32(16777216.0f), Any::Float32(1e-7f), 0.1f},
       "0.1|1.6777216e+07|1e-07|0.1"},
      {"%v|%v|%v|%v|%v", {0.0, -0.0, kInf, -kInf, kNaN}, "0|-0|+Inf|-Inf|NaN"},
      {"%f|%.2f|%8.3f|%-8.2f|%08.3f|%+.1f|% .1f",
       {3.14159, 3.14159, 3.14159, 2.5, -3.14159, 2.0, 2.0},
       "3.141590|3.14|   3.142|2.50    |-003.142|+2.0| 2.0"},
      {"%.0f|%.0f|%.0f|%.3f", {0.5, 1.5, 2.5, 1e-10}, "0|2|2|0.000"},
      {"%e|%E|%.3e|%.12E|%.12E|%.0e",
       {1234.5678, 1234.5678, -1234.5678, 1.234567890123e-05, 0.0, 15.0},
       "1.234568e+03|1.234568E+03|-1.235e+03|1.234567890123E-05|0.000000000000E+00|2e+01"},
      {"%e|%.2e|%E", {1e+100, 1e-100, 123456789.0}, "1.000000e+100|1.00e-100|1.234568E+08"},
      {"%g|%G|%.3g|%.3g|%.10g|%g|%.0g",
       {1000000.0, 1e-07, 1234.0, 1.234e-05, 0.3333333333333333, 100000.0, 123.0},
       "1e+06|1E-07|1.23e+03|1.23e-05|0.3333333333|100000|1e+02"},
      {"%F|%10.2e|%-10.2e|%+g", {1.5, 123.456, 123.456, 1.5}, "1.500000|  1.23e+02|1.23e+02  |+1.5"},
      {"%#g|%#.3g|%#e|%#.0f|%#v", {1.0, 2.0, 3.0, 4.0, 5.0}, "1.00000|2.00|3.000000e+00|4.|5"},
      {"%6.2v|%.3v|%10v|%-10v|", {3.14159, 3.14159, 1000000.0, 2.5}, "   3.1|3.14|     1e+06|2.5       |"},
      {"%08.2f|%8.2f|%+8.2f|%08v|%-8v|% f|%+v",
       {kInf, -kInf, kNaN, kNaN, kInf, kNaN, kInf},
       "    +Inf|    -Inf|    +NaN|     NaN|+Inf    | NaN|+Inf"},
      {"%x|%X|%.3x|%x|%x|%.0x|%x",
       {1.0, -3.5, 0.3333333333333333, 0.0, 5e-324, 1.5, Any::Float32(0.1f)},
       "0x1p+00|-0X1.CP+01|0x1.555p-02|0x0p+00|0x1p-1074|0x1p+01|0x1.99999ap-04"},
      {"%b|%b|%b", {1.0, 0.0, Any::Float32(1.0f)}, "4503599627370496p-52|0p-1074|8388608p-23"},
      {"%d|%s|%q|%c|%t",
       {1.5, 1.5, 1.5, 1.5, 1.5},
       "%!d(float64=1.5)|%!s(float64=1.5)|%!q(float64=1.5)|%!c(float64=1.5)|%!t(float64=1.5)"},
      {"%s|%v|%q|%x|%X|% x|%#x|%# X",
       {"hi", "hi", "hi", "hi", "hi", "abc", "abc", "abc"},
       "hi|hi|\"hi\"|6869|6869|61 62 63|0x616263|0X61 0X62 0X63"},
      {"[%5s][%-5s][%.2s][%5.1s][%-5.3s][%.0s][%05s]",
       {"abc", "abc", "abc", "abc", "abc", "abc", "abc"},
       "[  abc][abc  ][ab][    a][abc  ][][00abc]"},
      {"[%6s][%-6s][%.2s][%4q]", {"日本", "héllo", "日本語", "é"}, "[    日本][héllo ][日本][ \"é\"]"},
      {"[%.1x][%8x][%-8X][%x]", {"hello", "ab", "ab", ""}, "[68][    6162][6162    ][]"},
      {"%q", {"a\"b\\c\r\n\t\x01\x7f"}, "\"a\\\"b\\\\c\\r\\n\\t\\x01\\x7f\""},
      {"%q|%+q|%#q|%#q|%#q",
       {"日本\u00a0\u3000\u200b\ufeff\xff", "é😀", "a`b", "ab\n", "tab\there"},
       "\"日本\\u00a0\\u3000\\u200b\\ufeff\\xff\"|\"\\u00e9\\U0001f600\"|\"a`b\"|\"ab\\n\"|`tab\011here`"},
      {"%q", {"\U0001F600\U000E0001\U000F0000\ufffd\u0085"}, "\"😀\\U000e0001\\U000f0000\uFFFD\\u0085\""},
      {"%d|%f|%t|%c", {"hi", "hi", "hi", "hi"}, "%!d(string=hi)|%!f(string=hi)|%!t(string=hi)|%!c(string=hi)"},
      {"%v|%d|%s|%x|%X|%q|% x|%#x",
       {Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255},
        Bytes{1, 2, 255}, Bytes{1, 2, 255}},
       "[1 2 255]|[1 2 255]|\001\002\377|0102ff|0102FF|\"\\x01\\x02\\xff\"|01 02 ff|0x0102ff"},
      {"%v|%s|%x|%c|%o|%f",
       {Bytes{}, Bytes{'h', 'i'}, Bytes{}, Bytes{'a', 'b'}, Bytes{8, 9}, Bytes{1}},
       "[]|hi||[a b]|[10 11]|[%!f(uint8=1)]"},
      {"%4v|%-3d|%03v|%.1s|%5x",
       {Bytes{1, 2}, Bytes{1, 2}, Bytes{1, 2}, Bytes{1, 2}, Bytes{1, 2}},
       "[   1    2]|[1   2  ]|[001 002]|\001| 0102"},
      {"%v|%d|%s|%T|%5v|%-6v|%q",
       {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
       "<nil>|%!d(<nil>)|%!s(<nil>)|<nil>|<nil>|<nil> |%!q(<nil>)"},
      {"%v|%d|%s|%x|%q",
       {AnyList{1, "a", 2.5, true, nullptr}, AnyList{1, "a", 2.5, true, nullptr}, AnyList{1, "a", 2.5, true, nullptr},
        AnyList{1, "a", 2.5, true, nullptr}, AnyList{1, "a", 2.5, true, nullptr}},
       "[1 a 2.5 true <nil>]|[1 %!d(string=a) %!d(float64=2.5) %!d(bool=true) <nil>]|[%!s(int=1) a %!s(float64=2.5) "
       "%!s(bool=true) <nil>]|[1 61 0x1.4p+01 %!x(bool=true) <nil>]|['\\x01' \"a\" %!q(float64=2.5) %!q(bool=true) "
       "<nil>]"},
      {"%v|%5v|%-3v|",
       {AnyList{}, AnyList{1, "ab"}, AnyList{AnyList{1, 2}, AnyList{}, Bytes{3}}},
       "[]|[    1    ab]|[[1   2  ] [] [3  ]]|"},
      {"%x|%X|%s",
       {AnyList{Bytes{10, 11}, "hi", 255}, AnyList{Bytes{10, 11}, "hi", 255}, AnyList{Bytes{10, 11}, "hi", 255}},
       "[0a0b 6869 ff]|[0A0B 6869 FF]|[\012\013 hi %!s(int=255)]"},
      {"%v", {AnyMap{{"b", 2}, {"a", 1}, {"c", AnyList{1, 2}}}}, "map[a:1 b:2 c:[1 2]]"},
      {"%v", {AnyMap{{3, "c"}, {-1, "z"}, {10, "a"}, {2, nullptr}}}, "map[-1:z 2:<nil> 3:c 10:a]"},
      {"%v|%d|%x",
       {AnyMap{{"k", 10}}, AnyMap{{"k", 10}}, AnyMap{{"k", 10}}},
       "map[k:10]|map[%!d(string=k):10]|map[6b:a]"},
      {"%v|%v", {AnyMap{}, AnyMap{{2.5, 1}, {-1.0, 2}, {0.5, 3}}}, "map[]|map[-1:2 0.5:3 2.5:1]"},
      {"%v|%s|%q|%x|%10v|%.2s", {boom, boom, boom, boom, boom, boom}, "boom|boom|\"boom\"|626f6f6d|      boom|bo"},
      {"%v|%s|%d|%T|%T",
       {nilErr, nilErr, nilErr, nilErr, boom},
       "<nil>|%!s(<nil>)|%!d(<nil>)|<nil>|*errors.errorString"},
      {"%w", {boom}, "%!w(*errors.errorString=&{boom})"},
      {"%v", {AnyList{boom, nilErr}}, "[boom <nil>]"},
      {"%T|%T|%8T|%-8T|%.3T",
       {AnyList{}, AnyMap{}, 1, 1, "s"},
       "[]interface {}|map[interface {}]interface {}|     int|int     |str"},
      {"%p|%p|%p|%p", {5, "abc", 1.5, nullptr}, "%!p(int=5)|%!p(string=abc)|%!p(float64=1.5)|%!p(<nil>)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s|%v", {"x"}, "x|%!v(MISSING)"},
      {"%d", {1, "x"}, "1%!(EXTRA string=x)"},
      {"", {1, nullptr, "a"}, "%!(EXTRA int=1, <nil>, string=a)"},
      {"%z|%!|%é", {1, 2, 3}, "%!z(int=1)|%!!(int=2)|%!é(int=3)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%5.", {1}, "%!.(int=    1)"},
      {"%.", {1}, "%!.(int=1)"},
      {"%%|%5%|%-%|%d%%", {7}, "%|%|%|7%"},
      {"%*d|%-*d|%*d|%.*f|%.*d|%*.*f|",
       {5, 1, 5, 2, -4, 3, 2, 3.14159, -1, 3, 8, 2, 1.5},
       "    1|2    |3   |3.14|%!(BADPREC)3|    1.50|"},
      {"%*d|%.*d", {"x", 1, 1.5, 2}, "%!(BADWIDTH)1|%!(BADPREC)2"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%*d", {3}, "%!d(MISSING)"},
      {"%*d", {10000000, 1}, "%!(BADWIDTH)1"},
      {"%v|%+v", {AnyList{1, -2, "x"}, 5}, "[1 -2 x]|5"},
      {"%-+5d|%-05d|%0-5d|", {3, 3, 3}, "+3   |3    |3    |"},
      {"%x|%X|% X", {Bytes{}, "", Bytes{0xAB, 0xCD}}, "||AB CD"},
      {"%08s|%-08q|%06.2x|%#.1q", {"ab", "ab", "abc", "xyz"}, "000000ab|\"ab\"    |006162|`x`"},
      {"%#U|%#U|%#+q|%+q",
       {Any::Int32('\n'), Any::Int32(0x1F600), "é", "a\u00e9\U0001F600\xfe"},
       "U+000A|U+1F600 '😀'|`é`|\"a\\u00e9\\U0001f600\\xfe\""},
      {"%.3q|%10.3q|%x", {"abcdef", "日本語です", -1.0}, "\"abc\"|     \"日本語\"|-0x1p+00"},
      {"%T|%T|%T|%T|%T|%T|%T|%T|%T|%T",
       {1, Any::Int8(1), Any::Uint32(1), Any::Uint64(1), 1.5, 1.5f, "s", Bytes{}, true, Duration(1)},
       "int|int8|uint32|uint64|float64|float32|string|[]uint8|bool|time.Duration"},
      {"%p|%p", {Duration(1000000000), true}, "%!p(time.Duration=1000000000)|%!p(bool=true)"},
  });
}

TEST(Sprintf, DurationsAndTimes) {
  checkRows({
      {"%v|%s|%v|%v|%v|%v",
       {Duration(3723500000000), Duration(120000000000), Duration(100000000), Duration(1500), Duration(0),
        Duration(-1500000000)},
       "1h2m3.5s|2m0s|100ms|1.5µs|0s|-1.5s"},
      {"%d|%x|%q|%8v|%-8s|%f|%T",
       {Duration(1000000000), Duration(1000000000), Duration(1000000000), Duration(1000000000), Duration(1000000000),
        Duration(1000000000), Duration(1000000000)},
       "1000000000|3173|\"1s\"|      1s|1s      |%!f(time.Duration=1000000000)|time.Duration"},
      {"%v|%s|%T",
       {Time::Date(2021, 3, 4, 5, 6, 7, 500000000, FixedZone("CST", 8 * 3600)),
        Time::Date(2021, 3, 4, 5, 6, 7, 500000000, FixedZone("CST", 8 * 3600)),
        Time::Date(2021, 3, 4, 5, 6, 7, 500000000, FixedZone("CST", 8 * 3600))},
       "2021-03-04 05:06:07.5 +0800 CST|2021-03-04 05:06:07.5 +0800 CST|time.Time"},
      {"%v|%v",
       {Time::Date(2024, 12, 31, 23, 59, 59, 0, FixedZone("X", -(3 * 3600 + 30 * 60))),
        Time::Date(2020, 1, 2, 3, 4, 5, 123456789, UTC())},
       "2024-12-31 23:59:59 -0330 X|2020-01-02 03:04:05.123456789 +0000 UTC"},
      {"%v",
       {AnyList{Duration(1500000000), Time::Date(2021, 3, 4, 5, 6, 7, 0, FixedZone("CET", 3600))}},
       "[1.5s 2021-03-04 05:06:07 +0100 CET]"},
      {"no verbs", {Duration(1000000000)}, "no verbs%!(EXTRA time.Duration=1s)"},
      {"%s %v",
       {"tail", Any::Int32(1), Duration(1500000000), AnyList{1}, Bytes{1}},
       "tail 1%!(EXTRA time.Duration=1.5s, []interface {}=[1], []uint8=[1])"},
  });
}

// Keys of different kinds: nil first, then by kind (bool, integers, …, texts), then by value.
TEST(Sprintf, MapKeysOfMixedKinds) {
  AnyMap m{{"b", 1}, {"a", 2}, {7, "x"}, {-3, "y"}, {nullptr, 0}, {true, 5}, {Any::Int64(1), 6}};
  EXPECT_EQ(Sprintf("%v", m), "map[<nil>:0 true:5 -3:y 7:x 1:6 a:2 b:1]");
  AnyMap floats{{kNaN, 1}, {1.5, 2}, {-kInf, 3}};
  EXPECT_EQ(Sprintf("%v", floats), "map[NaN:1 -Inf:3 1.5:2]");
}

class Named : public Object {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string String() const override { return n_; }
  std::string TypeName() const override { return "*test.Named"; }

 private:
  std::string n_;
};

class Failing : public Object {
 public:
  std::string String() const override { Panic("bad"); }
};

std::string address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

TEST(Sprintf, ObjectsAndFunctions) {
  auto named = std::make_shared<Named>("svc");
  const Any obj(named);
  EXPECT_EQ(Sprintf("%v|%s|%q|%6v|%-4s|%T", obj, obj, obj, obj, obj, obj), "svc|svc|\"svc\"|   svc|svc |*test.Named");
  EXPECT_EQ(Sprintf("%p", obj), address(named.get()));
  EXPECT_EQ(Sprintf("%#p", obj), address(named.get()).substr(2));
  EXPECT_EQ(Sprintf("%d", obj), "%!d(*test.Named=svc)");
  EXPECT_EQ(Sprintf("%v", AnyList{obj, 1}), "[svc 1]");
  // A null reference is nil.
  EXPECT_EQ(Sprintf("%v|%p", std::shared_ptr<Named>(), std::shared_ptr<Named>()), "<nil>|%!p(<nil>)");

  const Any bad(std::make_shared<Failing>());
  EXPECT_EQ(Sprintf("%v|%s", bad, bad), "%!v(PANIC=String method: bad)|%!s(PANIC=String method: bad)");

  Any fn = AnyFunc([](const AnyList&) { return Any(); });
  std::string addr = address(&fn.Func());
  EXPECT_EQ(Sprintf("%v", fn), addr);
  EXPECT_EQ(Sprintf("%p", fn), addr);
  EXPECT_EQ(Sprintf("%s", fn), "%!s(func=" + addr + ")");

  AnyList list{1};
  Any l(list);
  EXPECT_EQ(Sprintf("%p", l), address(l.TryList()));
  Error e = Error::New("x");
  EXPECT_EQ(Sprintf("%p", e), address(e.Identity()));
}

TEST(Sprintf, BrokenUtf8AndLargeLayouts) {
  EXPECT_EQ(Sprintf("%\xff", 1), "%!\uFFFD(int=1)");
  EXPECT_EQ(Sprintf("a\xff %d", 1), "a\xff 1");
  EXPECT_EQ(Sprintf("%3s|%-3s|", "\xff", "\xc3"), "  \xff|\xc3  |");
  EXPECT_EQ(Sprintf("%.2s|", "\xe6\x97\xa5\xe6"), "\xe6\x97\xa5\xe6|");  // the cut-off code point counts as one

  std::string wide = Sprintf("%1000000d", 1);
  ASSERT_EQ(wide.size(), 1000000u);
  EXPECT_EQ(wide.back(), '1');
  EXPECT_EQ(wide.find_first_not_of(' '), wide.size() - 1);
  EXPECT_EQ(Sprintf("%10000000000d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%.*d", 1000001, 1), "%!(BADPREC)1");
  EXPECT_EQ(Sprintf("%.400f", 1e308).size(), 710u);
  std::string sharp = Sprintf("%#.300g", 1.0);
  EXPECT_EQ(sharp.size(), 301u);
  EXPECT_EQ(sharp.substr(0, 4), "1.00");
  EXPECT_EQ(Sprintf("%.20d", -5), "-00000000000000000005");
}

TEST(Sprint, JoinsLikeGo) {
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2.5, true), "1 2.5 true");
  EXPECT_EQ(Sprint(Bytes{1}, Bytes{2}), "[1] [2]");
  EXPECT_EQ(Sprint("x", nullptr, nullptr), "x<nil> <nil>");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(ToText(Any(1.5)), "1.5");
  EXPECT_EQ(ToText(Any("text")), "text");
  EXPECT_EQ(ToText(Any(AnyList{1, "a", nullptr})), "[1 a <nil>]");
  EXPECT_EQ(ToText(Any()), "<nil>");
}

TEST(Errorf, WrapsAndFormats) {
  Error boom = Error::New("boom");
  Error e = Errorf("open %s: %w", "f", boom);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "open f: boom");
  EXPECT_EQ(Errorf("%w", 5).Text(), "%!w(int=5)");
  EXPECT_EQ(Errorf("%w", Error()).Text(), "%!w(<nil>)");
  EXPECT_EQ(Errorf("plain").Text(), "plain");
  EXPECT_NE(Errorf("plain"), Errorf("plain"));  // each call is a distinct error
}

TEST(AppendSprintf, AppendsToTheBuffer) {
  std::string out = "head:";
  Any args[] = {Any(7), Any("x")};
  AppendSprintfV(out, "%03d-%s", args, 2);
  EXPECT_EQ(out, "head:007-x");
}

TEST(FormatFloatShortest, GoForms) {
  struct Case {
    double v;
    int bits;
    int limit;
    const char* want;
  };
  const Case cases[] = {
      {1e21, 64, 6, "1e+21"},
      {1e20, 64, 6, "1e+20"},
      {123456, 64, 6, "123456"},
      {1234567, 64, 6, "1.234567e+06"},
      {1e-5, 64, 6, "1e-05"},
      {0.0001, 64, 6, "0.0001"},
      {3.14, 64, 6, "3.14"},
      {-1.25e-7, 64, 6, "-1.25e-07"},
      {double(0.1f), 64, 6, "0.10000000149011612"},
      {double(0.1f), 32, 6, "0.1"},
      {5e-324, 64, 6, "5e-324"},
      {1.7976931348623157e308, 64, 6, "1.7976931348623157e+308"},
      {0.0, 64, 6, "0"},
      {-0.0, 64, 6, "-0"},
      {kNaN, 64, 6, "NaN"},
      {kInf, 64, 6, "+Inf"},
      {-kInf, 32, 6, "-Inf"},
      {1e20, 64, 21, "100000000000000000000"},
      {1.5e21, 64, 21, "1.5e+21"},
      {123456789.5, 64, 21, "123456789.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatShortest(c.v, c.bits, c.limit), c.want) << c.v << " bits " << c.bits;
  }
  EXPECT_EQ(FormatFloatShortest(1e6, 64), "1e+06");
}

}  // namespace
}  // namespace ephgate
