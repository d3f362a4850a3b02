#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/panic.h"
#include "dao_test_util.h"
#include "utils/text.h"

namespace ephgate::db {
namespace {

using dbtest::J;

class DAOWrite : public dbtest::DAO {
 protected:
  void SetUp() override {
    DAO::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = Table("dao_w");
    Exec(Sprintf(
        "create table %s (id integer, name varchar(32) default 'dflt', user_name varchar(32), note varchar(32))", t));
  }
  std::vector<std::string> All() { return Rows(Sprintf("select id, name, user_name, note from %s order by id", t)); }
  std::string t;
};

// One record through InsertEx2 under each preparation rule: what lands in the row.
TEST_P(DAOWrite, RecordPreparation) {
  struct Case {
    const char* name;
    std::function<void(DAOHelper&)> setup;
    const char* record;
    const char* ignore;
    std::vector<std::string> rows;  // empty: refused with "请指定更新的数据"
  };
  const std::vector<Case> cases = {
      {"null member is not written", nullptr, R"({"id":1,"name":null,"note":"n"})", "", {"1|dflt|NULL|n"}},
      {"null in __insert writes NULL", nullptr, R"({"id":1,"__insert":{"name":null}})", "", {"1|NULL|NULL|NULL"}},
      {"key map",
       [](DAOHelper& h) { h.ConfKeyMap({"userName", "user_name"}); },
       R"({"id":1,"userName":"u"})",
       "",
       {"1|dflt|u|NULL"}},
      {"key map under the whitelist",
       [](DAOHelper& h) {
         h.ConfigKeyMapEx("userName=user_name");
         h.Fields = "id;user_name;";
       },
       R"({"id":1,"userName":"u","note":"x","user_name":"direct"})",
       "",
       {"1|dflt|direct|NULL"}},
      {"non-column dropped", nullptr, R"({"id":1,"Note":"case","bogus":1,"a b":2})", "", {"1|dflt|NULL|case"}},
      {"whitelist items are whole",
       [](DAOHelper& h) { h.Fields = "userid;note;"; },
       R"({"id":1,"note":"n"})",
       "",
       {"NULL|dflt|NULL|n"}},
      {"ignore items are whole", nullptr, R"({"id":1,"note":"n"})", "xid;", {"1|dflt|NULL|n"}},
      {"ignore list", nullptr, R"({"id":1,"note":"n"})", "note", {"1|dflt|NULL|NULL"}},
      {"control members never columns",
       [](DAOHelper& h) { h.TableColumns = std::vector<std::string>{}; },
       R"({"id":1,"__uptype":2,"__update":{"note":"u"},"__insert":{"note":"i"}})",
       "",
       {"1|dflt|NULL|i"}},
      {"nothing left to write", nullptr, R"({"bogus":1,"name":null})", "", {}},
      {"whitelist leaves nothing", [](DAOHelper& h) { h.Fields = "other;"; }, R"({"id":1})", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("delete from " + t);
    auto helper = NewHelper();
    if (c.setup) c.setup(*helper);
    auto [n, text, err] = helper->InsertEx2(J(c.record), t, c.ignore);
    if (c.rows.empty()) {
      EXPECT_EQ(err.Text(), "请指定更新的数据");
      EXPECT_EQ(n, 0);
      EXPECT_EQ(text, "");
    } else {
      EXPECT_FALSE(err) << err.Text() << " " << text;
      EXPECT_EQ(n, 1);
    }
    EXPECT_EQ(All(), c.rows);
  }
}

TEST_P(DAOWrite, ColumnListStates) {
  Watch();
  ASSERT_FALSE(std::get<2>(h->InsertEx2(J(R"({"id":1})"), t)));
  ASSERT_TRUE(h->TableColumns);
  EXPECT_EQ(*h->TableColumns, (std::vector<std::string>{"id", "name", "user_name", "note"}));
  EXPECT_EQ(queries.size(), 1u) << "the column query";

  // The connection keeps the columns a short while: the next record asks no
  // query; a statement that changes the schema, or a failure, makes the next
  // record ask again, so a new column is written at once.
  queries.clear();
  ASSERT_FALSE(std::get<2>(h->InsertEx2(J(R"({"id":4})"), t)));
  EXPECT_TRUE(queries.empty()) << queries.front();
  ASSERT_FALSE(std::get<2>(h->ExecSQL(Sprintf("alter table %s add column extra integer", t))));
  ASSERT_FALSE(std::get<2>(h->InsertEx2(J(R"({"id":5,"extra":7})"), t)));
  EXPECT_EQ(queries.size(), 1u);
  EXPECT_EQ(Rows(Sprintf("select extra from %s where id=5", t)), std::vector<std::string>{"7"});
  EXPECT_TRUE(std::get<2>(h->ExecSQL("select no_such_column from " + t)));
  queries.clear();
  ASSERT_FALSE(std::get<2>(h->InsertEx2(J(R"({"id":6})"), t)));
  EXPECT_EQ(queries.size(), 1u) << "asked again after the failure";
  Exec("delete from " + t + " where id > 3");

  // Present but empty: no column query, plain names reach the statement.
  h->TableColumns = std::vector<std::string>{};
  queries.clear();
  auto [n, text, err] = h->InsertEx2(J(R"({"id":2,"bogus":1,"x y":3})"), t);
  EXPECT_TRUE(err) << "bogus is no column";
  EXPECT_NE(text.find("bogus"), std::string::npos) << text;
  EXPECT_EQ(text.find("x y"), std::string::npos) << text;
  EXPECT_TRUE(queries.empty());
  EXPECT_TRUE(h->TableColumns && h->TableColumns->empty()) << "stays as set";

  // A failed fetch leaves the list absent and the members held to plain names.
  h->TableColumns.reset();
  auto r = h->InsertEx2(J(R"({"id":3})"), "no_such_table_dao");
  EXPECT_TRUE(std::get<2>(r));
  EXPECT_FALSE(h->TableColumns);
}

TEST_P(DAOWrite, ErrorTextsAndChecks) {
  Watch();
  struct Case {
    const char* name;
    std::function<WriteResult()> call;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"insert without table", [&] { return h->InsertEx2(J(R"({"id":1})"), ""); }, "请指定更新表名"},
      {"insert of an empty record", [&] { return h->InsertEx2(J("{}"), t); }, "请指定更新的数据"},
      {"insert without record", [&] { return h->InsertEx2(SuperValue(), t); }, "请指定更新的数据"},
      {"update without table", [&] { return h->UpdateEx2(J(R"({"id":1})"), "", "id"); }, "请指定更新表名"},
      {"UpdateEx without Updatetable", [&] { return h->UpdateEx(J(R"({"id":1})")); }, "请指定更新表名"},
      {"upsert without table", [&] { return h->InsertOrUpdateEx2(J(R"({"id":1})"), "", "id", "", ""); },
       "请指定更新表名"},
      {"InsertOrUpdate without Updatetable", [&] { return h->InsertOrUpdate(J(R"({"id":1})")); }, "请指定更新表名"},
      {"delete without condition", [&] { return h->DeleteEx2(J(R"({"note":"x"})"), t, "id"); }, "没有指定删除条件"},
      {"delete of a non-column", [&] { return h->DeleteEx2(J(R"({"1":1})"), t, ""); }, "没有指定删除条件"},
      {"upsert without key value", [&] { return h->InsertOrUpdateEx2(J(R"({"note":"x"})"), t, "id", "", ""); },
       "需要指定更新主键的值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    execs.clear();
    auto [n, text, err] = c.call();
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(execs.empty()) << execs.front();
  }
  // The checks stop a write quietly.
  auto r = h->InsertEx2(J(R"({"id":1})"), t, "", [](DBConn&) { return false; });
  EXPECT_EQ(r, WriteResult(0, "", Error()));
  r = h->InsertEx2(J(R"({"id":1})"), t, "", nullptr, [](DBConn&, RecUpdateUpbuilder& up) { return up.Count() == 0; });
  EXPECT_EQ(r, WriteResult(0, "", Error()));
  EXPECT_TRUE(execs.empty());
  EXPECT_EQ(Count(t), 0);
  EXPECT_THROW(h->ConfKeyMap({"a"}), PanicError);
}

TEST_P(DAOWrite, UpdateUpsertDeleteAndHooks) {
  Exec(Sprintf("insert into %s (id, name, note) values (1, 'a', 'x'), (2, 'b', 'y')", t));
  h->Updatetable = t;
  h->Keyfields = "id";
  std::vector<std::string> seen;
  h->AfterUpdateFunc = [&](DAOHelper& s, const SuperValue&, int type, int64_t n, const std::string&, const Error& e) {
    EXPECT_EQ(&s, h.get());
    seen.push_back(Sprintf("%d:%d:%v", int64_t(type), n, e ? std::string("err") : std::string("ok")));
  };
  std::vector<int> exTypes;
  h->AfterUpdateFuncEx = [&](DaoUpdateRecord& r) {
    EXPECT_EQ(r.Sender, h.get());
    EXPECT_EQ(r.UpdateTable, t);
    exTypes.push_back(r.Uptype);
  };
  auto [n, text, err] = h->UpdateEx(J(R"({"id":1,"note":"x2","__update":{"name":"u"}})"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  // Both keys needed: one missing touches nothing.
  auto r = h->UpdateEx2(J(R"({"id":2,"note":"z"})"), t, "id;name");
  EXPECT_TRUE(std::get<2>(r)) << "the empty text fails at the connection";
  EXPECT_EQ(std::get<1>(r), "");
  // Update-or-insert: an update of 2, an insert of 3 with __insert only.
  h->IngoreUpdateFields = "name";
  EXPECT_FALSE(std::get<2>(h->InsertOrUpdate(J(R"({"id":2,"name":"nn","note":"y2","__insert":{"user_name":"i"}})"))));
  EXPECT_FALSE(std::get<2>(h->InsertOrUpdate(J(R"({"id":3,"name":"c","__insert":{"user_name":"i"}})"))));
  EXPECT_EQ(All(), (std::vector<std::string>{"1|u|NULL|x2", "2|b|NULL|y2", "3|c|i|NULL"}));
  // Delete by key and by every prepared value.
  EXPECT_EQ(
      h->Delete(J(R"({"id":3,"bogus":1})"), "id"),
      WriteResult(1, Sprintf(IsMy() ? "DELETE FROM %s  WHERE `id`=3" : "DELETE FROM %s  WHERE id=3", t), Error()));
  EXPECT_EQ(std::get<0>(h->DeleteEx2(J(R"({"id":2,"note":"nope"})"), t, "")), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1:ok", "1:0:err", "1:1:ok", "2:1:ok", "3:1:ok", "3:0:ok"}));
  EXPECT_EQ(exTypes, (std::vector<int>{1, 1, 2})) << "not for failures, not for deletes";

  // A hook that fails a success: the count stays, the error is reported.
  h->AfterUpdateFuncEx = [](DaoUpdateRecord& r) {
    r.Err = Error::New("refused by hook");
    r.SQL = "changed";
  };
  auto [n2, text2, err2] = h->UpdateEx(J(R"({"id":1,"note":"x4"})"));
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(text2, "changed");
  EXPECT_EQ(err2.Text(), "refused by hook");
}

TEST_P(DAOWrite, ConfigFieldsAndParams) {
  h->Keyfields = "id";
  h->ConfigFields("a;b");
  EXPECT_EQ(h->Fields, "a;b;id;");
  h->ConfigFields("a;");
  EXPECT_EQ(h->Fields, "a;id;");
  h->Keyfields = "id,name";
  h->ConfigFields("note");
  EXPECT_EQ(h->Fields, "note;id;name;") << "every key a whole item";
  h->ConfigFields("");
  EXPECT_EQ(h->Fields, "");
  h->Keyfields = "id";
  h->ConfigFields("name");
  EXPECT_FALSE(std::get<2>(h->InsertEx2(J(R"({"id":1,"name":"n","note":"dropped"})"), t)));
  EXPECT_EQ(All(), (std::vector<std::string>{"1|n|NULL|NULL"}));
  EXPECT_EQ(h->GetParamVal("x"), (std::pair<bool, Any>(false, Any())));
  h->OnGetParamFunc = [](const std::string& n) { return std::pair<bool, Any>(true, Any(n + "!")); };
  EXPECT_EQ(h->GetParamVal("x"), (std::pair<bool, Any>(true, Any("x!"))));
}

TEST_P(DAOWrite, ConnectionsAndClose) {
  sql::DBPtr other = OpenAgain();
  h->Updatetable = t;
  ASSERT_FALSE(h->PrepareDBConn());
  EXPECT_EQ(h->DriverName, driver);
  EXPECT_EQ(h->FieldPrefix, IsMy() ? "`" : "");
  ASSERT_FALSE(h->DBConn->BeginTrans());
  EXPECT_FALSE(std::get<2>(h->Insert(J(R"({"id":1})"))));
  EXPECT_EQ(Count(t, other), 0) << "inside the transaction";
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(Count(t, other), 1) << "committed by Close";
  EXPECT_FALSE(h->Close()) << "a second Close does nothing";
  EXPECT_FALSE(h->DBConn);

  // A failure followed by a success commits; a failure last rolls back.
  ASSERT_FALSE(h->PrepareDBConn());
  ASSERT_FALSE(h->DBConn->BeginTrans());
  EXPECT_FALSE(std::get<2>(h->Insert(J(R"({"id":2})"))));
  EXPECT_TRUE(std::get<2>(h->InsertEx2(J(R"({"id":9})"), "no_such_table_dao")));
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(Count(t, other), 1);
  EXPECT_FALSE(db->Ping()) << "the shared handle stays open";

  // A commit the database refuses is the answer of Close: here a reader on
  // another handle keeps the file locked until the busy wait gives up.
  if (!IsMy()) {
    auto [rows, qerr] = other->Query("select id from " + t);
    ASSERT_FALSE(qerr);
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(h->PrepareDBConn());
    ASSERT_FALSE(h->DBConn->BeginTrans());
    EXPECT_FALSE(std::get<2>(h->Insert(J(R"({"id":3})"))));
    EXPECT_THAT(h->Close().Text(), ::testing::HasSubstr("locked"));
    rows->Close();
    EXPECT_EQ(Count(t, other), 1) << "nothing was committed";
  }

  // Without a data source: -1 and the data-source layer's text.
  DAOHelper none("nope_conn", dbtest::UniqueName("nope"), "");
  auto [n, text, err] = none.InsertEx2(J(R"({"id":1})"), t);
  EXPECT_EQ(n, -1);
  EXPECT_NE(err.Text().find("not config"), std::string::npos) << err.Text();
  auto [cnt, lerr] = none.ListEx("select 1", [] { return ephgate::value::NewSVArray(); });
  EXPECT_EQ(cnt, -1);
  EXPECT_TRUE(lerr);
}

// Names and values from a record never steer the statement.
TEST_P(DAOWrite, InjectionThroughRecords) {
  Exec(Sprintf("insert into %s (id, name, note) values (1, 'a', 'x'), (2, 'b', 'y')", t));
  h->TableColumns = std::vector<std::string>{};  // the strictest case: no column list
  const char* evil[] = {
      R"({"id":1,"note=note;--":"z"})",
      R"({"id":1,"note) values (9);--":"z"})",
      R"({"id":1,"1=1 or id":"z"})",
      R"({"id":1,"note":"x' or '1'='1"})",
  };
  for (const char* rec : evil) {
    SCOPED_TRACE(rec);
    auto [n, text, err] = h->UpdateEx2(J(rec), t, "id");
    EXPECT_LE(n, 1) << text;
  }
  EXPECT_EQ(All(), (std::vector<std::string>{"1|a|NULL|x' or '1'='1", "2|b|NULL|y"}));
  // Key lists name only keys the record holds: a key that is an expression never has a value.
  EXPECT_TRUE(std::get<2>(h->UpdateEx2(J(R"({"id":1,"note":"q"})"), t, "1=1 or id")));
  EXPECT_TRUE(std::get<2>(h->DeleteEx2(J(R"({"id":1})"), t, "id or 1=1")));
  EXPECT_EQ(Count(t), 2);
}

// Another writer inserts the key between the look-up and the insert (here
// through a second handle, just before the insert runs): with a key the write
// becomes the update of that row; without one the Part's plain insert stands.
TEST_P(DAOWrite, UpsertMeetsAConcurrentInsert) {
  struct Case {
    const char* name;
    const char* create;  // %s: the table
    const char* record;
    const char* error;  // substring of the expected error, "" for success
    int type;           // update type the hooks see
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"primary key: updated instead",
       "create table %s (id integer primary key, name varchar(8), note varchar(8))",
       R"({"id":1,"note":"mine","__insert":{"name":"ins"},"__update":{"name":"upd"}})",
       "",
       1,
       {"1|upd|mine"}},
      {"unique key over two fields",
       "create table %s (id integer, name varchar(8), note varchar(8), unique (id, name))",
       R"({"id":1,"name":"other","note":"mine"})",
       "",
       1,
       {"1|other|mine"}},
      {"no key: two rows",
       "create table %s (id integer, name varchar(8), note varchar(8))",
       R"({"id":1,"name":"other","note":"mine"})",
       "",
       2,
       {"1|other|mine", "1|other|theirs"}},
      {"duplicate of another key: the insert's error",
       "create table %s (id integer primary key, name varchar(8) unique, note varchar(8))",
       R"({"id":2,"name":"other","note":"mine"})",
       IsMy() ? "Error 1062" : "UNIQUE constraint failed",
       2,
       {"1|other|theirs"}},
  };
  sql::DBPtr other = OpenAgain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tt = Table("dao_race");
    Exec(Sprintf(c.create, tt));
    auto helper = NewHelper();
    helper->Updatetable = tt;
    helper->Keyfields = std::string(c.name).find("two fields") != std::string::npos ? "id,name" : "id";
    ASSERT_FALSE(helper->PrepareDBConn());
    helper->DBConn->OnExecSQLFunc = [&](std::string& s, const AnyList&) {
      if (s.rfind("INSERT", 0) != 0) return;
      auto [r, err] = other->Exec(Sprintf("insert into %s (id, name, note) values (1, 'other', 'theirs')", tt));
      EXPECT_FALSE(err) << err.Text();
    };
    std::vector<int> types;
    helper->AfterUpdateFunc = [&](DAOHelper&, const SuperValue&, int type, int64_t, const std::string&, const Error&) {
      types.push_back(type);
    };
    auto [n, text, err] = helper->InsertOrUpdate(J(c.record));
    if (*c.error) {
      EXPECT_THAT(err.Text(), ::testing::HasSubstr(c.error));
      EXPECT_EQ(n, -1);
      EXPECT_EQ(text.rfind("INSERT", 0), 0u) << text;
    } else {
      EXPECT_FALSE(err) << err.Text() << " " << text;
      EXPECT_EQ(n, 1) << text;
    }
    EXPECT_EQ(types, std::vector<int>{c.type});
    EXPECT_EQ(Rows(Sprintf("select id, name, note from %s order by note", tt)), c.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DAOWrite, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db

namespace ephgate::db {
namespace {

// Many writers of few keys, each with a helper of its own: every
// update-or-insert succeeds and each key ends as one row. MariaDB only: an
// SQLite file takes one writer at a time, and 64 of them outlast its busy wait.
class ConcurrencyDAOUpsert : public dbtest::DAO {};

TEST_P(ConcurrencyDAOUpsert, WritersOfOneKeyAllSucceed) {
  std::string t = Table("dao_upsert");
  Exec(Sprintf("create table %s (id integer primary key, writer integer, n integer)", t));
  constexpr int kTasks = 64, kEach = 40, kKeys = 20;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kTasks);
  std::vector<std::thread> tasks;
  for (int k = 0; k < kTasks; ++k) {
    tasks.emplace_back([&, k] {
      auto helper = NewHelper();
      helper->Updatetable = t;
      helper->Keyfields = "id";
      for (int i = 0; i < kEach; ++i) {
        auto [n, text, err] = helper->InsertOrUpdate(
            J(Sprintf(R"({"id":%d,"writer":%d,"n":%d})", int64_t((k + i) % kKeys), int64_t(k), int64_t(i))));
        if (err) {
          ++failures;
          errors[k] = err.Text() + ": " + text;
        }
      }
    });
  }
  for (auto& th : tasks) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Count(t), kKeys);
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyDrivers, ConcurrencyDAOUpsert, ::testing::Values("mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
