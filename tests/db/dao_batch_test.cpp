#include "dao_test_util.h"

namespace ephgate::db {
namespace {

using dbtest::J;

class DAOBatch : public dbtest::DAO {
 protected:
  void SetUp() override {
    DAO::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = Table("dao_b");
    Exec(Sprintf("create table %s (id integer primary key, name varchar(32), note varchar(32), at datetime)", t));
    Exec(Sprintf("insert into %s (id, name) values (1, 'a'), (2, 'b')", t));
    h->Updatetable = t;
    h->Keyfields = "id";
  }
  std::vector<std::string> Names(const sql::DBPtr& on = nullptr) {
    return Rows(Sprintf("select id, name from %s order by id", t), on);
  }
  std::string t;
};

TEST_P(DAOBatch, BatchUpdateKinds) {
  std::vector<int> types;
  h->AfterUpdateFuncEx = [&](DaoUpdateRecord& r) { types.push_back(r.Uptype); };
  SuperValue req = J(R"({"__insert":{"at":"$now$"},"__update":{"note":"up"},"list":[
      {"id":10,"name":"ins","__uptype":2},
      {"id":1,"name":"upd","__uptype":"1"},
      {"id":2,"name":"either"},
      {"id":11,"name":"either2"}]})");
  std::vector<std::string> before;
  auto [n, text, err] =
      h->BatchUpdate(req, t, "id", "", "", 0, [&](RecUpdateUpbuilder& b, int kind, const SuperValue& rec) {
        before.push_back(Sprintf("%d:%s", int64_t(kind), rec.StringByName("name")));
        EXPECT_TRUE(b.Exists("id"));
        return true;
      });
  ASSERT_FALSE(err) << err.Text() << " " << text;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(types, (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(before, (std::vector<std::string>{"2:ins", "1:upd", "1:either", "2:either2"}));
  EXPECT_EQ(Rows(Sprintf("select id, name, note, at is null from %s order by id", t)),
            (std::vector<std::string>{"1|upd|up|1", "2|either|up|1", "10|ins|NULL|0", "11|either2|NULL|0"}))
      << "the time of $now$ on inserts only";

  // The call's type overrides the records'; no list is no work; a failing record stops.
  EXPECT_EQ(
      h->BatchUpdateEx(J(R"({"list":[{"id":1,"name":"forced","__uptype":2}]})"), "", 1),
      WriteResult(
          1,
          Sprintf(IsMy() ? "UPDATE %s SET `name`='forced' WHERE `id`=1" : "UPDATE %s SET name='forced' WHERE id=1", t),
          Error()));
  EXPECT_EQ(h->BatchUpdate(J("{}"), t, "id", "", "", 0), WriteResult(0, "", Error()));
  EXPECT_EQ(std::get<2>(h->BatchUpdate(J(R"({"list":[]})"), "", "id", "", "", 0)).Text(), "请指定更新表名");
  auto [n2, text2, err2] =
      h->BatchUpdate(J(R"({"list":[{"id":12,"name":"x"},{"bogus":1},{"id":13,"name":"never"}]})"), t, "id", "", "", 2);
  EXPECT_EQ(n2, 1);
  EXPECT_EQ(err2.Text(), "请指定更新的数据");
  EXPECT_EQ(Count(t), 5);
}

TEST_P(DAOBatch, UpdateBatchFlagsAndErrors) {
  SuperValue req = J(R"({"list":[{"id":1,"name":"dup","____upflag":1}]})");
  auto [n, text, err] = h->UpdateBatch(req);
  EXPECT_TRUE(err) << "the key exists";
  EXPECT_NE(text.find("INSERT INTO"), std::string::npos) << text;
  EXPECT_FALSE(req.ValueByPath("list.0").Exists("____upflag")) << "removed from the request";

  // ignoreerr: the failure goes to the callback, the rest is written.
  std::vector<std::string> failed;
  req = J(
      R"({"ignoreerr":1,"list":[{"id":3,"name":"c","____upflag":1},{"id":1,"name":"dup","____upflag":1},{"id":2,"name":"b2","____upflag":2}]})");
  std::tie(n, text, err) = h->UpdateBatch(req, [&](const std::string& s, const Error&) { failed.push_back(s); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(text, "");
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"1|a", "2|b2", "3|c"}));

  // Without a flag: update-or-insert, the update skipping "ignoreupfields".
  std::tie(n, text, err) = h->UpdateBatch(
      J(R"({"ignoreupfields":"note","list":[{"id":3,"name":"c2","note":"kept out"},{"id":4,"name":"d","note":"n"}]})"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Rows(Sprintf("select id, name, note from %s where id>2 order by id", t)),
            (std::vector<std::string>{"3|c2|NULL", "4|d|n"}));

  // No list: nothing begun, but the whitelist is narrowed as asked.
  std::tie(n, text, err) = h->UpdateBatch(J(R"({"trans":1,"fields":"name"})"));
  EXPECT_EQ(std::tuple(n, text, bool(err)), std::tuple(int64_t(0), std::string(), false));
  EXPECT_FALSE(h->DBConn->InTrans());
  EXPECT_EQ(h->Fields, "name;id;");
}

TEST_P(DAOBatch, UpdateBatchTransactions) {
  sql::DBPtr other = OpenAgain();
  SuperValue req = J(
      R"({"trans":1,"ignoreerr":1,"list":[{"id":5,"name":"e","____upflag":1},{"id":1,"name":"dup","____upflag":1},{"id":6,"name":"f","____upflag":1}]})");
  auto [n, text, err] = h->UpdateBatch(req);
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(
      text,
      Sprintf(IsMy() ? "INSERT INTO %s (`id`,`name`) VALUES(1,'dup')" : "INSERT INTO %s (id,name) VALUES(1,'dup')", t));
  EXPECT_FALSE(h->DBConn->InTrans());
  EXPECT_EQ(Names(other), (std::vector<std::string>{"1|a", "2|b"})) << "rolled back";

  std::tie(n, text, err) = h->UpdateBatch(J(R"({"trans":1,"list":[{"id":5,"name":"e"},{"id":6,"name":"f"}]})"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Count(t, other), 4) << "committed";

  // The caller's transaction is never taken over (nor committed).
  ASSERT_FALSE(h->DBConn->BeginTrans());
  std::tie(n, text, err) = h->UpdateBatch(J(R"({"trans":1,"list":[{"id":7,"name":"g"}]})"));
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(h->DBConn->InTrans());
  ASSERT_FALSE(h->DBConn->RollBack());
  EXPECT_EQ(Count(t, other), 4);
}

TEST_P(DAOBatch, UpdateBatchRequestNames) {
  struct Case {
    const char* name;
    const char* helperFields;
    const char* req;
    bool ok;
    const char* fieldsAfter;
  };
  const std::vector<Case> cases = {
      {"table with a statement", "", R"({"table":"x; drop table y","list":[{"id":9}]})", false, ""},
      {"table with a blank", "", R"({"table":"a b","list":[{"id":9}]})", false, ""},
      {"empty table", "", R"({"table":"","list":[{"id":9}]})", false, ""},
      {"key expression", "", R"({"keyfields":"id or 1=1","list":[{"id":9}]})", false, ""},
      {"fields narrow an open list", "", R"({"fields":"name","list":[{"id":9,"name":"n","note":"dropped"}]})", true,
       "name;id;"},
      {"fields narrow a list", "name;note;id;",
       R"({"fields":"name;secret","list":[{"id":9,"name":"n","note":"dropped"}]})", true, "name;id;"},
      {"fields cannot widen", "name;id;", R"({"fields":"note","list":[{"id":9,"note":"x"}]})", false, "name;id;"},
      {"empty fields leave the list", "name;id;", R"({"fields":"","list":[{"id":9,"name":"n","note":"dropped"}]})",
       true, "name;id;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(Sprintf("delete from %s where id=9", t));
    h->Fields = c.helperFields;
    auto [n, text, err] = h->UpdateBatch(J(c.req));
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(h->Fields, c.fieldsAfter);
    if (c.ok) {
      EXPECT_EQ(Rows(Sprintf("select id, name, note from %s where id=9", t)), (std::vector<std::string>{"9|n|NULL"}));
    } else {
      EXPECT_EQ(Count(t), 2) << "nothing written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DAOBatch, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
