#pragma once
// Reads a table with the database's own client, not with this layer:
// Python's sqlite3 module for SQLite, PyMySQL for MariaDB. Every cell comes
// back as the text Rep gives for the value it should hold, so a test
// compares what the database stored byte for byte:
//   null | integer:-5 | real:<16 hex digits of the double's bits>
//   | real32:<8 hex digits of the float's bits> | text:<hex of the UTF-8 bytes>
//   | blob:<hex of the bytes>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/format.h"
#include "db_test_util.h"
#include "utils/text.h"

namespace dbtest {

// The text the reader writes for a cell holding v; f32: the column holds
// 32-bit floats (MariaDB FLOAT), compared as floats.
inline std::string Rep(const ephgate::Any& v, bool f32 = false) {
  using ephgate::Kind;
  if (v.IsNil()) return "null";
  if (v.IsSigned()) return ephgate::Sprintf("integer:%d", v.Int());
  if (v.IsUnsigned()) return ephgate::Sprintf("integer:%d", v.Uint());
  if (v.kind() == Kind::Bool) return v.Bool() ? "integer:1" : "integer:0";
  if (v.kind() == Kind::Float32 || v.kind() == Kind::Float64) {
    if (f32) {
      float f = float(v.Float());
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return ephgate::Sprintf("real32:%08X", uint64_t(bits));
    }
    double d = v.Float();
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return ephgate::Sprintf("real:%016X", bits);
  }
  if (v.IsString()) {
    const std::string& s = v.Str();
    return "text:" +
           ephgate::utils::Binary2Hex(ephgate::utils::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  if (const ephgate::Bytes* b = v.TryBytes()) return "blob:" + ephgate::utils::Binary2Hex(*b);
  return "unexpected kind " + std::string(v.TypeName());
}

// Debian's interpreter, which the python3-* packages of scripts/install-deps serve.
inline const char* kPython = "/usr/bin/python3";

inline const char* kReaderScript = R"PY(
import re, struct, sys

driver, conn, out, table = sys.argv[1:5]
columns = sys.argv[5:]
f32 = set(c[:-4] for c in columns if c.endswith(':f32'))
columns = [c[:-4] if c.endswith(':f32') else c for c in columns]

def rep(v, col):
    if v is None:
        return 'null'
    if isinstance(v, bool):
        v = int(v)
    if isinstance(v, int):
        return 'integer:%d' % v
    if isinstance(v, float):
        if col in f32:
            try:
                return 'real32:' + struct.pack('>f', v).hex().upper()
            except OverflowError:
                return 'real32:overflow ' + repr(v)
        return 'real:' + struct.pack('>d', v).hex().upper()
    if isinstance(v, str):
        return 'text:' + v.encode('utf-8').hex().upper()
    if isinstance(v, (bytes, bytearray)):
        return 'blob:' + bytes(v).hex().upper()
    return 'other:' + repr(v)

with open(out, 'w') as o:
    if driver == 'sqlite3':
        import sqlite3
        c = sqlite3.connect(conn)
        c.text_factory = bytes
        sel = ', '.join('typeof(%s), %s' % (col, col) for col in columns)
        for row in c.execute('select id, %s from %s order by id' % (sel, table)):
            for i, col in enumerate(columns):
                kind, v = row[1 + 2 * i].decode(), row[2 + 2 * i]
                text = ('text:' + v.hex().upper()) if kind == 'text' else rep(v, col)
                o.write('%d\t%s\t%s\n' % (row[0], col, text))
    else:
        import pymysql
        m = re.fullmatch(r'([^:@]*)(?::([^@]*))?@unix\((.*)\)/([^?]*)(\?.*)?', conn)
        if not m:
            sys.exit('only unix(socket) connection texts are read')
        c = pymysql.connect(user=m[1], password=m[2] or '', unix_socket=m[3], database=m[4], charset='utf8mb4')
        cur = c.cursor()
        sel = ', '.join(('cast(%s as double)' if col in f32 else '%s') % col for col in columns)
        cur.execute('select id, %s from %s order by id' % (sel, table))
        for row in cur.fetchall():
            for i, col in enumerate(columns):
                o.write('%d\t%s\t%s\n' % (row[0], col, rep(row[1 + i], col)))
)PY";

// Why the reader cannot run here, or "" when it can.
inline std::string ClientReaderMissing(const std::string& driver) {
  std::string mod = driver == "mysql" ? "pymysql" : "sqlite3";
  std::string cmd = std::string(kPython) + " -c 'import " + mod + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    return std::string(kPython) + " with the " + mod + " module is not installed (scripts/install-deps)";
  return "";
}

// Cells of the table as the database's own client reads them:
// cells[id][column] is the Rep text. Columns named "x:f32" are read as floats.
using ClientCells = std::map<int64_t, std::map<std::string, std::string>>;

inline ClientCells ReadWithClient(const TempDir& dir, const std::string& driver, const std::string& conn,
                                  const std::string& table, const std::vector<std::string>& columns) {
  ClientCells cells;
  std::string script = dir.File("reader.py"), out = dir.File("reader.out");
  std::ofstream(script) << kReaderScript;
  std::string cmd = std::string(kPython) + " " + script + " " + driver + " '" + conn + "' " + out + " " + table;
  for (const auto& c : columns) cmd += " " + c;
  auto [messages, ok] = RunCommand(cmd + " 2>&1");
  if (!ok) {
    ADD_FAILURE() << "the client reader failed: " << messages;
    return cells;
  }
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    cells[std::stoll(line.substr(0, a))][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return cells;
}

}  // namespace dbtest
