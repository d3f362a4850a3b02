#pragma once
// SQLBuilder: one SQL text assembled by chained calls. Values in conditions
// are written as ToSQLVal literals in the builder's dialect; names of tables
// and fields, join texts and free fragments are SQL of the caller and are
// written unchanged. The builder tracks whether a WHERE was written, so
// conditions join with " WHERE " the first time and " AND " after that.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "base/format.h"
#include "db/sql_literal.h"

namespace ephgate::db {

class SQLBuilder {
 public:
  SQLBuilder() = default;
  explicit SQLBuilder(Dialect d) : SQLDialect(d) {}

  SQLBuilder& Select() { return app("SELECT "); }
  SQLBuilder& SelectFields(const std::vector<std::string>& names);
  SQLBuilder& SelectDistinctFields(const std::vector<std::string>& names);
  SQLBuilder& SelecFieldsPrefix(std::string_view prefix, const std::vector<std::string>& items);
  SQLBuilder& Fields(const std::vector<std::string>& names);
  SQLBuilder& FieldsPrefix(std::string_view prefix, const std::vector<std::string>& items);
  SQLBuilder& Comma() { return app(", "); }
  SQLBuilder& From(std::string_view table) { return app(" FROM ").app(table); }
  SQLBuilder& LeftJoin(std::string_view join) { return app(" LEFT JOIN ").app(join); }
  SQLBuilder& Where();
  SQLBuilder& CheckWhere(const std::function<void()>& orElse = nullptr);
  SQLBuilder& CheckWhereAnd();
  SQLBuilder& CheckAnd() { return sb.empty() ? *this : app(" AND "); }
  SQLBuilder& And() { return app(" AND "); }
  SQLBuilder& Or() { return app(" OR "); }
  SQLBuilder& Not() { return app(" NOT "); }
  SQLBuilder& GBegin();
  SQLBuilder& GEnd();
  SQLBuilder& EqualAny() { return app(" 1=1 "); }
  SQLBuilder& Equal(std::string_view field, const Any& v);
  SQLBuilder& AndEqual(std::string_view field, const Any& v) { return And().Equal(field, v); }
  SQLBuilder& NotEqual(std::string_view field, const Any& v);
  SQLBuilder& IsNull(std::string_view field) { return app(field).app(" IS NULL"); }
  SQLBuilder& EqualNull(std::string_view field) { return app(field).app(" is null"); }
  SQLBuilder& IsNullOrEmpty(std::string_view field);
  SQLBuilder& Gt(std::string_view field, const Any& v) { return cmp(field, ">", v); }
  SQLBuilder& GtEq(std::string_view field, const Any& v) { return cmp(field, ">=", v); }
  SQLBuilder& Lt(std::string_view field, const Any& v) { return cmp(field, "<", v); }
  SQLBuilder& LtEq(std::string_view field, const Any& v) { return cmp(field, "<=", v); }
  SQLBuilder& Between(std::string_view field, const Any& lo, const Any& hi);
  SQLBuilder& EqualValues(const AnyList& pairs) { return Values(" AND ", "=", pairs); }
  SQLBuilder& EqualFieldMultiOr(std::string_view field, const AnyList& values);
  SQLBuilder& EqualFieldMultiOrStr(std::string_view field, std::string_view list, std::string_view sep);
  SQLBuilder& EqualMultiOr(const Any& v, const std::vector<std::string>& fields);
  SQLBuilder& LikeOr(const Any& v, const std::vector<std::string>& fields);
  SQLBuilder& BeginWith(std::string_view field, std::string_view text);
  SQLBuilder& Contain(std::string_view field, std::string_view text);
  SQLBuilder& Condi(std::string_view text) { return app(text); }
  SQLBuilder& AddAny(std::string_view text) { return app(text); }
  template <class... A>
  SQLBuilder& AddFmt(std::string_view format, const A&... args) {
    sb += Sprintf(format, args...);
    return *this;
  }
  SQLBuilder& Add(const SQLBuilder& other) { return app(other.sb); }
  SQLBuilder& Update(std::string_view table) { return app("UPDATE ").app(table).app(" "); }
  SQLBuilder& Set(const AnyList& pairs) { return app("SET ").Values(",", "=", pairs); }
  SQLBuilder& SetFieldValues(const AnyList& pairs) { return Values(",", "=", pairs); }
  // Flat field, value, field, value…; an odd count panics with "kv Pairs 长度必须是双数";
  // pairs whose field is not a text are skipped.
  SQLBuilder& Values(std::string_view sep, std::string_view op, const AnyList& pairs);
  // The same with value texts that are SQL already, written unchanged.
  SQLBuilder& WriteSqlValues(std::string_view sep, std::string_view op, const std::vector<std::string>& pairs);
  SQLBuilder& Delete(std::string_view table) { return app("DELETE FROM ").app(table).app(" "); }
  SQLBuilder& OrderBy() { return app(" ORDER BY "); }
  SQLBuilder& Ascend(std::string_view field) { return app(" ").app(field).app(" "); }
  SQLBuilder& Desc(std::string_view field) { return app(field).app(" DESC"); }
  SQLBuilder& Limit(int64_t start, int64_t count);
  // Replaces the text; Whereflag tells whether the new text holds WHERE (any case).
  SQLBuilder& Reset(std::string_view text);
  int64_t Len() const { return int64_t(sb.size()); }
  const std::string& String() const { return sb; }
  // Where the condition after the WHERE that Where, CheckWhere or
  // CheckWhereAnd wrote begins in the text; npos for a WHERE the builder did
  // not write itself (one in a text given to Reset or AddAny).
  size_t WhereAt() const { return whereAt <= sb.size() ? whereAt : std::string::npos; }

  std::string sb;
  int64_t groupLevel = 0;
  int64_t Whereflag = 0;
  Dialect SQLDialect = sql::MySQLDialect;

 private:
  size_t whereAt = std::string::npos;
  SQLBuilder& app(std::string_view s) {
    sb.append(s);
    return *this;
  }
  SQLBuilder& cmp(std::string_view field, std::string_view op, const Any& v);
  // The literal of v once, then field op literal per field, joined by " OR ".
  SQLBuilder& orTerms(const Any& v, const std::vector<std::string>& fields, std::string_view op);
  std::string lit(const Any& v) const { return ToSQLVal(v, SQLDialect); }
  // A searched text as a LIKE pattern of the dialect. MariaDB's LIKE takes a
  // backslash for its escape character whatever the sql_mode, so there each
  // backslash is doubled to match itself; SQLite's LIKE has no escape
  // character. "%" and "_" stay wildcards on both.
  std::string likePattern(std::string_view text) const;
};

// "ALTER TABLE t ADD COLUMN c int NULL  DEFAULT 0 AFTER b;": NULL only when
// allowed (nothing otherwise), the default text as given, AFTER when named.
std::string MakeAddFieldSQL(std::string_view table, std::string_view field, std::string_view type,
                            std::string_view defValue, bool allowNull, std::string_view after);

}  // namespace ephgate::db
