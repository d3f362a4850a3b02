#include "db/sql_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"
#include "db/rec_update_builder.h"

namespace ephgate::db {
namespace {

const Dialect kMy = sql::MySQLDialect;
const Dialect kLite = sql::SQLiteDialect;

TEST(ToSQLVal, LiteralsPerKindAndDialect) {
  struct Case {
    Any v;
    std::string mysql, sqlite;
  };
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 500000000, Local());
  const Case cases[] = {
      {Any(), "NULL", "NULL"},
      {Any(true), "1", "1"},
      {Any(false), "0", "0"},
      {Any::Int(7), "7", "7"},
      {Any::Int8(7), "7", "7"},
      {Any::Int64(-42), "-42", "-42"},
      {Any::Int64(INT64_MIN), "-9223372036854775808", "-9223372036854775808"},
      {Any::Int16(7), "'7'", "'7'"},
      {Any::Int32(7), "'7'", "'7'"},
      {Any::Float64(0.1), "0.100000", "0.100000"},
      {Any::Float64(2.5), "2.500000", "2.500000"},
      {Any::Float64(-0.0), "-0.000000", "-0.000000"},
      {Any::Float64(1e-7), "0.0000001", "0.0000001"},
      {Any::Float64(1e-20), "0.00000000000000000001", "0.00000000000000000001"},
      {Any::Float64(1.2345e-20), "1.2345e-20", "1.2345e-20"},
      {Any::Float64(-1.0 / 3), "-0.3333333333333333", "-0.3333333333333333"},
      {Any::Float64(1e16), "10000000000000000.000000", "10000000000000000.000000"},
      {Any::Float64(1e17), "100000000000000000", "100000000000000000"},
      {Any::Float64(1e25), "1e+25", "1e+25"},
      {Any::Float64(1e300), "1e+300", "1e+300"},
      {Any::Float64(std::numeric_limits<double>::max()), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {Any::Float64(1.2345e-66), "1.2345e-66", "1.2345e-66"},
      {Any::Float64(std::numeric_limits<double>::denorm_min()), "5e-324", "5e-324"},
      {Any::Float32(0.1f), "0.100000", "0.100000"},
      {Any::Float32(1e-7f), "0.0000001", "0.0000001"},
      {Any::Float32(1e30f), "1e+30", "1e+30"},
      {Any::Float32(std::numeric_limits<float>::max()), "3.4028234663852886e+38", "3.4028234663852886e+38"},
      {Any::Float64(std::nan("")), "NULL", "NULL"},
      {Any::Float64(std::numeric_limits<double>::infinity()), "NULL", "NULL"},
      {Any::Float32(-std::numeric_limits<float>::infinity()), "NULL", "NULL"},
      {Any(Bytes{0x0A, 0xFF}), "0x0AFF", "X'0AFF'"},
      {Any(Bytes{0x00, 0x0A, 0xFF}), "0x000AFF", "X'000AFF'"},
      {Any(Bytes{}), "X''", "X''"},
      {Any("it's"), "'it''s'", "'it''s'"},
      {Any("O'Reilly\\"), "_utf8mb4 X'4F275265696C6C795C'", "'O''Reilly\\'"},
      {Any(std::string("x\0y", 3)), "_utf8mb4 X'780079'", "CAST(X'780079' AS TEXT)"},
      {Any(std::string("\xFF\\", 2)), "_utf8mb4 X'EFBFBD5C'", "'\xEF\xBF\xBD\\'"},
      {Any("中文"), "'中文'", "'中文'"},
      {Any(std::string("a\xFF"
                       "b")),
       "'a\xEF\xBF\xBD"
       "b'",
       "'a\xEF\xBF\xBD"
       "b'"},
      {Any(t), "'2024-03-05 07:08:09'", "'2024-03-05 07:08:09'"},
      {Any::Uint(5), "'5'", "'5'"},
      {Any::Uint64(uint64_t(INT64_MAX)), "'9223372036854775807'", "'9223372036854775807'"},
      {Any::Uint64(UINT64_MAX), "'18446744073709551615'", "uint64_out_of_range('18446744073709551615')"},
      {Any(AnyList{Any("x'y"), Any("\\")}), "_utf8mb4 X'5B782779205C5D'", "'[x''y \\]'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToSQLVal(c.v), c.mysql) << c.v.TypeName();
    EXPECT_EQ(ToSQLVal(c.v, kMy), c.mysql) << c.v.TypeName();
    EXPECT_EQ(ToSQLVal(c.v, kLite), c.sqlite) << c.v.TypeName();
  }
}

TEST(ToSQLVal, TimesAreWrittenAsLocalWallTime) {
  // 12:00 at +08:00 is 05:00 in Berlin (winter): the instant survives the
  // round trip through a DATETIME column read back as local time.
  Time fixed = Time::Date(2024, 1, 15, 12, 0, 0, 0, FixedZone("CST", 8 * 3600));
  EXPECT_EQ(ToSQLVal(Any(fixed)), "'2024-01-15 05:00:00'");
  EXPECT_EQ(ToSQLVal(Any(Time())), "'0001-01-01 00:00:00'");
}

TEST(IsPlainIdentifier, Names) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"users", true},     {"_t1", true},      {"db.tab", true}, {"a.b.c", true}, {"A_9", true},   {"", false},
      {"1abc", false},     {"a b", false},     {"a;b", false},   {"a.", false},   {".a", false},   {"a..b", false},
      {"a.1b", false},     {"a-b", false},     {"`a`", false},   {"a'b", false},  {"null", false}, {"TRUE", false},
      {"db.False", false}, {"unknown", false}, {"nulls", true},  {"表", false},   {"a\tb", false}, {"x/**/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainIdentifier(c.name), c.plain) << c.name;
}

// ---- RecUpdateUpbuilder -----------------------------------------------------------

RecUpdateUpbuilder builder(const AnyList& pairs) {
  RecUpdateUpbuilder b;
  b.SetValues(pairs);
  return b;
}

TEST(RecUpdateUpbuilder, BuiltTexts) {
  struct Case {
    const char* what;
    AnyList values;
    std::function<std::string(RecUpdateUpbuilder&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"insert",
       {Any("id"), Any::Int(5), Any("name"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildInsert("t"); },
       "INSERT INTO t (id,name) VALUES(5,'x')"},
      {"insert of nothing", {}, [](RecUpdateUpbuilder& b) { return b.BuildInsert("t"); }, "INSERT INTO t () VALUES()"},
      {"update",
       {Any("id"), Any::Int(5), Any("name"), Any("x"), Any("age"), Any::Int(3)},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "id"); },
       "UPDATE t SET age=3,name='x' WHERE id=5"},
      {"update with a none value",
       {Any("id"), Any::Int(5), Any("name"), Any()},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "id"); },
       "UPDATE t SET name=NULL WHERE id=5"},
      {"update of keys only",
       {Any("id"), Any::Int(5)},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "id"); },
       ""},
      {"update without the key value",
       {Any("name"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "id"); },
       ""},
      {"update missing one of two keys",
       {Any("a"), Any::Int(1), Any("name"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "a,b"); },
       ""},
      {"update with trimmed keys",
       {Any("a"), Any::Int(1), Any("b"), Any::Int(2), Any("name"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", "a, b"); },
       "UPDATE t SET name='x' WHERE a=1 AND b=2"},
      {"update with an empty key list",
       {Any("a"), Any::Int(1)},
       [](RecUpdateUpbuilder& b) { return b.BuildUpdate("t", ""); },
       ""},
      {"where on the keys that have values",
       {Any("b"), Any::Int(2)},
       [](RecUpdateUpbuilder& b) { return b.BuildWhere("a;b"); },
       "b=2"},
      {"where with a none key",
       {Any("a"), Any()},
       [](RecUpdateUpbuilder& b) { return b.BuildWhere("a"); },
       "a IS NULL"},
      {"where with all",
       {Any("a"), Any::Int(1), Any("b"), Any()},
       [](RecUpdateUpbuilder& b) { return b.BuildWhereWithAll(); },
       "a=1 AND b IS NULL"},
      {"exists",
       {Any("id"), Any::Int(5)},
       [](RecUpdateUpbuilder& b) { return b.BuildExists("1", "t", "id"); },
       "select 1 from t where id=5"},
      {"delete by all values",
       {Any("a"), Any::Int(1), Any("b"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildDelete("t", ""); },
       "DELETE FROM t  WHERE a=1 AND b='x'"},
      {"delete of nothing", {}, [](RecUpdateUpbuilder& b) { return b.BuildDelete("t", ""); }, ""},
      {"delete by key",
       {Any("a"), Any::Int(1), Any("b"), Any("x")},
       [](RecUpdateUpbuilder& b) { return b.BuildDelete("t", "a"); },
       "DELETE FROM t  WHERE a=1"},
      {"delete missing one of two keys",
       {Any("a"), Any::Int(1)},
       [](RecUpdateUpbuilder& b) { return b.BuildDelete("t", "a;b"); },
       ""},
      {"now through SetValues stays text",
       {Any("at"), Any("$now$")},
       [](RecUpdateUpbuilder& b) { return b.BuildInsert("t"); },
       "INSERT INTO t (at) VALUES('$now$')"},
  };
  for (const auto& c : cases) {
    RecUpdateUpbuilder b = builder(c.values);
    EXPECT_EQ(c.build(b), c.want) << c.what;
  }
}

TEST(RecUpdateUpbuilder, IgnoreListsMatchWholeNames) {
  RecUpdateUpbuilder b = builder({Any("id"), Any::Int(1), Any("userid"), Any::Int(2), Any("name"), Any("x")});
  b.SetIgnoreInsertFields("userid");
  EXPECT_EQ(b.IgnoreInsertFields(), "userid;");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (id,name) VALUES(1,'x')");
  b.SetIgnoreUpdateFields("name;userid;");
  EXPECT_EQ(b.BuildUpdate("t", "id"), "") << "nothing left to set";
  b.SetIgnoreUpdateFields("");
  EXPECT_EQ(b.IgnoreUpdateFields(), ";");
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET name='x',userid=2 WHERE id=1");
}

TEST(RecUpdateUpbuilder, PrefixSuffixAndHooks) {
  RecUpdateUpbuilder b = builder({Any("id"), Any::Int(1), Any("n"), Any("x")});
  b.FieldPrefix = "`";
  b.FieldSuffix = "`";
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (`id`,`n`) VALUES(1,'x')");
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET `n`='x' WHERE `id`=1");

  std::vector<int> kinds;
  b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
    kinds.push_back(kind);
    self.SetValue("extra", Any::Int(9));
    return true;
  };
  b.OnConvertSQLValueFunc = [](std::string& name, Any& v) {
    if (name != "n") return false;
    v = Any("UPPER('x')");
    return true;
  };
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET `extra`=9,`n`=UPPER('x') WHERE `id`=1");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (`extra`,`id`,`n`) VALUES(9,1,UPPER('x'))");
  EXPECT_EQ(b.BuildDelete("t", "id"), "DELETE FROM t  WHERE `id`=1");
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3}));

  RecUpdateUpbuilder s;
  s.OnSetValue = [](std::string& name, Any& v) {
    name = "f_" + name;
    if (v.IsString()) v = Any(v.Str() + "!");
  };
  s.SetValue("a", Any("x"));
  s.SetFieldsAnsStrValues({"b"}, {"y"});
  EXPECT_EQ(s.BuildInsert("t"), "INSERT INTO t (f_a,f_b) VALUES('x!','y!')");
}

TEST(RecUpdateUpbuilder, SettersAndRemoval) {
  RecUpdateUpbuilder b;
  b.SetValue("at", Any("$now$"));
  ASSERT_EQ(b.Get("at").kind(), Kind::Time);
  EXPECT_EQ(b.BuildInsert("t").substr(0, 25), "INSERT INTO t (at) VALUES");
  EXPECT_EQ(b.BuildInsert("t").size(), std::string("INSERT INTO t (at) VALUES('2024-03-05 07:08:09')").size());

  b.SetValue("n", Any());
  EXPECT_FALSE(b.Exists("n"));
  EXPECT_TRUE(b.Exists("at"));
  b.SetValues({Any("a"), Any::Int(1), Any::Int(3), Any("skipped"), Any("b"), Any::Int(2)});
  EXPECT_EQ(b.Count(), 4);
  EXPECT_EQ(b.RemoveFields("a,;b;"), 2);
  EXPECT_EQ(b.Count(), 2);
  EXPECT_EQ(b.RemoveFields(""), 0);
  b.Remove("n");
  EXPECT_EQ(b.Count(), 1);

  RecUpdateUpbuilder ex;
  ex.SetFieldsAnsStrValuesEx({"", "keep", "drop", "rename"}, {"0", "1", "2", "3"},
                             [](std::string& name, std::string& text) {
                               if (name == "drop") return false;
                               if (name == "rename") {
                                 name = "renamed";
                                 text = "33";
                               }
                               return true;
                             });
  EXPECT_EQ(ex.BuildInsert("t"), "INSERT INTO t (keep,renamed) VALUES('1','33')");
  ex.SetFieldsAnsValues({"v"}, {Any::Int(4), Any::Int(5)});
  EXPECT_EQ(ex.Get("v"), Any::Int(4));
  ex.Clear();
  EXPECT_EQ(ex.Count(), 0);
}

TEST(RecUpdateUpbuilder, MisuseStops) {
  RecUpdateUpbuilder b;
  auto message = [](const std::function<void()>& fn) {
    Recovered r = Recover(fn);
    return r ? r.value.Str() : std::string();
  };
  EXPECT_EQ(message([&] { b.SetValues({Any("a")}); }), "kv Pairs 长度必须是双数");
  EXPECT_EQ(message([&] { b.SetFieldsAnsStrValues({"a", "b"}, {"1"}); }), "values长度必须大于或者等于fields长度");
  EXPECT_EQ(message([&] { b.SetFieldsAnsValues({"a"}, {}); }), "values长度必须大于或者等于fields长度");
  EXPECT_EQ(message([&] { b.SetFieldsAnsStrValuesEx({"a"}, {}, nullptr); }), "values长度必须大于或者等于fields长度");
  EXPECT_EQ(b.Count(), 0);
}

TEST(RecUpdateUpbuilder, DialectOfTheBuilder) {
  RecUpdateUpbuilder b = builder({Any("id"), Any::Int(1), Any("p"), Any("a\\b"), Any("raw"), Any(Bytes{1, 2})});
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (id,p,raw) VALUES(1,_utf8mb4 X'615C62',0x0102)");
  b.SQLDialect = sql::SQLiteDialect;
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (id,p,raw) VALUES(1,'a\\b',X'0102')");
}

}  // namespace
}  // namespace ephgate::db
