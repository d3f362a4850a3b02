// DAOHelper: first values, rows, counts, statements, JSON listings and the
// reload of keyed record maps.
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "db/dao_helper.h"
#include "db/dao_internal.h"
#include "db/sql_literal.h"
#include "utils/convert.h"
#include "utils/log_text.h"
#include "utils/time_text.h"

namespace ephgate::db {

namespace {

// Rows are packed with lower-case member names where the caller does not choose.
constexpr bool kLowerFieldNames = true;

const char* const kFewColumns = "columns is less than row";

void packCell(const SuperValue& target, const std::string& name, const SqlValue& cell) {
  const Any& v = cell.Value();
  if (v.IsNil()) return;
  if (const Bytes* b = v.TryBytes()) {
    if (b->size() == 1 && ((*b)[0] == 0 || (*b)[0] == 1)) {
      target.SetKeyBool(name, (*b)[0] == 1);
    } else {
      target.SetKeyString(name, cell.AsString(""));
    }
    return;
  }
  if (const Time* t = v.TryTime()) {
    target.SetKeyString(name, utils::DateTimeString3(*t));
    return;
  }
  // A JSON integer member is 64 bits and signed: an unsigned value beyond
  // that (BIGINT UNSIGNED) is kept exactly as its decimal text.
  if (v.IsUnsigned() && v.Uint() > uint64_t(INT64_MAX)) {
    target.SetKeyString(name, Sprintf("%d", v.Uint()));
    return;
  }
  target.SetKeyValue(name, v);
}

int64_t firstAsInt(const std::optional<SqlValue>& v) { return v ? v->AsInt64(0) : 0; }

// Adds the condition to a statement that holds a WHERE already. Either side
// may hold an OR, so each goes into parentheses: "a OR b" joined with "id=5"
// must select (a OR b) AND id=5, not a OR (b AND id=5). A WHERE the builder
// did not write itself cannot be located and its condition stays as it is.
void andCondition(SQLBuilder& st, const std::string& cond) {
  if (size_t at = st.WhereAt(); at != std::string::npos) {
    st.sb.insert(at, 1, '(');
    st.AddAny(")");
  }
  st.AddAny(" AND (").AddAny(cond).AddAny(")");
}

// Joins the condition to the statement: " AND " after a WHERE, else " WHERE "
// unless the condition wrote its own.
void joinCondition(SQLBuilder& st, const SQLBuilder& cond) {
  if (cond.String().empty()) return;
  if (st.Whereflag) return andCondition(st, cond.String());
  if (!cond.Whereflag) {
    st.AddAny(" WHERE ");
    st.Whereflag = 1;
  }
  st.AddAny(cond.String());
}

// Whether the name is a column of the listing the select writes. A bare
// name that is not would be read as whatever else it names (current_user,
// say), so the record condition could probe the session; a qualified name
// can only be a column, and its last part must be one of the listing too.
// The names come from the listing with LIMIT 0, which gives no rows whatever
// its WHERE holds (an OR there would take an added "AND 1=0" into its last
// term only) and which both databases answer without reading any.
Error listingHasColumn(DBConn& conn, const SQLBuilder& select, const std::string& name) {
  auto [cols, err] = conn.GetColumns(select.String() + " LIMIT 0");
  if (err) return err;
  std::string_view last = name;
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  for (const auto& c : cols)
    if (AsciiEqualFold(c, last)) return {};
  return Error::New(Sprintf("recfield[%s] is not a column of the listing", utils::LogText(name, 64)));
}

// Copies every field of a record object into another of the same type.
void copyRecord(const Any& from, const Any& to) {
  auto src = from.ObjAs<IRecord>();
  auto dst = to.ObjAs<IRecord>();
  if (!src || !dst || src.get() == dst.get() || src->Desc().Type() != dst->Desc().Type()) return;
  for (const FieldDesc& f : dst->Desc().Fields()) f.Set(dst->RecordPtr(), f.Get(src->RecordPtr()));
}

bool isIntegerField(const Any& obj, const std::string& name) {
  auto r = obj.ObjAs<IRecord>();
  if (!r) return false;
  const FieldDesc* f = r->Desc().Find(name);
  if (!f) return false;
  Kind k = f->kind();
  return k >= Kind::Int && k <= Kind::Uint64;
}

}  // namespace

// ---- values, rows, counts, statements ----

std::pair<std::string, Error> DAOHelper::GetFirstValAsString(const std::string& sql, const std::string& def,
                                                             const AnyList& args) {
  if (Error err = PrepareDBConn()) return {def, err};
  auto [v, err] = DBConn->GetFirstVal(sql, args);
  if (err) return {def, err};
  if (!v) return {def, Error()};
  return {v->AsString(def), Error()};
}

std::pair<int64_t, Error> DAOHelper::GetFirstValAsInt64(const std::string& sql, int64_t def, const AnyList& args) {
  if (Error err = PrepareDBConn()) return {def, err};
  auto [v, err] = DBConn->GetFirstVal(sql, args);
  if (err) return {def, err};
  if (!v) return {def, Error()};
  return {v->AsInt64(def), Error()};
}

std::pair<SqlRow, Error> DAOHelper::GetFirstRow(const std::string& sql, const AnyList& args) {
  if (Error err = PrepareDBConn()) return {{}, err};
  return DBConn->GetFirstRow(sql, args);
}

std::pair<int64_t, Error> DAOHelper::RangeRows(const std::string& sql, const DAORowFunc& fn) {
  if (Error err = PrepareDBConn()) return {-1, err};
  return DBConn->RangeRows(fn, sql);
}

std::pair<int64_t, Error> DAOHelper::RangeRowsEx(const std::string& sql, const DAORowExFunc& fn) {
  if (Error err = PrepareDBConn()) return {-1, err};
  return DBConn->RangeRowsEx(fn, sql);
}

std::pair<int64_t, Error> DAOHelper::RecordCount(const std::string& sql) {
  if (Error err = PrepareDBConn()) return {-1, err};
  return DBConn->GetRowCount(sql);
}

Error DAOHelper::AssertNoRecord(db::DBConn& conn, const std::string& msg, const std::string& sql) {
  auto [n, err] = conn.GetRowCount(sql);
  if (err) return err;
  if (n == 0) return {};
  return Error::New(msg);
}

WriteResult DAOHelper::ExecSQL(const std::string& sql) {
  if (Error err = PrepareDBConn()) return {-1, "", err};
  auto [n, err] = DBConn->ExecSql(sql);
  if (err) return {-1, sql, err};
  return {n, "", Error()};
}

WriteResult DAOHelper::ExecuteBatchSQL(const std::vector<std::string>& sqls) {
  if (Error err = PrepareDBConn()) return {-1, "", err};
  return DBConn->ExecuteBatchSQL(sqls);
}

// ---- packing ----

Error JsonCopyFromRowAndColumnWithCb0(const SuperValue& target, const SqlRow& row,
                                      const std::vector<std::string>& names, const TPreProcessRecCB& cb, bool lower) {
  if (names.size() < row.size()) return Error::New(kFewColumns);
  for (size_t i = 0; i < row.size(); ++i) {
    std::string name = lower ? AsciiLower(names[i]) : names[i];
    if (cb) {
      SqlValue cell = row[i];
      bool skip = false;
      cb(target, name, cell, row, skip);
      if (skip) continue;
      packCell(target, name, cell);
    } else {
      packCell(target, name, row[i]);
    }
  }
  return {};
}

Error JsonCopyFromRowAndColumnWithCb3(const SuperValue& target, const SqlRow& row,
                                      const std::vector<std::string>& names, const TPreProcessRecCB& cb) {
  return JsonCopyFromRowAndColumnWithCb0(target, row, names, cb, kLowerFieldNames);
}

Error JsonCopyFromRowsAndColumnWithCb3Ex(const SuperValue& target, const std::vector<SqlRow>& rows,
                                         const std::vector<std::string>& names, const TPreProcessRecCB& cb,
                                         bool lower) {
  if (!rows.empty() && names.size() < rows[0].size()) return Error::New(kFewColumns);
  // The member names once for all rows.
  std::vector<std::string> lowered;
  if (lower) {
    lowered.reserve(names.size());
    for (const auto& n : names) lowered.push_back(AsciiLower(n));
  }
  const std::vector<std::string>& use = lower ? lowered : names;
  // Its one failure, a row wider than the names, is ruled out above: all rows have one width.
  for (const SqlRow& row : rows) (void)JsonCopyFromRowAndColumnWithCb0(target.AppendObject(), row, use, cb, false);
  return {};
}

// ---- listings ----

std::pair<int64_t, Error> DAOHelper::FirstRecordAsJSON(const std::string& sql, const DAOTargetMaker& maker,
                                                       const TPreProcessRecCB& cb) {
  auto [n, text, err] = innerAction([&](db::DBConn& c) -> WriteResult {
    auto [rows, cols, qerr] = c.GetRowListWithColumns(sql);
    if (qerr) return {0, "", qerr};
    SuperValue target = maker();
    if (rows.empty()) return {0, "", Error()};
    if (cols.size() < rows[0].size()) return {0, "", Error::New(kFewColumns)};
    if (Error e = JsonCopyFromRowAndColumnWithCb3(target, rows[0], cols, cb)) return {0, "", e};
    return {int64_t(rows.size()), "", Error()};
  });
  return {n, err};
}

std::pair<int64_t, Error> DAOHelper::ListEx(const std::string& sql, const DAOTargetMaker& maker,
                                            const TPreProcessRecCB& cb) {
  auto [n, text, err] = innerAction([&](db::DBConn& c) -> WriteResult {
    auto [rows, cols, qerr] = c.GetRowListWithColumns(sql);
    if (qerr) return {0, "", qerr};
    if (MaxPackageRowCount > 0 && int64_t(rows.size()) > MaxPackageRowCount)
      return {0, "",
              Error::New(Sprintf("查询数量(%d)超出最大允许打包数量(%d)", int64_t(rows.size()), MaxPackageRowCount))};
    SuperValue target = maker();
    if (rows.empty()) return {0, "", Error()};
    if (target.IsArray()) {
      if (Error e = JsonCopyFromRowsAndColumnWithCb3Ex(target, rows, cols, cb, QueryPackLowerFieldName))
        return {0, "", e};
      return {target.Count(), "", Error()};
    }
    if (Error e = JsonCopyFromRowAndColumnWithCb0(target, rows[0], cols, cb, QueryPackLowerFieldName))
      return {0, "", e};
    return {1, "", Error()};
  });
  return {n, err};
}

bool DAOHelper::List(const std::string& sql, const DAOTargetMaker& maker, const DAOErrFunc& onErr,
                     const TPreProcessRecCB& cb) {
  auto [n, text, err] = innerAction([&](db::DBConn& c) -> WriteResult {
    auto [rows, cols, qerr] = c.GetRowListWithColumns(sql);
    if (qerr) return {0, "", qerr};
    SuperValue target = maker();
    return {0, "", JsonCopyFromRowsAndColumnWithCb3Ex(target, rows, cols, cb, QueryPackLowerFieldName)};
  });
  if (err && onErr) onErr(err);
  return true;
}

WriteResult DAOHelper::QueryCustomEx(const DAOTextMaker& countSQL, const DAOTextMaker& listSQL,
                                     const TPreProcessRecCB& cb, const DAOSQLFuncEx& onSQL, const DAOTargetMaker& maker,
                                     const DAOCountFunc& onCount) {
  if (Error err = PrepareDBConn()) return {0, "", err};
  if (countSQL) {
    std::string text = countSQL();
    if (!text.empty()) {
      if (onSQL) onSQL(text, 1);
      auto [v, err] = DBConn->GetFirstVal(text);
      if (err) return {0, text, err};
      if (onCount) onCount(firstAsInt(v));
    }
  }
  std::string text = listSQL ? listSQL() : std::string();
  if (onSQL) onSQL(text, 0);
  auto [n, err] = ListEx(text, maker, cb);
  return {n, text, err};
}

std::pair<int64_t, Error> DAOHelper::QueryData(const std::string& sql, const SuperValue& target,
                                               const TPreProcessRecCB& cb) {
  auto [n, text, err] = QueryCustomEx(nullptr, [&] { return sql; }, cb, nullptr, [&] { return target; }, nullptr);
  return {n, err};
}

WriteResult DAOHelper::QueryCustom(const DAOTextMaker& countSQL, const DAOBuilderFunc& onSelect,
                                   const DAOBuilderFunc& onCondition, const DAOBuilderFunc& onOrder,
                                   const DAOPagingFunc& onPaging, const TPreProcessRecCB& cb, const DAOSQLFunc& onSQL,
                                   const DAOTargetMaker& maker, const DAOCountFunc& onCount) {
  if (Error err = PrepareDBConn()) return {0, "", err};
  SQLBuilder st(DBConn->SQLDialect()), cond(DBConn->SQLDialect());
  if (onCondition) onCondition(cond);
  if (countSQL) st.AddAny(countSQL());
  if (!st.String().empty()) {
    joinCondition(st, cond);
    std::string text = st.String();
    if (onSQL) onSQL(text);
    auto [v, err] = DBConn->GetFirstVal(text);
    if (err) return {0, text, err};
    if (onCount) onCount(firstAsInt(v));
    st.Reset("");
  }
  auto [first, count] = onPaging ? onPaging() : std::pair<int64_t, int64_t>(-1, 0);
  if (onSelect) onSelect(st);
  joinCondition(st, cond);
  if (onOrder) onOrder(st);
  if (first >= 0 && count > 0) st.Limit(first, count);
  std::string text = st.String();
  if (onSQL) onSQL(text);
  auto [n, err] = ListEx(text, maker, cb);
  return {n, text, err};
}

WriteResult DAOHelper::QueryEx(const DAOTextMaker& countSQL, const DAOBuilderFunc& onSelect,
                               const DAOBuilderFunc& onCondition, const DAOPagingFunc& onPaging,
                               const TPreProcessRecCB& cb, const DAOTargetMaker& maker, const DAOCountFunc& onCount) {
  return QueryCustom(countSQL, onSelect, onCondition, nullptr, onPaging, cb, nullptr, maker, onCount);
}

WriteResult DAOHelper::QueryOrderby(const SuperValue& req, const SuperValue& resp, const DAOTextMaker& countSQL,
                                    const DAOBuilderFunc& onSelect, const DAOSearchFunc& onSearch,
                                    const DAOBuilderFunc& onCondition, const DAOBuilderFunc& onOrder,
                                    const TPreProcessRecCB& cb) {
  if (Error err = PrepareDBConn()) return {0, "", err};
  SQLBuilder st(DBConn->SQLDialect()), cond(DBConn->SQLDialect());
  Any recid = req.VarByName("recid");
  int64_t reqcnt = req.AsInt64("reqcnt", 0);
  std::string recfield;
  if (!recid.IsNil()) {
    recfield = req.StringByName("recfield");
    if (!IsPlainIdentifier(recfield))
      return {0, "", Error::New(Sprintf("recfield[%s] is not a plain field name", utils::LogText(recfield, 64)))};
    // With key fields only they may be probed: any other column (a password
    // hash, say) could be guessed value by value.
    auto keys = RecUpdateUpbuilder::SplitKeyFields(Keyfields);
    if (!keys.empty()) {
      bool isKey = false;
      for (const auto& k : keys) isKey = isKey || AsciiEqualFold(k, recfield);
      if (!isKey) return {0, "", Error::New(Sprintf("recfield[%s] is not a key field", recfield))};
    }
    cond.Values(" AND ", "=", AnyList{Any(recfield), recid});
    reqcnt = 0;
  } else {
    std::string search = req.StringByName("searchval");
    if (!search.empty() && onSearch) onSearch(cond, search);
  }
  if (onCondition) onCondition(cond);
  if (reqcnt == 1) {
    if (countSQL) {
      st.AddAny(countSQL());
      if (!cond.String().empty()) {
        st.AddAny(" WHERE ");
        st.Whereflag = 1;
        st.AddAny(cond.String());
      }
      std::string text = st.String();
      auto [v, err] = DBConn->GetFirstVal(text);
      if (err) return {0, text, err};
      resp.SetKeyValue("cnt", Any(firstAsInt(v)));
      st.Reset("");
    } else {
      resp.SetKeyValue("cnt", Any(int64_t(0)));
    }
  }
  int64_t posi = req.AsInt64("posi", 0);
  int64_t num = req.AsInt64("num", 20);
  if (onSelect) onSelect(st);
  if (!recfield.empty()) {
    if (Error err = listingHasColumn(*DBConn, st, recfield)) return {0, "", err};
  }
  if (!cond.String().empty()) {
    if (st.Whereflag) {
      andCondition(st, cond.String());
    } else {
      st.AddAny(" WHERE ");
      st.Whereflag = 1;
      st.AddAny(cond.String());
    }
  }
  if (onOrder) onOrder(st);
  st.Limit(posi, num);
  std::string text = st.String();
  auto [n, err] = ListEx(text, [&] { return resp.ForceArrayByPath("list"); }, cb);
  return {n, text, err};
}

WriteResult DAOHelper::Query(const SuperValue& req, const SuperValue& resp, const DAOTextMaker& countSQL,
                             const DAOBuilderFunc& onSelect, const DAOSearchFunc& onSearch,
                             const DAOBuilderFunc& onCondition, const TPreProcessRecCB& cb) {
  return QueryOrderby(req, resp, countSQL, onSelect, onSearch, onCondition, nullptr, cb);
}

// ---- keyed record maps ----

Error DAOHelper::ReloadPojoListMap(const std::string& sql, const std::function<Any()>& maker,
                                   const std::function<Any(const SqlRow&)>& key, utils::GSyncMapGroup& m) {
  Any sample = maker();
  std::string mark = utils::GetObjectFieldNameByTag(sample, "type", {"loadflag"});
  if (!mark.empty() && !isIntegerField(sample, mark)) mark.clear();
  std::unordered_set<Any, AnyHash> seen;
  auto [n, err] = RangeRowsEx(sql, [&](int64_t, const SqlRow& row, const std::vector<std::string>& cols, const Error&) {
    Any k = key(row);
    // Objects in the map may be read by other tasks: the row goes into a
    // fresh object that then replaces the stored one.
    Any fresh = maker();
    Any old = m.Get(k);
    if (!old.IsNil()) copyRecord(old, fresh);
    // Fails only for a maker that makes no record: the object then stays as made.
    (void)AssignObjFromRec(fresh, row, cols);
    // The mark is an integer field of this type, checked above.
    if (!mark.empty()) (void)utils::SetObjectVal(fresh, mark, Any(int64_t(0)));
    m.Store(k, fresh);
    seen.insert(k);
    return true;
  });
  (void)n;
  if (err) return err;
  if (!mark.empty()) {
    AnyList gone;
    m.Range([&](const Any& k, const Any&) {
      if (!seen.count(k)) gone.push_back(k);
      return true;
    });
    for (const Any& k : gone) m.Remove(k);
  }
  return {};
}

}  // namespace ephgate::db
