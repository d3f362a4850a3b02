#pragma once
// SQL literals: the one place where the database layer turns a value into
// literal text, written for the dialect of the database it goes to. Every
// literal reads the same whatever the session's sql_mode.
//
//   nil            NULL
//   bool           1 / 0
//   float32/64     "%f" when that reads back exactly (2.500000), else the shortest
//                  text that does, with an exponent where that is shorter
//                  (0.0000001, 1e+300, 5e-324); NaN and infinities NULL
//   bytes          MariaDB 0x0AFF, SQLite X'0AFF'; empty bytes X'' on both
//   int, int8, int64   -42
//   int16, int32       '7'
//   time           '2024-03-05 07:08:09': the wall time in the local zone, the
//                  zone both drivers read DATETIME columns in (no fraction)
//   text           quoted with quotes doubled ('it''s'); a byte that begins no
//                  valid UTF-8 character becomes U+FFFD. On MariaDB a text with
//                  a backslash or a NUL is _utf8mb4 X'5C27', on SQLite a text
//                  with a NUL CAST(X'6100' AS TEXT)
//   unsigned beyond int64   SQLite: a call that fails with a clear error
//                  (sql::kSQLiteUint64Refusal); MariaDB: quoted like below
//   other kinds    their %v text, written like a text
#include <string>
#include <string_view>

#include "base/any.h"
#include "db/sql.h"

namespace ephgate::db {

using sql::Dialect;

// The literal of one value.
std::string ToSQLVal(const Any& v, const Dialect& d = sql::MySQLDialect);

// Whether a name from outside may be written into SQL unquoted: ASCII letters,
// digits, "_" and ".", every dot-separated part non-empty and starting with a
// letter or "_", and no part TRUE, FALSE, NULL or UNKNOWN (in any case).
bool IsPlainIdentifier(std::string_view name);

}  // namespace ephgate::db
