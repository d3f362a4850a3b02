#include "db/sql_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "base/panic.h"
#include "db_test_util.h"

namespace ephgate::db {
namespace {

TEST(SQLBuilder, Chains) {
  struct Case {
    const char* what;
    std::function<void(SQLBuilder&)> chain;
    std::string want;
  };
  const Case cases[] = {
      {"select fields from", [](SQLBuilder& b) { b.Select().Fields({"a", "b"}).From("t"); }, "SELECT a,b FROM t"},
      {"select with prefix", [](SQLBuilder& b) { b.SelecFieldsPrefix("t.", {"a, b", " c "}); }, "SELECT t.a, t.b, t.c"},
      {"prefix skips empty parts", [](SQLBuilder& b) { b.FieldsPrefix("x.", {"", " , a,,", "b"}); }, "x.a, x.b"},
      {"distinct", [](SQLBuilder& b) { b.SelectDistinctFields({"a"}).From("t").LeftJoin("u on u.id=t.id"); },
       "SELECT DISTINCT a FROM t LEFT JOIN u on u.id=t.id"},
      {"where", [](SQLBuilder& b) { b.Where(); }, " WHERE "},
      {"check where and twice", [](SQLBuilder& b) { b.CheckWhereAnd().CheckWhereAnd(); }, " WHERE  AND "},
      {"check and on empty", [](SQLBuilder& b) { b.CheckAnd().AddAny("x").CheckAnd(); }, "x AND "},
      {"equal null", [](SQLBuilder& b) { b.Equal("a", Any()); }, "a IS NULL"},
      {"not equal null", [](SQLBuilder& b) { b.NotEqual("a", Any()); }, "a IS NOT NULL"},
      {"not equal", [](SQLBuilder& b) { b.NotEqual("a", Any::Int(3)); }, "a<>3"},
      {"and equal", [](SQLBuilder& b) { b.Equal("a", Any("x")).AndEqual("b", Any::Int32(2)); }, "a='x' AND b='2'"},
      {"comparisons",
       [](SQLBuilder& b) {
         b.Gt("a", Any::Int(1)).Or().GtEq("b", Any::Int(2)).Or().Lt("c", Any::Float64(2.5)).Or().LtEq("d", Any("z"));
       },
       "a>1 OR b>=2 OR c<2.500000 OR d<='z'"},
      {"between", [](SQLBuilder& b) { b.Between("a", Any::Int(1), Any::Int(9)); }, "a BETWEEN 1 AND 9"},
      {"nulls", [](SQLBuilder& b) { b.IsNull("a").And().EqualNull("b").And().IsNullOrEmpty("c"); },
       "a IS NULL AND b is null AND (c IS NULL OR c='')"},
      {"multi or str", [](SQLBuilder& b) { b.EqualFieldMultiOrStr("a", "%NULL%,x", ","); }, "a is null OR a='x'"},
      {"multi or str of empty", [](SQLBuilder& b) { b.EqualFieldMultiOrStr("a", "", ","); }, "a=''"},
      {"multi or", [](SQLBuilder& b) { b.GBegin().EqualFieldMultiOr("a", {Any::Int(1), Any()}).GEnd(); },
       "(a=1 OR a IS NULL)"},
      {"multi field or", [](SQLBuilder& b) { b.EqualMultiOr(Any(), {"a", "b"}); }, "a=NULL OR b=NULL"},
      {"like or", [](SQLBuilder& b) { b.LikeOr(Any("%x%"), {"a", "b"}); }, "a like '%x%' OR b like '%x%'"},
      {"contain escapes", [](SQLBuilder& b) { b.Contain("a", "it's"); }, "a LIKE '%it''s%'"},
      {"begin with", [](SQLBuilder& b) { b.BeginWith("a", "x'"); }, "a LIKE 'x''%'"},
      {"order", [](SQLBuilder& b) { b.OrderBy().Ascend("a").Comma().Desc("b"); }, " ORDER BY  a , b DESC"},
      {"limit", [](SQLBuilder& b) { b.Limit(0, 20); }, " LIMIT 0, 20 "},
      {"equal values skip bad fields",
       [](SQLBuilder& b) { b.EqualValues({Any("a"), Any::Int(1), Any::Int(5), Any("x"), Any("b"), Any("y")}); },
       "a=1 AND b='y'"},
      {"update set",
       [](SQLBuilder& b) {
         b.Update("t").Set({Any("a"), Any::Int(1), Any("b"), Any()}).Where().Equal("id", Any::Int(2));
       },
       "UPDATE t SET a=1,b=NULL WHERE id=2"},
      {"set field values", [](SQLBuilder& b) { b.SetFieldValues({Any("a"), Any(true)}); }, "a=1"},
      {"sql values", [](SQLBuilder& b) { b.WriteSqlValues(",", "=", {"a", "now()", "b", "b+1"}); }, "a=now(),b=b+1"},
      {"delete", [](SQLBuilder& b) { b.Delete("t").Where().EqualAny(); }, "DELETE FROM t  WHERE  1=1 "},
      {"fmt and add",
       [](SQLBuilder& b) {
         SQLBuilder o;
         o.AddAny("tail");
         b.AddFmt("%s-%d ", "x", 3).Condi("c ").Not().Add(o);
       },
       "x-3 c  NOT tail"},
  };
  for (const auto& c : cases) {
    SQLBuilder b;
    c.chain(b);
    EXPECT_EQ(b.String(), c.want) << c.what;
    EXPECT_EQ(b.Len(), int64_t(c.want.size())) << c.what;
  }
}

TEST(SQLBuilder, WhereFlag) {
  SQLBuilder b;
  int called = 0;
  b.CheckWhere([&] { ++called; });
  EXPECT_EQ(called, 0);
  b.CheckWhere([&] { ++called; });
  EXPECT_EQ(called, 1);
  EXPECT_EQ(b.String(), " WHERE ");
  EXPECT_EQ(b.WhereAt(), b.String().size()) << "the condition begins after the WHERE written";
  b.AddAny("a=1").CheckWhereAnd();
  EXPECT_EQ(b.WhereAt(), 7u) << "an AND leaves it";

  b.GBegin();
  b.Reset("select * from t where a=1");
  EXPECT_EQ(b.Whereflag, 1);
  EXPECT_EQ(b.WhereAt(), std::string::npos) << "a WHERE in a given text is not located";
  EXPECT_EQ(b.groupLevel, 1);
  b.CheckWhereAnd().Equal("b", Any::Int(2));
  EXPECT_EQ(b.String(), "select * from t where a=1 AND b=2");
  b.Reset("select nowhere_col from t");
  EXPECT_EQ(b.Whereflag, 1) << "any WHERE in the text counts";
  b.Reset("");
  EXPECT_EQ(b.Whereflag, 0);
  b.Reset("select 1");
  EXPECT_EQ(b.Whereflag, 0);
}

TEST(SQLBuilder, LiteralsFollowTheDialect) {
  SQLBuilder my, lite(sql::SQLiteDialect);
  for (SQLBuilder* b : {&my, &lite})
    b->Equal("a", Any("x\\'")).And().Equal("b", Any(Bytes{0xFF})).And().Contain("c", "\\").And().BeginWith("d", "it's");
  EXPECT_EQ(my.String(), "a=_utf8mb4 X'785C27' AND b=0xFF AND c LIKE _utf8mb4 X'255C5C25' AND d LIKE 'it''s%'");
  EXPECT_EQ(lite.String(), "a='x\\''' AND b=X'FF' AND c LIKE '%\\%' AND d LIKE 'it''s%'");
}

// The LIKE builders on each database: a backslash in the searched text
// matches itself; "%" and "_" keep their meaning as wildcards.
class LikeMatches : public dbtest::BothDrivers {};

TEST_P(LikeMatches, SearchedTextOnTheDatabase) {
  std::string t = Table("like_rows");
  ASSERT_FALSE(db->Exec("CREATE TABLE " + t + " (v varchar(32))").second);
  const std::vector<std::string> rows = {"a\\b", "ab", "50%", "C:\\temp\\x", "a_c"};
  for (const auto& r : rows) ASSERT_FALSE(db->Exec("INSERT INTO " + t + " (v) VALUES (?)", {Any(r)}).second);

  struct Case {
    const char* what;
    std::function<void(SQLBuilder&)> cond;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"contain a backslash", [](SQLBuilder& b) { b.Contain("v", "\\"); }, {"a\\b", "C:\\temp\\x"}},
      {"contain a, backslash, b", [](SQLBuilder& b) { b.Contain("v", "a\\b"); }, {"a\\b"}},
      {"contain p and a backslash", [](SQLBuilder& b) { b.Contain("v", "p\\"); }, {"C:\\temp\\x"}},
      {"begin with a path", [](SQLBuilder& b) { b.BeginWith("v", "C:\\temp"); }, {"C:\\temp\\x"}},
      {"begin with a and a backslash", [](SQLBuilder& b) { b.BeginWith("v", "a\\"); }, {"a\\b"}},
      {"like or with a backslash", [](SQLBuilder& b) { b.GBegin().LikeOr(Any("%\\b"), {"v", "v"}).GEnd(); }, {"a\\b"}},
      {"contain a percent sign is a wildcard",
       [](SQLBuilder& b) { b.Contain("v", "%"); },
       {"a\\b", "ab", "50%", "C:\\temp\\x", "a_c"}},
      {"contain an underscore is a wildcard", [](SQLBuilder& b) { b.Contain("v", "a_"); }, {"a\\b", "ab", "a_c"}},
      {"no match", [](SQLBuilder& b) { b.Contain("v", "\\\\"); }, {}},
  };
  for (const auto& c : cases) {
    SQLBuilder b(db->GetDialect());
    b.Select().Fields({"v"}).From(t).Where();
    c.cond(b);
    auto [q, err] = db->Query(b.String());
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    std::set<std::string> got;
    while (q->Next()) {
      std::string v;
      ASSERT_FALSE(q->Scan(v)) << c.what;
      got.insert(v);
    }
    ASSERT_FALSE(q->Err()) << c.what;
    EXPECT_EQ(got, c.want) << c.what << ": " << b.String();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, LikeMatches, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

TEST(SQLBuilder, OddPairsStop) {
  SQLBuilder b;
  Recovered r = Recover([&] { b.Values(",", "=", {Any("a"), Any::Int(1), Any("b")}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value.Str(), "kv Pairs 长度必须是双数");
  EXPECT_EQ(b.String(), "");
}

TEST(MakeAddFieldSQL, Forms) {
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int", "0", true, "b"),
            "ALTER TABLE t ADD COLUMN c int NULL  DEFAULT 0 AFTER b;");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int", "", false, ""), "ALTER TABLE t ADD COLUMN c int;");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "varchar(8)", "'x'", false, ""),
            "ALTER TABLE t ADD COLUMN c varchar(8) DEFAULT 'x';");
}

}  // namespace
}  // namespace ephgate::db
