#pragma once
// DAOHelper: the data-access object of the database layer. It writes JSON
// records to a table (member names mapped to fields, kept only when they are
// columns of the table, allowed by the whitelist and not on an ignore list),
// reads rows into JSON listings with counting and paging, writes lists of
// records, and backs tables up to the line format of DataBackup.
//
// Records and requests come from outside: every member, key, field, table and
// order name that reaches SQL from them is checked against the table's
// columns or the plain-identifier rule (IsPlainIdentifier) first.
//
// A helper has no lock and serves one task at a time. Its own connection is
// made by the first operation that needs one and lives until Close (also
// called by the destructor); helpers on one connection id share the cached
// database handle of the data-source layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/io.h"
#include "db/db_conn.h"
#include "db/rec_update_builder.h"
#include "db/sql_builder.h"
#include "db/sql_value.h"
#include "utils/gsync_map_group.h"
#include "value/super/super_value.h"

namespace ephgate::db {

class DAOHelper;
using DAOHelperPtr = std::shared_ptr<DAOHelper>;
using value::SuperValue;

// (count of rows affected, SQL text of the statement, error)
using WriteResult = std::tuple<int64_t, std::string, Error>;

// One write as AfterUpdateFuncEx sees it; the hook may change SQL and Err,
// which the write then reports.
struct DaoUpdateRecord {
  DAOHelper* Sender = nullptr;
  SuperValue Data;
  std::string UpdateTable;
  int Uptype = 0;  // 1 update, 2 insert, 3 delete, 0 nothing chosen
  int64_t Upcnt = 0;
  std::string SQL;
  Error Err;
};

// Called per cell while rows are packed into JSON: (target object, member
// name, cell, whole row, skip flag). It may rename, change or skip the cell.
using TPreProcessRecCB =
    std::function<void(const SuperValue& target, std::string& name, SqlValue& cell, const SqlRow& row, bool& skip)>;

using DAOCheckFunc = std::function<bool(DBConn&)>;
using DAOLastCheckFunc = std::function<bool(DBConn&, RecUpdateUpbuilder&)>;
using DAOStepFunc = std::function<WriteResult(DBConn&, RecUpdateUpbuilder&)>;
using DAOActionFunc = std::function<WriteResult(DBConn&)>;
// (connection, 1 before an UPDATE is built / 2 before an INSERT, builder)
using DAOBeforeUpFunc = std::function<bool(DBConn&, int, RecUpdateUpbuilder&)>;
// (builder, 1 update / 2 insert, record)
using DAOBatchBeforeUpFunc = std::function<bool(RecUpdateUpbuilder&, int, const SuperValue&)>;
using DAOTargetMaker = std::function<SuperValue()>;
using DAOTextMaker = std::function<std::string()>;
using DAOBuilderFunc = std::function<void(SQLBuilder&)>;
using DAOSearchFunc = std::function<void(SQLBuilder&, const std::string&)>;
using DAOPagingFunc = std::function<std::pair<int64_t, int64_t>()>;
using DAOCountFunc = std::function<void(int64_t)>;
using DAOSQLFuncEx = std::function<void(std::string&, int)>;
using DAOSQLFunc = std::function<void(std::string&)>;
using DAOErrFunc = std::function<void(const Error&)>;
using DAOBatchErrFunc = std::function<void(const std::string& sql, const Error&)>;
using DAORowFunc = std::function<bool(const SqlRow&, const Error&)>;
using DAORowExFunc = std::function<bool(int64_t, const SqlRow&, const std::vector<std::string>&, const Error&)>;
// Restore hooks: the column list (blank names are not written) and the
// failures (text, error); false stops the restore.
using DAOColumnsFunc = std::function<bool(DAOHelper&, const std::vector<std::string>&)>;
using DAORestoreErrFunc = std::function<bool(const std::string&, const Error&)>;

class DAOHelper {
 public:
  // The connection id of temporary connections, the data source (also the
  // connection id of the helper's own connection) and the database name put
  // in place of "$dbname$".
  DAOHelper(std::string connid, std::string datasourceid, std::string dbname);
  ~DAOHelper();
  DAOHelper(const DAOHelper&) = delete;
  DAOHelper& operator=(const DAOHelper&) = delete;

  std::string connid;
  std::string datasourceid;
  std::string repl_db_name;
  std::string Keyfields;
  std::string Updatetable;
  std::string IngoreInsertFields;
  std::string IngoreUpdateFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  bool QueryPackLowerFieldName = false;
  // JSON member name -> field name (texts).
  utils::GSyncMapGroup KeyFieldMap;
  // Largest number of rows ListEx packs; 0 or less: no limit.
  int64_t MaxPackageRowCount = 0;
  std::function<void(std::string&, Any&)> OnRecUpSetValue;
  std::function<bool(std::string&, Any&)> OnConvertSQLValueFunc;
  std::function<std::pair<bool, Any>(const std::string&)> OnGetParamFunc;
  std::function<void(DaoUpdateRecord&)> AfterUpdateFuncEx;
  std::function<void(DAOHelper&, const SuperValue&, int, int64_t, const std::string&, const Error&)> AfterUpdateFunc;
  // Lower-case columns of the table of the last record preparation. Absent:
  // fetched by every preparation; present but empty: no fetch, no column filter.
  std::optional<std::vector<std::string>> TableColumns;
  // Whitelist "a;b;id;"; a text of one character or none allows every field.
  std::string Fields;
  std::string DriverName;
  DBConnPtr DBConn;

  // ---- set-up ----
  // Member, field, member, field…; an odd count panics with "kv Pairs 长度必须是双数".
  DAOHelper& ConfKeyMap(const std::vector<std::string>& pairs);
  // "member=field;member2=field2".
  DAOHelper& ConfigKeyMapEx(const std::string& pieces);
  // Fields becomes the list, ";", Keyfields and ";" (empty text: every field).
  void ConfigFields(const std::string& fields);
  std::pair<bool, Any> GetParamVal(const std::string& name);
  void ResetForUpdate() {}
  Error PrepareDBConn();
  Error innerCheckPrepare();
  // Runs the action on the helper's connection, else on a temporary one.
  WriteResult innerAction(const DAOActionFunc& action);
  // Ends an open transaction (AutoDoneTrans) and lets the connection go; a
  // second call does nothing.
  Error Close();

  // ---- record writes ----
  WriteResult innerRecActionEx(const SuperValue& rec, const std::string& table, std::string ignore,
                               const DAOCheckFunc& check, const DAOLastCheckFunc& lastCheck, const DAOStepFunc& step);
  WriteResult InsertEx2(const SuperValue& rec, const std::string& table, const std::string& ignore = "",
                        const DAOCheckFunc& check = nullptr, const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult InsertEx(const SuperValue& rec, const std::string& ignore = "", const DAOCheckFunc& check = nullptr,
                       const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult Insert(const SuperValue& rec, const std::string& ignore = "",
                     const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult UpdateEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                        const std::string& ignore = "", const DAOCheckFunc& check = nullptr,
                        const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult UpdateEx(const SuperValue& rec, const std::string& ignore = "", const DAOCheckFunc& check = nullptr,
                       const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult InsertOrUpdateEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                                const std::string& ignoreUpdate, const std::string& ignoreInsert,
                                const DAOBeforeUpFunc& beforeUpCb = nullptr);
  WriteResult InsertOrUpdateEx(const SuperValue& rec, const DAOBeforeUpFunc& beforeUpCb = nullptr);
  WriteResult InsertOrUpdate(const SuperValue& rec, const std::string& ignoreUpdate = "",
                             const std::string& ignore = "", const DAOCheckFunc& check = nullptr,
                             const DAOLastCheckFunc& lastCheck = nullptr);
  WriteResult DeleteEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                        const std::function<void(RecUpdateUpbuilder&)>& cb = nullptr);
  WriteResult Delete(const SuperValue& rec, const std::string& keyfields,
                     const std::function<void(RecUpdateUpbuilder&)>& cb = nullptr);

  // ---- values, rows, counts, statements ----
  std::pair<std::string, Error> GetFirstValAsString(const std::string& sql, const std::string& def,
                                                    const AnyList& args = {});
  std::pair<int64_t, Error> GetFirstValAsInt64(const std::string& sql, int64_t def, const AnyList& args = {});
  std::pair<SqlRow, Error> GetFirstRow(const std::string& sql, const AnyList& args = {});
  std::pair<int64_t, Error> RangeRows(const std::string& sql, const DAORowFunc& fn);
  std::pair<int64_t, Error> RangeRowsEx(const std::string& sql, const DAORowExFunc& fn);
  std::pair<int64_t, Error> RecordCount(const std::string& sql);
  // On the given connection: the query's error, none for no row, else msg.
  Error AssertNoRecord(db::DBConn& conn, const std::string& msg, const std::string& sql);
  WriteResult ExecSQL(const std::string& sql);
  WriteResult ExecuteBatchSQL(const std::vector<std::string>& sqls);

  // ---- listings into JSON ----
  std::pair<int64_t, Error> FirstRecordAsJSON(const std::string& sql, const DAOTargetMaker& maker,
                                              const TPreProcessRecCB& cb = nullptr);
  std::pair<int64_t, Error> ListEx(const std::string& sql, const DAOTargetMaker& maker,
                                   const TPreProcessRecCB& cb = nullptr);
  // Errors go to onErr; always true.
  bool List(const std::string& sql, const DAOTargetMaker& maker, const DAOErrFunc& onErr = nullptr,
            const TPreProcessRecCB& cb = nullptr);
  WriteResult QueryCustomEx(const DAOTextMaker& countSQL, const DAOTextMaker& listSQL, const TPreProcessRecCB& cb,
                            const DAOSQLFuncEx& onSQL, const DAOTargetMaker& maker, const DAOCountFunc& onCount);
  std::pair<int64_t, Error> QueryData(const std::string& sql, const SuperValue& target,
                                      const TPreProcessRecCB& cb = nullptr);
  WriteResult QueryCustom(const DAOTextMaker& countSQL, const DAOBuilderFunc& onSelect,
                          const DAOBuilderFunc& onCondition, const DAOBuilderFunc& onOrder,
                          const DAOPagingFunc& onPaging, const TPreProcessRecCB& cb, const DAOSQLFunc& onSQL,
                          const DAOTargetMaker& maker, const DAOCountFunc& onCount);
  WriteResult QueryEx(const DAOTextMaker& countSQL, const DAOBuilderFunc& onSelect, const DAOBuilderFunc& onCondition,
                      const DAOPagingFunc& onPaging, const TPreProcessRecCB& cb, const DAOTargetMaker& maker,
                      const DAOCountFunc& onCount);
  WriteResult QueryOrderby(const SuperValue& req, const SuperValue& resp, const DAOTextMaker& countSQL,
                           const DAOBuilderFunc& onSelect, const DAOSearchFunc& onSearch,
                           const DAOBuilderFunc& onCondition, const DAOBuilderFunc& onOrder,
                           const TPreProcessRecCB& cb = nullptr);
  WriteResult Query(const SuperValue& req, const SuperValue& resp, const DAOTextMaker& countSQL,
                    const DAOBuilderFunc& onSelect, const DAOSearchFunc& onSearch, const DAOBuilderFunc& onCondition,
                    const TPreProcessRecCB& cb = nullptr);
  // Loads the rows into the map of records under the keys the key callback
  // gives. Each row fills a fresh object (a copy of the stored one, or a new
  // one from the maker) that replaces the stored object, so readers of the
  // map never see an object being written. When the record type has an
  // integer field tagged type:"loadflag", the stored objects whose rows the
  // query no longer returns are removed (not on a failed query).
  Error ReloadPojoListMap(const std::string& sql, const std::function<Any()>& maker,
                          const std::function<Any(const SqlRow&)>& key, utils::GSyncMapGroup& m);

  // ---- batches ----
  WriteResult BatchUpdate(const SuperValue& req, const std::string& table, const std::string& keyfields,
                          const std::string& ignoreUpdateFields, const std::string& ignoreInsertFields, int uptype,
                          const DAOBatchBeforeUpFunc& onBeforeUpFunc = nullptr);
  WriteResult BatchUpdateEx(const SuperValue& req, const std::string& ignoreFields, int uptype,
                            const DAOBatchBeforeUpFunc& onBeforeUpFunc = nullptr);
  WriteResult UpdateBatch(const SuperValue& req, const DAOBatchErrFunc& onErr = nullptr);

  // ---- table backup ----
  // One block of the backup format; the query's and the stream's errors are
  // returned (the block still ends with its empty line when the query fails).
  Error BackupTable(IWriter& w, const std::string& table, const std::string& keyfields);
  // Reads table blocks and writes their rows; (rows restored, last statement
  // error or the input's read error).
  std::pair<int64_t, Error> RestoreTable(IReader& r, const DAOColumnsFunc& onColumns = nullptr,
                                         const DAORestoreErrFunc& onErr = nullptr);

 private:
  WriteResult recAction(const SuperValue& rec, const std::string& table, std::string ignore, const DAOCheckFunc& check,
                        const DAOLastCheckFunc& lastCheck, const DAOStepFunc& step, bool allowEmpty);
  RecUpdateUpbuilder newBuilder() const;
  WriteResult afterStatement(DaoUpdateRecord& urec, const SuperValue& rec, int uptype, int64_t n,
                             const std::string& text, const Error& err);
  void setExtras(RecUpdateUpbuilder& up, const SuperValue& rec, const char* member) const;
};

// The shared handle of the connection id as a new DBConn that leaves the
// handle open when it closes.
std::pair<DBConnPtr, Error> GetDBConnVarDBName(const std::string& connid, const std::string& datasourceid,
                                               const std::string& dbname);
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& datasourceid);
// The member's native value set on the builder under the field name (nulls skipped).
void CheckSetUpdateVal2(RecUpdateUpbuilder& up, const SuperValue& rec, const std::string& field,
                        const std::string& member);

// Packing rows into JSON objects: NULL cells give no member, one byte 0/1 a
// boolean, other bytes text, times DateTimeString3, the rest by kind.
Error JsonCopyFromRowAndColumnWithCb0(const SuperValue& target, const SqlRow& row,
                                      const std::vector<std::string>& names, const TPreProcessRecCB& cb, bool lower);
Error JsonCopyFromRowAndColumnWithCb3(const SuperValue& target, const SqlRow& row,
                                      const std::vector<std::string>& names, const TPreProcessRecCB& cb);
Error JsonCopyFromRowsAndColumnWithCb3Ex(const SuperValue& target, const std::vector<SqlRow>& rows,
                                         const std::vector<std::string>& names, const TPreProcessRecCB& cb, bool lower);

// The backup line format: per table a table line ("name,keys"), a column
// line, one JSON array per row, and an empty line; lines end with CR LF.
class DataBackup {
 public:
  void ConfigWriter(IWriter* w) { w_ = w; }
  // Each returns the first write error of the stream so far.
  Error WriteTable(const std::string& table, const std::string& keyfields, const std::vector<std::string>& columns);
  Error WriteRow(const SqlRow& row);
  Error WriteLine(std::string_view s);
  Error Err() const { return err_; }

 private:
  Error write(std::string_view s);
  IWriter* w_ = nullptr;
  Error err_;
};

// The JSON text of one cell in a backup row.
std::string BackupCellJSON(const SqlValue& cell);

}  // namespace ephgate::db
