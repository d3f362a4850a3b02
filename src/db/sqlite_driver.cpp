// The "sqlite3" driver: one sqlite3 connection per pooled connection.
#include <sqlite3.h>

#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "base/format.h"
#include "db/sql_drivers.h"
#include "db/statement_cache.h"
#include "utils/time_text.h"

namespace ephgate::db::sql {

namespace {

// Writers wait this long for a lock held by another connection.
constexpr int kBusyTimeoutMs = 5000;

Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

// Whether the rest of a text holds nothing but blanks, ";" and comments.
bool onlyFiller(const char* p, const char* end) {
  while (p < end) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (*p == '-' && p + 1 < end && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (*p == '/' && p + 1 < end && p[1] == '*') {
      const char* c = static_cast<const char*>(memmem(p + 2, size_t(end - p - 2), "*/", 2));
      if (!c) return true;
      p = c + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool isDateTimeDecl(const char* decl) {
  if (!decl) return false;
  const std::string d = AsciiLower(decl);
  return d == "date" || d == "datetime" || d == "timestamp";
}

// The text this layer writes, "2006-01-02 15:04:05" with an optional ".fraction",
// read straight into a local wall time: what the general layout reader gives
// for it, without its per-element work. False for any other text.
bool readPlainDateTime(const std::string& s, Time& out) {
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 59)
    return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  int64_t nsec = 0;
  if (s.size() > 19) {
    // Nine digits count; more are read and dropped.
    if (s[19] != '.' || s.size() == 20) return false;
    int used = 0;
    for (size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      if (used < 9) nsec = nsec * 10 + (s[i] - '0'), ++used;
    }
    for (; used < 9; ++used) nsec *= 10;
  }
  out = Time::Date(year, month, day, hour, min, sec, nsec, Local());
  return true;
}

// A date-time text as stored by this layer or by other SQLite writers.
Any readDateTimeText(std::string text) {
  if (text == "0001-01-01 00:00:00" || text == "0000-00-00 00:00:00" || text == "0000-00-00") return Any(Time());
  if (Time t; readPlainDateTime(text, t)) return Any(t);
  static const char* const withZone[] = {"2006-01-02 15:04:05.999999999-07:00", "2006-01-02T15:04:05.999999999-07:00",
                                         "2006-01-02T15:04:05.999999999Z07:00"};
  // Only a text with a sign or "Z" after its date can carry a zone: the
  // common wall-time text skips those layouts.
  if (text.find_first_of("+-Z", 10) != std::string::npos) {
    for (const char* layout : withZone) {
      auto [t, ok] = ParseInLocation(layout, text, Local());
      if (ok) return Any(t.In(Local()));
    }
  }
  static const char* const wall[] = {"2006-01-02 15:04:05.999999999", "2006-01-02T15:04:05.999999999",
                                     "2006-01-02 15:04", "2006-01-02"};
  for (const char* layout : wall) {
    auto [t, ok] = ParseInLocation(layout, text, Local());
    if (ok) return Any(t);
  }
  // Unreadable: the text is kept as it is rather than lost.
  return Any(std::move(text));
}

using Statements = StatementCache<sqlite3_stmt>;

// A prepared statement in use: one of the connection's cache (entry set) or
// one of its own, finalized after the use.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Statements::Entry* entry = nullptr;
  bool reused = false;  // taken from the cache, prepared before this use
};

// The end of a statement's use (ok: it did not fail): a kept one is reset,
// lets its arguments go and is free for its next use; another is finalized.
void endUse(Statements& cache, const Stmt& s, bool ok) {
  if (!s.entry) {
    sqlite3_finalize(s.st);
    return;
  }
  sqlite3_reset(s.st);
  sqlite3_clear_bindings(s.st);
  cache.Release(s.entry, ok);
}

class SQLiteRows final : public DriverRows {
 public:
  SQLiteRows(sqlite3* db, Statements& cache, Stmt s) : db_(db), cache_(cache), s_(s), st_(s.st) {
    // A statement prepared before another connection changed the schema is
    // prepared again by its first step: the columns are read after it.
    if (s.reused) first_ = sqlite3_step(st_);
    int n = sqlite3_column_count(st_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st_, i);
      cols_.emplace_back(name ? name : "");
      dateTime_.push_back(isDateTimeDecl(sqlite3_column_decltype(st_, i)));
    }
  }
  ~SQLiteRows() override { endUse(cache_, s_, !failed_); }
  const std::vector<std::string>& Columns() const override { return cols_; }
  bool Next(std::vector<Any>& row, Error& err) override {
    if (done_) return false;
    int rc = first_ >= 0 ? first_ : sqlite3_step(st_);
    first_ = -1;
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      failed_ = true;
      err = sqliteError(db_, rc);
      return false;
    }
    row.assign(cols_.size(), Any());
    for (size_t i = 0; i < cols_.size(); ++i) row[i] = cell(int(i));
    return true;
  }

 private:
  Any cell(int i) {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_INTEGER: return Any::Int64(sqlite3_column_int64(st_, i));
      case SQLITE_FLOAT: return Any::Float64(sqlite3_column_double(st_, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        std::string s(p ? p : "", size_t(sqlite3_column_bytes(st_, i)));
        if (dateTime_[size_t(i)]) return readDateTimeText(std::move(s));
        return Any(std::move(s));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
        int n = sqlite3_column_bytes(st_, i);
        return Any(p ? Bytes(p, p + n) : Bytes());
      }
      default: return Any();
    }
  }

  sqlite3* db_;
  Statements& cache_;
  Stmt s_;
  sqlite3_stmt* st_;
  int first_ = -1;  // the result of a first step taken already
  std::vector<std::string> cols_;
  std::vector<bool> dateTime_;
  bool done_ = false;
  bool failed_ = false;
};

class SQLiteConn final : public DriverConn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    stmts_.CloseAll();
    sqlite3_close_v2(db_);
  }

  Error Ping() override { return {}; }

  std::pair<std::unique_ptr<DriverRows>, Error> Query(std::string_view sql, const AnyList& args) override {
    auto [s, err] = prepare(sql, args);
    if (err) return {nullptr, err};
    if (MayChangeSchema(sql)) stmts_.Clear();
    return {std::make_unique<SQLiteRows>(db_, stmts_, s), Error()};
  }

  std::pair<ExecResult, Error> Exec(std::string_view sql, const AnyList& args) override {
    auto [s, err] = prepare(sql, args);
    if (err) return {{}, err};
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    }
    Error e = rc == SQLITE_DONE ? Error() : sqliteError(db_, rc);
    endUse(stmts_, s, !e);
    if (MayChangeSchema(sql)) stmts_.Clear();
    if (e) return {{}, e};
    return {ExecResult{int64_t(sqlite3_changes64(db_)), int64_t(sqlite3_last_insert_rowid(db_))}, Error()};
  }

  Error Begin() override { return run("BEGIN"); }
  Error Commit() override { return run("COMMIT"); }
  Error Rollback() override { return run("ROLLBACK"); }
  bool Broken() const override { return false; }

 private:
  Error run(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
  }

  // One statement of the text with its arguments bound. A blank text and a
  // text of more than one statement are refused: SQLite would run nothing,
  // or only the first. A text with arguments is kept prepared for its next
  // use; one without is most often a literal text of its own and is not.
  std::pair<Stmt, Error> prepare(std::string_view sql, const AnyList& args) {
    Stmt s;
    if (!args.empty()) s.entry = stmts_.Take(sql);
    if (s.entry) {
      s.st = s.entry->st;
      s.reused = true;
    } else {
      auto [st, err] = prepareNew(sql);
      if (err) return {s, err};
      s.st = st;
      int want = sqlite3_bind_parameter_count(st);
      if (size_t(want) != args.size()) {
        sqlite3_finalize(st);
        return {Stmt{}, Errorf("sql: expected %d arguments, got %d", int64_t(want), int64_t(args.size()))};
      }
      if (!args.empty()) s.entry = stmts_.Keep(sql, st);
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (Error e = bind(s.st, int(i) + 1, args[i])) {
        endUse(stmts_, s, true);
        return {Stmt{}, e};
      }
    }
    return {s, Error()};
  }

  std::pair<sqlite3_stmt*, Error> prepareNew(std::string_view sql) {
    if (sql.size() > size_t(INT32_MAX)) return {nullptr, Error::New("sql: SQL text too long")};
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    sqlite3_stmt* st = nullptr;
    while (!st && p < end && !onlyFiller(p, end)) {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, int(end - p), &st, &tail);
      if (rc != SQLITE_OK) return {nullptr, sqliteError(db_, rc)};
      if (!tail || tail <= p) break;
      p = tail;
    }
    if (!st) return {nullptr, Error::New("sql: empty SQL text")};
    if (!onlyFiller(p, end)) {
      sqlite3_finalize(st);
      return {nullptr, Error::New("sql: more than one statement in one SQL text")};
    }
    return {st, Error()};
  }

  Error bind(sqlite3_stmt* st, int i, const Any& v) {
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Kind::Nil: rc = sqlite3_bind_null(st, i); break;
      case Kind::Bool: rc = sqlite3_bind_int64(st, i, v.Bool() ? 1 : 0); break;
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64: rc = sqlite3_bind_int64(st, i, v.Int()); break;
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
        if (v.Uint() > uint64_t(INT64_MAX))
          return Errorf("sql: argument %d: %v does not fit an SQLite integer", int64_t(i), v);
        rc = sqlite3_bind_int64(st, i, int64_t(v.Uint()));
        break;
      case Kind::Float32:
      case Kind::Float64: rc = sqlite3_bind_double(st, i, v.Float()); break;
      case Kind::String:
        rc = sqlite3_bind_text64(st, i, v.Str().data(), v.Str().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Kind::Bytes:
        // A null data pointer (empty bytes) would bind NULL: empty bytes stay a blob.
        if (v.GetBytes().empty())
          rc = sqlite3_bind_zeroblob(st, i, 0);
        else
          rc = sqlite3_bind_blob64(st, i, v.GetBytes().data(), v.GetBytes().size(), SQLITE_TRANSIENT);
        break;
      case Kind::Time: {
        std::string s = LocalDateTimeText(v.GetTime());
        rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Kind::Duration: rc = sqlite3_bind_int64(st, i, v.GetDuration().Nanoseconds()); break;
      default: return Errorf("sql: argument %d: unsupported kind %s", int64_t(i), v.TypeName());
    }
    return rc == SQLITE_OK ? Error() : sqliteError(db_, rc);
  }

  sqlite3* db_;
  Statements stmts_{[](sqlite3_stmt* st) { sqlite3_finalize(st); }};
};

// The function behind kSQLiteUint64Refusal: its argument is the integer's text.
void refuseUint64(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string msg = Sprintf("sql: %s does not fit an SQLite integer", std::string(p ? p : ""));
  sqlite3_result_error(ctx, msg.c_str(), int(msg.size()));
}

class SQLiteDriver final : public Driver {
 public:
  Error Validate(const std::string& conn) override {
    if (conn.find('\0') != std::string::npos) return Error::New("sqlite3: invalid connection text");
    return {};
  }
  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& conn) override {
    if (Error e = Validate(conn)) return {nullptr, e};
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        conn.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The message names the failure, never the file.
      Error e = Errorf("sqlite3: cannot open the database: %s", sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      return {nullptr, e};
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);
    std::string refusal(kSQLiteUint64Refusal);
    rc = sqlite3_create_function_v2(db, refusal.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, refuseUint64,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error e = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return {nullptr, e};
    }
    return {std::make_unique<SQLiteConn>(db), Error()};
  }
  Dialect GetDialect() const override { return SQLiteDialect; }
};

}  // namespace

std::shared_ptr<Driver> NewSQLiteDriver() { return std::make_shared<SQLiteDriver>(); }

std::string LocalDateTimeText(const Time& t) {
  if (t.IsZero()) return "0001-01-01 00:00:00";
  return t.In(Local()).Format("2006-01-02 15:04:05.999999999");
}

}  // namespace ephgate::db::sql
