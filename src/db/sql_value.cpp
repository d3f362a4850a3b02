#include "db/sql_value.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "logging/ilogger.h"
#include "utils/convert.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::db {

namespace {

void refused(const Any& v) {
  std::string line = "UNKONW:" + v.TypeName() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string bytesText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An optional sign and decimal digits, nothing around them, within int64.
Error parseInt64(const std::string& s, int64_t& out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size();
  for (size_t j = i; j < s.size(); ++j) digits = digits && s[j] >= '0' && s[j] <= '9';
  if (!digits) return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  out = v;
  return {};
}

void logParseError(const Error& e) { logging::DefaultILogger()->Err(e); }

}  // namespace

Any SqlValue::AsVar(const Any& def) const {
  if (value.IsNil()) return def;
  if (const Bytes* b = value.TryBytes()) {
    if (b->size() == 1 && (*b)[0] == 0) return Any(false);
    if (b->size() == 1 && (*b)[0] == 1) return Any(true);
    return Any(bytesText(*b));
  }
  return value;
}

std::string SqlValue::AsString(const std::string& def) const {
  switch (value.kind()) {
    case Kind::Nil: return def;
    case Kind::Bytes: {
      const Bytes& b = value.GetBytes();
      if (b.size() == 1 && b[0] == 0) return "false";
      if (b.size() == 1 && b[0] == 1) return "true";
      return bytesText(b);
    }
    case Kind::String: return value.Str();
    default: return ToText(value);
  }
}

Time SqlValue::AsDateTime(const Time& def) const {
  switch (value.kind()) {
    case Kind::String: return utils::TryStrToTime(value.Str(), Local(), def);
    case Kind::Time: return value.GetTime();
    default: return def;
  }
}

Bytes SqlValue::AsBytes() const {
  switch (value.kind()) {
    case Kind::Nil: return {};
    case Kind::Bytes: return value.GetBytes();
    case Kind::String: return Bytes(value.Str().begin(), value.Str().end());
    default: {
      std::string s = utils::GetStrValue(value, "");
      return Bytes(s.begin(), s.end());
    }
  }
}

bool SqlValue::AsBool(bool def) const {
  if (value.IsNil()) return def;
  if (value.IsSigned()) return value.Int() != 0 && value.Int() != -1;
  if (value.IsUnsigned()) return value.Uint() != 0;
  switch (value.kind()) {
    case Kind::String: return utils::TryStrToBool(value.Str(), def);
    case Kind::Bytes: {
      const Bytes& b = value.GetBytes();
      if (b.size() == 1 && b[0] == 0) return false;
      if (b.size() == 1 && b[0] == 1) return true;
      return utils::TryStrToBool(bytesText(b), def);
    }
    case Kind::Time: return value.GetTime().IsZero();
    default: refused(value); return def;
  }
}

int64_t SqlValue::AsInt64(int64_t def) const {
  if (value.IsNil()) return def;
  if (value.IsSigned()) return value.Int();
  switch (value.kind()) {
    case Kind::String:
    case Kind::Bytes: {
      int64_t v = 0;
      Error e = parseInt64(value.IsString() ? value.Str() : bytesText(value.GetBytes()), v);
      if (e) {
        logParseError(e);
        return def;
      }
      return v;
    }
    case Kind::Time: return value.GetTime().UnixNano();
    default: refused(value); return def;
  }
}

double SqlValue::AsFloat64(double def) const {
  if (value.IsNil()) return def;
  if (value.IsSigned()) return double(value.Int());
  switch (value.kind()) {
    case Kind::Float32:
    case Kind::Float64: return value.Float();
    case Kind::String: {
      double v = 0;
      if (!utils::ParseFloatText(value.Str(), 64, v)) {
        logParseError(Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value.Str()));
        return def;
      }
      return v;
    }
    case Kind::Bytes: {
      double v = 0;
      return utils::ParseFloatText(bytesText(value.GetBytes()), 64, v) ? v : def;
    }
    default: refused(value); return def;
  }
}

std::pair<SqlRow, Error> GetRowValues(sql::Rows& rows) {
  std::vector<Any> cells;
  if (Error e = rows.ScanAny(cells)) return {{}, e};
  auto [cols, cerr] = rows.Columns();
  size_t n = cerr ? 0 : cols.size();
  SqlRow row(n);
  for (size_t i = 0; i < n && i < cells.size(); ++i) row[i].value = std::move(cells[i]);
  return {std::move(row), Error()};
}

Error AssignObjFromRec(RecordRef rec, const SqlRow& row, const std::vector<std::string>& columns) {
  if (!rec) return Error::New("obj必须为结构体指针");
  for (const FieldDesc& f : rec.Desc()->Fields()) {
    std::string col = f.Tag("field");
    if (col.empty()) col = f.Tag("id");
    if (col.empty()) col = f.Name();
    int idx = utils::StrIndex(col, columns);
    if (idx < 0 || size_t(idx) >= row.size()) continue;
    const SqlValue& cell = row[size_t(idx)];
    void* p = rec.Ptr();
    switch (f.kind()) {
      case Kind::Int8: f.Set(p, Any::Int8(int8_t(cell.AsInt64(0)))); break;
      case Kind::Int16: f.Set(p, Any::Int16(int16_t(cell.AsInt64(0)))); break;
      case Kind::Int64: f.Set(p, Any::Int64(cell.AsInt64(0))); break;
      case Kind::Uint32: f.Set(p, Any::Uint32(uint32_t(uint64_t(cell.AsInt64(0))))); break;
      case Kind::Float32: f.Set(p, Any::Float32(float(cell.AsFloat64(0)))); break;
      case Kind::Float64: f.Set(p, Any::Float64(cell.AsFloat64(0))); break;
      case Kind::String: f.Set(p, Any(cell.AsString(""))); break;
      case Kind::Time: f.Set(p, Any(cell.AsDateTime(Time()))); break;
      default: {
        std::string line = "unkown type:" + f.Type().Name() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        break;
      }
    }
  }
  return {};
}

Error AssignObjFromRec(const Any& rec, const SqlRow& row, const std::vector<std::string>& columns) {
  return AssignObjFromRec(RecordOf(rec), row, columns);
}

}  // namespace ephgate::db
