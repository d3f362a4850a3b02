#include "db/db_conn.h"

#include <gmock/gmock.h>

#include <functional>

#include "db_test_util.h"

namespace ephgate::db {
namespace {

class Conn : public dbtest::BothDrivers {
 protected:
  void SetUp() override {
    BothDrivers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c = NewDBConnWithDriverName(db, driver, IsMy() ? "mysql" : "sqlite");
    c->CloseDBFlag = 0;
    c->OnExecSQLFunc = [this](std::string& s, const AnyList&) { execs.push_back(s); };
    c->OnQrySQLFunc = [this](std::string& s, const AnyList&) { queries.push_back(s); };
    t = Table("conn");
    ASSERT_FALSE(db->Exec(Sprintf("create table %s (id integer, name varchar(32), at datetime)", t)).second);
  }
  int64_t count(const sql::DBPtr& on = nullptr) {
    auto [rows, err] = (on ? on : db)->Query(Sprintf("select count(*) from %s", t));
    EXPECT_FALSE(err) << err.Text();
    std::vector<Any> cells;
    if (err || !rows->Next() || rows->ScanAny(cells)) return -1;
    return cells[0].Int();
  }
  std::string ins(int id, const std::string& name = "x") {
    return Sprintf("insert into %s (id, name) values (%d, '%s')", t, int64_t(id), name);
  }

  DBConnPtr c;
  std::string t;
  std::vector<std::string> execs, queries;
};

TEST_P(Conn, TransactionsWithoutOne) {
  EXPECT_EQ(c->Commit().Text(), "None tx!");
  EXPECT_EQ(c->RollBack().Text(), "None tx!");
  EXPECT_FALSE(c->AutoDoneTrans());
  EXPECT_FALSE(c->ExecSql(ins(1)).second) << "the paths are on the handle";
  EXPECT_EQ(count(), 1);
}

TEST_P(Conn, AutoDoneTransFollowsTheLastOperation) {
  ASSERT_FALSE(c->BeginTrans());
  EXPECT_TRUE(c->BeginTrans()) << "one transaction at a time";
  EXPECT_FALSE(c->ExecSql(ins(1)).second);
  EXPECT_TRUE(c->ExecSql("insert into no_such_table_x values (1)").second);
  EXPECT_TRUE(c->LastOperaError());
  EXPECT_FALSE(c->AutoDoneTrans());
  EXPECT_EQ(count(), 0) << "rolled back";

  ASSERT_FALSE(c->BeginTrans());
  EXPECT_TRUE(c->ExecSql("insert into no_such_table_x values (1)").second);
  EXPECT_FALSE(c->ExecSql(ins(2)).second);
  EXPECT_FALSE(c->AutoDoneTrans());
  EXPECT_EQ(count(), 1) << "the last operation succeeded: committed";
  EXPECT_FALSE(c->InTrans());
}

TEST_P(Conn, CloseRollsBackAndResetfuncSetsTheTransactionAside) {
  sql::DBPtr other = OpenAgain();
  ASSERT_FALSE(c->BeginTrans());
  ASSERT_FALSE(c->ExecSql(ins(1)).second);
  c->Resetfunc();
  EXPECT_EQ(c->GetFirstValAsInt64(-1, Sprintf("select count(*) from %s", t)), 0)
      << "the handle does not see the open transaction";
  EXPECT_TRUE(c->InTrans());
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(count(other), 0) << "Close rolled the transaction back";
  EXPECT_FALSE(db->Ping()) << "CloseDBFlag 0 leaves the handle open";

  auto c2 = NewDBConnWithDriverName(db, driver, "");
  c2->CloseDBFlag = 0;
  ASSERT_FALSE(c2->BeginTrans());
  ASSERT_FALSE(c2->ExecSql(ins(2)).second);
  ASSERT_FALSE(c2->Commit());
  EXPECT_EQ(count(other), 1);
}

TEST_P(Conn, Hooks) {
  std::vector<std::string> after;
  c->OnAfterExecuteSQLFunc = [&](const std::string& s, const Error& e, const AnyList& args) {
    after.push_back(s + (e ? " failed" : "") + Sprintf(" %d", int64_t(args.size())));
  };
  c->OnQrySQLFunc = [](std::string& s, const AnyList&) { s = "select 2"; };
  EXPECT_EQ(c->GetFirstValAsInt64(0, "select 1"), 2) << "the hook may rewrite the text";
  c->ExecSql(ins(1));
  c->ExecSql("insert into no_such_table_x values (?)", {Any::Int(1)});
  EXPECT_EQ(after,
            (std::vector<std::string>{"select 1 0", ins(1) + " 0", "insert into no_such_table_x values (?) failed 1"}));
}

TEST_P(Conn, Batches) {
  EXPECT_EQ(c->ExecuteBatchSQL({}), std::make_tuple(int64_t(0), std::string(), Error()));
  EXPECT_EQ(std::get<0>(c->ExecuteBatchSQL({"", " \r\n\t"})), 0);
  EXPECT_TRUE(execs.empty()) << "blank texts never reach the database";

  auto [n, failed, err] = c->ExecuteBatchSQL({ins(1), "  insert into no_such_table_x values (1)\n", ins(2)});
  EXPECT_EQ(n, -1);
  EXPECT_EQ(failed, "insert into no_such_table_x values (1)");
  EXPECT_TRUE(err);
  EXPECT_EQ(count(), 1) << "the first statement stays, the third never ran";

  execs.clear();
  auto [n2, f2, e2] = c->ExecSqlsWithSpliter(ins(3) + ";;" + ins(4) + ";", ";");
  EXPECT_EQ(n2, 2);
  EXPECT_FALSE(e2);
  EXPECT_EQ(execs.size(), 2u);

  auto [n3, f3, e3] = c->ExecuteBatchSQLWithTrans({ins(5), "insert into no_such_table_x values (1)"});
  EXPECT_EQ(n3, -1);
  EXPECT_EQ(count(), 3) << "the failed batch was rolled back";
  auto [n4, f4, e4] = c->ExecuteBatchSQLWithTrans({ins(6), ins(7)});
  EXPECT_EQ(n4, 2);
  EXPECT_FALSE(e4);
  EXPECT_EQ(count(), 5);

  // A batch whose transaction cannot begin runs nothing.
  ASSERT_FALSE(c->BeginTrans());
  execs.clear();
  auto [n5, f5, e5] = c->ExecuteBatchSQLWithTrans({ins(8)});
  EXPECT_EQ(n5, -1);
  EXPECT_EQ(f5, "");
  EXPECT_TRUE(e5);
  EXPECT_TRUE(execs.empty());
  EXPECT_FALSE(c->RollBack());

  std::vector<std::pair<int64_t, std::string>> seen;
  int64_t total = c->ExecuteBatchSQLEx(
      [&](int64_t i, const std::string& s, const Error&) {
        seen.emplace_back(i, s);
        return true;
      },
      {ins(9), "", " bad sql here ", ins(10)});
  EXPECT_EQ(total, 2);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{2, "bad sql here"}}));
  EXPECT_EQ(c->ExecuteBatchSQLEx([](int64_t, const std::string&, const Error&) { return false; }, {"bad", ins(11)}), 0);
  EXPECT_EQ(c->ExecuteBatchSQLEx(nullptr, {"bad", ins(11)}), 1);
}

TEST_P(Conn, ExecuteNextSQL) {
  auto none =
      c->ExecuteNextSQL([](int, int64_t, const std::vector<SqlRow>&) { return std::make_pair(0, std::string()); });
  EXPECT_EQ(none, std::make_tuple(int64_t(0), std::string(), Error()));

  std::vector<int64_t> lasts;
  size_t rowsSeen = 0;
  auto [last, text, err] = c->ExecuteNextSQL([&](int idx, int64_t lastRes, const std::vector<SqlRow>& rows) {
    lasts.push_back(lastRes);
    rowsSeen = rows.size();
    switch (idx) {
      case 0: return std::make_pair(0, ins(1));
      case 1: return std::make_pair(0, ins(2));
      case 2: return std::make_pair(1, Sprintf("select id from %s", t));
      case 3: return std::make_pair(0, Sprintf("delete from %s", t));
      default: return std::make_pair(0, std::string());
    }
  });
  EXPECT_EQ(lasts, (std::vector<int64_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ(rowsSeen, 2u) << "statements keep the rows of the last query";
  EXPECT_EQ(last, 2);
  EXPECT_EQ(text, Sprintf("delete from %s", t));
  EXPECT_FALSE(err);

  auto [l2, t2, e2] = c->ExecuteNextSQL([&](int idx, int64_t, const std::vector<SqlRow>&) {
    return idx == 0 ? std::make_pair(1, std::string("select * from no_such_table_x")) : std::make_pair(0, ins(9));
  });
  EXPECT_EQ(l2, -1);
  EXPECT_EQ(t2, "select * from no_such_table_x");
  EXPECT_TRUE(e2);
}

TEST_P(Conn, UpdateOrInsert) {
  RecUpdateUpbuilder up;
  up.SetValues({Any("id"), Any::Int(1), Any("name"), Any("it's")});
  queries.clear();
  execs.clear();
  auto [type1, n1, s1, e1] = c->ExecuteUpOrInsertByDBEx(up, "id", t);
  EXPECT_EQ(type1, 2);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(s1, Sprintf("INSERT INTO %s (id,name) VALUES(1,'it''s')", t));
  EXPECT_FALSE(e1) << e1.Text();
  EXPECT_EQ(queries, (std::vector<std::string>{Sprintf("select 1 as id from %s where id=1", t)}));
  EXPECT_EQ(execs.size(), 1u);

  up.SetValue("name", Any("y"));
  auto [type2, n2, s2, e2] = c->ExecuteUpOrInsertByDBEx(up, "id", t);
  EXPECT_EQ(type2, 1);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(s2, Sprintf("UPDATE %s SET name='y' WHERE id=1", t));
  EXPECT_EQ(c->GetFirstValAsStr("", Sprintf("select name from %s where id = ?", t), {Any::Int(1)}), "y");

  // A record without every key value touches nothing.
  queries.clear();
  execs.clear();
  RecUpdateUpbuilder partial;
  partial.SetValues({Any("id"), Any::Int(1), Any("at"), Any("$now$")});
  auto [type0, n0, s0, e0] = c->ExecuteUpOrInsertByDBEx(partial, "id;name", t);
  EXPECT_EQ(type0, 0);
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(s0, "");
  EXPECT_EQ(e0.Text(), "需要指定更新主键的值");
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(execs.empty());

  RecUpdateUpbuilder own;
  own.KeyFields = "id";
  own.Uptablename = t;
  own.SetValues({Any("id"), Any::Int(2), Any("name"), Any("z")});
  auto [n3, s3, e3] = c->ExecuteUpOrInsertByRecUp(own);
  EXPECT_EQ(n3, 1);
  EXPECT_FALSE(e3);
  EXPECT_EQ(count(), 2);

  auto [type4, n4, s4, e4] = c->ExecuteUpOrInsertByDBEx(own, "id", "no_such_table_x");
  EXPECT_EQ(type4, 0);
  EXPECT_EQ(n4, -1);
  EXPECT_EQ(s4, "select 1 as id from no_such_table_x where id=2");
  EXPECT_TRUE(e4);
}

TEST_P(Conn, Readers) {
  const std::string q = Sprintf("select id, name from %s order by id", t);
  EXPECT_EQ(c->GetRowCount(q), std::make_pair(int64_t(0), Error()));
  auto [first, ferr] = c->GetFirstRow(q);
  EXPECT_TRUE(first.empty());
  EXPECT_FALSE(ferr);
  auto [val, verr] = c->GetFirstVal(q);
  EXPECT_FALSE(val.has_value());
  EXPECT_FALSE(verr);
  EXPECT_EQ(c->GetFirstValAsStr("def", q), "def");

  Time at = Time::Date(2024, 3, 5, 7, 8, 9, 0, Local());
  for (int i = 1; i <= 3; ++i)
    ASSERT_FALSE(c->ExecSql(Sprintf("insert into %s values (?, ?, ?)", t),
                            {Any::Int(i), i == 2 ? Any() : Any(Sprintf("n%d", int64_t(i))), Any(at)})
                     .second);

  EXPECT_EQ(c->GetRowCount(q).first, 3);
  auto [list, lerr] = c->GetRowList(q);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0][1].AsString(""), "n1");
  EXPECT_EQ(c->LastRows().size(), 3u);
  auto [wl, cols, werr] = c->GetRowListWithColumns(q);
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "name"}));
  auto [fr, fcols, frerr] = c->GetFirstRowWithColumns(q);
  EXPECT_EQ(fr[0].AsInt64(0), 1);
  EXPECT_EQ(fcols.size(), 2u);
  EXPECT_EQ(c->GetFirstValAsInt64(-1, q), 1);
  EXPECT_EQ(c->GetFirstValAsInt64(-1, "select * from no_such_table_x"), -1);

  int64_t calls = 0;
  auto [n, rerr] = c->RangeRows([&](const SqlRow&, const Error&) { return ++calls < 1; }, q);
  EXPECT_EQ(n, 1) << "the call that answers stop counts";
  std::vector<int64_t> idx;
  auto [nx, xerr] = c->RangeRowsEx(
      [&](int64_t i, const SqlRow& r, const std::vector<std::string>& cs, const Error&) {
        idx.push_back(i);
        EXPECT_EQ(cs.size(), 2u);
        return r[0].AsInt64(0) < 2;
      },
      q);
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(idx, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(c->RangeRowsEx([](int64_t, const SqlRow&, const std::vector<std::string>&, const Error&) { return true; },
                           "select * from no_such_table_x")
                .first,
            0);

  auto [names, nerr] = c->GetColumnIdxVals(1, q);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[1].Value().IsNil());
  auto [bad, berr] = c->GetColumnIdxVals(2, q);
  EXPECT_TRUE(berr);
  EXPECT_TRUE(bad.empty());

  auto [ids, ierr] = c->GetFirstColAsInt64List(Sprintf("select id from %s order by id", t));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  auto [strs, serr] = c->GetFirstColAsStringList(Sprintf("select name from %s order by id", t));
  EXPECT_EQ(strs, (std::vector<std::string>{"n1"})) << "the NULL cell ends the list";
  EXPECT_TRUE(serr);
  auto [two, terr] = c->GetFirstColAsStringList(q);
  EXPECT_TRUE(terr) << "two columns into one text";
  EXPECT_TRUE(two.empty());
  auto [times, tmerr] = c->GetFirstColAsTimeList(Sprintf("select at from %s", t));
  EXPECT_FALSE(tmerr) << tmerr.Text();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0], at);

  EXPECT_EQ(c->GetColumnsByTable(t).first, (std::vector<std::string>{"id", "name", "at"}));
  EXPECT_EQ(c->GetColumns(q).first, (std::vector<std::string>{"id", "name"}));
}

// A row the database fails to produce ends every reader with that error, so a
// short result is never taken for the whole one.
TEST_P(Conn, ReadersReportAFailedStep) {
  if (IsMy()) GTEST_SKIP() << "the fixture is SQLite's integer overflow, raised while stepping";
  for (const char* id : {"1", "2", "-9223372036854775808"})
    ASSERT_FALSE(c->ExecSql(Sprintf("insert into %s (id) values (%s)", t, id)).second);
  // abs() of the smallest integer fails on the third row, after two good ones
  // (rowid order needs no sorter, which would compute every row first).
  const std::string late = Sprintf("select abs(id) from %s order by rowid", t);
  const std::string early = Sprintf("select abs(id) from %s where id < 0", t);
  ASSERT_EQ(c->GetRowList(Sprintf("select id from %s", t)).first.size(), 3u);

  struct {
    const char* name;
    std::function<std::pair<int64_t, Error>()> read;
    int64_t got;  // rows or calls before the failure
  } cases[] = {
      {"GetRowList",
       [&] {
         auto [r, e] = c->GetRowList(late);
         return std::make_pair(int64_t(r.size()), e);
       },
       2},
      {"GetRowListWithColumns",
       [&] {
         auto [r, cs, e] = c->GetRowListWithColumns(late);
         return std::make_pair(int64_t(r.size()), e);
       },
       2},
      {"RangeRows", [&] { return c->RangeRows([](const SqlRow&, const Error&) { return true; }, late); }, 2},
      {"RangeRowsEx",
       [&] {
         return c->RangeRowsEx(
             [](int64_t, const SqlRow&, const std::vector<std::string>&, const Error&) { return true; }, late);
       },
       0},
      {"GetColumnIdxVals",
       [&] {
         auto [v, e] = c->GetColumnIdxVals(0, late);
         return std::make_pair(int64_t(v.size()), e);
       },
       2},
      {"GetFirstColAsInt64List",
       [&] {
         auto [v, e] = c->GetFirstColAsInt64List(late);
         return std::make_pair(int64_t(v.size()), e);
       },
       2},
      {"GetRowCount", [&] { return c->GetRowCount(late); }, 2},
      {"GetFirstRow",
       [&] {
         auto [r, e] = c->GetFirstRow(early);
         return std::make_pair(int64_t(r.size()), e);
       },
       0},
      {"GetFirstRowWithColumns",
       [&] {
         auto [r, cs, e] = c->GetFirstRowWithColumns(early);
         return std::make_pair(int64_t(r.size()), e);
       },
       0},
      {"GetFirstVal",
       [&] {
         auto [v, e] = c->GetFirstVal(early);
         return std::make_pair(int64_t(v.has_value()), e);
       },
       0},
  };
  for (const auto& k : cases) {
    auto [n, err] = k.read();
    EXPECT_EQ(n, k.got) << k.name;
    EXPECT_THAT(err.Text(), ::testing::HasSubstr("integer overflow")) << k.name;
  }
  EXPECT_EQ(c->LastRows().size(), 3u) << "a failed read keeps the last good rows";
  EXPECT_EQ(c->GetFirstValAsInt64(-1, early), -1);
}

TEST_P(Conn, OpenProc) {
  c->CloseDBFlag = 0;
  auto wrong = NewDBConnWithDriverName(db, driver, "MySQL");
  wrong->CloseDBFlag = 0;
  auto [rows, text, err] = wrong->OpenProc("p", "1, 2");
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(text, "");
  EXPECT_EQ(err.Text(), "unkown drivername:MySQL for DBConn.OpenProc p 1, 2");
  if (!IsMy()) return;
  std::string p = Table("proc");
  ASSERT_FALSE(db->Exec(Sprintf("create procedure %s (in a int) begin select a + 1 as r; end", p)).second);
  auto [prow, ptext, perr] = c->OpenProc(p, "41");
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(ptext, Sprintf("call %s (41)", p));
  ASSERT_TRUE(prow->Next());
  std::vector<Any> cells;
  Error serr = prow->ScanAny(cells);
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_EQ(cells[0], Any::Int64(42));
  prow.reset();
  db->Exec("DROP PROCEDURE IF EXISTS " + p);
  EXPECT_FALSE(c->Ping()) << "the connection is usable after the call";
}

TEST_P(Conn, TableChecks) {
  EXPECT_EQ(c->CheckTableIsExists(t), std::make_pair(1, Error()));
  EXPECT_EQ(c->CheckTableIsExists("no_such_table_x").first, 0);
  execs.clear();
  EXPECT_EQ(c->CheckCreateTable2(t, "create table $rep_table$ (x int)"), std::make_pair(std::string(), Error()));
  EXPECT_EQ(execs.size(), 1u) << "only the existence test ran";

  std::string fresh = Table("fresh");
  auto [failed, err] =
      c->CheckCreateTable2(fresh, Sprintf("create table $rep_table$ (x int);\ninsert into $rep_table$ values (5);"));
  EXPECT_FALSE(err) << failed << ": " << err.Text();
  EXPECT_EQ(c->GetFirstValAsInt64(0, Sprintf("select x from %s", fresh)), 5);
  auto [f2, e2] = c->CheckCreateTable2(Table("broken"), "create table $rep_table$ (x int; bad");
  EXPECT_TRUE(e2);
  EXPECT_EQ(f2, Sprintf("create table %s (x int", tables.back()));

  if (IsMy()) {
    // The server's "exists already" counts as success.
    auto [f3, e3] = c->CheckCreateTable2(Table("never"), Sprintf("create table %s (x int)", t));
    EXPECT_FALSE(e3) << e3.Text();
  }

  EXPECT_FALSE(c->CheckTableFieldIsExists(t, "name"));
  EXPECT_TRUE(c->CheckTableFieldIsExists(t, "extra"));
  auto [sf, ef] = c->CheckCreateTableField2(t, "extra", "int", "0", true, IsMy() ? "id" : "");
  EXPECT_FALSE(ef) << sf << ": " << ef.Text();
  EXPECT_FALSE(c->CheckTableFieldIsExists(t, "extra"));
  execs.clear();
  EXPECT_EQ(c->CheckCreateTableField2(t, "extra", "int", "", false, "").second, Error());
  EXPECT_EQ(execs.size(), 1u);
  auto [sf2, ef2] = c->CheckCreateTableField(t, "more", Sprintf("alter table %s add column more int;", t));
  EXPECT_FALSE(ef2) << sf2 << ": " << ef2.Text();
  auto [sf3, ef3] = c->CheckCreateTableField2(t, "bad(col", "int", "", false, "");
  EXPECT_TRUE(ef3);
  EXPECT_EQ(sf3, Sprintf("ALTER TABLE %s ADD COLUMN bad(col int;", t));
}

TEST_P(Conn, GateSlotShowsTheLastSQL) {
  auto gate = utils::NewBlockCounter(1);
  SetDBBlockCounter(gate);
  {
    auto g = NewDBConnWithDriverName(db, driver, "");
    g->CloseDBFlag = 0;
    EXPECT_EQ(gate->UseCnt(), 1);
    g->GetFirstValAsInt64(0, "select 7");
    EXPECT_NE(gate->String().find("]:select 7"), std::string::npos) << gate->String();
    EXPECT_FALSE(g->Close());
    EXPECT_EQ(gate->UseCnt(), 0);
  }
  SetDBBlockCounter(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conn, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
