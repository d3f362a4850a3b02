#pragma once
// A DAOHelper on a data source of the test's own, on both drivers, with
// readers of table contents for the checks.
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "db/dao_helper.h"
#include "db/datasource.h"
#include "db_test_util.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace dbtest {

using ephgate::Any;
using ephgate::Sprintf;
using ephgate::db::DAOHelper;
using ephgate::value::SuperValue;

inline SuperValue J(const std::string& text) {
  auto [v, err] = ephgate::value::NewSVFromBuf(text);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return v;
}

class DAO : public BothDrivers {
 protected:
  void SetUp() override {
    BothDrivers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ds = UniqueName("ds");
    // MariaDB names are quoted, so the prefix and suffix reach the texts.
    ephgate::db::RegisterDatasourceConfig(
        {ds, conn, driver, IsMy() ? "mysql" : "sqlite", IsMy() ? "`" : "", IsMy() ? "`" : ""});
    h = NewHelper();
  }
  void TearDown() override {
    h.reset();
    BothDrivers::TearDown();
  }
  std::unique_ptr<DAOHelper> NewHelper() { return std::make_unique<DAOHelper>(ds, ds, ""); }
  void Exec(const std::string& sql) {
    auto [r, err] = db->Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // The rows as "a|b|NULL", in the query's order.
  std::vector<std::string> Rows(const std::string& sql, const DBPtr& on = nullptr) {
    std::vector<std::string> out;
    auto [rows, err] = (on ? on : db)->Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    if (err) return out;
    std::vector<Any> cells;
    while (rows->Next()) {
      EXPECT_FALSE(rows->ScanAny(cells));
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) line += "|";
        line += cells[i].IsNil() ? std::string("NULL") : Sprintf("%v", cells[i]);
      }
      out.push_back(line);
    }
    return out;
  }
  int64_t Count(const std::string& table, const DBPtr& on = nullptr) {
    auto r = Rows("select count(*) from " + table, on);
    return r.size() == 1 ? ephgate::utils::StrToInt64Def(r[0], -1) : -1;
  }
  // Records the helper connection's queries and statements from now on.
  void Watch() {
    ASSERT_FALSE(h->PrepareDBConn());
    h->DBConn->OnQrySQLFunc = [this](std::string& s, const ephgate::AnyList&) { queries.push_back(s); };
    h->DBConn->OnExecSQLFunc = [this](std::string& s, const ephgate::AnyList&) { execs.push_back(s); };
  }

  std::string ds;
  std::unique_ptr<DAOHelper> h;
  std::vector<std::string> queries, execs;
};

}  // namespace dbtest
