// TIMESTAMP and DATETIME columns on MariaDB under local zones with and
// without the server's zone tables: the server holds the instants meant
// (checked with its own client), DATETIME keeps the local wall time, and the
// driver reads both back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "db/sql.h"
#include "db/sql_literal.h"
#include "db_test_util.h"
#include "scoped_tz.h"

namespace ephgate::db {
namespace {

using testutil::ScopedTZ;

class MariaDBTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dbtest::MariaDBConn().empty()) GTEST_SKIP() << dbtest::kNoMariaDB;
    if (dbtest::MariaDBClientCommand().empty()) GTEST_SKIP() << "the test server's connection text names no socket";
    if (!Client("select 1").second) GTEST_SKIP() << "the mariadb client cannot reach the test server";
  }
  void TearDown() override {
    if (db) {
      for (const auto& t : tables) db->Exec("DROP TABLE IF EXISTS " + t);
    }
  }
  std::pair<std::vector<std::string>, bool> Client(const std::string& sql) {
    return dbtest::MariaDBClient(sql, dir.File("client.sql"));
  }
  // Puts one zone into the server's zone tables unless they hold it.
  bool LoadZone(const std::string& name) {
    std::string have = "select count(*) from mysql.time_zone_name where Name='" + name + "'";
    if (Client(have).first == std::vector<std::string>{"1"}) return true;
    auto [sql, ok] =
        dbtest::RunCommand("mariadb-tzinfo-to-sql /usr/share/zoneinfo/" + name + " " + name + " 2>/dev/null");
    if (!ok) return false;
    Client("use mysql;\n" + sql);  // a parallel test may have loaded it first
    return Client(have).first == std::vector<std::string>{"1"};
  }
  void Open() {
    auto [d, err] = sql::Open("mysql", dbtest::MariaDBConn());
    ASSERT_FALSE(err) << err.Text();
    db = d;
    table = dbtest::UniqueName("tz");
    tables.push_back(table);
    auto [r, cerr] = db->Exec(Sprintf("create table %s (k integer, ts timestamp(6) null, dt datetime(6) null)", table));
    ASSERT_FALSE(cerr) << cerr.Text();
  }
  // Writes the instant twice: bound (key k) and as literals (key k + 1).
  void Write(int k, const Time& t) {
    auto [r, err] = db->Exec(Sprintf("insert into %s values (?, ?, ?)", table), {Any::Int(k), Any(t), Any(t)});
    ASSERT_FALSE(err) << err.Text();
    std::string lit = ToSQLVal(Any(t), db->GetDialect());
    auto [r2, err2] = db->Exec(Sprintf("insert into %s values (%d, %s, %s)", table, int64_t(k + 1), lit, lit));
    ASSERT_FALSE(err2) << err2.Text();
  }
  // What the server holds for key k: "unix seconds|local wall time".
  std::string Held(int k) {
    auto [lines, ok] =
        Client(Sprintf("select concat(unix_timestamp(ts), '|', dt) from %s where k=%d", table, int64_t(k)));
    EXPECT_TRUE(ok);
    return lines.empty() ? "" : lines[0];
  }
  // What the driver reads back for key k: the two cells.
  std::pair<Time, Time> Read(int k) {
    auto [rows, err] = db->Query(Sprintf("select ts, dt from %s where k=?", table), {Any::Int(k)});
    EXPECT_FALSE(err) << err.Text();
    std::vector<Any> cells;
    if (err || !rows->Next() || rows->ScanAny(cells) || cells.size() != 2) return {};
    return {cells[0].GetTime(), cells[1].GetTime()};
  }

  dbtest::TempDir dir;
  sql::DBPtr db;
  std::string table;
  std::vector<std::string> tables;
};

std::string wall(const Time& t) { return t.In(Local()).Format("2006-01-02 15:04:05.000000"); }

struct Instant {
  const char* name;
  int64_t unix;
  int64_t micros;
  int64_t held;  // the instant the server holds; the DST repeated hour's second pass becomes the first
};

// Around Europe/Berlin's fall-back of 2024-10-27 (03:00 CEST becomes 02:00 CET).
const std::vector<Instant> kBerlin = {
    {"winter", 1705316400, 0, 1705316400},                       // 2024-01-15 12:00 CET
    {"summer with a fraction", 1721044800, 500000, 1721044800},  // 2024-07-15 14:00:00.5 CEST
    {"last second of summer time", 1729987199, 0, 1729987199},   // 01:59:59 CEST
    {"repeated hour, first pass", 1729989000, 0, 1729989000},    // 02:30 CEST
    {"repeated hour, second pass", 1729992600, 0, 1729989000},   // 02:30 CET
    {"after the change", 1729994400, 0, 1729994400},             // 03:00 CET
};

TEST_F(MariaDBTimeZone, NamedZoneHoldsTheInstants) {
  if (!LoadZone("Europe/Berlin")) GTEST_SKIP() << "Europe/Berlin could not be loaded into the server's zone tables";
  ScopedTZ tz;
  tz.Set("Europe/Berlin");
  ASSERT_NO_FATAL_FAILURE(Open());
  for (size_t i = 0; i < kBerlin.size(); ++i) {
    SCOPED_TRACE(kBerlin[i].name);
    Time t = Time::Unix(kBerlin[i].unix, kBerlin[i].micros * 1000);
    int k = int(i) * 2;
    ASSERT_NO_FATAL_FAILURE(Write(k, t));
    for (int path : {k, k + 1}) {
      SCOPED_TRACE(path == k ? "bound" : "literal");
      // Literals carry whole seconds.
      int64_t us = path == k ? kBerlin[i].micros : 0;
      Time sent = Time::Unix(kBerlin[i].unix, us * 1000);
      EXPECT_EQ(Held(path), Sprintf("%d.%06d|%s", kBerlin[i].held, us, wall(sent)));
      auto [ts, dt] = Read(path);
      EXPECT_TRUE(ts.Equal(Time::Unix(kBerlin[i].held, us * 1000))) << ts.String();
      EXPECT_EQ(wall(dt), wall(sent)) << "DATETIME keeps the wall time";
    }
  }
}

// Without the zone in the server's tables (a rule text in TZ names none; a
// zone the server lacks is refused) the session goes by the local offset, and
// follows it when it changes.
TEST_F(MariaDBTimeZone, OffsetZoneFollowsChanges) {
  ScopedTZ tz;
  struct Step {
    const char* tz;
    int64_t unix;
  };
  const std::vector<Step> steps = {
      {"<+0530>-5:30", 1705316400},
      {"<+0530>-5:30", 1721044800},
      {"<-03>3", 1729992600},
      {"Asia/Kathmandu", 1705316400},  // +05:45; a server without it refuses the name
      {"", 1721044800},                // UTC
  };
  tz.Set(steps[0].tz);
  ASSERT_NO_FATAL_FAILURE(Open());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].tz);
    tz.Set(steps[i].tz);
    Time t = Time::Unix(steps[i].unix, 0);
    int k = int(i) * 2;
    ASSERT_NO_FATAL_FAILURE(Write(k, t));
    for (int path : {k, k + 1}) {
      SCOPED_TRACE(path == k ? "bound" : "literal");
      EXPECT_EQ(Held(path), Sprintf("%d.000000|%s", steps[i].unix, wall(t)));
    }
  }
  // Read back under the last zone: every TIMESTAMP is its instant.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].tz);
    EXPECT_TRUE(Read(int(i) * 2).first.Equal(Time::Unix(steps[i].unix, 0)));
  }
}

// A DATETIME holds the local wall time as written, whatever the session zone:
// with a zone that has clock changes but is known to the server only by its
// offset now, the instants of the other half of the year still read back as
// written.
TEST_F(MariaDBTimeZone, DateTimeKeepsItsWallTimeUnderAnOffsetZone) {
  ScopedTZ tz;
  tz.Set("CET-1CEST,M3.5.0,M10.5.0/3");  // a rule text names no zone
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<int64_t> instants = {1705316400, 1721044800};  // 2024-01-15 12:00 CET, 2024-07-15 14:00 CEST
  for (size_t i = 0; i < instants.size(); ++i) {
    Time t = Time::Unix(instants[i], 0);
    int k = int(i) * 2;
    ASSERT_NO_FATAL_FAILURE(Write(k, t));
    for (int path : {k, k + 1}) {
      SCOPED_TRACE(path == k ? "bound" : "literal");
      auto [ts, dt] = Read(path);
      EXPECT_EQ(wall(dt), wall(t)) << dt.String();
      EXPECT_TRUE(dt.Equal(t)) << dt.String();
    }
  }
}

}  // namespace
}  // namespace ephgate::db
