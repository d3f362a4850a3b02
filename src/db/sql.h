#pragma once
// The generic SQL client interface: drivers by name, database handles opened
// with a connection text, a small pool of driver connections behind each
// handle, transactions, queries and statements with positional arguments
// bound by the driver, rows with column names and cells that keep their kind.
//
// Drivers: "sqlite3" (the default; the connection text is a file name or a
// "file:" URI) and "mysql" (MariaDB Connector/C; the connection text is
// [user[:password]@][tcp(host:port)|unix(/socket)]/dbname[?settings], settings
// timeout, readTimeout, writeTimeout (durations such as 5s) and sql_mode,
// joined by "&"; the character set is always utf8mb4, and a connection whose
// server reads the client's texts in a character set other than UTF-8 is
// refused).
// Placeholders in SQL texts are "?" on both.
//
// Cells: NULL is nil; integers are int64 (unsigned values beyond the int64
// range uint64); MariaDB FLOAT is float32, DOUBLE and SQLite REAL float64;
// DECIMAL is text; BIT, BLOB and binary strings are bytes; DATE, DATETIME and
// TIMESTAMP columns are local date-times on both drivers; other text is text.
//
// Connection texts carry secrets: no error or log line ever shows one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"

namespace ephgate::db::sql {

// How literals are written for a database. Literals read the same in every
// session mode, so the dialect is the driver's alone.
enum class DialectKind { MySQL, SQLite };
struct Dialect {
  DialectKind kind = DialectKind::MySQL;
  bool operator==(const Dialect&) const = default;
};
inline constexpr Dialect MySQLDialect{DialectKind::MySQL};
inline constexpr Dialect SQLiteDialect{DialectKind::SQLite};

// A function every "sqlite3" connection knows, which fails with a clear
// error: the literal of an unsigned integer beyond SQLite's integer range
// calls it, so such a value is refused instead of being stored as an
// inexact REAL, as it is refused as an argument.
inline constexpr std::string_view kSQLiteUint64Refusal = "uint64_out_of_range";

// What a statement did.
struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// ---- the driver side -------------------------------------------------------

// An open result of one driver connection.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // The next row into row; false at the end, or with err set on a failure.
  virtual bool Next(std::vector<Any>& row, Error& err) = 0;
};

// One connection to a database; used by one task at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual Error Ping() = 0;
  virtual std::pair<std::unique_ptr<DriverRows>, Error> Query(std::string_view sql, const AnyList& args) = 0;
  virtual std::pair<ExecResult, Error> Exec(std::string_view sql, const AnyList& args) = 0;
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // True after the link to the server broke: the pool drops the connection.
  virtual bool Broken() const = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks a connection text without connecting (an error never quotes it).
  virtual Error Validate(const std::string& conn) = 0;
  virtual std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& conn) = 0;
  virtual Dialect GetDialect() const = 0;
};

// Registers a driver under a name; an error when the name is taken.
Error RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver);
// The driver registered under the name, or null.
std::shared_ptr<Driver> FindDriver(const std::string& name);

// The error every operation on a closed handle returns.
extern const Error& ErrDBClosed;
// Whether the error says the link to the server failed (MariaDB client
// errors 2002, 2003, 2006 and 2013), as opposed to an error the server
// reported for a statement. Never true for SQLite errors.
bool IsNetworkError(const Error& err);
// Whether the error says a statement would have stored a second row with the
// value of a primary or unique key (MariaDB 1062, SQLite's UNIQUE constraint).
bool IsDuplicateKeyError(const Error& err);

// ---- the caller side -------------------------------------------------------

class Pool;
class Lease;

// The cursor over the rows of one query. Closing (or destroying) it gives
// its connection back.
class Rows {
 public:
  Rows(std::shared_ptr<Lease> lease, std::unique_ptr<DriverRows> rows);
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Moves to the next row; false at the end or on a failure (see Err).
  bool Next();
  Error Err() const { return err_; }
  std::pair<std::vector<std::string>, Error> Columns() const;
  // The cells of the current row, as the driver delivered them.
  Error ScanAny(std::vector<Any>& out) const;
  // The current row's only column into a typed destination: NULL and results
  // of another column count are errors.
  Error Scan(std::string& out) const;
  Error Scan(int64_t& out) const;
  Error Scan(Time& out) const;
  void Close();

 private:
  Error onRow() const;  // the error of reading a row now, if any
  Error single(const Any*& cell, const char* dest) const;

  std::shared_ptr<Lease> lease_;
  std::unique_ptr<DriverRows> rows_;
  std::vector<Any> row_;
  bool onRow_ = false;
  bool closed_ = false;
  Error err_;
};
using RowsPtr = std::unique_ptr<Rows>;

// An open transaction: it holds one connection until Commit or Rollback.
class Tx {
 public:
  explicit Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  ~Tx();
  std::pair<RowsPtr, Error> Query(std::string_view sql, const AnyList& args = {});
  std::pair<ExecResult, Error> Exec(std::string_view sql, const AnyList& args = {});
  Error Commit();
  Error Rollback();

 private:
  std::mutex mu_;
  std::shared_ptr<Lease> lease_;  // null once ended
};
using TxPtr = std::shared_ptr<Tx>;

// A database handle: safe for concurrent use, it pools its connections.
// The last reference closes it.
class DB {
 public:
  DB(std::string driverName, std::shared_ptr<Pool> pool) : driverName_(std::move(driverName)), pool_(std::move(pool)) {}
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& DriverName() const { return driverName_; }
  Error Ping();
  std::pair<RowsPtr, Error> Query(std::string_view sql, const AnyList& args = {});
  std::pair<ExecResult, Error> Exec(std::string_view sql, const AnyList& args = {});
  std::pair<TxPtr, Error> Begin();
  // Closes idle connections now and busy ones when they come back; later
  // calls answer ErrDBClosed.
  Error Close();
  // The literal dialect of the database.
  Dialect GetDialect() const;
  // Idle connections kept for reuse (default 2; 0 keeps none).
  void SetMaxIdleConns(int n);
  // Driver connections currently open.
  int OpenConnections() const;

 private:
  const std::string driverName_;
  std::shared_ptr<Pool> pool_;
};
using DBPtr = std::shared_ptr<DB>;

// Opens a handle for the driver with the connection text: the text is
// checked, the first connection is made on first use.
std::pair<DBPtr, Error> Open(const std::string& driverName, const std::string& conn);

}  // namespace ephgate::db::sql
