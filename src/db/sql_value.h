#pragma once
// SqlValue: one result cell exactly as the driver delivered it, and the
// conversions that turn it into the type a caller wants, with a default for
// NULL and for cells that do not convert. AssignObjFromRec copies a row into
// a record by column name.
//
// A conversion that does not take the cell's kind writes "UNKONW:<kind>" to
// standard error and gives the default; a text that does not parse as a
// number is logged at error level and gives the default.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/record.h"
#include "db/sql.h"

namespace ephgate::db {

class SqlValue {
 public:
  SqlValue() = default;
  explicit SqlValue(Any v) : value(std::move(v)) {}

  const Any& Value() const { return value; }
  Any AsVar(const Any& def) const;
  std::string AsString(const std::string& def) const;
  Time AsDateTime(const Time& def) const;
  Bytes AsBytes() const;
  bool AsBool(bool def) const;
  int64_t AsInt64(int64_t def) const;
  int64_t AsInt(int64_t def) const { return AsInt64(def); }
  int32_t AsInt32(int32_t def) const { return int32_t(uint32_t(uint64_t(AsInt64(def)))); }
  uint8_t AsByte(uint8_t def) const { return uint8_t(uint64_t(AsInt64(def))); }
  double AsFloat64(double def) const;
  float AsFloat32(float def) const { return float(AsFloat64(def)); }

  bool operator==(const SqlValue& o) const { return value == o.value; }

  Any value;
};

using SqlRow = std::vector<SqlValue>;

// The cells of the row the rows are positioned on, one per column.
std::pair<SqlRow, Error> GetRowValues(sql::Rows& rows);

// Copies the row into the record's fields: per field the column named by its
// "field" tag, else its "id" tag, else its own name. Integer fields of 8, 16
// and 64 bits and unsigned 32-bit fields take AsInt64, float fields
// AsFloat64, texts AsString, date-times AsDateTime (defaults zero); other
// field kinds stay unchanged and are reported on standard error as
// "unkown type:<type>". "obj必须为结构体指针" when rec is no record.
Error AssignObjFromRec(RecordRef rec, const SqlRow& row, const std::vector<std::string>& columns);
Error AssignObjFromRec(const Any& rec, const SqlRow& row, const std::vector<std::string>& columns);
template <class T>
Error AssignObjFromRec(T* rec, const SqlRow& row, const std::vector<std::string>& columns) {
  return AssignObjFromRec(rec ? RecordRef::Of(*rec) : RecordRef(), row, columns);
}

}  // namespace ephgate::db
