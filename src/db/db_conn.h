#pragma once
// DBConn: one object through which the database layer runs every query and
// statement on a shared database handle. The query and statement paths are
// switched between the handle and an open transaction, so the same calls run
// inside or outside a transaction; hooks see each SQL text before and after
// it runs; readers turn rows into SqlValue lists or typed lists; batches stop
// at the first failing statement with -1, that statement and its error.
//
// Arguments are bound by the driver ("?" placeholders), never spliced. One
// task uses a DBConn at a time; the handle may be shared by many.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/any.h"
#include "db/rec_update_builder.h"
#include "db/sql.h"
#include "db/sql_value.h"
#include "utils/block_counter.h"

namespace ephgate::db {

// The optional gate that limits how many DBConn objects exist at once
// (absent unless set).
void SetDBBlockCounter(utils::BlockCounterPtr gate);
utils::BlockCounterPtr DBBlockCounter();

// Whether the error says the link to the server failed, as opposed to an
// error the server reported for a statement.
bool IsDBError(const Error& err);

class DBConn {
 public:
  using QueryFunc = std::function<std::pair<sql::RowsPtr, Error>(const std::string&, const AnyList&)>;
  using ExecFunc = std::function<std::pair<sql::ExecResult, Error>(const std::string&, const AnyList&)>;
  // (step index, last result, last rows) -> (kind: 0 statement, else query; SQL text, "" ends).
  using StepFunc = std::function<std::pair<int, std::string>(int, int64_t, const std::vector<SqlRow>&)>;

  DBConn(sql::DBPtr db, std::string drivername, std::string dbtype);
  ~DBConn();
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  // 1: Close closes the handle; other values leave it open for its other users.
  int64_t CloseDBFlag = 1;
  std::function<void(const std::string&, const Error&, const AnyList&)> OnAfterExecuteSQLFunc;
  std::function<void(std::string&, const AnyList&)> OnExecSQLFunc;
  std::function<void(std::string&, const AnyList&)> OnQrySQLFunc;

  const std::string& DriverName() const { return drivername_; }
  const std::string& DBType() const { return dbtype_; }
  const sql::DBPtr& DB() const { return db_; }
  // The literal dialect of the handle's database, for builders.
  Dialect SQLDialect() const;
  Error Ping();
  void Resetfunc();
  Error LastOperaError() const { return lastOperaErr_; }
  bool InTrans() const { return currTx_ != nullptr; }
  // Refused while a transaction is open.
  Error BeginTrans();
  Error Commit();
  Error RollBack();
  Error AutoDoneTrans();
  Error Close();

  std::pair<sql::RowsPtr, Error> Query(const std::string& sql, const AnyList& args = {});
  std::pair<sql::ExecResult, Error> Exec(const std::string& sql, const AnyList& args = {});
  std::pair<int64_t, Error> ExecSql(const std::string& sql, const AnyList& args = {});
  std::tuple<sql::RowsPtr, std::string, Error> OpenProc(const std::string& name, const std::string& params);

  std::pair<int64_t, Error> RangeRows(const std::function<bool(const SqlRow&, const Error&)>& fn,
                                      const std::string& sql, const AnyList& args = {});
  std::pair<int64_t, Error> RangeRowsEx(
      const std::function<bool(int64_t, const SqlRow&, const std::vector<std::string>&, const Error&)>& fn,
      const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<SqlRow>, Error> GetRowList(const std::string& sql, const AnyList& args = {});
  std::tuple<std::vector<SqlRow>, std::vector<std::string>, Error> GetRowListWithColumns(const std::string& sql,
                                                                                         const AnyList& args = {});
  std::pair<SqlRow, Error> GetFirstRow(const std::string& sql, const AnyList& args = {});
  std::tuple<SqlRow, std::vector<std::string>, Error> GetFirstRowWithColumns(const std::string& sql,
                                                                             const AnyList& args = {});
  // No row gives (nullopt, none).
  std::pair<std::optional<SqlValue>, Error> GetFirstVal(const std::string& sql, const AnyList& args = {});
  std::string GetFirstValAsStr(const std::string& def, const std::string& sql, const AnyList& args = {});
  int64_t GetFirstValAsInt64(int64_t def, const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<SqlValue>, Error> GetColumnIdxVals(int64_t idx, const std::string& sql,
                                                           const AnyList& args = {});
  std::pair<std::vector<std::string>, Error> GetFirstColAsStringList(const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<Time>, Error> GetFirstColAsTimeList(const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<int64_t>, Error> GetFirstColAsInt64List(const std::string& sql, const AnyList& args = {});
  std::pair<int64_t, Error> GetRowCount(const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<std::string>, Error> GetColumns(const std::string& sql, const AnyList& args = {});
  std::pair<std::vector<std::string>, Error> GetColumnsByTable(const std::string& table);
  // GetColumnsByTable through a cache of this wrapper, for a record's
  // preparation: a table's columns are fetched again after a second, and all
  // are forgotten after any failed query or statement (a dropped or altered
  // table shows as one) and after a statement that may change a schema.
  std::pair<std::vector<std::string>, Error> CachedColumnsByTable(const std::string& table);
  // Rows of the most recent successful GetRowList.
  const std::vector<SqlRow>& LastRows() const { return lastRows_; }

  std::tuple<int64_t, std::string, Error> ExecuteBatchSQL(const std::vector<std::string>& sqls);
  std::tuple<int64_t, std::string, Error> ExecSqlsWithSpliter(const std::string& script, const std::string& sep);
  std::tuple<int64_t, std::string, Error> ExecuteBatchSQLWithTrans(const std::vector<std::string>& sqls);
  int64_t ExecuteBatchSQLEx(const std::function<bool(int64_t, const std::string&, const Error&)>& onErr,
                            const std::vector<std::string>& sqls);
  std::tuple<int64_t, std::string, Error> ExecuteNextSQL(const StepFunc& step);
  // Looks the key values up, then updates the row or inserts one:
  // (update type: 0 nothing ran, 1 update, 2 insert; rows affected; SQL text; error).
  // When the insert fails on a duplicate key because another writer inserted
  // the key meanwhile, the row is updated instead (once), so concurrent
  // writers of one key all succeed. A table without a primary or unique key
  // over the key fields cannot tell: concurrent writers may each insert a row.
  std::tuple<int, int64_t, std::string, Error> ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& up,
                                                                       const std::string& keyFields,
                                                                       const std::string& table);
  std::tuple<int64_t, std::string, Error> ExecuteUpOrInsertByDB(RecUpdateUpbuilder& up, const std::string& keyFields,
                                                                const std::string& table);
  std::tuple<int64_t, std::string, Error> ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& up);

  std::pair<int, Error> CheckTableIsExists(const std::string& table);
  std::pair<std::string, Error> CheckCreateTable2(const std::string& table, const std::string& script);
  Error CheckCreateTable(const std::string& table, const std::string& script) {
    return CheckCreateTable2(table, script).second;
  }
  Error CheckTableFieldIsExists(const std::string& table, const std::string& field);
  std::pair<std::string, Error> CheckCreateTableField(const std::string& table, const std::string& field,
                                                      const std::string& script);
  std::pair<std::string, Error> CheckCreateTableField2(const std::string& table, const std::string& field,
                                                       const std::string& type, const std::string& defValue,
                                                       bool allowNull, const std::string& after);

 private:
  std::pair<sql::RowsPtr, Error> queryWithDB(const std::string& sql, const AnyList& args);
  std::pair<sql::ExecResult, Error> execWithDB(const std::string& sql, const AnyList& args);
  std::pair<sql::RowsPtr, Error> queryWithTx(const std::string& sql, const AnyList& args);
  std::pair<sql::ExecResult, Error> execWithTx(const std::string& sql, const AnyList& args);
  void noteSQL(const std::string& sql);
  void noteResult(const std::string& sql, const Error& err);
  Error endTrans(bool commit);

  utils::BlockItemPtr block_;
  sql::DBPtr db_;
  sql::TxPtr currTx_;
  std::string drivername_;
  std::string dbtype_;
  std::vector<SqlRow> lastRows_;
  Error lastOperaErr_;
  QueryFunc queryfunc_;
  ExecFunc execfunc_;
  struct CachedColumns {
    std::vector<std::string> names;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, CachedColumns> columns_;
};

using DBConnPtr = std::shared_ptr<DBConn>;

DBConnPtr NewDBConnWithDriverName(sql::DBPtr db, const std::string& drivername, const std::string& dbtype);

}  // namespace ephgate::db
