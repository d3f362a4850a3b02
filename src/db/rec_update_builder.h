#pragma once
// RecUpdateUpbuilder: the values of one record by field name, and the INSERT,
// UPDATE, DELETE and key condition built from them with ToSQLVal literals.
//
// Key field lists are split at ";" when they hold one, else at ","; pieces
// are trimmed and empty pieces dropped. Ignore lists hold names each followed
// by ";" and match whole names only. UPDATE and DELETE by a key list need a
// value for every listed key: a record missing one builds nothing, so it can
// never touch the rows that match only the other keys. The value map is
// walked in name order.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "db/sql_literal.h"

namespace ephgate::db {

class RecUpdateUpbuilder {
 public:
  std::string KeyFields;
  std::string Uptablename;
  std::string FieldPrefix;
  std::string FieldSuffix;
  // How literals are written; the MariaDB form unless the builder belongs to a connection.
  Dialect SQLDialect = sql::MySQLDialect;
  std::map<std::string, int64_t> fieldTypeMap;
  // Called at the start of BuildUpdate (1), BuildInsert (2) and BuildDelete (3).
  std::function<bool(RecUpdateUpbuilder&, int)> BeforeBuildFunc;
  // Called by the setters before a value is stored; may change name and value.
  std::function<void(std::string&, Any&)> OnSetValue;
  // Called for each value written; true: the value is SQL already and is
  // written in its %v form, unquoted.
  std::function<bool(std::string&, Any&)> OnConvertSQLValueFunc;

  void Clear() { valsMap_.clear(); }
  int64_t Count() const { return int64_t(valsMap_.size()); }
  void SetIgnoreUpdateFields(std::string_view list);
  void SetIgnoreInsertFields(std::string_view list);
  const std::string& IgnoreUpdateFields() const { return ignoreUpFields_; }
  const std::string& IgnoreInsertFields() const { return ingoreInsertFields_; }

  // The text "$now$" stores the current local time.
  void SetValue(std::string name, Any value);
  // Alternating names and values; an odd count panics with "kv Pairs 长度必须是双数";
  // pairs whose name is not a text are skipped.
  RecUpdateUpbuilder& SetValues(const AnyList& pairs);
  // Fewer values than names panics with "values长度必须大于或者等于fields长度".
  RecUpdateUpbuilder& SetFieldsAnsStrValues(const std::vector<std::string>& fields,
                                            const std::vector<std::string>& values);
  RecUpdateUpbuilder& SetFieldsAnsStrValuesEx(const std::vector<std::string>& fields,
                                              const std::vector<std::string>& values,
                                              const std::function<bool(std::string&, std::string&)>& filter);
  RecUpdateUpbuilder& SetFieldsAnsValues(const std::vector<std::string>& fields, const AnyList& values);
  RecUpdateUpbuilder& Remove(const std::string& name);
  // Deletes the names of a "," or ";" separated list; the count of non-empty names.
  int64_t RemoveFields(std::string_view list);
  // True when the name holds a value other than nil.
  bool Exists(const std::string& name) const;
  // The stored value, nil when absent.
  Any Get(const std::string& name) const;
  const std::map<std::string, Any>& Values() const { return valsMap_; }

  std::string FieldSQLV(std::string_view name) const;
  // The condition over the listed keys that have a value ("" when none has).
  std::string BuildWhere(std::string_view keyFields);
  std::string BuildWhereWithAll() const;
  std::string BuildExists(std::string_view selectList, std::string_view table, std::string_view keyFields);
  std::string BuildDelete(std::string_view table, std::string_view keyFields);
  std::string BuildUpdate(std::string_view table, std::string_view keyFields);
  std::string BuildUpdateEx() { return BuildUpdate(Uptablename, KeyFields); }
  std::string BuildInsert(std::string_view table);

  // Whether every listed key has an entry (false for an empty list).
  bool HasAllKeys(std::string_view keyFields) const;
  // The key names of a list, split and trimmed.
  static std::vector<std::string> SplitKeyFields(std::string_view keyFields);

 private:
  std::string buildWhere(const std::vector<std::string>& keys);
  std::string literal(std::string& name, Any& value) const;

  std::string ignoreUpFields_;
  std::string ingoreInsertFields_;
  std::map<std::string, Any> valsMap_;
};

RecUpdateUpbuilder NewRecUpdateUpbuilder();

// Whether a ";"-terminated list names the field as one of its items.
bool ListHasItem(std::string_view list, std::string_view name);

}  // namespace ephgate::db
