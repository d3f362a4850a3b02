#pragma once
// SQL literals: the one place where the database layer turns a value into
// literal text, written for the dialect of the database it goes to.
//
//   nil            NULL
//   bool           1 / 0
//   float32/64     "%f" when that reads back exactly (2.500000), else the shortest
//                  fixed form that does (0.0000001); NaN and infinities NULL
//   bytes          MariaDB 0x0AFF, SQLite X'0AFF'; empty bytes X'' on both
//   int, int8, int64   -42
//   int16, int32       '7'
//   time           '2024-03-05 07:08:09': the wall time in the local zone, the
//                  zone both drivers read DATETIME columns in (no fraction)
//   text           quoted and escaped for the dialect
//   other kinds    their %v text, quoted and escaped likewise
#include <string>
#include <string_view>

#include "base/any.h"
#include "db/sql.h"

namespace ephgate::db {

using sql::Dialect;

// The literal of one value.
std::string ToSQLVal(const Any& v, const Dialect& d = sql::MySQLDialect);

// The text for the inside of a quoted literal: the quote doubled; for MariaDB
// without NO_BACKSLASH_ESCAPES also the backslash. A byte that begins no valid
// UTF-8 character becomes U+FFFD.
std::string EscapeSQLText(std::string_view s, const Dialect& d = sql::MySQLDialect);

// Whether a name from outside may be written into SQL unquoted: ASCII letters,
// digits, "_" and ".", every dot-separated part non-empty and starting with a
// letter or "_", and no part TRUE, FALSE, NULL or UNKNOWN (in any case).
bool IsPlainIdentifier(std::string_view name);

}  // namespace ephgate::db
