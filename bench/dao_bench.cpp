// The data-access helper against the raw C API of the same driver, written
// as a user would by hand: one prepared statement per operation, prepared
// once, values bound, no other query. Operations: insert and update of a
// six-column record (InsertEx2, UpdateEx2), a row by key (GetFirstRow) and a
// listing of 20 rows (ListEx into JSON; the raw side reads the same cells into
// plain values). SQLite runs on a file in /dev/shm (memory-backed, so the
// figures are the layer's cost, not the disk's); MariaDB when
// EPHGATE_TEST_MARIADB names a server (user@unix(socket)/db or
// user@tcp(host:port)/db).
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "db/dao_helper.h"
#include "db/datasource.h"

namespace {

using ephgate::Any;
using ephgate::Sprintf;
using ephgate::db::DAOHelper;

struct Plain {
  int64_t i = 0;
  double d = 0;
  std::string s;
};

std::string tableName() { return Sprintf("dao_bench_%d", int64_t(::getpid())); }

ephgate::value::SuperValue record(int64_t id, int64_t b) {
  auto [v, err] = ephgate::value::NewSVFromBuf(
      Sprintf(R"({"id":%d,"a":"text","b":%d,"c":1.5,"d":"x","e":"2024-03-05 07:08:09"})", id, b));
  return v;
}

const char* const kInsert = "INSERT INTO %s (a,b,c,d,e,id) VALUES(?,?,?,?,?,?)";
const char* const kUpdate = "UPDATE %s SET a=?,b=?,c=?,d=?,e=? WHERE id=?";
const char* const kByKey = "select * from %s where id=?";
const char* const kPage = "select * from %s where id between ? and ?";

// The keys of the rows read: a row by key, and the first of 20.
int64_t keyOf(int64_t& n) { return n++ % 1000 + 1; }
int64_t pageOf(int64_t& n) { return n++ % 900 + 1; }

// A database with the bench table, the helper on it and the raw C API.
struct Env {
  virtual ~Env() = default;
  std::string table = tableName();
  std::unique_ptr<DAOHelper> h;
  int64_t nextId = 1000000;
  std::string why;  // set when the database cannot run
  virtual bool exec(const std::string& s) = 0;
  // The raw side: one prepared statement, run once per iteration with the
  // values bound; for queries every cell is read into plain values.
  virtual bool insertRaw(benchmark::State& state) = 0;
  virtual bool updateRaw(benchmark::State& state) = 0;
  virtual bool selectRaw(benchmark::State& state, const char* sql, int64_t rows) = 0;
  // The table with 1000 rows, a data source on the same database and the helper.
  void setUp(const std::string& idType, const std::string& conn, const std::string& driver) {
    exec(Sprintf("create table %s (id %s primary key, a varchar(32), b integer, c double, d varchar(32), e datetime)",
                 table, idType));
    exec("begin");
    for (int i = 1; i <= 1000; ++i)
      exec(Sprintf("INSERT INTO %s (a,b,c,d,e,id) VALUES('text',%d,1.5,'x','2024-03-05 07:08:09',%d)", table, i, i));
    exec("commit");
    std::string ds = "bench_" + driver;
    ephgate::db::RegisterDatasourceConfig({ds, conn, driver, driver, "", ""});
    h = std::make_unique<DAOHelper>(ds, ds, "");
  }
};

struct SQLiteEnv : Env {
  std::string dir, file;
  sqlite3* raw = nullptr;

  SQLiteEnv() {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string name = base + "/ephgate-dao-bench-XXXXXX";
    dir = ::mkdtemp(name.data()) ? name : base;
    file = dir + "/bench.db";
    sqlite3_open(file.c_str(), &raw);
    sqlite3_busy_timeout(raw, 5000);
    setUp("integer", file, "sqlite3");
  }
  ~SQLiteEnv() override {
    h.reset();
    sqlite3_close(raw);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool exec(const std::string& s) override {
    return sqlite3_exec(raw, s.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string s = Sprintf(sql, table);
    return sqlite3_prepare_v2(raw, s.c_str(), -1, &st, nullptr) == SQLITE_OK ? st : nullptr;
  }
  // The record's values into an INSERT's or UPDATE's placeholders.
  static void bindRecord(sqlite3_stmt* st, int64_t id, int64_t b) {
    sqlite3_bind_text(st, 1, "text", 4, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, b);
    sqlite3_bind_double(st, 3, 1.5);
    sqlite3_bind_text(st, 4, "x", 1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, "2024-03-05 07:08:09", 19, SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, id);
  }
  bool write(benchmark::State& state, const char* sql, bool update) {
    sqlite3_stmt* st = prepare(sql);
    if (!st) return false;
    bool ok = true;
    int64_t n = 0;
    for (auto _ : state) {
      int64_t id = update ? keyOf(n) : nextId++;
      bindRecord(st, id, update ? n : id);
      ok = ok && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
  }
  bool insertRaw(benchmark::State& state) override { return write(state, kInsert, false); }
  bool updateRaw(benchmark::State& state) override { return write(state, kUpdate, true); }
  bool selectRaw(benchmark::State& state, const char* sql, int64_t rows) override {
    sqlite3_stmt* st = prepare(sql);
    if (!st) return false;
    bool ok = true;
    int64_t n = 0;
    std::vector<Plain> out;
    int cols = sqlite3_column_count(st);
    for (auto _ : state) {
      out.clear();
      int64_t from = rows == 1 ? keyOf(n) : pageOf(n);
      sqlite3_bind_int64(st, 1, from);
      if (rows > 1) sqlite3_bind_int64(st, 2, from + rows - 1);
      int64_t got = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        ++got;
        for (int i = 0; i < cols; ++i) {
          Plain p;
          switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: p.i = sqlite3_column_int64(st, i); break;
            case SQLITE_FLOAT: p.d = sqlite3_column_double(st, i); break;
            case SQLITE_NULL: break;
            default: p.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), sqlite3_column_bytes(st, i));
          }
          out.push_back(std::move(p));
        }
      }
      sqlite3_reset(st);
      ok = ok && got == rows;
    }
    sqlite3_finalize(st);
    return ok;
  }
};

struct MyConn {
  std::string user, pass, host, sock, db;
  unsigned port = 0;
  bool ok = false;
};

MyConn parseConn(const std::string& s) {
  MyConn c;
  size_t at = s.find('@'), slash = s.rfind('/');
  if (at == std::string::npos || slash == std::string::npos || slash < at) return c;
  std::string cred = s.substr(0, at);
  size_t colon = cred.find(':');
  c.user = cred.substr(0, colon);
  if (colon != std::string::npos) c.pass = cred.substr(colon + 1);
  std::string addr = s.substr(at + 1, slash - at - 1);
  c.db = s.substr(slash + 1);
  if (size_t q = c.db.find('?'); q != std::string::npos) c.db.resize(q);
  if (addr.rfind("unix(", 0) == 0) {
    c.sock = addr.substr(5, addr.size() - 6);
  } else if (addr.rfind("tcp(", 0) == 0) {
    std::string hp = addr.substr(4, addr.size() - 5);
    size_t p = hp.rfind(':');
    c.host = hp.substr(0, p);
    c.port = p == std::string::npos ? 3306 : unsigned(std::atoi(hp.c_str() + p + 1));
  } else {
    return c;
  }
  c.ok = true;
  return c;
}

struct MariaEnv : Env {
  MYSQL* raw = nullptr;

  MariaEnv() {
    const char* conn = std::getenv("EPHGATE_TEST_MARIADB");
    if (!conn || !*conn) {
      why = "EPHGATE_TEST_MARIADB is not set: no MariaDB server";
      return;
    }
    MyConn c = parseConn(conn);
    if (!c.ok) {
      why = "EPHGATE_TEST_MARIADB is not user@unix(socket)/db or user@tcp(host:port)/db";
      return;
    }
    raw = mysql_init(nullptr);
    if (!mysql_real_connect(raw, c.sock.empty() ? c.host.c_str() : nullptr, c.user.c_str(), c.pass.c_str(),
                            c.db.c_str(), c.port, c.sock.empty() ? nullptr : c.sock.c_str(), 0)) {
      why = std::string("connect: ") + mysql_error(raw);
      mysql_close(raw);
      raw = nullptr;
      return;
    }
    mysql_set_character_set(raw, "utf8mb4");
    exec("drop table if exists " + table);
    setUp("int", conn, "mysql");
  }
  ~MariaEnv() override {
    h.reset();
    if (raw) {
      exec("drop table if exists " + table);
      mysql_close(raw);
    }
  }
  bool exec(const std::string& s) override { return mysql_real_query(raw, s.data(), s.size()) == 0; }
  MYSQL_STMT* prepare(const char* sql) {
    MYSQL_STMT* st = mysql_stmt_init(raw);
    std::string s = Sprintf(sql, table);
    if (st && mysql_stmt_prepare(st, s.data(), s.size()) == 0) return st;
    if (st) mysql_stmt_close(st);
    return nullptr;
  }
  bool write(benchmark::State& state, const char* sql, bool update) {
    MYSQL_STMT* st = prepare(sql);
    if (!st) return false;
    long long id = 0, b = 0;
    double c = 1.5;
    unsigned long la = 4, ld = 1, le = 19;
    MYSQL_BIND bind[6] = {};
    bind[0].buffer_type = MYSQL_TYPE_STRING, bind[0].buffer = const_cast<char*>("text"), bind[0].length = &la;
    bind[1].buffer_type = MYSQL_TYPE_LONGLONG, bind[1].buffer = &b;
    bind[2].buffer_type = MYSQL_TYPE_DOUBLE, bind[2].buffer = &c;
    bind[3].buffer_type = MYSQL_TYPE_STRING, bind[3].buffer = const_cast<char*>("x"), bind[3].length = &ld;
    bind[4].buffer_type = MYSQL_TYPE_STRING, bind[4].buffer = const_cast<char*>("2024-03-05 07:08:09"),
    bind[4].length = &le;
    bind[5].buffer_type = MYSQL_TYPE_LONGLONG, bind[5].buffer = &id;
    mysql_stmt_bind_param(st, bind);
    bool ok = true;
    int64_t n = 0;
    for (auto _ : state) {
      id = update ? keyOf(n) : nextId++;
      b = update ? n : id;
      ok = ok && mysql_stmt_execute(st) == 0;
    }
    mysql_stmt_close(st);
    return ok;
  }
  bool insertRaw(benchmark::State& state) override { return write(state, kInsert, false); }
  bool updateRaw(benchmark::State& state) override { return write(state, kUpdate, true); }
  bool selectRaw(benchmark::State& state, const char* sql, int64_t rows) override {
    MYSQL_STMT* st = prepare(sql);
    if (!st) return false;
    long long from = 0, to = 0;
    MYSQL_BIND param[2] = {};
    param[0].buffer_type = MYSQL_TYPE_LONGLONG, param[0].buffer = &from;
    param[1].buffer_type = MYSQL_TYPE_LONGLONG, param[1].buffer = &to;
    mysql_stmt_bind_param(st, param);
    // The six columns: id, a, b, c, d, e.
    long long id = 0, b = 0;
    double c = 0;
    char a[64], d[64];
    MYSQL_TIME e{};
    unsigned long la = 0, ld = 0;
    my_bool nulls[6] = {};
    MYSQL_BIND res[6] = {};
    res[0].buffer_type = MYSQL_TYPE_LONGLONG, res[0].buffer = &id;
    res[1].buffer_type = MYSQL_TYPE_STRING, res[1].buffer = a, res[1].buffer_length = sizeof a, res[1].length = &la;
    res[2].buffer_type = MYSQL_TYPE_LONGLONG, res[2].buffer = &b;
    res[3].buffer_type = MYSQL_TYPE_DOUBLE, res[3].buffer = &c;
    res[4].buffer_type = MYSQL_TYPE_STRING, res[4].buffer = d, res[4].buffer_length = sizeof d, res[4].length = &ld;
    res[5].buffer_type = MYSQL_TYPE_DATETIME, res[5].buffer = &e;
    for (int i = 0; i < 6; ++i) res[i].is_null = &nulls[i];
    mysql_stmt_bind_result(st, res);
    bool ok = true;
    int64_t n = 0;
    std::vector<Plain> out;
    for (auto _ : state) {
      out.clear();
      from = rows == 1 ? keyOf(n) : pageOf(n);
      to = from + rows - 1;
      if (mysql_stmt_execute(st) != 0 || mysql_stmt_store_result(st) != 0) {
        ok = false;
        continue;
      }
      int64_t got = 0;
      while (mysql_stmt_fetch(st) == 0) {
        ++got;
        out.push_back(Plain{id, 0, {}});
        out.push_back(Plain{0, 0, std::string(a, la)});
        out.push_back(Plain{b, 0, {}});
        out.push_back(Plain{0, c, {}});
        out.push_back(Plain{0, 0, std::string(d, ld)});
        out.push_back(Plain{int64_t(e.year) * 10000 + e.month * 100 + e.day, 0, {}});
      }
      mysql_stmt_free_result(st);
      ok = ok && got == rows;
    }
    mysql_stmt_close(st);
    return ok;
  }
};

using Bench = void (*)(benchmark::State&, Env&);

void insertHelper(benchmark::State& state, Env& e) {
  for (auto _ : state) {
    auto [n, text, err] = e.h->InsertEx2(record(e.nextId, e.nextId), e.table);
    ++e.nextId;
    if (err) state.SkipWithError(err.Text().c_str());
  }
}

void updateHelper(benchmark::State& state, Env& e) {
  int64_t n = 0;
  for (auto _ : state) {
    int64_t id = keyOf(n);
    auto [cnt, text, err] = e.h->UpdateEx2(record(id, n), e.table, "id");
    if (err) state.SkipWithError(err.Text().c_str());
  }
}

void firstRowHelper(benchmark::State& state, Env& e) {
  int64_t n = 0;
  std::string sql = Sprintf(kByKey, e.table);
  for (auto _ : state) {
    auto [row, err] = e.h->GetFirstRow(sql, {Any::Int64(keyOf(n))});
    if (row.size() != 6) state.SkipWithError("no row");
  }
}

void list20Helper(benchmark::State& state, Env& e) {
  int64_t n = 0;
  for (auto _ : state) {
    int64_t from = pageOf(n);
    auto [cnt, err] = e.h->ListEx(Sprintf("select * from %s where id between %d and %d", e.table, from, from + 19),
                                  [] { return ephgate::value::NewSVArray(); });
    if (cnt != 20) state.SkipWithError("not 20 rows");
  }
}

void insertRaw(benchmark::State& state, Env& e) {
  if (!e.insertRaw(state)) state.SkipWithError("insert failed");
}
void updateRaw(benchmark::State& state, Env& e) {
  if (!e.updateRaw(state)) state.SkipWithError("update failed");
}
void firstRowRaw(benchmark::State& state, Env& e) {
  if (!e.selectRaw(state, kByKey, 1)) state.SkipWithError("no row");
}
void list20Raw(benchmark::State& state, Env& e) {
  if (!e.selectRaw(state, kPage, 20)) state.SkipWithError("not 20 rows");
}

void add(const std::string& name, Env* e, Bench fn) {
  benchmark::RegisterBenchmark(name.c_str(), [e, fn](benchmark::State& state) {
    if (!e->why.empty()) {
      state.SkipWithError(e->why.c_str());
      for (auto _ : state) {
      }
      return;
    }
    fn(state, *e);
    state.SetItemsProcessed(state.iterations());
  })->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Made once, left to the process end (the helpers' handles are cached process-wide).
  std::pair<const char*, Env*> envs[] = {{"SQLite", new SQLiteEnv}, {"MariaDB", new MariaEnv}};
  for (auto& [name, e] : envs) {
    std::string n = name;
    add(n + "/Insert/Helper", e, insertHelper);
    add(n + "/Insert/Raw", e, insertRaw);
    add(n + "/Update/Helper", e, updateHelper);
    add(n + "/Update/Raw", e, updateRaw);
    add(n + "/GetFirstRow/Helper", e, firstRowHelper);
    add(n + "/GetFirstRow/Raw", e, firstRowRaw);
    add(n + "/ListEx20/Helper", e, list20Helper);
    add(n + "/ListEx20/Raw", e, list20Raw);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [name, e] : envs) delete e;
  return 0;
}
