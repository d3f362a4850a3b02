#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "db/db_conn.h"
#include "db/rec_update_builder.h"
#include "db/sql.h"
#include "db/statement_cache.h"
#include "db_test_util.h"
#include "utils/text.h"

namespace ephgate::db {
namespace {

using dbtest::BothDrivers;

std::vector<Any> firstRow(const sql::DBPtr& db, const std::string& q, const AnyList& args = {}) {
  auto [rows, err] = db->Query(q, args);
  EXPECT_FALSE(err) << q << ": " << err.Text();
  if (err) return {};
  std::vector<Any> cells;
  EXPECT_TRUE(rows->Next()) << q << ": " << rows->Err().Text();
  EXPECT_FALSE(rows->ScanAny(cells));
  return cells;
}

const char* kRoundTripTable =
    "create table %s (id integer primary key, name varchar(64), raw blob, empty_raw blob, small double, "
    "big bigint, flag integer, at datetime, absent varchar(8))";

struct RoundTripValues {
  Time at = Time::Date(2024, 7, 1, 23, 30, 15, 0, FixedZone("", 8 * 3600));
  AnyList names{Any("id"),  Any("name"), Any("raw"), Any("empty_raw"), Any("small"),
                Any("big"), Any("flag"), Any("at"),  Any("absent")};
  AnyList values{Any::Int64(1),
                 Any("O'Reilly\\ 中"),
                 Any(Bytes{0x00, 0x0A, 0xFF}),
                 Any(Bytes{}),
                 Any::Float64(1e-7),
                 Any::Int64(-9007199254740993LL),
                 Any(true),
                 Any(at),
                 Any()};

  void Check(const std::vector<Any>& got) const {
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], Any::Int64(1));
    EXPECT_EQ(got[1], Any("O'Reilly\\ 中"));
    EXPECT_EQ(got[2], Any(Bytes{0x00, 0x0A, 0xFF}));
    EXPECT_EQ(got[3], Any(Bytes{}));
    EXPECT_EQ(got[4], Any::Float64(1e-7));
    EXPECT_EQ(got[5], Any::Int64(-9007199254740993LL));
    EXPECT_EQ(got[6], Any::Int64(1));
    ASSERT_EQ(got[7].kind(), Kind::Time);
    EXPECT_TRUE(got[7].GetTime().Equal(at)) << got[7].GetTime().String() << " vs " << at.String();
    EXPECT_EQ(got[7].GetTime().Location(), Local());
    EXPECT_TRUE(got[8].IsNil());
  }
};

TEST_P(BothDrivers, RoundTripThroughLiterals) {
  std::string t = Table("rt_lit");
  ASSERT_FALSE(db->Exec(Sprintf(kRoundTripTable, t)).second);
  RoundTripValues v;
  RecUpdateUpbuilder b;
  b.SQLDialect = db->GetDialect();
  for (size_t i = 0; i < v.names.size(); ++i) b.SetValue(v.names[i].Str(), v.values[i]);
  std::string ins = b.BuildInsert(t);
  auto [res, err] = db->Exec(ins);
  ASSERT_FALSE(err) << ins << ": " << err.Text();
  EXPECT_EQ(res.rowsAffected, 1);
  v.Check(firstRow(db, Sprintf("select id, name, raw, empty_raw, small, big, flag, at, absent from %s", t)));
}

TEST_P(BothDrivers, RoundTripThroughArguments) {
  std::string t = Table("rt_arg");
  ASSERT_FALSE(db->Exec(Sprintf(kRoundTripTable, t)).second);
  RoundTripValues v;
  auto [res, err] = db->Exec(Sprintf("insert into %s values (?,?,?,?,?,?,?,?,?)", t), v.values);
  ASSERT_FALSE(err) << err.Text();
  v.Check(firstRow(db, Sprintf("select * from %s where name = ? and raw = ?", t),
                   {Any("O'Reilly\\ 中"), Any(Bytes{0, 0x0A, 0xFF})}));
  // An argument that looks like SQL stays a value.
  auto [res2, err2] = db->Exec(Sprintf("update %s set name = ? where id = ?", t), {Any("x' or '1'='1"), Any::Int64(2)});
  ASSERT_FALSE(err2);
  EXPECT_EQ(res2.rowsAffected, 0);
}

TEST_P(BothDrivers, RefusedTexts) {
  std::string t = Table("refused");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id integer)", t)).second);
  const std::string texts[] = {"", "   ", "\n\t",
                               Sprintf("insert into %s values (1); insert into %s values (2)", t, t)};
  for (const auto& q : texts) {
    EXPECT_TRUE(db->Exec(q).second) << "exec of [" << q << "]";
    EXPECT_TRUE(db->Query(q).second) << "query of [" << q << "]";
  }
  EXPECT_EQ(firstRow(db, Sprintf("select count(*) from %s", t))[0], Any::Int64(0)) << "nothing ran";
  // A final separator is not a second statement.
  EXPECT_FALSE(db->Exec(Sprintf("insert into %s values (3);", t)).second);
  // Argument counts must match the placeholders.
  EXPECT_TRUE(db->Exec(Sprintf("insert into %s values (?)", t)).second);
  EXPECT_TRUE(db->Exec(Sprintf("insert into %s values (?)", t), {Any::Int(1), Any::Int(2)}).second);
  EXPECT_TRUE(db->Exec(Sprintf("insert into %s values (?)", t), {Any(AnyList{})}).second);
  EXPECT_EQ(firstRow(db, Sprintf("select count(*) from %s", t))[0], Any::Int64(1));
}

TEST_P(BothDrivers, ClosedHandle) {
  sql::DBPtr other = OpenAgain();
  auto c1 = NewDBConnWithDriverName(other, driver, driver);
  auto c2 = NewDBConnWithDriverName(other, driver, driver);
  ASSERT_FALSE(c2->Ping());
  EXPECT_FALSE(c1->Close());
  for (const auto& e :
       {c2->Ping(), c2->ExecSql("select 1").second, c2->GetRowList("select 1").second, c2->BeginTrans()})
    EXPECT_EQ(e.Text(), "database is closed");
  EXPECT_FALSE(db->Ping()) << "another handle stays open";
}

TEST_P(BothDrivers, RowsAndColumns) {
  auto [rows, err] = db->Query("select 1 as a, 'x' as b, NULL as c");
  ASSERT_FALSE(err);
  auto [cols, cerr] = rows->Columns();
  EXPECT_EQ(cols, (std::vector<std::string>{"a", "b", "c"}));
  std::string s;
  EXPECT_TRUE(rows->Scan(s)) << "scan before Next";
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->Scan(s)) << "three columns into one";
  // Reading the row leaves it in place for the next reader.
  auto [first, ferr] = GetRowValues(*rows);
  auto [again, aerr] = GetRowValues(*rows);
  EXPECT_FALSE(ferr || aerr);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  EXPECT_TRUE(rows->Columns().second) << "closed at the end";
  EXPECT_EQ(db->OpenConnections(), 1) << "the connection went back to the pool";
}

INSTANTIATE_TEST_SUITE_P(Drivers, BothDrivers, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

// ---- MariaDB only --------------------------------------------------------------------

// Date-time texts other SQLite writers leave: with a zone (read as that
// instant, shown locally), as wall time, and unreadable (kept as text).
// A statement kept from an earlier use reads the table as it is now, after
// a change of its columns by this connection or by another one.
TEST_P(BothDrivers, KeptStatementsFollowSchemaChanges) {
  std::string t = Table("schema");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id integer, a integer)", t)).second);
  ASSERT_FALSE(db->Exec(Sprintf("insert into %s values (1, 2)", t)).second);
  db->SetMaxIdleConns(1);
  std::string q = Sprintf("select * from %s where id = ?", t);
  auto columns = [&]() {
    auto [rows, err] = db->Query(q, {Any::Int64(1)});
    EXPECT_FALSE(err) << err.Text();
    if (err) return std::vector<std::string>{};
    auto [cols, cerr] = rows->Columns();
    std::vector<Any> cells;
    EXPECT_TRUE(rows->Next()) << rows->Err().Text();
    EXPECT_FALSE(rows->ScanAny(cells));
    EXPECT_EQ(cells.size(), cols.size());
    return cols;
  };
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "a"}));
  sql::DBPtr other = OpenAgain();
  ASSERT_FALSE(other->Exec(Sprintf("alter table %s add column b integer", t)).second);
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "a", "b"}));
  ASSERT_FALSE(db->Exec(Sprintf("alter table %s add column c integer", t)).second);
  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "a", "b", "c"}));
}

// Two open results of the same text on one connection never share a statement.
TEST_P(BothDrivers, SameTextWhileItsRowsAreOpen) {
  std::string t = Table("nested");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id integer)", t)).second);
  ASSERT_FALSE(db->Exec(Sprintf("insert into %s values (1), (2), (3)", t)).second);
  auto [tx, err] = db->Begin();
  ASSERT_FALSE(err) << err.Text();
  std::string q = Sprintf("select id from %s where id >= ? order by id", t);
  for (int round = 0; round < 2; ++round) {
    auto [outer, oerr] = tx->Query(q, {Any::Int64(1)});
    ASSERT_FALSE(oerr) << oerr.Text();
    std::vector<int64_t> seen;
    while (outer->Next()) {
      int64_t id = 0;
      ASSERT_FALSE(outer->Scan(id));
      auto [inner, ierr] = tx->Query(q, {Any::Int64(id)});
      ASSERT_FALSE(ierr) << ierr.Text();
      int64_t n = 0;
      while (inner->Next()) ++n;
      seen.push_back(id * 10 + n);
    }
    EXPECT_FALSE(outer->Err()) << outer->Err().Text();
    EXPECT_EQ(seen, (std::vector<int64_t>{13, 22, 31})) << "round " << round;
  }
  EXPECT_FALSE(tx->Commit());
}

TEST(SQLiteDateTexts, ZonesWallTimesAndUnreadable) {
  dbtest::TempDir dir;
  auto [db, err] = sql::Open("sqlite3", dir.File("dates.db"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(db->Exec("create table d (id integer, at datetime)").second);
  struct Case {
    const char* text;
    Any want;
  };
  const std::vector<Case> cases = {
      {"2024-03-05 07:08:09+08:00", Any(Time::Date(2024, 3, 4, 23, 8, 9, 0, UTC()).In(Local()))},
      {"2024-03-05T07:08:09Z", Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, UTC()).In(Local()))},
      {"2024-03-05 07:08:09-01:00", Any(Time::Date(2024, 3, 5, 8, 8, 9, 0, UTC()).In(Local()))},
      {"2024-03-05 07:08:09.5", Any(Time::Date(2024, 3, 5, 7, 8, 9, 500000000, Local()))},
      {"2024-03-05 07:08:09,25", Any(Time::Date(2024, 3, 5, 7, 8, 9, 250000000, Local()))},
      {"2100-07-01 12:00:00.123456789123", Any(Time::Date(2100, 7, 1, 12, 0, 0, 123456789, Local()))},
      {"1950-06-01 12:00:00", Any(Time::Date(1950, 6, 1, 12, 0, 0, 0, Local()))},
      {"2024-03-05 7:08:09", Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, Local()))},
      // Skipped and repeated wall times as Date resolves them.
      {"2024-03-31 02:30:00", Any(Time::Date(2024, 3, 31, 2, 30, 0, 0, Local()))},
      {"2024-10-27 02:30:00", Any(Time::Date(2024, 10, 27, 2, 30, 0, 0, Local()))},
      {"2024-02-29 23:59:59", Any(Time::Date(2024, 2, 29, 23, 59, 59, 0, Local()))},
      {"2023-02-29 00:00:00", Any("2023-02-29 00:00:00")},
      {"2024-03-05 24:00:00", Any("2024-03-05 24:00:00")},
      {"2024-03-05 07:08:09.", Any("2024-03-05 07:08:09.")},
      {"2024-03-05 07:08:09.5x", Any("2024-03-05 07:08:09.5x")},
      {"2024-03-05", Any(Time::Date(2024, 3, 5, 0, 0, 0, 0, Local()))},
      {"2024-03-05 07:08:09 plus", Any("2024-03-05 07:08:09 plus")},
      {"not a date", Any("not a date")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    ASSERT_FALSE(db->Exec("insert into d values (?, ?)", {Any::Int(int(i)), Any(cases[i].text)}).second);
    auto got = firstRow(db, "select at from d where id = ?", {Any::Int(int(i))});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cases[i].want);
  }
}

// A commit refused for a lock (a reader on another handle, held past the busy
// wait) hands back a connection with nothing open: the next statement on the
// handle commits on its own and the refused rows are gone.
TEST(SQLiteTransactions, ARefusedCommitLeavesNoTransactionOpen) {
  dbtest::TempDir dir;
  auto [db, err] = sql::Open("sqlite3", dir.File("tx.db"));
  ASSERT_FALSE(err) << err.Text();
  auto [reader, rerr] = sql::Open("sqlite3", dir.File("tx.db"));
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_FALSE(db->Exec("create table t (id integer)").second);
  ASSERT_FALSE(db->Exec("insert into t values (1)").second);

  auto [rows, qerr] = reader->Query("select id from t");
  ASSERT_FALSE(qerr);
  ASSERT_TRUE(rows->Next());
  auto [tx, berr] = db->Begin();
  ASSERT_FALSE(berr) << berr.Text();
  ASSERT_FALSE(tx->Exec("insert into t values (2)").second);
  EXPECT_TRUE(tx->Commit()) << "the reader holds the lock";
  rows->Close();

  ASSERT_FALSE(db->Exec("insert into t values (3)").second);
  auto [ids, lerr] =
      NewDBConnWithDriverName(reader, "sqlite3", "sqlite")->GetFirstColAsInt64List("select id from t order by id");
  EXPECT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
}

class MariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = dbtest::MariaDBConn();
    if (conn.empty()) GTEST_SKIP() << dbtest::kNoMariaDB;
    auto [d, err] = sql::Open("mysql", conn);
    ASSERT_FALSE(err);
    db = d;
  }
  void TearDown() override {
    for (const auto& t : tables) db->Exec("DROP TABLE IF EXISTS " + t);
  }
  std::string Table(const std::string& base) {
    tables.push_back(dbtest::UniqueName(base));
    return tables.back();
  }
  std::string conn;
  sql::DBPtr db;
  std::vector<std::string> tables;
};

TEST_F(MariaDB, CellKinds) {
  std::string t = Table("kinds");
  ASSERT_FALSE(
      db->Exec(Sprintf("create table %s (ti tinyint, u bigint unsigned, ubig bigint unsigned, f float, d double, "
                       "dec_v decimal(10,3), b bit(8), bl blob, vb varbinary(8), tx text, dt date, ts timestamp null, "
                       "tm time, y year, e enum('a','b'))",
                       t))
          .second);
  ASSERT_FALSE(db->Exec(Sprintf("insert into %s values (-5, 7, 18446744073709551615, 1.5, 2.25, 12.345, b'101', "
                                "x'00ff', x'01', 'text', '2024-02-29', '2024-03-05 07:08:09', '-01:02:03', 2024, 'b')",
                                t))
                   .second);
  // The same kinds with and without arguments.
  for (bool withArgs : {false, true}) {
    auto got = withArgs ? firstRow(db, Sprintf("select * from %s where ti = ?", t), {Any::Int(-5)})
                        : firstRow(db, Sprintf("select * from %s", t));
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got[0], Any::Int64(-5));
    EXPECT_EQ(got[1], Any::Int64(7));
    EXPECT_EQ(got[2], Any::Uint64(18446744073709551615ULL));
    EXPECT_EQ(got[3], Any::Float32(1.5f));
    EXPECT_EQ(got[4], Any::Float64(2.25));
    EXPECT_EQ(got[5], Any("12.345"));
    EXPECT_EQ(got[6], Any(Bytes{5}));
    EXPECT_EQ(got[7], Any(Bytes{0, 0xFF}));
    EXPECT_EQ(got[8], Any(Bytes{1}));
    EXPECT_EQ(got[9], Any("text"));
    EXPECT_EQ(got[10], Any(Time::Date(2024, 2, 29, 0, 0, 0, 0, Local())));
    EXPECT_EQ(got[11], Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, Local())));
    EXPECT_EQ(got[12], Any("-01:02:03"));
    EXPECT_EQ(got[13], Any::Int64(2024));
    EXPECT_EQ(got[14], Any("b"));
  }
}

// Queries without arguments read fractions, signs and NULLs as those with.
TEST_F(MariaDB, QueriesWithAndWithoutArgumentsAgree) {
  std::string t = Table("paths");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id int, tm time(3), dt datetime(6), d3 datetime(3), n int, "
                                "neg bigint, txt varchar(8))",
                                t))
                   .second);
  ASSERT_FALSE(db->Exec(Sprintf("insert into %s values (1, '-01:02:03.5', '2024-03-05 07:08:09.123456', "
                                "'2024-03-05 07:08:09.120', NULL, -9223372036854775807, 'a?b')",
                                t))
                   .second);
  auto text = firstRow(db, Sprintf("select * from %s", t));
  auto bound = firstRow(db, Sprintf("select * from %s where id = ?", t), {Any::Int(1)});
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(text, bound);
  EXPECT_EQ(text[1], Any("-01:02:03.500000"));
  EXPECT_EQ(text[2], Any(Time::Date(2024, 3, 5, 7, 8, 9, 123456000, Local())));
  EXPECT_EQ(text[3], Any(Time::Date(2024, 3, 5, 7, 8, 9, 120000000, Local())));
  EXPECT_TRUE(text[4].IsNil());
  EXPECT_EQ(text[5], Any::Int64(-9223372036854775807LL));
  // A "?" inside a literal takes the prepared path and is no placeholder there either.
  EXPECT_EQ(firstRow(db, Sprintf("select txt from %s where txt = 'a?b'", t)), std::vector<Any>{Any("a?b")});
}

// Reads the session's status counter of the connection a transaction holds.
int64_t sessionStatus(const sql::TxPtr& tx, const char* name) {
  auto [rows, err] = tx->Query(Sprintf("show session status like '%s'", std::string(name)));
  EXPECT_FALSE(err) << err.Text();
  std::vector<Any> cells;
  if (err || !rows->Next() || rows->ScanAny(cells) || cells.size() != 2) return -1;
  return utils::StrToInt64Def(cells[1].IsString() ? cells[1].Str() : Sprintf("%v", cells[1]), -1);
}

// The text protocol writes a FLOAT with six digits: every query reads it
// whole, with arguments or without. A SELECT without arguments takes one
// text round trip unless its result has a FLOAT column; such a text is then
// read as a prepared statement, prepared once.
TEST_F(MariaDB, FloatCellsAreExact) {
  std::string t = Table("floats");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id int, f float, d double)", t)).second);
  const std::vector<float> values = {16777215.0f, 3.1415927f, 1.0000001f, 3.4028235e38f, 1.17549435e-38f};
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_FALSE(
        db->Exec(Sprintf("insert into %s values (?, ?, 0.1)", t), {Any::Int64(int64_t(i)), Any::Float32(values[i])})
            .second);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(firstRow(db, Sprintf("select f from %s where id = %d", t, int64_t(i))),
                std::vector<Any>{Any::Float32(values[i])});
      EXPECT_EQ(firstRow(db, Sprintf("select f from %s where id = ?", t), {Any::Int64(int64_t(i))}),
                std::vector<Any>{Any::Float32(values[i])});
    }
  }
  auto [tx, err] = db->Begin();
  ASSERT_FALSE(err) << err.Text();
  int64_t prepared = sessionStatus(tx, "Com_stmt_prepare");
  for (int i = 0; i < 3; ++i) {
    auto [rows, qerr] = tx->Query(Sprintf("select d from %s where id = 1", t));
    ASSERT_FALSE(qerr) << qerr.Text();
    auto [frows, ferr] = tx->Query(Sprintf("select f from %s where id = 1 and d > 0", t));
    ASSERT_FALSE(ferr) << ferr.Text();
    std::vector<Any> cells;
    ASSERT_TRUE(frows->Next());
    ASSERT_FALSE(frows->ScanAny(cells));
    EXPECT_EQ(cells, std::vector<Any>{Any::Float32(3.1415927f)});
  }
  EXPECT_EQ(sessionStatus(tx, "Com_stmt_prepare") - prepared, 1) << "the FLOAT query, once";
  EXPECT_FALSE(tx->Commit());
}

// Each connection keeps its prepared statements for the next use of their
// texts; the server counts what it prepared and closed for the session.
TEST_F(MariaDB, PreparedStatementsAreKeptAndBounded) {
  std::string t = Table("kept");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id int)", t)).second);
  // One transaction: one connection for every statement below.
  auto [tx, err] = db->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto status = [&](const char* name) { return sessionStatus(tx, name); };
  int64_t prepared = status("Com_stmt_prepare");
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(tx->Exec(Sprintf("insert into %s values (?)", t), {Any::Int64(i)}).second);
  // The insert prepared once; the status query, counted in the first
  // figure already, is not prepared again.
  EXPECT_EQ(status("Com_stmt_prepare") - prepared, 1);

  int64_t closed = status("Com_stmt_close");
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(tx->Exec(Sprintf("insert into %s values (? + %d)", t, int64_t(i)), {Any::Int64(0)}).second);
  EXPECT_GE(status("Com_stmt_close") - closed, 100 - int64_t(sql::kCachedStatements));
  EXPECT_FALSE(tx->Commit());
}

TEST_F(MariaDB, ServerErrorsAndNetworkErrors) {
  auto [rows, err] = db->Query("select * from no_such_table_here");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Error 1146 (42S02): ", 0), 0u) << err.Text();
  EXPECT_FALSE(IsDBError(err));

  std::string t = Table("dup");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id int)", t)).second);
  auto [r2, e2] = db->Exec(Sprintf("create table %s (id int)", t));
  EXPECT_NE(e2.Text().find("Error 1050"), std::string::npos) << e2.Text();
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(MariaDBClient, NetworkErrorOnAClosedPort) {
  auto [db, err] = sql::Open("mysql", Sprintf("root:s3cret-pw@tcp(127.0.0.1:%d)/x?timeout=2s", int64_t(closedPort())));
  ASSERT_FALSE(err);
  Error e = db->Ping();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsDBError(e)) << e.Text();
  EXPECT_EQ(e.Text().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(db->OpenConnections(), 0);

  // SQLite errors never count as network errors.
  dbtest::TempDir dir;
  auto [lite, lerr] = sql::Open("sqlite3", dir.File("x.db"));
  ASSERT_FALSE(lerr);
  Error le = lite->Exec("select * from nope").second;
  ASSERT_TRUE(le);
  EXPECT_FALSE(IsDBError(le)) << le.Text();
}

TEST(MariaDBClient, BadConnectionTextsNeverShowTheText) {
  const char* texts[] = {"root:pw-secret@tcp(127.0.0.1:3306", "root:pw-secret@tcp(127.0.0.1:3306)",
                         "root:pw-secret@udp(127.0.0.1:3306)/db",
                         "root:pw-secret@tcp(127.0.0.1:3306)/db?timeout=pw-secret",
                         "root:pw-secret@tcp(127.0.0.1:99999)/db"};
  for (const char* t : texts) {
    auto [db, err] = sql::Open("mysql", t);
    Error e = err ? err : db->Ping();
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e.Text().find("pw-secret"), std::string::npos) << e.Text();
  }
  auto [d, err] = sql::Open("nodriver", "x");
  EXPECT_TRUE(err);
}

TEST(MariaDBClient, BadSqlModeIsRefused) {
  auto [db, err] = sql::Open("mysql", "root@unix(/nonexistent)/x?sql_mode=ANSI';drop");
  EXPECT_TRUE(err);
}

// ---- many tasks on one handle ------------------------------------------------------

class ConcurrencyPool : public BothDrivers {};

TEST_P(ConcurrencyPool, TasksShareOneHandle) {
  std::string t = Table("pool");
  ASSERT_FALSE(db->Exec(Sprintf("create table %s (id integer, n integer)", t)).second);
  constexpr int kTasks = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int k = 0; k < kTasks; ++k) {
    tasks.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        if (db->Exec(Sprintf("insert into %s values (?, ?)", t), {Any::Int(k), Any::Int(i)}).second) ++failures;
        auto [rows, err] = db->Query(Sprintf("select count(*) from %s where id = ?", t), {Any::Int(k)});
        if (err || !rows->Next()) ++failures;
      }
    });
  }
  for (auto& th : tasks) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(firstRow(db, Sprintf("select count(*) from %s", t))[0], Any::Int64(kTasks * kEach));
  EXPECT_LE(db->OpenConnections(), 2) << "idle connections beyond the pool's size are closed";
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyDrivers, ConcurrencyPool, ::testing::Values("sqlite3", "mysql"),
                         dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
