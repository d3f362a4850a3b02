#include "db/rec_update_builder.h"

#include "base/format.h"
#include "base/panic.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::db {

namespace {

const char* const kOddUpdatePairs = "kv Pairs 长度必须是双数";
const char* const kShortValues = "values长度必须大于或者等于fields长度";

std::string terminated(std::string_view list) {
  std::string s(list);
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

}  // namespace

RecUpdateUpbuilder NewRecUpdateUpbuilder() { return RecUpdateUpbuilder(); }

bool ListHasItem(std::string_view list, std::string_view name) {
  bool found = false;
  utils::RangeStringSep2(
      list,
      [&](int, std::string_view item) {
        if (utils::Trim(item) == name) found = true;
        return !found;
      },
      U';', U';');
  return found;
}

std::vector<std::string> RecUpdateUpbuilder::SplitKeyFields(std::string_view keyFields) {
  char32_t sep = keyFields.find(';') != std::string_view::npos ? U';' : U',';
  std::vector<std::string> keys;
  utils::RangeStringSep2(
      keyFields,
      [&](int, std::string_view piece) {
        std::string k = utils::Trim(piece);
        if (!k.empty()) keys.push_back(std::move(k));
        return true;
      },
      sep, sep);
  return keys;
}

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string_view list) { ignoreUpFields_ = terminated(list); }
void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string_view list) { ingoreInsertFields_ = terminated(list); }

void RecUpdateUpbuilder::SetValue(std::string name, Any value) {
  if (OnSetValue) OnSetValue(name, value);
  if (const std::string* s = value.TryStr(); s && *s == "$now$") value = Any(utils::Now());
  valsMap_.insert_or_assign(std::move(name), std::move(value));
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValues(const AnyList& pairs) {
  if (pairs.size() % 2 != 0) Panic(kOddUpdatePairs);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string* n = pairs[i].TryStr();
    if (!n) continue;
    std::string name = *n;
    Any value = pairs[i + 1];
    if (OnSetValue) OnSetValue(name, value);
    valsMap_.insert_or_assign(std::move(name), std::move(value));
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValues(const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& values) {
  if (values.size() < fields.size()) Panic(kShortValues);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = fields[i];
    Any value(values[i]);
    if (OnSetValue) OnSetValue(name, value);
    valsMap_.insert_or_assign(std::move(name), std::move(value));
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValuesEx(
    const std::vector<std::string>& fields, const std::vector<std::string>& values,
    const std::function<bool(std::string&, std::string&)>& filter) {
  if (values.size() < fields.size()) Panic(kShortValues);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    std::string name = fields[i], text = values[i];
    if (filter && !filter(name, text)) continue;
    Any value(std::move(text));
    if (OnSetValue) OnSetValue(name, value);
    valsMap_.insert_or_assign(std::move(name), std::move(value));
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsValues(const std::vector<std::string>& fields,
                                                           const AnyList& values) {
  if (values.size() < fields.size()) Panic(kShortValues);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = fields[i];
    Any value = values[i];
    if (OnSetValue) OnSetValue(name, value);
    valsMap_.insert_or_assign(std::move(name), std::move(value));
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::Remove(const std::string& name) {
  valsMap_.erase(name);
  return *this;
}

int64_t RecUpdateUpbuilder::RemoveFields(std::string_view list) {
  int64_t n = 0;
  utils::RangeStringSep2(
      list,
      [&](int, std::string_view piece) {
        if (!piece.empty()) {
          valsMap_.erase(std::string(piece));
          ++n;
        }
        return true;
      },
      U',', U';');
  return n;
}

bool RecUpdateUpbuilder::Exists(const std::string& name) const {
  auto it = valsMap_.find(name);
  return it != valsMap_.end() && !it->second.IsNil();
}

Any RecUpdateUpbuilder::Get(const std::string& name) const {
  auto it = valsMap_.find(name);
  return it == valsMap_.end() ? Any() : it->second;
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view name) const {
  std::string s;
  s.reserve(FieldPrefix.size() + name.size() + FieldSuffix.size());
  s.append(FieldPrefix).append(name).append(FieldSuffix);
  return s;
}

bool RecUpdateUpbuilder::HasAllKeys(std::string_view keyFields) const {
  auto keys = SplitKeyFields(keyFields);
  if (keys.empty()) return false;
  for (const auto& k : keys)
    if (!valsMap_.count(k)) return false;
  return true;
}

std::string RecUpdateUpbuilder::literal(std::string& name, Any& value) const {
  if (OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, value)) return ToText(value);
  return ToSQLVal(value, SQLDialect);
}

std::string RecUpdateUpbuilder::buildWhere(const std::vector<std::string>& keys) {
  std::string out;
  bool first = true;
  for (const auto& key : keys) {
    auto it = valsMap_.find(key);
    if (it == valsMap_.end()) continue;
    if (!first) out += " AND ";
    first = false;
    std::string name = key;
    Any value = it->second;
    bool raw = OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, value);
    if (value.IsNil()) {
      out += FieldSQLV(name) + " IS NULL";
    } else {
      out += FieldSQLV(name) + "=" + (raw ? ToText(value) : ToSQLVal(value, SQLDialect));
    }
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildWhere(std::string_view keyFields) { return buildWhere(SplitKeyFields(keyFields)); }

std::string RecUpdateUpbuilder::BuildWhereWithAll() const {
  std::string out;
  for (const auto& [name, value] : valsMap_) {
    if (!out.empty()) out += " AND ";
    if (value.IsNil())
      out += FieldSQLV(name) + " IS NULL";
    else
      out += FieldSQLV(name) + "=" + ToSQLVal(value, SQLDialect);
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildExists(std::string_view selectList, std::string_view table,
                                            std::string_view keyFields) {
  return Sprintf("select %s from %s where %s", std::string(selectList), std::string(table), BuildWhere(keyFields));
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keyFields) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, 3);
  std::string cond;
  if (!SplitKeyFields(keyFields).empty()) {
    if (!HasAllKeys(keyFields)) return "";
    cond = BuildWhere(keyFields);
  } else {
    cond = BuildWhereWithAll();
  }
  if (cond.empty()) return "";
  return Sprintf("DELETE FROM %s ", std::string(table)) + " WHERE " + cond;
}

std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keyFields) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, 1);
  auto keys = SplitKeyFields(keyFields);
  if (!HasAllKeys(keyFields)) return "";
  std::string cond = buildWhere(keys);
  if (cond.empty()) return "";
  std::string sets;
  for (const auto& [key, stored] : valsMap_) {
    bool isKey = false;
    for (const auto& k : keys) isKey = isKey || k == key;
    if (isKey) continue;
    if (!ignoreUpFields_.empty() && ListHasItem(ignoreUpFields_, key)) continue;
    if (!sets.empty()) sets += ',';
    std::string name = key;
    Any value = stored;
    std::string lit = literal(name, value);
    sets += FieldSQLV(name) + "=" + lit;
  }
  if (sets.empty()) return "";
  return Sprintf("UPDATE %s SET ", std::string(table)) + sets + " WHERE " + cond;
}

std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  if (BeforeBuildFunc) BeforeBuildFunc(*this, 2);
  std::string cols = Sprintf("INSERT INTO %s (", std::string(table));
  std::string vals = " VALUES(";
  bool first = true;
  for (const auto& [key, stored] : valsMap_) {
    if (!ingoreInsertFields_.empty() && ListHasItem(ingoreInsertFields_, key)) continue;
    if (!first) {
      cols += ',';
      vals += ',';
    }
    first = false;
    std::string name = key;
    Any value = stored;
    std::string lit = literal(name, value);
    cols += FieldSQLV(name);
    vals += lit;
  }
  return cols + ")" + vals + ")";
}

}  // namespace ephgate::db
