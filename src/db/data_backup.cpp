// The table backup line format, and DAOHelper's backup and restore of tables.
#include <map>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "db/dao_helper.h"
#include "db/dao_internal.h"
#include "db/sql_literal.h"
#include "utils/escape.h"

namespace ephgate::db {

namespace {

const char* const kLineEnd = "\r\n";

// A JSON string literal of s.
std::string jsonQuoted(std::string_view s) {
  std::string out = "\"";
  utils::AppendEscapeJsonStrSimple(out, s);
  out += '"';
  return out;
}

// The wall time in the time's own zone; a fraction only when there is one,
// so that DATETIME(3) and (6) cells come back whole.
std::string timeText(const Time& t) {
  if (t.IsZero()) return "";
  std::string s = t.Format("2006-01-02 15:04:05");
  int ns = t.Nanosecond();
  if (ns != 0) {
    std::string frac = Sprintf("%09d", int64_t(ns));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

std::string joinLower(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += AsciiLower(names[i]);
  }
  return out;
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Hands every line of the source to fn whole, whatever its length, without
// its "\n" or "\r\n"; the last line also without an ending. Returns the
// source's read error (none at its end or when fn stops).
Error readLines(IReader& r, const std::function<bool(std::string_view)>& fn) {
  std::string pending;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [n, err] = r.Read(buf.data(), buf.size());
    if (n > 0) {
      pending.append(reinterpret_cast<const char*>(buf.data()), n);
      size_t start = 0;
      for (;;) {
        size_t p = pending.find('\n', start);
        if (p == std::string::npos) break;
        std::string_view line(pending.data() + start, p - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!fn(line)) return {};
        start = p + 1;
      }
      pending.erase(0, start);
    }
    if (err) {
      if (err != ErrEOF) return err;
      if (!pending.empty()) {
        std::string_view line(pending);
        if (line.back() == '\r') line.remove_suffix(1);
        fn(line);
      }
      return {};
    }
  }
}

// Columns whose cells are bytes but whose values are not text: BIT columns,
// written as numbers, and binary columns, restored as bytes.
enum class ColumnKind { Bit, Binary };
using ColumnKinds = std::map<std::string, ColumnKind>;  // by lower-case name

// The kinds of a table's columns from the database's catalogue; none when it
// cannot be read (every cell is then written and restored by its own kind).
ColumnKinds columnKinds(DBConn& c, const std::string& table) {
  ColumnKinds out;
  size_t dot = table.find('.');
  std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  AnyList args{Any(name)};
  std::string sql;
  if (c.SQLDialect().kind == sql::DialectKind::MySQL) {
    sql =
        "select lower(column_name), lower(data_type) from information_schema.columns where table_name=? and "
        "table_schema=";
    sql += dot == std::string::npos ? "database()" : "?";
  } else {
    sql = dot == std::string::npos ? "select lower(name), lower(type) from pragma_table_info(?)"
                                   : "select lower(name), lower(type) from pragma_table_info(?, ?)";
  }
  if (dot != std::string::npos) args.push_back(Any(table.substr(0, dot)));
  auto [rows, err] = c.GetRowList(sql, args);
  if (err) return out;
  for (const auto& r : rows) {
    if (r.size() != 2) continue;
    std::string col = r[0].AsString(""), type = r[1].AsString("");
    if (type == "bit")
      out[col] = ColumnKind::Bit;
    else if (type.find("blob") != std::string::npos || type.find("binary") != std::string::npos)
      out[col] = ColumnKind::Binary;
  }
  return out;
}

// A BIT cell as its number; one byte 0 or 1 stays the cell the format writes as a boolean.
SqlValue bitNumber(const SqlValue& cell) {
  const Bytes* b = cell.Value().TryBytes();
  if (!b || b->size() > 8 || (b->size() == 1 && (*b)[0] <= 1)) return cell;
  uint64_t v = 0;
  for (uint8_t x : *b) v = v << 8 | x;
  return SqlValue(Any::Uint64(v));
}

// A value read from a row line, for a binary column: texts and booleans as the bytes they stand for.
Any asBinary(const Any& v) {
  if (v.kind() == Kind::String) return Any(Bytes(v.Str().begin(), v.Str().end()));
  if (v.kind() == Kind::Bool) return Any(Bytes{uint8_t(v.Bool() ? 1 : 0)});
  return v;
}

}  // namespace

std::string BackupCellJSON(const SqlValue& cell) {
  Any v = cell.AsVar(Any());
  switch (v.kind()) {
    case Kind::Nil: return "null";
    case Kind::Bool: return v.Bool() ? "true" : "false";
    case Kind::Float32:
    case Kind::Float64: {
      // The SQL literal's rule: six decimals when they read back exactly.
      std::string s = ToSQLVal(v);
      return s == "NULL" ? "null" : s;
    }
    case Kind::String: return jsonQuoted(v.Str());
    case Kind::Time: return jsonQuoted(timeText(v.GetTime()));
    default:
      if (v.IsSigned()) return std::to_string(v.Int());
      // Beyond the signed range a JSON reader keeps only a double: the exact
      // digits go as a text, which the database reads back as the number.
      if (v.IsUnsigned())
        return v.Uint() > uint64_t(INT64_MAX) ? jsonQuoted(std::to_string(v.Uint())) : std::to_string(v.Uint());
      return jsonQuoted(Sprintf("%v", v));
  }
}

Error DataBackup::write(std::string_view s) {
  if (!w_ || err_ || s.empty()) return err_;
  auto [n, err] = w_->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  (void)n;
  if (err) err_ = err;
  return err_;
}

Error DataBackup::WriteTable(const std::string& table, const std::string& keyfields,
                             const std::vector<std::string>& columns) {
  if (Error err = write(table + "," + AsciiLower(keyfields) + kLineEnd)) return err;
  return write(joinLower(columns) + kLineEnd);
}

Error DataBackup::WriteRow(const SqlRow& row) {
  std::string line = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) line += ',';
    line += BackupCellJSON(row[i]);
  }
  line += "]";
  line += kLineEnd;
  return write(line);
}

Error DataBackup::WriteLine(std::string_view s) { return write(std::string(s) + kLineEnd); }

Error DAOHelper::BackupTable(IWriter& w, const std::string& table, const std::string& keyfields) {
  if (Error err = PrepareDBConn()) return err;
  DataBackup b;
  b.ConfigWriter(&w);
  Error rowErr;
  ColumnKinds kinds = columnKinds(*DBConn, table);
  std::vector<bool> bits;
  SqlRow out;
  auto [n, qerr] = DBConn->RangeRowsEx(
      [&](int64_t idx, const SqlRow& row, const std::vector<std::string>& cols, const Error& err) {
        if (err) {
          rowErr = err;
          return false;
        }
        if (idx == 0) {
          if (b.WriteTable(table, keyfields, cols)) return false;
          for (const auto& c : cols) {
            auto it = kinds.find(AsciiLower(c));
            bits.push_back(it != kinds.end() && it->second == ColumnKind::Bit);
          }
        }
        if (kinds.empty()) return !b.WriteRow(row);
        out = row;
        for (size_t i = 0; i < out.size() && i < bits.size(); ++i)
          if (bits[i]) out[i] = bitNumber(out[i]);
        return !b.WriteRow(out);
      },
      "select * from " + table);
  (void)n;
  (void)b.WriteLine("");  // a failed write sticks: b.Err() below returns it
  if (qerr) return qerr;
  if (rowErr) return rowErr;
  return b.Err();
}

std::pair<int64_t, Error> DAOHelper::RestoreTable(IReader& r, const DAOColumnsFunc& onColumns,
                                                  const DAORestoreErrFunc& onErr) {
  if (Error err = PrepareDBConn()) return {-1, err};
  RecUpdateUpbuilder up = NewRecUpdateUpbuilder();
  up.SQLDialect = DBConn->SQLDialect();
  int64_t counter = 0, restored = 0;
  std::vector<std::string> cols;
  std::vector<bool> binary;  // per backup column
  Error lastErr;
  auto report = [&](const std::string& text, const Error& err) { return onErr ? onErr(text, err) : true; };
  Error readErr = readLines(r, [&](std::string_view line) -> bool {
    if (line.empty()) {
      if (counter > 2) restored += counter - 2;
      counter = 0;
      return true;
    }
    if (counter == 0) {
      counter = 1;
      size_t comma = line.find(',');
      std::string name(line.substr(0, comma));
      if (!IsPlainIdentifier(name)) {
        Updatetable.clear();
        return report(std::string(line), Error::New(Sprintf("table name [%s] is not a plain identifier", name)));
      }
      if (comma != std::string_view::npos) {
        std::string keys(line.substr(comma + 1));
        for (const auto& k : RecUpdateUpbuilder::SplitKeyFields(keys)) {
          if (!IsPlainIdentifier(k)) {
            Updatetable.clear();
            return report(std::string(line), Error::New(Sprintf("key field [%s] is not a plain identifier", k)));
          }
        }
        Keyfields = keys;
      }
      Updatetable = name;
      return true;
    }
    if (counter == 1) {
      cols = splitAll(line, ',');
      for (auto& c : cols)
        if (!IsPlainIdentifier(c)) c.clear();
      if (!Updatetable.empty()) {
        // Columns the table no longer has are not written; a table that
        // cannot be read marks nothing (its rows fail and are reported).
        auto [current, err] = DBConn->GetColumnsByTable(Updatetable);
        if (!err) {
          for (auto& c : current) c = AsciiLower(c);
          for (auto& c : cols) {
            bool found = false;
            for (const auto& cur : current) found = found || cur == AsciiLower(c);
            if (!found) c.clear();
          }
        }
      }
      binary.assign(cols.size(), false);
      if (!Updatetable.empty()) {
        ColumnKinds kinds = columnKinds(*DBConn, Updatetable);
        for (size_t i = 0; i < cols.size(); ++i) {
          auto it = kinds.find(cols[i]);
          binary[i] = it != kinds.end() && it->second == ColumnKind::Binary;
        }
      }
      if (onColumns && !onColumns(*this, cols)) return false;
      counter = 2;
      return true;
    }
    if (Updatetable.empty()) return true;
    auto [row, perr] = value::NewSVFromBuf(line);
    if (!perr && !row.IsArray()) perr = Error::New("a row line must be a JSON array");
    if (perr) return report(std::string(line), perr);
    up.Clear();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].empty()) continue;
      // Set as stored: a text "$now$" in a backup is data, not the restore's time.
      Any v = row.VarByIdx(int64_t(i));
      up.SetValues(AnyList{Any(cols[i]), binary[i] ? asBinary(v) : v});
    }
    std::string text;
    Error err;
    if (!Keyfields.empty()) {
      int64_t n = 0;
      std::tie(n, text, err) = DBConn->ExecuteUpOrInsertByDB(up, Keyfields, Updatetable);
    } else {
      text = up.BuildInsert(Updatetable);
      err = DBConn->ExecSql(text).second;
    }
    if (err) {
      lastErr = err;
      return report(text, err);
    }
    ++counter;
    return true;
  });
  if (counter > 2) restored += counter - 2;
  if (readErr) return {restored, readErr};
  return {restored, lastErr};
}

}  // namespace ephgate::db
