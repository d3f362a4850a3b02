// DAOHelper: set-up, connections and single-record writes.
#include "db/dao_helper.h"

#include "base/ascii.h"
#include "base/panic.h"
#include "db/dao_internal.h"
#include "db/datasource.h"
#include "db/sql_literal.h"
#include "logging/ilogger.h"

namespace ephgate::db {

namespace {

const char* const kOddPairs = "kv Pairs 长度必须是双数";

// Members that steer a write and are never written as columns.
bool isControlMember(const std::string& name) { return name == "__insert" || name == "__update" || name == "__uptype"; }

bool columnKnown(const std::vector<std::string>& cols, const std::string& field) {
  std::string f = AsciiLower(field);
  for (const auto& c : cols)
    if (c == f) return true;
  return false;
}

}  // namespace

namespace daointernal {

std::string Terminated(std::string s) {
  if (!s.empty() && s.back() != ';') s += ';';
  return s;
}

}  // namespace daointernal

std::pair<DBConnPtr, Error> GetDBConnVarDBName(const std::string& connid, const std::string& datasourceid,
                                               const std::string& dbname) {
  auto [handle, err] = OpenDBConnEx(connid, datasourceid, dbname);
  if (err) return {nullptr, err};
  std::string driver, dbtype;
  if (auto cfg = getDatasourceConfig(datasourceid)) {
    driver = cfg->drivername;
    dbtype = cfg->dbtype;
  }
  DBConnPtr c = NewDBConnWithDriverName(handle, driver, dbtype);
  // The handle is the connection id's shared one: closing this wrapper must leave it open.
  c->CloseDBFlag = 0;
  return {c, Error()};
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& datasourceid) {
  auto cfg = getDatasourceConfig(datasourceid);
  if (!cfg) return {"", ""};
  return {cfg->field_prefix, cfg->field_suffix};
}

void CheckSetUpdateVal2(RecUpdateUpbuilder& up, const SuperValue& rec, const std::string& field,
                        const std::string& member) {
  Any v = rec.VarByName(member.empty() ? field : member);
  if (v.IsNil()) return;
  up.SetValue(field, std::move(v));
}

DAOHelper::DAOHelper(std::string cid, std::string dsid, std::string dbname)
    : connid(std::move(cid)), datasourceid(std::move(dsid)), repl_db_name(std::move(dbname)) {}

DAOHelper::~DAOHelper() {
  // A helper dropped unclosed may lose its writes here: not in silence.
  if (Error err = Close()) logging::DefaultILogger()->Err(err);
}

DAOHelper& DAOHelper::ConfKeyMap(const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) Panic(kOddPairs);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) KeyFieldMap.Set(Any(pairs[i]), Any(pairs[i + 1]));
  return *this;
}

DAOHelper& DAOHelper::ConfigKeyMapEx(const std::string& pieces) {
  KeyFieldMap.BatchSetFromStr(pieces);
  return *this;
}

void DAOHelper::ConfigFields(const std::string& fields) {
  if (fields.empty()) {
    Fields.clear();
    return;
  }
  std::string s = daointernal::Terminated(fields);
  // The key fields join as whole ";" items, whichever separator their list uses.
  for (const auto& k : RecUpdateUpbuilder::SplitKeyFields(Keyfields)) s += k + ";";
  Fields = daointernal::Terminated(s);
}

std::pair<bool, Any> DAOHelper::GetParamVal(const std::string& name) {
  if (OnGetParamFunc) return OnGetParamFunc(name);
  return {false, Any()};
}

Error DAOHelper::PrepareDBConn() {
  if (DBConn) return {};
  auto [c, err] = GetDBConnVarDBName(datasourceid, datasourceid, repl_db_name);
  if (err) return err;
  DBConn = c;
  DriverName = c->DriverName();
  std::tie(FieldPrefix, FieldSuffix) = GetDBConfigFieldPrefixAndSuffix(datasourceid);
  return {};
}

Error DAOHelper::innerCheckPrepare() {
  if (!DBConn) return PrepareDBConn();
  return {};
}

WriteResult DAOHelper::innerAction(const DAOActionFunc& action) {
  if (DBConn) return action(*DBConn);
  auto [c, err] = GetDBConnVarDBName(connid, datasourceid, repl_db_name);
  if (err) return {-1, "", err};
  struct Closer {
    DBConnPtr c;
    ~Closer() { (void)c->Close(); }  // the action's result is the answer
  } closer{c};
  return action(*c);
}

Error DAOHelper::Close() {
  DBConnPtr c = std::move(DBConn);
  DBConn = nullptr;
  if (!c) return {};
  // A commit that fails has lost the writes: that is the answer, not the close.
  Error done = c->AutoDoneTrans();
  Error closed = c->Close();
  return done ? done : closed;
}

RecUpdateUpbuilder DAOHelper::newBuilder() const {
  RecUpdateUpbuilder up = NewRecUpdateUpbuilder();
  up.FieldPrefix = FieldPrefix;
  up.FieldSuffix = FieldSuffix;
  if (OnRecUpSetValue) up.OnSetValue = OnRecUpSetValue;
  if (OnConvertSQLValueFunc) up.OnConvertSQLValueFunc = OnConvertSQLValueFunc;
  if (DBConn) up.SQLDialect = DBConn->SQLDialect();
  return up;
}

void DAOHelper::setExtras(RecUpdateUpbuilder& up, const SuperValue& rec, const char* member) const {
  SuperValue extra = rec.ValueByName(member);
  if (!extra.IsObject()) return;
  extra.Range([&](const std::string& key, const SuperValue& v) {
    if (IsPlainIdentifier(key)) up.SetValue(key, v.Variant());
    return true;
  });
}

WriteResult DAOHelper::innerRecActionEx(const SuperValue& rec, const std::string& table, std::string ignore,
                                        const DAOCheckFunc& check, const DAOLastCheckFunc& lastCheck,
                                        const DAOStepFunc& step) {
  return recAction(rec, table, std::move(ignore), check, lastCheck, step, false);
}

WriteResult DAOHelper::recAction(const SuperValue& rec, const std::string& table, std::string ignore,
                                 const DAOCheckFunc& check, const DAOLastCheckFunc& lastCheck, const DAOStepFunc& step,
                                 bool allowEmpty) {
  if (Error err = PrepareDBConn()) return {-1, "", err};
  db::DBConn& c = *DBConn;
  if (check && !check(c)) return {0, "", Error()};
  bool filterOff = TableColumns && TableColumns->empty();
  if (!filterOff) {
    TableColumns.reset();
    // No table, no column query: the members are then held to plain names.
    if (!table.empty()) {
      auto [cols, err] = c.CachedColumnsByTable(table);
      if (!err) {
        for (auto& col : cols) col = AsciiLower(col);
        TableColumns = std::move(cols);
      }
    }
  }
  ignore = daointernal::Terminated(std::move(ignore));
  RecUpdateUpbuilder up = newBuilder();
  bool whitelist = Fields.size() > 1;
  rec.Range([&](const std::string& member, const SuperValue&) {
    if (isControlMember(member)) return true;
    if (ignore.size() > 1 && ListHasItem(ignore, member)) return true;
    std::string field = KeyFieldMap.AsString(Any(member), member);
    if (TableColumns && !TableColumns->empty()) {
      if (!columnKnown(*TableColumns, field)) return true;
    } else if (!IsPlainIdentifier(field)) {
      return true;
    }
    if (whitelist && !ListHasItem(Fields, field)) return true;
    CheckSetUpdateVal2(up, rec, field, member);
    return true;
  });
  // Nothing to write: an INSERT would add a row of defaults.
  if (!allowEmpty && up.Count() == 0) return {0, "", Error::New(daointernal::kNoData)};
  if (lastCheck && !lastCheck(c, up)) return {0, "", Error()};
  return step(c, up);
}

WriteResult DAOHelper::afterStatement(DaoUpdateRecord& urec, const SuperValue& rec, int uptype, int64_t n,
                                      const std::string& text, const Error& err) {
  if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, uptype, n, text, err);
  if (err || !AfterUpdateFuncEx) return {n, text, err};
  urec.SQL = text;
  urec.Uptype = uptype;
  urec.Data = rec;
  urec.Err = Error();
  urec.Upcnt = n;
  AfterUpdateFuncEx(urec);
  return {n, urec.SQL, urec.Err};
}

WriteResult DAOHelper::InsertEx2(const SuperValue& rec, const std::string& table, const std::string& ignore,
                                 const DAOCheckFunc& check, const DAOLastCheckFunc& lastCheck) {
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  if (!rec || rec.Count() == 0) return {0, "", Error::New(daointernal::kNoData)};
  DaoUpdateRecord urec;
  urec.Sender = this;
  urec.UpdateTable = table;
  std::string ign = daointernal::Terminated(ignore);
  return innerRecActionEx(rec, table, ign, check, lastCheck, [&](db::DBConn& c, RecUpdateUpbuilder& up) {
    up.SetIgnoreInsertFields(ign);
    setExtras(up, rec, "__insert");
    std::string text = up.BuildInsert(table);
    auto [n, err] = c.ExecSql(text);
    return afterStatement(urec, rec, 2, n, text, err);
  });
}

WriteResult DAOHelper::InsertEx(const SuperValue& rec, const std::string& ignore, const DAOCheckFunc& check,
                                const DAOLastCheckFunc& lastCheck) {
  return InsertEx2(rec, Updatetable, ignore, check, lastCheck);
}

WriteResult DAOHelper::Insert(const SuperValue& rec, const std::string& ignore, const DAOLastCheckFunc& lastCheck) {
  return InsertEx(rec, ignore, nullptr, lastCheck);
}

WriteResult DAOHelper::UpdateEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                                 const std::string& ignore, const DAOCheckFunc& check,
                                 const DAOLastCheckFunc& lastCheck) {
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  DaoUpdateRecord urec;
  urec.Sender = this;
  urec.UpdateTable = table;
  return innerRecActionEx(rec, table, ignore, check, lastCheck, [&](db::DBConn& c, RecUpdateUpbuilder& up) {
    setExtras(up, rec, "__update");
    std::string text = up.BuildUpdate(table, keyfields);
    // An empty text (a key without value, nothing to set) fails at the connection.
    auto [n, err] = c.ExecSql(text);
    return afterStatement(urec, rec, 1, n, text, err);
  });
}

WriteResult DAOHelper::UpdateEx(const SuperValue& rec, const std::string& ignore, const DAOCheckFunc& check,
                                const DAOLastCheckFunc& lastCheck) {
  if (Updatetable.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  return UpdateEx2(rec, Updatetable, Keyfields, ignore, check, lastCheck);
}

WriteResult DAOHelper::InsertOrUpdateEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                                         const std::string& ignoreUpdate, const std::string& ignoreInsert,
                                         const DAOBeforeUpFunc& beforeUpCb) {
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  DaoUpdateRecord urec;
  urec.Sender = this;
  urec.UpdateTable = table;
  return innerRecActionEx(rec, table, "", nullptr, nullptr, [&](db::DBConn& c, RecUpdateUpbuilder& up) {
    up.KeyFields = keyfields;
    up.Uptablename = table;
    if (!ignoreUpdate.empty()) up.SetIgnoreUpdateFields(ignoreUpdate);
    up.SetIgnoreInsertFields(ignoreInsert.empty() ? std::string(";") : ignoreInsert);
    if (beforeUpCb) {
      up.BeforeBuildFunc = [&](RecUpdateUpbuilder& b, int kind) {
        if (kind == 1 || kind == 2) return beforeUpCb(c, kind, b);
        return true;
      };
    }
    auto [t, n, text, err] = c.ExecuteUpOrInsertByDBEx(up, keyfields, table);
    return afterStatement(urec, rec, t, n, text, err);
  });
}

WriteResult DAOHelper::InsertOrUpdateEx(const SuperValue& rec, const DAOBeforeUpFunc& beforeUpCb) {
  return InsertOrUpdateEx2(rec, Updatetable, Keyfields, IngoreUpdateFields, IngoreInsertFields, beforeUpCb);
}

WriteResult DAOHelper::InsertOrUpdate(const SuperValue& rec, const std::string& ignoreUpdate, const std::string& ignore,
                                      const DAOCheckFunc& check, const DAOLastCheckFunc& lastCheck) {
  if (Updatetable.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  DaoUpdateRecord urec;
  urec.Sender = this;
  urec.UpdateTable = Updatetable;
  std::string table = Updatetable, keys = Keyfields;
  return innerRecActionEx(rec, table, ignore, check, lastCheck, [&](db::DBConn& c, RecUpdateUpbuilder& up) {
    up.KeyFields = keys;
    up.Uptablename = table;
    if (!ignoreUpdate.empty()) {
      up.SetIgnoreUpdateFields(ignoreUpdate);
    } else if (!IngoreUpdateFields.empty()) {
      up.SetIgnoreUpdateFields(IngoreUpdateFields);
    }
    up.SetIgnoreInsertFields(IngoreInsertFields.empty() ? std::string(";") : IngoreInsertFields);
    up.BeforeBuildFunc = [&](RecUpdateUpbuilder& b, int kind) {
      if (kind == 2) setExtras(b, rec, "__insert");
      if (kind == 1) setExtras(b, rec, "__update");
      return true;
    };
    auto [t, n, text, err] = c.ExecuteUpOrInsertByDBEx(up, keys, table);
    return afterStatement(urec, rec, t, n, text, err);
  });
}

WriteResult DAOHelper::DeleteEx2(const SuperValue& rec, const std::string& table, const std::string& keyfields,
                                 const std::function<void(RecUpdateUpbuilder&)>& cb) {
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  auto last = [&](db::DBConn&, RecUpdateUpbuilder& up) {
    if (cb) cb(up);
    return true;
  };
  return recAction(
      rec, table, "", nullptr, last,
      [&](db::DBConn& c, RecUpdateUpbuilder& up) -> WriteResult {
        std::string text = up.BuildDelete(table, keyfields);
        if (text.empty()) return {0, "", Error::New(daointernal::kNoCondition)};
        auto [n, err] = c.ExecSql(text);
        if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, 3, n, text, err);
        return {n, text, err};
      },
      true);
}

WriteResult DAOHelper::Delete(const SuperValue& rec, const std::string& keyfields,
                              const std::function<void(RecUpdateUpbuilder&)>& cb) {
  return DeleteEx2(rec, Updatetable, keyfields, cb);
}

}  // namespace ephgate::db
