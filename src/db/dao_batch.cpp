// DAOHelper: writing lists of records.
#include "base/format.h"
#include "db/dao_helper.h"
#include "db/dao_internal.h"
#include "db/sql_literal.h"

namespace ephgate::db {

namespace {

std::vector<std::string> fieldItems(const std::string& list) {
  std::vector<std::string> out;
  for (auto& f : RecUpdateUpbuilder::SplitKeyFields(daointernal::Terminated(list))) out.push_back(f);
  return out;
}

}  // namespace

WriteResult DAOHelper::BatchUpdate(const SuperValue& req, const std::string& table, const std::string& keyfields,
                                   const std::string& ignoreUpdateFields, const std::string& ignoreInsertFields,
                                   int uptype, const DAOBatchBeforeUpFunc& onBeforeUpFunc) {
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  SuperValue list = req.ValueByName("list");
  if (!list) return {0, "", Error()};
  DaoUpdateRecord urec;
  urec.Sender = this;
  urec.UpdateTable = table;
  int64_t total = 0;
  std::string lastText;
  Error lastErr;
  list.Range([&](const std::string&, const SuperValue& rec) {
    auto [n, text, err] =
        innerRecActionEx(rec, table, "", nullptr, nullptr, [&](db::DBConn& c, RecUpdateUpbuilder& up) {
          int kind = uptype != 0 ? uptype : int(rec.AsInt64("__uptype", 0));
          up.BeforeBuildFunc = [&](RecUpdateUpbuilder& b, int k) {
            if (k == 2) {
              b.SetIgnoreInsertFields(ignoreInsertFields);
              setExtras(b, req, "__insert");
            } else if (k == 1) {
              b.SetIgnoreUpdateFields(ignoreUpdateFields);
              setExtras(b, req, "__update");
            } else {
              return true;
            }
            if (onBeforeUpFunc) return onBeforeUpFunc(b, k, rec);
            return true;
          };
          if (kind == 2) {
            std::string s = up.BuildInsert(table);
            auto [cnt, e] = c.ExecSql(s);
            return afterStatement(urec, rec, 2, cnt, s, e);
          }
          if (kind == 1) {
            std::string s = up.BuildUpdate(table, keyfields);
            auto [cnt, e] = c.ExecSql(s);
            return afterStatement(urec, rec, 1, cnt, s, e);
          }
          auto [t, cnt, s, e] = c.ExecuteUpOrInsertByDBEx(up, keyfields, table);
          return afterStatement(urec, rec, t, cnt, s, e);
        });
    total += n;
    lastText = text;
    lastErr = err;
    return !err;
  });
  return {total, lastText, lastErr};
}

WriteResult DAOHelper::BatchUpdateEx(const SuperValue& req, const std::string& ignoreFields, int uptype,
                                     const DAOBatchBeforeUpFunc& onBeforeUpFunc) {
  return BatchUpdate(req, Updatetable, Keyfields, ignoreFields, ignoreFields, uptype, onBeforeUpFunc);
}

WriteResult DAOHelper::UpdateBatch(const SuperValue& req, const DAOBatchErrFunc& onErr) {
  if (Error err = PrepareDBConn()) return {0, "", err};
  std::string table = Updatetable;
  if (req.Exists("table")) {
    table = req.StringByName("table");
    if (!IsPlainIdentifier(table)) return {0, "", Error::New(Sprintf("table[%s] is not a plain table name", table))};
  }
  if (table.empty()) return {0, "", Error::New(daointernal::kNoTable)};
  std::string keyfields = req.Exists("keyfields") ? req.StringByName("keyfields") : Keyfields;
  for (const auto& k : RecUpdateUpbuilder::SplitKeyFields(keyfields))
    if (!IsPlainIdentifier(k))
      return {0, "", Error::New(Sprintf("keyfields[%s] is not a list of plain field names", keyfields))};
  std::string ignoreup = req.Exists("ignoreupfields") ? req.StringByName("ignoreupfields") : IngoreUpdateFields;
  // The request may narrow the helper's whitelist, never widen it or switch it off.
  std::string reqFields = req.StringByName("fields");
  if (!reqFields.empty()) {
    bool limited = Fields.size() > 1;
    std::string allowed = Fields;
    std::string narrowed;
    for (const auto& f : fieldItems(reqFields))
      if (!limited || ListHasItem(allowed, f)) narrowed += f + ";";
    if (narrowed.empty()) return {0, "", Error::New(Sprintf("fields[%s]: none of them may be written", reqFields))};
    ConfigFields(narrowed);
    if (limited) {
      std::string kept;
      for (const auto& f : fieldItems(Fields))
        if (ListHasItem(allowed, f) && !ListHasItem(kept, f)) kept += f + ";";
      Fields = kept;
    }
  }
  int64_t ignoreerr = req.AsInt64("ignoreerr", 0);
  SuperValue list = req.ValueByName("list");
  if (!list) return {0, "", Error()};
  bool trans = req.AsInt64("trans", 0) == 1;
  if (trans) {
    // Outside a transaction (or inside the caller's) the batch could not be
    // undone as promised.
    if (Error err = DBConn->BeginTrans()) return {0, "", err};
  }
  int64_t total = 0;
  std::string failedText;
  Error failed;
  std::string upIgnore = ignoreup.empty() ? std::string(";") : daointernal::Terminated(ignoreup);
  list.Range([&](const std::string&, const SuperValue& rec) {
    int64_t flag = rec.AsInt64("____upflag", 0);
    if (rec.IsObject()) rec.RemoveKey("____upflag");
    auto [n, text, err] =
        innerRecActionEx(rec, table, "", nullptr, nullptr, [&](db::DBConn& c, RecUpdateUpbuilder& up) -> WriteResult {
          if (flag == 1) {
            std::string s = up.BuildInsert(table);
            auto [cnt, e] = c.ExecSql(s);
            return {cnt, s, e};
          }
          if (flag == 2) {
            std::string s = up.BuildUpdate(table, keyfields);
            auto [cnt, e] = c.ExecSql(s);
            return {cnt, s, e};
          }
          up.KeyFields = keyfields;
          up.Uptablename = table;
          up.SetIgnoreUpdateFields(upIgnore);
          return c.ExecuteUpOrInsertByRecUp(up);
        });
    if (!err) {
      total += n;
      return true;
    }
    if (trans) {
      total = 0;
      failed = err;
      failedText = text;
      return false;
    }
    if (ignoreerr != 0) {
      if (onErr) onErr(text, err);
      return true;
    }
    failed = err;
    failedText = text;
    return false;
  });
  if (trans) {
    if (failed) {
      (void)DBConn->RollBack();  // the failed statement's error is the answer
    } else if (Error err = DBConn->Commit()) {
      // The batch is lost with the transaction: not a success.
      return {0, "", err};
    }
  }
  return {total, failedText, failed};
}

}  // namespace ephgate::db
