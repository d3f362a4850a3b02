#include "db/sql_builder.h"

#include <cctype>

#include "base/panic.h"
#include "utils/text.h"

namespace ephgate::db {

namespace {

std::string joinComma(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ',';
    s += names[i];
  }
  return s;
}

}  // namespace

SQLBuilder& SQLBuilder::SelectFields(const std::vector<std::string>& names) { return app("SELECT ").Fields(names); }
SQLBuilder& SQLBuilder::SelectDistinctFields(const std::vector<std::string>& names) {
  return app("SELECT DISTINCT ").Fields(names);
}
SQLBuilder& SQLBuilder::SelecFieldsPrefix(std::string_view prefix, const std::vector<std::string>& items) {
  return app("SELECT ").FieldsPrefix(prefix, items);
}
SQLBuilder& SQLBuilder::Fields(const std::vector<std::string>& names) { return app(joinComma(names)); }

SQLBuilder& SQLBuilder::FieldsPrefix(std::string_view prefix, const std::vector<std::string>& items) {
  bool first = true;
  for (const auto& raw : items) {
    std::string item = utils::Trim(raw);
    if (item.empty()) continue;
    utils::RangeStringSep2(
        item,
        [&](int, std::string_view piece) {
          std::string part = utils::Trim(piece);
          if (part.empty()) return true;
          if (!first) sb += ", ";
          first = false;
          sb.append(prefix).append(part);
          return true;
        },
        U',', U',');
  }
  return *this;
}

SQLBuilder& SQLBuilder::Where() {
  Whereflag = 1;
  app(" WHERE ");
  whereAt = sb.size();
  return *this;
}

SQLBuilder& SQLBuilder::CheckWhere(const std::function<void()>& orElse) {
  if (Whereflag != 1) return Where();
  if (orElse) orElse();
  return *this;
}

SQLBuilder& SQLBuilder::CheckWhereAnd() {
  if (Whereflag == 1) return app(" AND ");
  return Where();
}

SQLBuilder& SQLBuilder::GBegin() {
  ++groupLevel;
  return app("(");
}

SQLBuilder& SQLBuilder::GEnd() {
  --groupLevel;
  return app(")");
}

SQLBuilder& SQLBuilder::Equal(std::string_view field, const Any& v) {
  if (v.IsNil()) return app(field).app(" IS NULL");
  return app(field).app("=").app(lit(v));
}

SQLBuilder& SQLBuilder::NotEqual(std::string_view field, const Any& v) {
  if (v.IsNil()) return app(field).app(" IS NOT NULL");
  return app(field).app("<>").app(lit(v));
}

SQLBuilder& SQLBuilder::IsNullOrEmpty(std::string_view field) {
  return app("(").app(field).app(" IS NULL OR ").app(field).app("='')");
}

SQLBuilder& SQLBuilder::cmp(std::string_view field, std::string_view op, const Any& v) {
  return app(field).app(op).app(lit(v));
}

SQLBuilder& SQLBuilder::Between(std::string_view field, const Any& lo, const Any& hi) {
  return app(field).app(" BETWEEN ").app(lit(lo)).app(" AND ").app(lit(hi));
}

SQLBuilder& SQLBuilder::EqualFieldMultiOr(std::string_view field, const AnyList& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) Or();
    Equal(field, values[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOrStr(std::string_view field, std::string_view list, std::string_view sep) {
  std::vector<std::string> items;
  if (sep.empty()) {
    items.emplace_back(list);
  } else {
    size_t start = 0;
    while (true) {
      size_t p = list.find(sep, start);
      items.emplace_back(list.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + sep.size();
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) Or();
    if (items[i] == "%NULL%")
      EqualNull(field);
    else
      Equal(field, Any(items[i]));
  }
  return *this;
}

SQLBuilder& SQLBuilder::orTerms(const Any& v, const std::vector<std::string>& fields, std::string_view op) {
  std::string l = lit(v);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) Or();
    app(fields[i]).app(op).app(l);
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualMultiOr(const Any& v, const std::vector<std::string>& fields) {
  return orTerms(v, fields, "=");
}
SQLBuilder& SQLBuilder::LikeOr(const Any& v, const std::vector<std::string>& fields) {
  const std::string* text = v.TryStr();
  return orTerms(text ? Any(likePattern(*text)) : v, fields, " like ");
}

SQLBuilder& SQLBuilder::BeginWith(std::string_view field, std::string_view text) {
  return app(field).app(" LIKE ").app(lit(Any(likePattern(text) + "%")));
}

SQLBuilder& SQLBuilder::Contain(std::string_view field, std::string_view text) {
  std::string pattern(1, '%');  // appended: "%" + temporary draws a false GCC 12 -Wrestrict warning
  pattern += likePattern(text);
  pattern += '%';
  return app(field).app(" LIKE ").app(lit(Any(std::move(pattern))));
}

std::string SQLBuilder::likePattern(std::string_view text) const {
  std::string p;
  p.reserve(text.size());
  for (char c : text) {
    if (c == '\\' && SQLDialect.kind == sql::DialectKind::MySQL) p += '\\';
    p += c;
  }
  return p;
}

SQLBuilder& SQLBuilder::Values(std::string_view sep, std::string_view op, const AnyList& pairs) {
  if (pairs.size() % 2 != 0) Panic("kv Pairs 长度必须是双数");
  bool first = true;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string* f = pairs[i].TryStr();
    if (!f) continue;
    if (!first) app(sep);
    first = false;
    app(*f).app(op).app(lit(pairs[i + 1]));
  }
  return *this;
}

SQLBuilder& SQLBuilder::WriteSqlValues(std::string_view sep, std::string_view op,
                                       const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i) app(sep);
    app(pairs[i]).app(op).app(pairs[i + 1]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::Limit(int64_t start, int64_t count) { return app(Sprintf(" LIMIT %d, %d ", start, count)); }

SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  sb.assign(text);
  whereAt = std::string::npos;
  std::string up(text);
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  Whereflag = (!up.empty() && up.find("WHERE") != std::string::npos) ? 1 : 0;
  return *this;
}

std::string MakeAddFieldSQL(std::string_view table, std::string_view field, std::string_view type,
                            std::string_view defValue, bool allowNull, std::string_view after) {
  std::string s = Sprintf("ALTER TABLE %s ADD COLUMN %s %s", std::string(table), std::string(field), std::string(type));
  if (allowNull) s += " NULL ";
  if (!defValue.empty()) s.append(" DEFAULT ").append(defValue);
  if (!after.empty()) s += Sprintf(" AFTER %s", std::string(after));
  s += ';';
  return s;
}

}  // namespace ephgate::db
