// MariaDB sessions whose settings change under the helpers: literals must
// read the same whatever the sql_mode of the connection that runs them.
#include <gtest/gtest.h>

#include "client_reader.h"
#include "dao_test_util.h"
#include "db/dao_helper.h"
#include "db/datasource.h"
#include "db/sql.h"
#include "private_mariadb.h"

namespace ephgate::db {
namespace {

using dbtest::J;

// A record whose text, escaped for the wrong mode, ends the literal and adds
// a row of the server's user and version.
const char* kPayload = "\\'),(666,(select concat(user(),' ',@@version))) -- ";

SuperValue payloadRecord(int64_t id) {
  SuperValue rec = J("{}");
  rec.SetKeyValue("id", Any::Int64(id));
  rec.SetKeyValue("vt", Any(kPayload));
  return rec;
}

std::unique_ptr<DAOHelper> helperOn(const std::string& conn) {
  std::string ds = dbtest::UniqueName("ds");
  RegisterDatasourceConfig({ds, conn, "mysql", "mysql", "`", "`"});
  return std::make_unique<DAOHelper>(ds, ds, "");
}

// Every row of the table, as the mariadb server's own client reads it.
dbtest::ClientCells rowsOf(const dbtest::TempDir& dir, const std::string& conn, const std::string& table) {
  return dbtest::ReadWithClient(dir, "mysql", conn, table, {"vt"});
}

void expectOnlyPayloads(const dbtest::ClientCells& cells, const std::vector<int64_t>& ids) {
  std::vector<int64_t> got;
  for (const auto& [id, cols] : cells) {
    got.push_back(id);
    EXPECT_EQ(cols.at("vt"), dbtest::Rep(Any(kPayload))) << "row " << id;
  }
  EXPECT_EQ(got, ids) << "no row but the ones written";
}

TEST(MariaDBSession, ModeSetThroughTheHelperChangesNoLiteral) {
  std::string conn = dbtest::MariaDBConn();
  if (conn.empty()) GTEST_SKIP() << dbtest::kNoMariaDB;
  std::string missing = dbtest::ClientReaderMissing("mysql");
  if (!missing.empty()) GTEST_SKIP() << missing;
  struct Case {
    const char* dsnMode;  // sql_mode of the connection text
    const char* setMode;  // then set through the helper
  };
  const Case cases[] = {
      {"NO_BACKSLASH_ESCAPES", "STRICT_TRANS_TABLES"},
      {"", "NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES"},
      {"STRICT_TRANS_TABLES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s, then %s", std::string(c.dsnMode), std::string(c.setMode)));
    dbtest::TempDir dir;
    auto h = helperOn(conn + (*c.dsnMode ? std::string("?sql_mode=") + c.dsnMode : ""));
    std::string t = dbtest::UniqueName("mode");
    ASSERT_FALSE(std::get<2>(h->ExecSQL(Sprintf("create table %s (id bigint primary key, vt varchar(200))", t))));
    EXPECT_FALSE(std::get<2>(h->InsertEx2(payloadRecord(1), t)));
    ASSERT_FALSE(std::get<2>(h->ExecSQL(Sprintf("SET SESSION sql_mode='%s'", std::string(c.setMode)))));
    auto [mode, merr] = h->GetFirstValAsString("select @@session.sql_mode", "");
    EXPECT_NE(mode.find(c.setMode), std::string::npos) << "the helper's connection runs in the mode set: " << mode;
    EXPECT_FALSE(std::get<2>(h->InsertEx2(payloadRecord(2), t)));
    SuperValue upd = payloadRecord(1);
    upd.SetKeyValue("vt", Any(std::string(kPayload) + "x"));
    auto [n, text, err] = h->UpdateEx2(upd, t, "id");
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(n, 1);
    upd.SetKeyValue("vt", Any(kPayload));
    EXPECT_FALSE(std::get<2>(h->UpdateEx2(upd, t, "id")));
    expectOnlyPayloads(rowsOf(dir, conn, t), {1, 2});
    h->ExecSQL("drop table " + t);
  }
}

TEST(MariaDBSession, GlobalModeChangedUnderALivePool) {
  std::string missing = dbtest::ClientReaderMissing("mysql");
  if (!missing.empty()) GTEST_SKIP() << missing;
  // SET GLOBAL must not reach the servers other tests share.
  dbtest::PrivateMariaDB server({"--character-set-server=utf8mb4"});
  if (server.Conn().empty()) GTEST_SKIP() << "no private MariaDB server: " << server.Why();
  dbtest::TempDir dir;
  auto h = helperOn(server.Conn());
  ASSERT_FALSE(std::get<2>(h->ExecSQL("create table g (id bigint primary key, vt varchar(200))")));
  auto mode = [&] { return h->GetFirstValAsString("select @@session.sql_mode", "").first; };
  // The pool keeps connection A of this insert, made in the default mode.
  EXPECT_FALSE(std::get<2>(h->InsertEx2(payloadRecord(1), "g")));
  ASSERT_TRUE(server.Client("SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'"));
  // While a transaction holds A, the helper runs on a new connection B, in the new mode.
  auto [tx, terr] = h->DBConn->DB()->Begin();
  ASSERT_FALSE(terr);
  EXPECT_FALSE(std::get<2>(h->InsertEx2(payloadRecord(2), "g"))) << "on B";
  EXPECT_NE(mode().find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  // A comes back last, so the pool hands it out next.
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(mode().find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  EXPECT_FALSE(std::get<2>(h->InsertEx2(payloadRecord(3), "g"))) << "on A";
  expectOnlyPayloads(rowsOf(dir, server.Conn(), "g"), {1, 2, 3});
}

// A server that allows fewer prepared statements than a connection keeps:
// the kept ones make room, and no statement fails for them.
TEST(MariaDBSession, ServerBoundOnPreparedStatements) {
  dbtest::PrivateMariaDB server({"--max-prepared-stmt-count=8"});
  if (server.Conn().empty()) GTEST_SKIP() << "no private MariaDB server: " << server.Why();
  auto [db, err] = sql::Open("mysql", server.Conn());
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("create table p (id int)").second);
  auto [tx, terr] = db->Begin();
  ASSERT_FALSE(terr) << terr.Text();
  for (int i = 0; i < 20; ++i) {
    auto [r, e] = tx->Exec(Sprintf("insert into p values (? + %d)", int64_t(i)), {Any::Int64(100)});
    ASSERT_FALSE(e) << "statement " << i << ": " << e.Text();
  }
  ASSERT_FALSE(tx->Commit());
  auto [rows, qerr] = db->Query("select count(*), sum(id) from p where id >= ?", {Any::Int64(0)});
  ASSERT_FALSE(qerr) << qerr.Text();
  std::vector<Any> cells;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->ScanAny(cells));
  EXPECT_EQ(cells[0], Any::Int64(20));
  EXPECT_EQ(Sprintf("%v", cells[1]), "2190");
}

TEST(MariaDBSession, ServerForcingAnotherClientCharacterSetIsRefused) {
  std::string missing = dbtest::ClientReaderMissing("mysql");
  if (!missing.empty()) GTEST_SKIP() << missing;
  dbtest::PrivateMariaDB server({"--character-set-server=gbk", "--skip-character-set-client-handshake"});
  if (server.Conn().empty())
    GTEST_SKIP() << "no private MariaDB server with a GBK client character set: " << server.Why();
  ASSERT_TRUE(
      server.Client("create table g (id bigint primary key, vt varchar(200)) character set utf8mb4;"
                    "insert into g values (1, 'a'), (2, 'b');"));
  auto [db, err] = sql::Open("mysql", server.Conn());
  ASSERT_FALSE(err);
  Error perr = db->Ping();
  ASSERT_TRUE(perr) << "a connection the server reads as GBK";
  EXPECT_NE(perr.Text().find("gbk"), std::string::npos) << perr.Text();
  EXPECT_NE(perr.Text().find("refused"), std::string::npos) << perr.Text();

  // Read as GBK, the byte before the backslash would swallow it, and the
  // quote would end the literal: the WHERE would be commented out.
  auto h = helperOn(server.Conn());
  auto [n, text, uerr] = h->UpdateEx2(J(R"({"id":1,"vt":"中\\' -- "})"), "g", "id");
  EXPECT_TRUE(uerr) << text;
  dbtest::TempDir dir;
  dbtest::ClientCells cells = rowsOf(dir, server.Conn(), "g");
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1]["vt"], dbtest::Rep(Any("a")));
  EXPECT_EQ(cells[2]["vt"], dbtest::Rep(Any("b")));
}

}  // namespace
}  // namespace ephgate::db
