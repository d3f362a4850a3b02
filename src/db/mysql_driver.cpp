// The "mysql" driver over MariaDB Connector/C. A statement with arguments
// runs as a prepared statement, so arguments are bound, never spliced; each
// connection keeps its prepared statements for the next use of their texts.
// A statement or a SELECT without arguments and without "?" goes in one
// round trip over the text protocol, but a FLOAT cell, which that protocol
// writes with six digits, is always read in the binary one. Cells have the
// same kinds on both paths.
#include <errmsg.h>
#include <mysql.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "db/sql_drivers.h"
#include "db/statement_cache.h"
#include "utils/log_text.h"
#include "utils/text.h"

namespace ephgate::db::sql {

namespace {

struct MyDSN {
  std::string user, pass;
  std::string net = "tcp";
  std::string addr = "127.0.0.1:3306";
  std::string dbname;
  unsigned connectTimeout = 10, readTimeout = 0, writeTimeout = 0;
  std::string sqlMode;  // set for the session when not empty
};

unsigned seconds(Duration d) {
  int64_t s = (d.Nanoseconds() + 999999999) / 1000000000;
  return s <= 0 ? 0u : s > 86400 ? 86400u : unsigned(s);
}

// [user[:password]@][net[(addr)]]/dbname[?k=v&…]. Errors never quote the text.
Error parseDSN(const std::string& text, MyDSN& out) {
  if (text.find('\0') != std::string::npos) return Error::New("mysql: invalid connection text");
  std::string s = text, params;
  size_t q = s.find('?', s.rfind('/') == std::string::npos ? 0 : s.rfind('/'));
  if (q != std::string::npos) {
    params = s.substr(q + 1);
    s.resize(q);
  }
  size_t slash = s.rfind('/');
  if (slash == std::string::npos)
    return Error::New("mysql: invalid connection text: missing the slash before the database name");
  out.dbname = s.substr(slash + 1);
  s.resize(slash);
  size_t at = s.rfind('@');
  if (at != std::string::npos) {
    std::string cred = s.substr(0, at);
    s = s.substr(at + 1);
    size_t colon = cred.find(':');
    out.user = cred.substr(0, colon);
    if (colon != std::string::npos) out.pass = cred.substr(colon + 1);
  }
  if (!s.empty()) {
    size_t open = s.find('(');
    if (open == std::string::npos) {
      out.net = s;
    } else {
      if (s.back() != ')') return Error::New("mysql: invalid connection text: unclosed address");
      out.net = s.substr(0, open);
      out.addr = s.substr(open + 1, s.size() - open - 2);
    }
    if (out.net != "tcp" && out.net != "unix") return Error::New("mysql: invalid connection text: unknown network");
    if (out.net == "unix" && s.find('(') == std::string::npos) out.addr = "/run/mysqld/mysqld.sock";
  }
  bool bad = false;
  utils::RangeStringSep2(
      params,
      [&](int, std::string_view kv) {
        if (kv.empty()) return true;
        size_t eq = kv.find('=');
        std::string k(kv.substr(0, eq)), v(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
        if (k == "timeout" || k == "readTimeout" || k == "writeTimeout") {
          auto [d, ok] = ParseDuration(v);
          if (!ok) {
            bad = true;
            return false;
          }
          (k == "timeout" ? out.connectTimeout : k == "readTimeout" ? out.readTimeout : out.writeTimeout) = seconds(d);
        }
        if (k == "sql_mode") {
          for (char c : v) {
            if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ',')) {
              bad = true;
              return false;
            }
          }
          out.sqlMode = v;
        }
        // Other settings (charset among them: the driver always talks utf8mb4) are ignored.
        return true;
      },
      U'&', U'&');
  if (bad) return Error::New("mysql: invalid connection text: a bad time-out or sql_mode");
  return {};
}

Error myError(unsigned code, const char* state, const char* msg) {
  return Errorf("Error %d (%s): %s", uint64_t(code), std::string(state ? state : "HY000"), std::string(msg ? msg : ""));
}
Error connError(MYSQL* m) { return myError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error stmtError(MYSQL_STMT* st) { return myError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st)); }

// The server must read the texts of this client as UTF-8, as they are
// written: a server that forces another client character set
// (skip-character-set-client-handshake) reads their bytes otherwise (GBK, for
// one, takes the byte before a quote or a backslash for the start of a
// character, so a literal ends elsewhere). Such a connection is refused.
Error checkCharacterSet(MYSQL* m) {
  const char* q = "SELECT @@character_set_client, @@character_set_connection";
  if (mysql_real_query(m, q, std::strlen(q))) return connError(m);
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return connError(m);
  std::string sets[2];
  MYSQL_ROW row = mysql_num_fields(res) == 2 ? mysql_fetch_row(res) : nullptr;
  unsigned long* lens = row ? mysql_fetch_lengths(res) : nullptr;
  for (int i = 0; row && i < 2; ++i)
    if (row[i]) sets[i].assign(row[i], lens[i]);
  mysql_free_result(res);
  auto utf8 = [](const std::string& cs) { return cs == "utf8mb4" || cs == "utf8mb3" || cs == "utf8"; };
  if (utf8(sets[0]) && utf8(sets[1])) return {};
  return Errorf(
      "mysql: the server reads this client's texts as %s (connection character set %s), not as UTF-8: "
      "connection refused",
      utils::LogText(sets[0], 64), utils::LogText(sets[1], 64));
}

bool linkLost(unsigned code) { return code == 2002 || code == 2003 || code == 2006 || code == 2013 || code == 2055; }

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

Time fromMyTime(const MYSQL_TIME& t) {
  if (t.year <= 1 && t.month <= 1 && t.day <= 1 && t.hour == 0 && t.minute == 0 && t.second == 0 && t.second_part == 0)
    return Time();
  return Time::Date(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second),
                    int64_t(t.second_part) * 1000, Local());
}

// The session time zone. The server turns TIMESTAMP values into wall times
// of it and back, and the driver's wall times are local ones, so the session
// follows the local zone: by its name where the server has zone tables, else
// by the local offset now (set again when that changes; TIMESTAMP values of
// the other half of a DST year are then written an hour off, which only the
// zone tables avoid).
struct SessionZone {
  bool named = true;
  int offset = 0;  // seconds east of UTC, when not named
};

// The server's wall times in the repeated hour of a clock change stand for
// the first of their two instants; Time::Date may pick the second.
Time firstOfRepeated(const Time& t) {
  int off = t.ZoneInfo().second;
  for (int64_t probe : {-86400, 86400}) {
    int other = t.Add(probe * Second).ZoneInfo().second;
    if (other <= off) continue;
    Time earlier = t.Add(int64_t(off - other) * Second);
    if (earlier.ZoneInfo().second == other) return earlier;
  }
  return t;
}

// A TIMESTAMP cell: a wall time of the session zone.
Time fromMyTimestamp(const MYSQL_TIME& t, const SessionZone& z) {
  Time local = fromMyTime(t);
  if (local.IsZero()) return local;
  if (z.named) return firstOfRepeated(local);
  return Time::Date(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second),
                    int64_t(t.second_part) * 1000, FixedZone("", z.offset))
      .In(Local());
}

// The name the server may know the local zone by: TZ's zone file name, or
// the one /etc/localtime links to (/etc/timezone where it is a copy); "" for
// a rule text in TZ or a file outside the zone folder.
std::string localZoneName(const char* tz) {
  std::string name;
  if (!tz) {
    std::error_code ec;
    std::string link = std::filesystem::read_symlink("/etc/localtime", ec).string();
    size_t at = link.find("zoneinfo/");
    if (!ec && at != std::string::npos) {
      name = link.substr(at + 9);
    } else {
      std::ifstream f("/etc/timezone");
      std::getline(f, name);
    }
  } else {
    name = tz[0] == ':' ? tz + 1 : tz;
    if (name.empty()) return "";
    if (name[0] == '/') {
      size_t at = name.find("zoneinfo/");
      if (at == std::string::npos) return "";
      name = name.substr(at + 9);
    } else {
      const char* dir = std::getenv("TZDIR");
      std::string file = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
      if (::access(file.c_str(), R_OK) != 0) return "";
    }
  }
  if (name.rfind("posix/", 0) == 0) name = name.substr(6);
  if (name.empty() || name.size() > 64 || name.find("..") != std::string::npos) return "";
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) return "";
  return name;
}

MYSQL_TIME toMyTime(const Time& in) {
  MYSQL_TIME t{};
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (in.IsZero()) {
    t.year = t.month = t.day = 1;
    return t;
  }
  auto c = in.In(Local()).Calendar();
  t.year = unsigned(c.year < 0 ? 0 : c.year > 9999 ? 9999 : c.year);
  t.month = unsigned(c.month);
  t.day = unsigned(c.day);
  t.hour = unsigned(c.hour);
  t.minute = unsigned(c.minute);
  t.second = unsigned(c.second);
  t.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
  return t;
}

// How a result column is fetched.
enum class Fetch { Int, Float, Double, DateTime, TimeOfDay, Var };

struct Column {
  std::string name;
  Fetch fetch = Fetch::Var;
  bool isUnsigned = false;
  bool binary = false;  // Var: bytes, not text
  bool decimal = false;
  bool timestamp = false;  // DateTime: a TIMESTAMP, in the session zone
};

// How a result column is read, from its metadata (both protocols).
Column describe(const MYSQL_FIELD& f) {
  Column c;
  c.name.assign(f.name ? f.name : "", f.name_length);
  c.isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: c.fetch = Fetch::Int; break;
    case MYSQL_TYPE_FLOAT: c.fetch = Fetch::Float; break;
    case MYSQL_TYPE_DOUBLE: c.fetch = Fetch::Double; break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      c.fetch = Fetch::DateTime;
      // Only a TIMESTAMP is a wall time of the session zone; DATE and
      // DATETIME hold the local wall time as written.
      c.timestamp = f.type == MYSQL_TYPE_TIMESTAMP || f.type == MYSQL_TYPE_TIMESTAMP2;
      break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: c.fetch = Fetch::TimeOfDay; break;
    default:
      c.fetch = Fetch::Var;
      c.decimal = f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL;
      c.binary = !c.decimal && (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY || f.charsetnr == 63);
  }
  return c;
}

using Statements = StatementCache<MYSQL_STMT>;

// A prepared statement in use: one of the connection's cache (entry set) or
// one of its own, closed after the use.
struct Stmt {
  MYSQL_STMT* st = nullptr;
  Statements::Entry* entry = nullptr;
};

// The end of a statement's use (ok: it did not fail): its results are let
// go, and a kept one is free for its next use; another is closed.
void endUse(Statements& cache, const Stmt& s, bool ok) {
  mysql_stmt_free_result(s.st);
  // A procedure call leaves further results behind the first.
  while (mysql_stmt_more_results(s.st) && mysql_stmt_next_result(s.st) == 0) mysql_stmt_free_result(s.st);
  if (s.entry)
    cache.Release(s.entry, ok);
  else
    mysql_stmt_close(s.st);
}

class MyRows final : public DriverRows {
 public:
  MyRows(Statements& cache, Stmt s, MYSQL_RES* meta, SessionZone zone)
      : cache_(cache), s_(s), st_(s.st), meta_(meta), zone_(zone), done_(meta == nullptr) {}
  ~MyRows() override {
    if (meta_) mysql_free_result(meta_);
    endUse(cache_, s_, !failed_);
  }

  Error Init() {
    unsigned n = mysql_num_fields(meta_);
    MYSQL_FIELD* f = mysql_fetch_fields(meta_);
    cols_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    floats_.assign(n, 0);
    doubles_.assign(n, 0);
    times_.assign(n, MYSQL_TIME{});
    lens_.assign(n, 0);
    nulls_.assign(n, 0);
    errs_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols_[i] = describe(f[i]);
      MYSQL_BIND& b = binds_[i];
      b.is_null = &nulls_[i];
      b.length = &lens_[i];
      b.error = &errs_[i];
      switch (c.fetch) {
        case Fetch::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          b.is_unsigned = c.isUnsigned;
          break;
        case Fetch::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats_[i];
          break;
        case Fetch::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles_[i];
          break;
        case Fetch::DateTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times_[i];
          break;
        case Fetch::TimeOfDay:
          b.buffer_type = MYSQL_TYPE_TIME;
          b.buffer = &times_[i];
          break;
        case Fetch::Var:
          // No buffer: the length comes with the row, the bytes by fetch_column.
          b.buffer_type = MYSQL_TYPE_BLOB;
          b.buffer = nullptr;
          b.buffer_length = 0;
          break;
      }
    }
    for (auto& c : cols_) names_.push_back(c.name);
    if (n > 0 && mysql_stmt_bind_result(st_, binds_.data())) {
      failed_ = true;
      return stmtError(st_);
    }
    return {};
  }

  const std::vector<std::string>& Columns() const override { return names_; }

  bool Next(std::vector<Any>& row, Error& err) override {
    if (done_) return false;
    int rc = mysql_stmt_fetch(st_);
    if (rc == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
      done_ = true;
      failed_ = true;
      err = stmtError(st_);
      return false;
    }
    row.assign(cols_.size(), Any());
    for (size_t i = 0; i < cols_.size(); ++i) {
      if (nulls_[i]) continue;
      const Column& c = cols_[i];
      switch (c.fetch) {
        case Fetch::Int:
          if (c.isUnsigned && uint64_t(ints_[i]) > uint64_t(INT64_MAX))
            row[i] = Any::Uint64(uint64_t(ints_[i]));
          else
            row[i] = Any::Int64(ints_[i]);
          break;
        case Fetch::Float: row[i] = Any::Float32(floats_[i]); break;
        case Fetch::Double: row[i] = Any::Float64(doubles_[i]); break;
        case Fetch::DateTime:
          row[i] = Any(c.timestamp ? fromMyTimestamp(times_[i], zone_) : fromMyTime(times_[i]));
          break;
        case Fetch::TimeOfDay: {
          const MYSQL_TIME& t = times_[i];
          std::string s = Sprintf("%s%02d:%02d:%02d", std::string(t.neg ? "-" : ""),
                                  int64_t(t.hour) + int64_t(t.day) * 24, int64_t(t.minute), int64_t(t.second));
          if (t.second_part) s += Sprintf(".%06d", int64_t(t.second_part));
          row[i] = Any(std::move(s));
          break;
        }
        case Fetch::Var: {
          std::string buf(lens_[i], '\0');
          if (!buf.empty()) {
            MYSQL_BIND b{};
            unsigned long got = 0;
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = buf.data();
            b.buffer_length = buf.size();
            b.length = &got;
            if (mysql_stmt_fetch_column(st_, &b, unsigned(i), 0)) {
              done_ = true;
              failed_ = true;
              err = stmtError(st_);
              return false;
            }
          }
          if (c.binary)
            row[i] = Any(Bytes(buf.begin(), buf.end()));
          else
            row[i] = Any(std::move(buf));
          break;
        }
      }
    }
    return true;
  }

 private:
  Statements& cache_;
  Stmt s_;
  MYSQL_STMT* st_;
  MYSQL_RES* meta_;
  SessionZone zone_;
  std::vector<Column> cols_;
  std::vector<std::string> names_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_, errs_;
  bool done_;
  bool failed_ = false;
};

// Digits of a text cell from *p on, as a number of at most `keep` digits
// (later ones are skipped); p moves past them; n gets the digits kept.
unsigned long digitsAt(const char*& p, const char* end, int keep = 18, int* n = nullptr) {
  unsigned long v = 0;
  int kept = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (kept < keep) {
      v = v * 10 + unsigned(*p - '0');
      ++kept;
    }
  }
  if (n) *n = kept;
  return v;
}

// A fraction of a second after "." as microseconds.
unsigned long microsAt(const char*& p, const char* end) {
  if (p >= end || *p != '.') return 0;
  ++p;
  int n = 0;
  unsigned long v = digitsAt(p, end, 6, &n);
  for (; n < 6; ++n) v *= 10;
  return v;
}

// "2024-03-05[ 07:08:09[.123]]" as the binary protocol's MYSQL_TIME.
MYSQL_TIME parseMyDateTime(const char* p, const char* end) {
  MYSQL_TIME t{};
  t.year = unsigned(digitsAt(p, end));
  if (p < end && *p == '-') ++p;
  t.month = unsigned(digitsAt(p, end));
  if (p < end && *p == '-') ++p;
  t.day = unsigned(digitsAt(p, end));
  if (p < end && (*p == ' ' || *p == 'T')) {
    ++p;
    t.hour = unsigned(digitsAt(p, end));
    if (p < end && *p == ':') ++p;
    t.minute = unsigned(digitsAt(p, end));
    if (p < end && *p == ':') ++p;
    t.second = unsigned(digitsAt(p, end));
    t.second_part = microsAt(p, end);
  }
  return t;
}

// "-838:59:59[.5]" in the form the binary path writes: hours, minutes,
// seconds, and six fraction digits when there is a fraction.
std::string timeOfDayText(const char* p, const char* end) {
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  unsigned long h = digitsAt(p, end), m = 0, sec = 0;
  if (p < end && *p == ':') ++p;
  m = digitsAt(p, end);
  if (p < end && *p == ':') ++p;
  sec = digitsAt(p, end);
  unsigned long us = microsAt(p, end);
  std::string s = Sprintf("%s%02d:%02d:%02d", std::string(neg ? "-" : ""), int64_t(h), int64_t(m), int64_t(sec));
  if (us) s += Sprintf(".%06d", int64_t(us));
  return s;
}

// The rows of a text-protocol query, stored on the client.
class MyTextRows final : public DriverRows {
 public:
  MyTextRows(MYSQL_RES* res, SessionZone zone) : res_(res), zone_(zone) {
    if (!res_) return;
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    cols_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_[i] = describe(f[i]);
      names_.push_back(cols_[i].name);
    }
  }
  ~MyTextRows() override {
    if (res_) mysql_free_result(res_);
  }

  const std::vector<std::string>& Columns() const override { return names_; }

  bool Next(std::vector<Any>& row, Error&) override {
    if (!res_) return false;
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (!r) return false;
    unsigned long* lens = mysql_fetch_lengths(res_);
    row.assign(cols_.size(), Any());
    for (size_t i = 0; i < cols_.size(); ++i) {
      if (!r[i]) continue;
      const char* p = r[i];
      const char* end = p + lens[i];
      const Column& c = cols_[i];
      switch (c.fetch) {
        case Fetch::Int: {
          std::string text(p, end);
          if (c.isUnsigned) {
            unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
            if (u > uint64_t(INT64_MAX))
              row[i] = Any::Uint64(u);
            else
              row[i] = Any::Int64(int64_t(u));
          } else {
            row[i] = Any::Int64(std::strtoll(text.c_str(), nullptr, 10));
          }
          break;
        }
        case Fetch::Float: row[i] = Any::Float32(std::strtof(std::string(p, end).c_str(), nullptr)); break;
        case Fetch::Double: row[i] = Any::Float64(std::strtod(std::string(p, end).c_str(), nullptr)); break;
        case Fetch::DateTime: {
          MYSQL_TIME t = parseMyDateTime(p, end);
          row[i] = Any(c.timestamp ? fromMyTimestamp(t, zone_) : fromMyTime(t));
          break;
        }
        case Fetch::TimeOfDay: row[i] = Any(timeOfDayText(p, end)); break;
        case Fetch::Var:
          if (c.binary)
            row[i] = Any(Bytes(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(end)));
          else
            row[i] = Any(std::string(p, end));
          break;
      }
    }
    return true;
  }

 private:
  MYSQL_RES* res_;
  SessionZone zone_;
  std::vector<Column> cols_;
  std::vector<std::string> names_;
};

// Whether a text-protocol result has a FLOAT column.
bool hasFloat(MYSQL_RES* res) {
  if (!res) return false;
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* f = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i)
    if (f[i].type == MYSQL_TYPE_FLOAT) return true;
  return false;
}

// Whether a statement can go over the text protocol: no arguments, and no
// "?" that the prepared path would count as a placeholder.
bool textPath(std::string_view sql, const AnyList& args) {
  return args.empty() && sql.find('?') == std::string_view::npos;
}

// The storage of bound arguments, alive until the statement ran.
struct Params {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lens;

  Error Bind(const AnyList& args) {
    size_t n = args.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    floats.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lens.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Any& v = args[i];
      MYSQL_BIND& b = binds[i];
      switch (v.kind()) {
        case Kind::Nil: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Kind::Bool:
          ints[i] = v.Bool() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Kind::Int:
        case Kind::Int8:
        case Kind::Int16:
        case Kind::Int32:
        case Kind::Int64:
        case Kind::Duration:
          ints[i] = v.kind() == Kind::Duration ? v.GetDuration().Nanoseconds() : v.Int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case Kind::Uint:
        case Kind::Uint8:
        case Kind::Uint16:
        case Kind::Uint32:
        case Kind::Uint64:
          ints[i] = static_cast<long long>(v.Uint());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = 1;
          break;
        case Kind::Float32:
          floats[i] = float(v.Float());
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[i];
          break;
        case Kind::Float64:
          doubles[i] = v.Float();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Kind::String:
        case Kind::Bytes: {
          // The argument's own bytes: the arguments outlive the execution.
          const void* data = v.kind() == Kind::String ? static_cast<const void*>(v.Str().data()) : v.GetBytes().data();
          lens[i] = v.kind() == Kind::String ? v.Str().size() : v.GetBytes().size();
          b.buffer_type = v.kind() == Kind::String ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // Empty bytes may have no data: a null buffer must not stand for them.
          b.buffer = const_cast<void*>(lens[i] ? data : "");
          b.buffer_length = lens[i];
          b.length = &lens[i];
          break;
        }
        case Kind::Time:
          times[i] = toMyTime(v.GetTime());
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        default: return Errorf("sql: argument %d: unsupported kind %s", int64_t(i + 1), v.TypeName());
      }
    }
    return {};
  }
};

class MyConn final : public DriverConn {
 public:
  explicit MyConn(MYSQL* m) : m_(m) {}
  ~MyConn() override {
    stmts_.CloseAll();
    mysql_close(m_);
  }

  Error Ping() override {
    if (mysql_ping(m_)) return fail(connError(m_), mysql_errno(m_));
    return {};
  }

  std::pair<std::unique_ptr<DriverRows>, Error> Query(std::string_view sql, const AnyList& args) override {
    if (Error e = SyncZone()) return {nullptr, e};
    // A SELECT without arguments goes in one round trip over the text
    // protocol, unless its text is kept prepared: the text protocol writes a
    // FLOAT with six digits, so a result with a FLOAT column is read again
    // as a prepared statement, which is then kept.
    if (textPath(sql, args) && FirstWord(sql) == "SELECT" && !stmts_.Has(sql)) {
      if (Error err = runText(sql)) return {nullptr, err};
      MYSQL_RES* res = mysql_store_result(m_);
      if (!res && mysql_field_count(m_) > 0) return {nullptr, fail(connError(m_), mysql_errno(m_))};
      drain();
      if (!hasFloat(res)) return {std::make_unique<MyTextRows>(res, zone_), Error()};
      mysql_free_result(res);
    }
    auto [s, err] = run(sql, args);
    if (MayChangeSchema(sql)) stmts_.Clear();
    if (err) return {nullptr, err};
    MYSQL_RES* meta = mysql_stmt_result_metadata(s.st);
    auto rows = std::make_unique<MyRows>(stmts_, s, meta, zone_);
    // A statement without a result set gives no columns and no rows.
    if (meta) {
      if (Error e = rows->Init()) return {nullptr, e};
    }
    return {std::move(rows), Error()};
  }

  std::pair<ExecResult, Error> Exec(std::string_view sql, const AnyList& args) override {
    if (Error e = SyncZone()) return {{}, e};
    if (textPath(sql, args)) {
      Error err = runText(sql);
      if (MayChangeSchema(sql)) stmts_.Clear();
      if (err) return {{}, err};
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
      ExecResult r{int64_t(mysql_affected_rows(m_)), int64_t(mysql_insert_id(m_))};
      drain();
      return {r, Error()};
    }
    auto [s, err] = run(sql, args);
    if (MayChangeSchema(sql)) stmts_.Clear();
    if (err) return {{}, err};
    ExecResult r{int64_t(mysql_stmt_affected_rows(s.st)), int64_t(mysql_stmt_insert_id(s.st))};
    endUse(stmts_, s, true);
    return {r, Error()};
  }

  Error Begin() override { return plain("START TRANSACTION"); }
  Error Commit() override {
    if (mysql_commit(m_)) return fail(connError(m_), mysql_errno(m_));
    return {};
  }
  Error Rollback() override {
    if (mysql_rollback(m_)) return fail(connError(m_), mysql_errno(m_));
    return {};
  }
  bool Broken() const override { return broken_; }

  // Sets the session time zone when TZ, or the local offset where the zone
  // goes by offset, changed since it was set last.
  Error SyncZone() {
    const char* tz = std::getenv("TZ");
    bool sameTZ = zoneSet_ && tzSet_ == (tz != nullptr) && (!tz || tz_ == tz);
    if (sameTZ && zone_.named) return {};
    int offset = Now().ZoneInfo().second;
    if (sameTZ && offset == zone_.offset) return {};
    zoneSet_ = false;
    tzSet_ = tz != nullptr;
    tz_ = tz ? tz : "";
    std::string name = localZoneName(tz);
    if (!name.empty() && name != refusedZone_) {
      if (!setZone(name)) {
        zone_ = SessionZone{true, 0};
        zoneSet_ = true;
        return {};
      }
      if (mysql_errno(m_) != kUnknownZone) return fail(connError(m_), mysql_errno(m_));
      refusedZone_ = name;
    }
    int minutes = (offset < 0 ? -offset : offset) / 60;
    std::string text =
        Sprintf("%s%02d:%02d", std::string(offset < 0 ? "-" : "+"), int64_t(minutes / 60), int64_t(minutes % 60));
    if (setZone(text)) {
      if (mysql_errno(m_) != kUnknownZone) return fail(connError(m_), mysql_errno(m_));
      return Errorf("mysql: the server knows neither the local time zone nor its offset %s: load its time zone tables",
                    text);
    }
    zone_ = SessionZone{false, offset};
    zoneSet_ = true;
    return {};
  }

 private:
  static constexpr unsigned kUnknownZone = 1298;
  static constexpr unsigned kUnknownStatement = 1243;
  static constexpr unsigned kTooManyStatements = 1461;
  static constexpr unsigned kNeedReprepare = 1615;

  // True on failure; the name or offset holds only characters safe in quotes.
  bool setZone(const std::string& zone) {
    std::string set = "SET time_zone='" + zone + "'";
    return mysql_real_query(m_, set.data(), set.size()) != 0;
  }

  Error fail(Error e, unsigned code) {
    if (linkLost(code)) {
      broken_ = true;
      stmts_.Clear();
    }
    return e;
  }

  Error plain(const char* sql) {
    if (mysql_real_query(m_, sql, std::strlen(sql))) return fail(connError(m_), mysql_errno(m_));
    return {};
  }

  // One text-protocol round trip (one statement: multiple statements are
  // not enabled on the connection).
  Error runText(std::string_view sql) {
    if (blank(sql)) return Error::New("sql: empty SQL text");
    if (mysql_real_query(m_, sql.data(), sql.size())) return fail(connError(m_), mysql_errno(m_));
    return {};
  }

  // A procedure call leaves further results behind the first: they are read
  // and dropped, so the connection is ready for the next statement.
  void drain() {
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    }
  }

  // Binds and executes the text's kept statement, or one prepared now; the
  // result set (if any) is stored on the client, so the connection is free
  // for the next statement at once.
  std::pair<Stmt, Error> run(std::string_view sql, const AnyList& args) {
    if (blank(sql)) return {Stmt{}, Error::New("sql: empty SQL text")};
    for (int attempt = 0;; ++attempt) {
      Stmt s;
      s.entry = stmts_.Take(sql);
      bool reused = s.entry != nullptr;
      if (reused) {
        s.st = s.entry->st;
      } else {
        s.st = mysql_stmt_init(m_);
        if (!s.st) return {Stmt{}, fail(connError(m_), mysql_errno(m_))};
        if (mysql_stmt_prepare(s.st, sql.data(), sql.size())) {
          unsigned code = mysql_stmt_errno(s.st);
          Error e = stmtError(s.st);
          mysql_stmt_close(s.st);
          // The server's bound on prepared statements of all its clients
          // (max_prepared_stmt_count): the kept ones make room.
          if (code == kTooManyStatements && attempt == 0 && stmts_.Size() > 0) {
            stmts_.Clear();
            continue;
          }
          return {Stmt{}, fail(e, code)};
        }
        s.entry = stmts_.Keep(sql, s.st);
      }
      auto bail = [&](Error e, unsigned code) {
        endUse(stmts_, s, false);
        return std::pair<Stmt, Error>{Stmt{}, fail(e, code)};
      };
      unsigned long want = mysql_stmt_param_count(s.st);
      if (want != args.size())
        return bail(Errorf("sql: expected %d arguments, got %d", int64_t(want), int64_t(args.size())), 0);
      Params p;
      if (Error e = p.Bind(args)) return bail(e, 0);
      if (!args.empty() && mysql_stmt_bind_param(s.st, p.binds.data()))
        return bail(stmtError(s.st), mysql_stmt_errno(s.st));
      if (mysql_stmt_execute(s.st)) {
        unsigned code = mysql_stmt_errno(s.st);
        // A kept statement the server no longer holds, or must prepare
        // again, did not run; a query whose columns another connection
        // changed since it was prepared gave rows of a shape the statement
        // cannot read. Once more with a new statement.
        bool again = code == kUnknownStatement || code == kNeedReprepare ||
                     (code == CR_NEW_STMT_METADATA && FirstWord(sql) == "SELECT");
        if (reused && attempt == 0 && again) {
          endUse(stmts_, s, false);
          continue;
        }
        return bail(stmtError(s.st), code);
      }
      if (mysql_stmt_field_count(s.st) > 0 && mysql_stmt_store_result(s.st))
        return bail(stmtError(s.st), mysql_stmt_errno(s.st));
      return {s, Error()};
    }
  }

  MYSQL* m_;
  bool broken_ = false;
  SessionZone zone_;
  bool zoneSet_ = false;
  bool tzSet_ = false;       // TZ was in the environment when the zone was set
  std::string tz_;           // and held this
  std::string refusedZone_;  // a zone name the server does not know
  Statements stmts_{[](MYSQL_STMT* st) { mysql_stmt_close(st); }};
};

class MyDriver final : public Driver {
 public:
  Error Validate(const std::string& conn) override {
    MyDSN d;
    return parseDSN(conn, d);
  }

  std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& conn) override {
    MyDSN d;
    if (Error e = parseDSN(conn, d)) return {nullptr, e};
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) return {nullptr, Error::New("mysql: out of memory")};
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = d.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &d.connectTimeout);
    if (d.readTimeout) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &d.readTimeout);
    if (d.writeTimeout) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &d.writeTimeout);
    // A server must never be able to read files of this machine.
    unsigned noInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    my_bool noReconnect = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &noReconnect);

    std::string host, socket;
    unsigned port = 3306;
    if (d.net == "unix") {
      host = "localhost";
      socket = d.addr;
    } else {
      host = d.addr;
      size_t colon = d.addr.rfind(':');
      size_t bracket = d.addr.rfind(']');
      if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = d.addr.substr(0, colon);
        int64_t p = utils::StrToInt64Def(d.addr.substr(colon + 1), -1);
        if (p <= 0 || p > 65535) {
          mysql_close(m);
          return {nullptr, Error::New("mysql: invalid connection text: bad port")};
        }
        port = unsigned(p);
      }
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (!mysql_real_connect(m, host.c_str(), d.user.c_str(), d.pass.c_str(),
                            d.dbname.empty() ? nullptr : d.dbname.c_str(), port,
                            socket.empty() ? nullptr : socket.c_str(), CLIENT_MULTI_RESULTS)) {
      Error e = connError(m);
      mysql_close(m);
      return {nullptr, e};
    }
    if (!d.sqlMode.empty()) {
      std::string set = "SET SESSION sql_mode='" + d.sqlMode + "'";
      if (mysql_real_query(m, set.data(), set.size())) {
        Error e = connError(m);
        mysql_close(m);
        return {nullptr, e};
      }
    }
    if (Error e = checkCharacterSet(m)) {
      mysql_close(m);
      return {nullptr, e};
    }
    auto c = std::make_unique<MyConn>(m);
    if (Error e = c->SyncZone()) return {nullptr, e};
    return {std::move(c), Error()};
  }

  Dialect GetDialect() const override { return MySQLDialect; }
};

}  // namespace

std::shared_ptr<Driver> NewMySQLDriver() { return std::make_shared<MyDriver>(); }

}  // namespace ephgate::db::sql
