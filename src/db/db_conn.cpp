#include "db/db_conn.h"

#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "db/sql_builder.h"
#include "db/statement_cache.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::db {

namespace {

std::mutex gateMu;
// Guarded by gateMu; never destroyed, as statement tasks may still pass it at exit.
NoDestructor<utils::BlockCounterPtr> gate;

const char* const kNoTx = "None tx!";
const char* const kNeedKeys = "需要指定更新主键的值";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::vector<std::string> splitAll(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + sep.size();
  }
}

}  // namespace

void SetDBBlockCounter(utils::BlockCounterPtr g) {
  std::lock_guard lk(gateMu);
  *gate = std::move(g);
}

utils::BlockCounterPtr DBBlockCounter() {
  std::lock_guard lk(gateMu);
  return *gate;
}

bool IsDBError(const Error& err) { return sql::IsNetworkError(err); }

DBConn::DBConn(sql::DBPtr db, std::string drivername, std::string dbtype)
    : db_(std::move(db)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {
  if (auto g = DBBlockCounter()) block_ = g->BeginUse2();
  Resetfunc();
}

DBConn::~DBConn() {
  if (currTx_) (void)currTx_->Rollback();  // a destructor has no one to tell
  if (block_) block_->EndUse();
}

DBConnPtr NewDBConnWithDriverName(sql::DBPtr db, const std::string& drivername, const std::string& dbtype) {
  return std::make_shared<DBConn>(std::move(db), drivername, dbtype);
}

Dialect DBConn::SQLDialect() const { return db_ ? db_->GetDialect() : sql::MySQLDialect; }

Error DBConn::Ping() { return db_ ? db_->Ping() : sql::ErrDBClosed; }

void DBConn::Resetfunc() {
  queryfunc_ = [this](const std::string& s, const AnyList& a) { return queryWithDB(s, a); };
  execfunc_ = [this](const std::string& s, const AnyList& a) { return execWithDB(s, a); };
}

std::pair<sql::RowsPtr, Error> DBConn::queryWithDB(const std::string& sql, const AnyList& args) {
  std::string text = sql;
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  if (!db_) return {nullptr, sql::ErrDBClosed};
  return db_->Query(text, args);
}

std::pair<sql::ExecResult, Error> DBConn::execWithDB(const std::string& sql, const AnyList& args) {
  std::string text = sql;
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  if (!db_) return {{}, sql::ErrDBClosed};
  return db_->Exec(text, args);
}

std::pair<sql::RowsPtr, Error> DBConn::queryWithTx(const std::string& sql, const AnyList& args) {
  std::string text = sql;
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  if (!currTx_) return {nullptr, Error::New(kNoTx)};
  return currTx_->Query(text, args);
}

std::pair<sql::ExecResult, Error> DBConn::execWithTx(const std::string& sql, const AnyList& args) {
  std::string text = sql;
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  if (!currTx_) return {{}, Error::New(kNoTx)};
  return currTx_->Exec(text, args);
}

void DBConn::noteSQL(const std::string& sql) {
  if (block_) block_->SetDebugInfo(Sprintf("[%s]:%s", utils::NowString(), sql));
}

Error DBConn::BeginTrans() {
  if (currTx_) return Error::New("a transaction is open already");
  if (!db_) return sql::ErrDBClosed;
  auto [tx, err] = db_->Begin();
  if (err) return err;
  currTx_ = std::move(tx);
  queryfunc_ = [this](const std::string& s, const AnyList& a) { return queryWithTx(s, a); };
  execfunc_ = [this](const std::string& s, const AnyList& a) { return execWithTx(s, a); };
  return {};
}

Error DBConn::endTrans(bool commit) {
  Resetfunc();
  if (!currTx_) return Error::New(kNoTx);
  auto tx = std::move(currTx_);
  currTx_ = nullptr;
  return commit ? tx->Commit() : tx->Rollback();
}

Error DBConn::Commit() { return endTrans(true); }
Error DBConn::RollBack() { return endTrans(false); }

Error DBConn::AutoDoneTrans() {
  if (!currTx_) return {};
  return lastOperaErr_ ? RollBack() : Commit();
}

Error DBConn::Close() {
  // The unfinished transaction is abandoned either way; Close reports the handle.
  if (currTx_) (void)RollBack();
  if (block_) {
    block_->EndUse();
    block_ = nullptr;
  }
  if (CloseDBFlag == 1 && db_) return db_->Close();
  return {};
}

std::pair<sql::RowsPtr, Error> DBConn::Query(const std::string& sql, const AnyList& args) {
  noteSQL(sql);
  auto res = queryfunc_(sql, args);
  lastOperaErr_ = res.second;
  noteResult(sql, res.second);
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(sql, res.second, args);
  return res;
}

std::pair<sql::ExecResult, Error> DBConn::Exec(const std::string& sql, const AnyList& args) {
  noteSQL(sql);
  auto res = execfunc_(sql, args);
  lastOperaErr_ = res.second;
  noteResult(sql, res.second);
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(sql, res.second, args);
  return res;
}

std::pair<int64_t, Error> DBConn::ExecSql(const std::string& sql, const AnyList& args) {
  auto [r, err] = Exec(sql, args);
  if (err) return {0, err};
  return {r.rowsAffected, Error()};
}

std::tuple<sql::RowsPtr, std::string, Error> DBConn::OpenProc(const std::string& name, const std::string& params) {
  std::string text;
  if (dbtype_ == "mysql")
    text = Sprintf("call %s (%s)", name, params);
  else if (dbtype_ == "mssql")
    text = Sprintf("exec %s %s", name, params);
  else
    return {nullptr, "", Errorf("unkown drivername:%s for DBConn.OpenProc %s %s", dbtype_, name, params)};
  auto [rows, err] = Query(text);
  return {std::move(rows), text, err};
}

// ---- readers -------------------------------------------------------------------
// A row that cannot be stepped to (the server lost, a value that fails to
// compute) ends a reader with that error, never as a short result.

std::pair<int64_t, Error> DBConn::RangeRows(const std::function<bool(const SqlRow&, const Error&)>& fn,
                                            const std::string& sql, const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {0, err};
  int64_t n = 0;
  while (rows->Next()) {
    auto [row, serr] = GetRowValues(*rows);
    ++n;
    if (!fn(serr ? SqlRow() : row, serr)) break;
  }
  return {n, rows->Err()};
}

std::pair<int64_t, Error> DBConn::RangeRowsEx(
    const std::function<bool(int64_t, const SqlRow&, const std::vector<std::string>&, const Error&)>& fn,
    const std::string& sql, const AnyList& args) {
  auto [rows, cols, err] = GetRowListWithColumns(sql, args);
  if (err) return {0, err};
  int64_t n = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    ++n;
    if (!fn(int64_t(i), rows[i], cols, Error())) break;
  }
  return {n, Error()};
}

std::pair<std::vector<SqlRow>, Error> DBConn::GetRowList(const std::string& sql, const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<SqlRow> list;
  while (rows->Next()) {
    auto [row, serr] = GetRowValues(*rows);
    if (serr) return {std::move(list), serr};
    list.push_back(std::move(row));
  }
  if (Error serr = rows->Err()) return {std::move(list), serr};
  lastRows_ = list;
  return {std::move(list), Error()};
}

std::tuple<std::vector<SqlRow>, std::vector<std::string>, Error> DBConn::GetRowListWithColumns(const std::string& sql,
                                                                                               const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, {}, err};
  auto [cols, cerr] = rows->Columns();
  if (cerr) return {{}, {}, cerr};
  std::vector<SqlRow> list;
  while (rows->Next()) {
    auto [row, serr] = GetRowValues(*rows);
    if (serr) return {std::move(list), std::move(cols), serr};
    list.push_back(std::move(row));
  }
  return {std::move(list), std::move(cols), rows->Err()};
}

std::pair<SqlRow, Error> DBConn::GetFirstRow(const std::string& sql, const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  if (!rows->Next()) return {{}, rows->Err()};
  return GetRowValues(*rows);
}

std::tuple<SqlRow, std::vector<std::string>, Error> DBConn::GetFirstRowWithColumns(const std::string& sql,
                                                                                   const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, {}, err};
  auto [cols, cerr] = rows->Columns();
  if (!rows->Next()) return {{}, {}, rows->Err()};
  auto [row, serr] = GetRowValues(*rows);
  return {std::move(row), std::move(cols), serr};
}

std::pair<std::optional<SqlValue>, Error> DBConn::GetFirstVal(const std::string& sql, const AnyList& args) {
  auto [row, err] = GetFirstRow(sql, args);
  if (err) return {std::nullopt, err};
  if (row.empty()) return {std::nullopt, Error()};
  return {row[0], Error()};
}

std::string DBConn::GetFirstValAsStr(const std::string& def, const std::string& sql, const AnyList& args) {
  auto [v, err] = GetFirstVal(sql, args);
  if (err || !v) return def;
  return v->AsString(def);
}

int64_t DBConn::GetFirstValAsInt64(int64_t def, const std::string& sql, const AnyList& args) {
  auto [v, err] = GetFirstVal(sql, args);
  if (err || !v) return def;
  return v->AsInt64(def);
}

std::pair<std::vector<SqlValue>, Error> DBConn::GetColumnIdxVals(int64_t idx, const std::string& sql,
                                                                 const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<SqlValue> vals;
  while (rows->Next()) {
    auto [row, serr] = GetRowValues(*rows);
    if (serr) return {std::move(vals), serr};
    if (idx < 0 || size_t(idx) >= row.size()) {
      return {std::move(vals),
              Errorf("column index %d out of range: the result has %d columns", idx, int64_t(row.size()))};
    }
    vals.push_back(row[size_t(idx)]);
  }
  return {std::move(vals), rows->Err()};
}

namespace {

template <class T>
std::pair<std::vector<T>, Error> firstColumn(DBConn& c, const std::string& sql, const AnyList& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {{}, err};
  std::vector<T> list;
  while (rows->Next()) {
    T v{};
    if (Error serr = rows->Scan(v)) return {std::move(list), serr};
    list.push_back(std::move(v));
  }
  return {std::move(list), rows->Err()};
}

}  // namespace

std::pair<std::vector<std::string>, Error> DBConn::GetFirstColAsStringList(const std::string& sql,
                                                                           const AnyList& args) {
  return firstColumn<std::string>(*this, sql, args);
}
std::pair<std::vector<Time>, Error> DBConn::GetFirstColAsTimeList(const std::string& sql, const AnyList& args) {
  return firstColumn<Time>(*this, sql, args);
}
std::pair<std::vector<int64_t>, Error> DBConn::GetFirstColAsInt64List(const std::string& sql, const AnyList& args) {
  return firstColumn<int64_t>(*this, sql, args);
}

std::pair<int64_t, Error> DBConn::GetRowCount(const std::string& sql, const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {0, err};
  int64_t n = 0;
  while (rows->Next()) ++n;
  return {n, rows->Err()};
}

std::pair<std::vector<std::string>, Error> DBConn::GetColumns(const std::string& sql, const AnyList& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  return rows->Columns();
}

std::pair<std::vector<std::string>, Error> DBConn::GetColumnsByTable(const std::string& table) {
  return GetColumns(Sprintf("select * from %s where 1=0", table));
}

namespace {

constexpr auto kColumnsKept = std::chrono::seconds(1);
constexpr size_t kColumnTables = 64;

}  // namespace

void DBConn::noteResult(const std::string& sql, const Error& err) {
  if (!columns_.empty() && (err || sql::MayChangeSchema(sql))) columns_.clear();
}

std::pair<std::vector<std::string>, Error> DBConn::CachedColumnsByTable(const std::string& table) {
  auto now = std::chrono::steady_clock::now();
  auto it = columns_.find(table);
  if (it != columns_.end() && now - it->second.at < kColumnsKept) return {it->second.names, Error()};
  auto [names, err] = GetColumnsByTable(table);
  if (err) return {{}, err};
  if (columns_.size() >= kColumnTables) columns_.clear();
  columns_[table] = CachedColumns{names, now};
  return {std::move(names), Error()};
}

// ---- batches and steps ---------------------------------------------------------

std::tuple<int64_t, std::string, Error> DBConn::ExecuteBatchSQL(const std::vector<std::string>& sqls) {
  int64_t total = 0;
  for (const auto& raw : sqls) {
    std::string s = utils::Trim(raw);
    if (s.empty()) continue;
    auto [n, err] = ExecSql(s);
    if (err) return {-1, s, err};
    total += n;
  }
  return {total, "", Error()};
}

std::tuple<int64_t, std::string, Error> DBConn::ExecSqlsWithSpliter(const std::string& script, const std::string& sep) {
  return ExecuteBatchSQL(splitAll(script, sep));
}

std::tuple<int64_t, std::string, Error> DBConn::ExecuteBatchSQLWithTrans(const std::vector<std::string>& sqls) {
  // Without a transaction the batch would run half-way and stay half-done.
  if (Error err = BeginTrans()) return {-1, "", err};
  auto res = ExecuteBatchSQL(sqls);
  if (std::get<2>(res)) {
    (void)RollBack();  // the batch's own error is the answer
    return res;
  }
  // A failed commit lost the batch: it is reported, not dropped.
  if (Error err = Commit()) return {-1, "", err};
  return res;
}

int64_t DBConn::ExecuteBatchSQLEx(const std::function<bool(int64_t, const std::string&, const Error&)>& onErr,
                                  const std::vector<std::string>& sqls) {
  int64_t total = 0;
  for (size_t i = 0; i < sqls.size(); ++i) {
    std::string s = utils::Trim(sqls[i]);
    if (s.empty()) continue;
    auto [n, err] = ExecSql(s);
    if (err) {
      if (onErr && !onErr(int64_t(i), s, err)) break;
      continue;
    }
    total += n;
  }
  return total;
}

std::tuple<int64_t, std::string, Error> DBConn::ExecuteNextSQL(const StepFunc& step) {
  int idx = 0;
  int64_t last = 0;
  std::vector<SqlRow> lastRows;
  std::string lastSQL;
  while (true) {
    auto [kind, text] = step(idx, last, lastRows);
    if (text.empty()) return {last, lastSQL, Error()};
    Error err;
    if (kind != 0) {
      auto [rows, e] = GetRowList(text);
      err = e;
      if (!err) {
        last = int64_t(rows.size());
        lastRows = std::move(rows);
      }
    } else {
      auto [n, e] = ExecSql(text);
      err = e;
      if (!err) last = n;
    }
    ++idx;
    if (err) return {-1, text, err};
    lastSQL = text;
  }
}

std::tuple<int, int64_t, std::string, Error> DBConn::ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& up,
                                                                             const std::string& keyFields,
                                                                             const std::string& table) {
  up.SQLDialect = SQLDialect();
  Error own;
  int upType = 0;
  std::string exists;
  std::optional<RecUpdateUpbuilder> beforeInsert;
  auto [n, text, err] =
      ExecuteNextSQL([&](int idx, int64_t last, const std::vector<SqlRow>&) -> std::pair<int, std::string> {
        if (own) return {0, ""};
        if (idx == 0) {
          // Every listed key needs a value: a record missing one must not reach
          // the rows that match only the others.
          std::string cond = up.HasAllKeys(keyFields) ? up.BuildWhere(keyFields) : "";
          if (cond.empty()) {
            own = Error::New(kNeedKeys);
            return {0, ""};
          }
          exists = Sprintf("select 1 as id from %s where %s", table, cond);
          return {1, exists};
        }
        if (idx == 1) {
          if (last > 0) {
            upType = 1;
            return {0, up.BuildUpdate(table, keyFields)};
          }
          upType = 2;
          beforeInsert = up;  // the values as they were before the insert's own were added
          return {0, up.BuildInsert(table)};
        }
        return {0, ""};
      });
  if (own) return {0, 0, "", own};
  // Another writer inserted the key between the look-up and the insert: the
  // write becomes the update of that row, once. A table without a unique key
  // never refuses the insert.
  if (upType == 2 && err && sql::IsDuplicateKeyError(err)) {
    auto [found, ferr] = GetRowCount(exists);
    if (!ferr && found > 0) {
      std::string update = beforeInsert->BuildUpdate(table, keyFields);
      auto [un, uerr] = ExecSql(update);
      return {1, uerr ? -1 : un, update, uerr};
    }
  }
  return {upType, n, text, err};
}

std::tuple<int64_t, std::string, Error> DBConn::ExecuteUpOrInsertByDB(RecUpdateUpbuilder& up,
                                                                      const std::string& keyFields,
                                                                      const std::string& table) {
  auto [t, n, text, err] = ExecuteUpOrInsertByDBEx(up, keyFields, table);
  (void)t;
  return {n, text, err};
}

std::tuple<int64_t, std::string, Error> DBConn::ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& up) {
  std::string keys = up.KeyFields, table = up.Uptablename;
  return ExecuteUpOrInsertByDB(up, keys, table);
}

// ---- table checks --------------------------------------------------------------

std::pair<int, Error> DBConn::CheckTableIsExists(const std::string& table) {
  auto [n, err] = ExecSql(Sprintf("select 1 from %s where 1=0", table));
  (void)n;
  if (err) return {0, err};
  return {1, Error()};
}

std::pair<std::string, Error> DBConn::CheckCreateTable2(const std::string& table, const std::string& script) {
  auto [ok, err] = CheckTableIsExists(table);
  (void)ok;
  if (!err) return {"", Error()};
  if (IsDBError(err)) return {"", err};
  std::string s = script;
  replaceAll(s, "$rep_table$", table);
  auto [n, failed, berr] = ExecuteBatchSQL(splitAll(s, ";"));
  (void)n;
  if (berr && berr.Text().find("Error 1050") != std::string::npos) return {"", Error()};
  if (berr) return {failed, berr};
  return {"", Error()};
}

Error DBConn::CheckTableFieldIsExists(const std::string& table, const std::string& field) {
  return ExecSql(Sprintf("select %s from %s where 1=0", field, table)).second;
}

std::pair<std::string, Error> DBConn::CheckCreateTableField(const std::string& table, const std::string& field,
                                                            const std::string& script) {
  Error err = CheckTableFieldIsExists(table, field);
  if (!err) return {"", Error()};
  if (IsDBError(err)) return {"", err};
  auto [n, failed, berr] = ExecSqlsWithSpliter(script, ";");
  (void)n;
  return {failed, berr};
}

std::pair<std::string, Error> DBConn::CheckCreateTableField2(const std::string& table, const std::string& field,
                                                             const std::string& type, const std::string& defValue,
                                                             bool allowNull, const std::string& after) {
  Error err = CheckTableFieldIsExists(table, field);
  if (!err) return {"", Error()};
  if (IsDBError(err)) return {"", err};
  std::string text = MakeAddFieldSQL(table, field, type, defValue, allowNull, after);
  auto [n, e] = ExecSql(text);
  (void)n;
  if (e) return {text, e};
  return {"", Error()};
}

}  // namespace ephgate::db
