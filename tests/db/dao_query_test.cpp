#include <atomic>
#include <thread>

#include "base/record.h"
#include "dao_test_util.h"
#include "value/super/super_value.h"

namespace ephgate {
namespace {
struct Pojo {
  int64_t id = 0;
  std::string name;
  int64_t flag = 0;
};
}  // namespace
template <>
const RecordDesc& DescribeRecord<Pojo>() {
  static const RecordDesc d = RecordDesc::For<Pojo>("Pojo")
                                  .Field("Id", &Pojo::id, R"(field:"id")")
                                  .Field("Name", &Pojo::name, R"(field:"name")")
                                  .Field("Flag", &Pojo::flag, R"(type:"loadflag")");
  return d;
}
}  // namespace ephgate

namespace ephgate::db {
namespace {

using dbtest::J;
using value::NewSVArray;
using value::NewSVObject;

class DAOQuery : public dbtest::DAO {
 protected:
  void SetUp() override {
    DAO::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t = Table("dao_q");
    Exec(Sprintf("create table %s (id integer, name varchar(32))", t));
    Exec(Sprintf("insert into %s (id, name) values (1, 'a'), (2, 'b'), (3, 'bb'), (5, 'e')", t));
  }
  std::string Sel() const { return Sprintf("select id, name from %s", t); }
  std::string t;
};

TEST_P(DAOQuery, QueryOrderbyRequests) {
  h->Keyfields = "id";
  struct Case {
    const char* name;
    const char* req;
    bool countMaker;
    std::string sqlTail;  // after the select
    const char* list;     // compact JSON of "list"
    int64_t cnt;          // -1: no "cnt"
  };
  const std::vector<Case> cases = {
      {"empty request", "{}", true, " LIMIT 0, 20 ",
       R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"bb"},{"id":5,"name":"e"}])", -1},
      {"one record, no count", R"({"recid":5,"recfield":"id","reqcnt":1})", true, " WHERE id=5 LIMIT 0, 20 ",
       R"([{"id":5,"name":"e"}])", -1},
      {"recid null is no recid", R"({"recid":null,"recfield":"id","posi":"1","num":2})", true, " LIMIT 1, 2 ",
       R"([{"id":2,"name":"b"},{"id":3,"name":"bb"}])", -1},
      {"search and count", R"({"searchval":"b","reqcnt":1})", true, " WHERE name like 'b%' LIMIT 0, 20 ",
       R"([{"id":2,"name":"b"},{"id":3,"name":"bb"}])", 2},
      {"count without maker", R"({"reqcnt":1,"num":1})", false, " LIMIT 0, 1 ", R"([{"id":1,"name":"a"}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue resp = NewSVObject();
    auto count = [&] { return Sprintf("select count(*) from %s", t); };
    auto [n, text, err] = h->QueryOrderby(
        J(c.req), resp, c.countMaker ? DAOTextMaker(count) : DAOTextMaker(), [&](SQLBuilder& b) { b.AddAny(Sel()); },
        [](SQLBuilder& b, const std::string& s) { b.AddAny("name like ").AddAny("'" + s + "%'"); }, nullptr,
        [](SQLBuilder& b) { b.OrderBy().AddAny("id"); });
    ASSERT_FALSE(err) << err.Text() << " " << text;
    EXPECT_EQ(text, Sel() + c.sqlTail.substr(0, c.sqlTail.find(" LIMIT")) + " ORDER BY id" +
                        c.sqlTail.substr(c.sqlTail.find(" LIMIT")));
    EXPECT_EQ(resp.ValueByName("list").AsJSONString(true), c.list);
    EXPECT_EQ(n, resp.ValueByName("list").Count());
    if (c.cnt < 0) {
      EXPECT_FALSE(resp.Exists("cnt"));
    } else {
      EXPECT_EQ(resp.AsInt64("cnt", -1), c.cnt);
    }
  }
  // Without an order callback the LIMIT follows the select directly.
  SuperValue resp = NewSVObject();
  auto [n, text, err] = h->Query(J("{}"), resp, nullptr, [&](SQLBuilder& b) { b.AddAny(Sel()); }, nullptr, nullptr);
  EXPECT_EQ(text, Sel() + " LIMIT 0, 20 ");
  EXPECT_EQ(n, 4);
}

TEST_P(DAOQuery, RecfieldIsChecked) {
  struct Case {
    const char* keys;
    const char* recfield;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"id", "id", true},
      {"id", "ID", true},
      {"id", "name", false},
      {"", "name", true},
      {"", "id or 1=1", false},
      {"", "id=id;--", false},
      {"", "", false},
      {"id;name", "name", true},
      {"", "null", false},
      // Only columns of the listing: a bare function name would probe the session.
      {"", "current_user", false},
      {"", "CURRENT_TIMESTAMP", false},
      {"", "nosuch", false},
      {"", "NAME", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recfield);
    h->Keyfields = c.keys;
    SuperValue req = NewSVObject();
    req.SetKeyValues("recid", "b", "recfield", c.recfield);
    SuperValue resp = NewSVObject();
    auto [n, text, err] =
        h->QueryOrderby(req, resp, nullptr, [&](SQLBuilder& b) { b.AddAny(Sel()); }, nullptr, nullptr, nullptr);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_EQ(text, "");
      EXPECT_FALSE(resp.Exists("list"));
    }
  }
}

TEST_P(DAOQuery, RecfieldMayBeQualified) {
  SuperValue req = NewSVObject();
  req.SetKeyValues("recid", Any::Int64(2), "recfield", t + ".id");
  SuperValue resp = NewSVObject();
  auto [n, text, err] =
      h->QueryOrderby(req, resp, nullptr, [&](SQLBuilder& b) { b.AddAny(Sel()); }, nullptr, nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(resp.AsJSONString(true), R"({"list":[{"id":2,"name":"b"}]})");
}

// The column check of a listing whose WHERE holds an OR reads no rows.
TEST_P(DAOQuery, RecfieldCheckOfAListingWithAnOr) {
  Watch();
  const std::string sel = Sel() + " WHERE name='a' or name='b'";
  struct Case {
    const char* recfield;
    bool ok;
  };
  for (const Case c : {Case{"id", true}, Case{"NAME", true}, Case{"nosuch", false}}) {
    SCOPED_TRACE(c.recfield);
    queries.clear();
    SuperValue req = NewSVObject();
    req.SetKeyValues("recid", Any::Int64(2), "recfield", c.recfield);
    SuperValue resp = NewSVObject();
    auto [n, text, err] = h->QueryOrderby(
        req, resp, nullptr, [&](SQLBuilder& b) { b.AddAny(Sel()).Where().AddAny("name='a' or name='b'"); }, nullptr,
        nullptr, nullptr);
    EXPECT_EQ(!err, c.ok) << err.Text();
    ASSERT_FALSE(queries.empty());
    EXPECT_TRUE(queries[0].starts_with(sel)) << queries[0];
    EXPECT_EQ(Rows(queries[0]).size(), 0u) << queries[0];
    EXPECT_EQ(queries.size(), c.ok ? 2u : 1u) << "the probe, then the listing when the name is a column";
  }
}

// A condition joins a listing's own WHERE as a whole, whatever ORs either
// holds: unparenthesised, "name='a' or name='b' AND id=2" would also give a.
TEST_P(DAOQuery, ConditionsJoinAListingWithAnOr) {
  auto listing = [&](SQLBuilder& b) { b.AddAny(Sel()).Where().AddAny("name='a' or name='b'"); };
  auto search = [](SQLBuilder& b, const std::string& s) { b.AddAny(s); };
  struct Case {
    const char* name;
    const char* req;
    std::string tail;  // after the select
    const char* list;
  };
  const std::vector<Case> cases = {
      {"record id", R"({"recid":2,"recfield":"id"})", " WHERE (name='a' or name='b') AND (id=2) LIMIT 0, 20 ",
       R"([{"id":2,"name":"b"}])"},
      {"search with an or", R"({"searchval":"id=1 or id=5"})",
       " WHERE (name='a' or name='b') AND (id=1 or id=5) LIMIT 0, 20 ", R"([{"id":1,"name":"a"}])"},
      {"no condition", "{}", " WHERE name='a' or name='b' LIMIT 0, 20 ",
       R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuperValue resp = NewSVObject();
    auto [n, text, err] = h->QueryOrderby(J(c.req), resp, nullptr, listing, search, nullptr,
                                          [](SQLBuilder& b) { b.OrderBy().AddAny("id"); });
    ASSERT_FALSE(err) << err.Text() << " " << text;
    EXPECT_EQ(text,
              Sel() + c.tail.substr(0, c.tail.find(" LIMIT")) + " ORDER BY id" + c.tail.substr(c.tail.find(" LIMIT")));
    EXPECT_EQ(resp.ValueByName("list").AsJSONString(true), c.list);
  }
  // The same join in QueryCustom, its count made without the listing.
  int64_t counted = -1;
  SuperValue list = NewSVArray();
  auto [n, text, err] =
      h->QueryCustom([&] { return Sprintf("select count(*) from %s", t); }, listing,
                     [](SQLBuilder& b) { b.AddAny("id=1 or id=5"); }, [](SQLBuilder& b) { b.OrderBy().AddAny("id"); },
                     nullptr, nullptr, nullptr, [&] { return list; }, [&](int64_t v) { counted = v; });
  ASSERT_FALSE(err) << err.Text() << " " << text;
  EXPECT_EQ(text, Sel() + " WHERE (name='a' or name='b') AND (id=1 or id=5) ORDER BY id");
  EXPECT_EQ(list.AsJSONString(true), R"([{"id":1,"name":"a"}])");
  EXPECT_EQ(counted, 2);
}

TEST_P(DAOQuery, UnsignedBeyondInt64IsPackedExactly) {
  if (!IsMy()) GTEST_SKIP() << "SQLite has no unsigned 64-bit integers (they are refused on writing)";
  std::string u = Table("dao_u");
  Exec(Sprintf("create table %s (id integer primary key, u bigint unsigned)", u));
  auto [wn, wtext, werr] = h->InsertEx2(J(R"({"id":1,"u":"18446744073709551615"})"), u);
  ASSERT_FALSE(werr) << wtext;
  Exec(Sprintf("insert into %s values (2, 9223372036854775807)", u));
  SuperValue list = NewSVArray();
  auto [n, err] = h->ListEx(Sprintf("select id, u from %s order by id", u), [&] { return list; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(list.AsJSONString(true), R"([{"id":1,"u":"18446744073709551615"},{"id":2,"u":9223372036854775807}])");
}

TEST_P(DAOQuery, QueryCustomPagingAndConditions) {
  struct Case {
    std::pair<int64_t, int64_t> page;
    bool ownWhere;
    std::string tail;
    int64_t n;
  };
  const std::vector<Case> cases = {
      {{-1, 10}, false, " WHERE id>1", 3},
      {{0, 0}, false, " WHERE id>1", 3},
      {{1, 1}, false, " WHERE id>1 LIMIT 1, 1 ", 1},
      {{0, 2}, true, " WHERE id>1 LIMIT 0, 2 ", 2},
  };
  for (const auto& c : cases) {
    int64_t counted = -1;
    std::vector<std::string> texts;
    auto [n, text, err] =
        h->QueryCustom([&] { return Sprintf("select count(*) from %s", t); }, [&](SQLBuilder& b) { b.AddAny(Sel()); },
                       [&](SQLBuilder& b) {
                         if (c.ownWhere) b.Where();
                         b.AddAny("id>1");
                       },
                       nullptr, [&] { return c.page; }, nullptr, [&](std::string& s) { texts.push_back(s); },
                       [] { return NewSVArray(); }, [&](int64_t v) { counted = v; });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(n, c.n);
    if (!c.ownWhere) {
      EXPECT_EQ(text, Sel() + c.tail);
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_EQ(texts[0], Sprintf("select count(*) from %s WHERE id>1", t));
    }
  }
  // A failing count ends the listing with its text.
  auto [n, text, err] = h->QueryCustomEx([] { return std::string("select count(*) from no_such_table_dao"); },
                                         [&] { return Sel(); }, nullptr, nullptr, [] { return NewSVArray(); }, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "select count(*) from no_such_table_dao");
  SuperValue target = NewSVArray();
  EXPECT_EQ(h->QueryData(Sel(), target).first, 4);
}

TEST_P(DAOQuery, ListExLimitsAndTargets) {
  h->MaxPackageRowCount = 3;
  bool made = false;
  auto [n, err] = h->ListEx(Sel(), [&] {
    made = true;
    return NewSVArray();
  });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), "查询数量(4)超出最大允许打包数量(3)");
  EXPECT_FALSE(made);
  h->MaxPackageRowCount = 4;
  SuperValue arr = NewSVArray();
  arr.AppendObject().SetKeyValue("held", Any(int64_t(1)));
  EXPECT_EQ(h->ListEx(Sel(), [&] { return arr; }).first, 5) << "elements held before count too";
  h->MaxPackageRowCount = 0;
  SuperValue obj = NewSVObject();
  EXPECT_EQ(h->ListEx(Sel() + " order by id desc", [&] { return obj; }).first, 1);
  EXPECT_EQ(obj.AsJSONString(true), R"({"id":5,"name":"e"})");
  SuperValue first = NewSVObject();
  EXPECT_EQ(h->FirstRecordAsJSON(Sel() + " where id<4 order by id", [&] { return first; }).first, 3);
  EXPECT_EQ(first.AsJSONString(true), R"({"id":1,"name":"a"})");
  // Callbacks rename, change and skip cells; List reports errors only to its callback.
  SuperValue cb = NewSVArray();
  h->QueryPackLowerFieldName = false;
  h->ListEx(
      Sprintf("select id as ID, name from %s where id=1", t), [&] { return cb; },
      [](const SuperValue&, std::string& name, SqlValue& cell, const SqlRow& row, bool& skip) {
        EXPECT_EQ(row.size(), 2u);
        if (name == "name") skip = true;
        if (name == "ID") cell = SqlValue(Any(int64_t(42)));
      });
  EXPECT_EQ(cb.AsJSONString(true), R"([{"ID":42}])");
  std::vector<std::string> errs;
  EXPECT_TRUE(h->List(
      "select * from no_such_table_dao", [] { return NewSVArray(); },
      [&](const Error& e) { errs.push_back(e.Text()); }));
  EXPECT_EQ(errs.size(), 1u);
}

TEST_P(DAOQuery, PackingCells) {
  std::string p = Table("dao_pack");
  if (IsMy()) {
    Exec(Sprintf("create table %s (id int, b bit(1), at datetime(3), n varchar(8), f double, bl blob)", p));
    Exec(
        Sprintf("insert into %s values (1, b'1', '2024-03-05 07:08:09.120', NULL, 2.5, 'xyz'), "
                "(2, b'0', '2024-03-05 07:08:09', 'n', -1, x'0102')",
                p));
  } else {
    Exec(Sprintf("create table %s (id integer, b blob, at datetime, n text, f real, bl blob)", p));
    Exec(
        Sprintf("insert into %s values (1, x'01', '2024-03-05 07:08:09.120', NULL, 2.5, 'xyz'), "
                "(2, x'00', '2024-03-05 07:08:09', 'n', -1, x'0102')",
                p));
  }
  SuperValue arr = NewSVArray();
  auto [n, err] = h->ListEx(Sprintf("select * from %s order by id", p), [&] { return arr; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(arr.ValueByIndex(0).AsJSONString(true),
            R"({"id":1,"b":true,"at":"2024-03-05 07:08:09.12","f":2.5,"bl":"xyz"})");
  EXPECT_EQ(arr.ValueByIndex(1).AsJSONString(true),
            R"({"id":2,"b":false,"at":"2024-03-05 07:08:09","n":"n","f":-1,"bl":"\u0001\u0002"})");
  // Fewer names than cells.
  SuperValue o = NewSVObject();
  EXPECT_EQ(JsonCopyFromRowAndColumnWithCb0(o, SqlRow{SqlValue(Any(1)), SqlValue(Any(2))}, {"a"}, nullptr, true).Text(),
            "columns is less than row");
  EXPECT_EQ(o.Count(), 0);
  EXPECT_EQ(
      JsonCopyFromRowsAndColumnWithCb3Ex(o, {SqlRow{SqlValue(Any(1)), SqlValue(Any(2))}}, {"a"}, nullptr, true).Text(),
      "columns is less than row");
}

TEST_P(DAOQuery, ValuesCountsStatements) {
  EXPECT_EQ(h->GetFirstValAsString("select name from " + t + " where id=?", "d", {Any(2)}),
            (std::pair<std::string, Error>("b", Error())));
  EXPECT_EQ(h->GetFirstValAsString(Sel() + " where id=9", "d").first, "d");
  EXPECT_EQ(h->GetFirstValAsInt64("select max(id) from " + t, -1).first, 5);
  auto [v, verr] = h->GetFirstValAsInt64("select x from no_such_table_dao", -7);
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(verr);
  EXPECT_EQ(h->GetFirstRow(Sel() + " where id=3").first.size(), 2u);
  EXPECT_EQ(h->RecordCount(Sel()).first, 4);
  int64_t seen = 0;
  EXPECT_EQ(h->RangeRows(Sel(), [&](const SqlRow&, const Error&) { return ++seen < 2; }).first, 2);
  ASSERT_FALSE(h->PrepareDBConn());
  EXPECT_TRUE(h->AssertNoRecord(*h->DBConn, "exists", "select * from no_such_table_dao"));
  EXPECT_FALSE(h->AssertNoRecord(*h->DBConn, "exists", Sel() + " where id=9"));
  EXPECT_EQ(h->AssertNoRecord(*h->DBConn, "exists", Sel()).Text(), "exists");
  auto [bn, btext, berr] = h->ExecuteBatchSQL({" \t\r\n", Sprintf("update %s set name='z' where id=1", t)});
  EXPECT_EQ(bn, 1);
  EXPECT_FALSE(berr);
  auto [en, etext, eerr] = h->ExecSQL("delete from no_such_table_dao");
  EXPECT_EQ(en, -1);
  EXPECT_EQ(etext, "delete from no_such_table_dao");
  EXPECT_TRUE(eerr);
}

Any pojoKey(const SqlRow& row) { return Any(row.at(0).AsInt64(0)); }
const Pojo* pojoOf(const Any& v) {
  auto b = v.ObjAs<RecordBox<Pojo>>();
  return b ? &b->value : nullptr;
}

TEST_P(DAOQuery, ReloadPojoListMap) {
  utils::GSyncMapGroup m;
  auto maker = [] { return BoxRecord(Pojo{}); };
  ASSERT_FALSE(h->ReloadPojoListMap(Sel(), maker, pojoKey, m));
  EXPECT_EQ(m.Count(), 4);
  Any before = m.Get(Any(int64_t(2)));
  ASSERT_TRUE(pojoOf(before));
  EXPECT_EQ(pojoOf(before)->name, "b");

  Exec(Sprintf("delete from %s where id=3", t));
  Exec(Sprintf("update %s set name='b2' where id=2", t));
  ASSERT_FALSE(h->ReloadPojoListMap(Sel(), maker, pojoKey, m));
  EXPECT_EQ(m.Count(), 3);
  EXPECT_FALSE(m.Contain(Any(int64_t(3)))) << "its row vanished";
  EXPECT_EQ(pojoOf(m.Get(Any(int64_t(2))))->name, "b2");
  EXPECT_EQ(pojoOf(before)->name, "b") << "the object a reader holds is never written";
  EXPECT_EQ(pojoOf(m.Get(Any(int64_t(2))))->flag, 0);

  EXPECT_TRUE(h->ReloadPojoListMap("select id, name from no_such_table_dao", maker, pojoKey, m));
  EXPECT_EQ(m.Count(), 3) << "a failed query removes nothing";
}

INSTANTIATE_TEST_SUITE_P(Drivers, DAOQuery, ::testing::Values("sqlite3", "mysql"), dbtest::DriverName);

// Readers of the map while another task reloads it.
class ConcurrencyDAOReload : public DAOQuery {};

TEST_P(ConcurrencyDAOReload, ReadersSeeWholeObjects) {
  utils::GSyncMapGroup m;
  auto maker = [] { return BoxRecord(Pojo{}); };
  ASSERT_FALSE(h->ReloadPojoListMap(Sel(), maker, pojoKey, m));
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (int64_t k : {1, 2, 5}) {
          Any hold = m.Get(Any(k));
          if (const Pojo* q = pojoOf(hold)) {
            EXPECT_EQ(q->id, k);
            EXPECT_FALSE(q->name.empty());
            ++reads;
          }
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    Exec(Sprintf("update %s set name='%s' where id=2", t, i % 2 ? std::string("odd") : std::string("even")));
    Error err = h->ReloadPojoListMap(Sel(), maker, pojoKey, m);
    EXPECT_FALSE(err) << err.Text();
    if (err) break;
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(pojoOf(m.Get(Any(int64_t(2))))->name, "odd");
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyDrivers, ConcurrencyDAOReload, ::testing::Values("sqlite3", "mysql"),
                         dbtest::DriverName);

}  // namespace
}  // namespace ephgate::db
