// The data-access helper against the raw C API of the same driver: inserts of
// a six-column record (InsertEx2, column query included), a row by key
// (GetFirstRow) and a listing of 20 rows into JSON (ListEx). The raw side
// sends the same SQL texts (the column query too) and reads the same cells
// into plain values; "prepared" is one prepared statement with bound values.
// SQLite runs on a temporary file; MariaDB when EPHGATE_TEST_MARIADB names a
// server (user@unix(socket)/db or user@tcp(host:port)/db).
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

std::string insertText(const std::string& t, int64_t id) {
  // The text the helper builds for the record below (fields in name order).
  return Sprintf("INSERT INTO %s (a,b,c,d,e,id) VALUES('text',%d,1.500000,'x','2024-03-05 07:08:09',%d)", t, id, id);
}

ephgate::value::SuperValue record(int64_t id) {
  auto [v, err] = ephgate::value::NewSVFromBuf(
      Sprintf(R"({"id":%d,"a":"text","b":%d,"c":1.5,"d":"x","e":"2024-03-05 07:08:09"})", id, id));
  return v;
}

// A database with the bench table, the helper on it and the raw C API.
struct Env {
  virtual ~Env() = default;
  std::string table = tableName();
  std::unique_ptr<DAOHelper> h;
  int64_t nextId = 1000000;
  std::string why;  // set when the database cannot run
  // Runs a query and reads every cell into plain values; the row count.
  virtual int64_t query(const std::string& s, std::vector<Plain>& out) = 0;
  virtual bool exec(const std::string& s) = 0;
  // The insert through one prepared statement with bound values, n times.
  virtual bool insertPrepared(benchmark::State& state) = 0;
  // The table with 1000 rows, a data source on the same database and the helper.
  void setUp(const std::string& idType, const std::string& conn, const std::string& driver) {
    exec(Sprintf("create table %s (id %s primary key, a varchar(32), b integer, c double, d varchar(32), e datetime)",
                 table, idType));
    exec("begin");
    for (int i = 1; i <= 1000; ++i) exec(insertText(table, i));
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
    char name[] = "/tmp/ephgate-dao-bench-XXXXXX";
    dir = ::mkdtemp(name) ? name : "/tmp";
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
  bool exec(const std::string& s) override { return sqlite3_exec(raw, s.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  static void cells(sqlite3_stmt* st, int n, std::vector<Plain>& out) {
    for (int i = 0; i < n; ++i) {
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
  int64_t query(const std::string& s, std::vector<Plain>& out) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, s.c_str(), int(s.size()), &st, nullptr) != SQLITE_OK) return -1;
    int64_t rows = 0;
    int n = sqlite3_column_count(st);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(st, i));
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      cells(st, n, out);
    }
    sqlite3_finalize(st);
    return rows;
  }
  bool insertPrepared(benchmark::State& state) override {
    sqlite3_stmt* st = nullptr;
    std::string s = Sprintf("INSERT INTO %s (a,b,c,d,e,id) VALUES(?,?,?,?,?,?)", table);
    if (sqlite3_prepare_v2(raw, s.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    for (auto _ : state) {
      int64_t id = nextId++;
      sqlite3_bind_text(st, 1, "text", 4, SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, id);
      sqlite3_bind_double(st, 3, 1.5);
      sqlite3_bind_text(st, 4, "x", 1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, "2024-03-05 07:08:09", 19, SQLITE_STATIC);
      sqlite3_bind_int64(st, 6, id);
      ok = ok && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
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
  int64_t query(const std::string& s, std::vector<Plain>& out) override {
    if (mysql_real_query(raw, s.data(), s.size()) != 0) return -1;
    MYSQL_RES* res = mysql_store_result(raw);
    if (!res) return 0;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    int64_t rows = 0;
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      ++rows;
      for (unsigned i = 0; i < n; ++i) {
        Plain p;
        if (!r[i]) {
        } else if (fields[i].type == MYSQL_TYPE_DOUBLE) {
          p.d = std::strtod(r[i], nullptr);
        } else if (IS_NUM(fields[i].type)) {
          p.i = std::strtoll(r[i], nullptr, 10);
        } else {
          p.s.assign(r[i], len[i]);
        }
        out.push_back(std::move(p));
      }
    }
    mysql_free_result(res);
    return rows;
  }
  bool insertPrepared(benchmark::State& state) override {
    MYSQL_STMT* st = mysql_stmt_init(raw);
    std::string s = Sprintf("INSERT INTO %s (a,b,c,d,e,id) VALUES(?,?,?,?,?,?)", table);
    if (mysql_stmt_prepare(st, s.data(), s.size()) != 0) return false;
    long long id = 0;
    double c = 1.5;
    unsigned long la = 4, ld = 1, le = 19;
    MYSQL_BIND b[6] = {};
    b[0].buffer_type = MYSQL_TYPE_STRING, b[0].buffer = const_cast<char*>("text"), b[0].length = &la;
    b[1].buffer_type = MYSQL_TYPE_LONGLONG, b[1].buffer = &id;
    b[2].buffer_type = MYSQL_TYPE_DOUBLE, b[2].buffer = &c;
    b[3].buffer_type = MYSQL_TYPE_STRING, b[3].buffer = const_cast<char*>("x"), b[3].length = &ld;
    b[4].buffer_type = MYSQL_TYPE_STRING, b[4].buffer = const_cast<char*>("2024-03-05 07:08:09"), b[4].length = &le;
    b[5].buffer_type = MYSQL_TYPE_LONGLONG, b[5].buffer = &id;
    mysql_stmt_bind_param(st, b);
    bool ok = true;
    for (auto _ : state) {
      id = nextId++;
      ok = ok && mysql_stmt_execute(st) == 0;
    }
    mysql_stmt_close(st);
    return ok;
  }
};

using Bench = void (*)(benchmark::State&, Env&);

void insertHelper(benchmark::State& state, Env& e) {
  for (auto _ : state) {
    auto [n, text, err] = e.h->InsertEx2(record(e.nextId++), e.table);
    if (err) state.SkipWithError(err.Text().c_str());
  }
}

void insertRaw(benchmark::State& state, Env& e) {
  std::vector<Plain> cells;
  for (auto _ : state) {
    cells.clear();
    e.query(Sprintf("select * from %s where 1=0", e.table), cells);
    if (!e.exec(insertText(e.table, e.nextId++))) state.SkipWithError("insert failed");
  }
}

void insertRawPrepared(benchmark::State& state, Env& e) {
  if (!e.insertPrepared(state)) state.SkipWithError("insert failed");
}

std::string byKey(Env& e, int64_t& id) { return Sprintf("select * from %s where id=%d", e.table, id++ % 1000 + 1); }

void firstRowHelper(benchmark::State& state, Env& e) {
  int64_t id = 0;
  for (auto _ : state) {
    auto [row, err] = e.h->GetFirstRow(byKey(e, id));
    if (row.size() != 6) state.SkipWithError("no row");
  }
}

std::string page(Env& e, int64_t& id) {
  int64_t from = id++ % 900 + 1;
  return Sprintf("select * from %s where id between %d and %d", e.table, from, from + 19);
}

void list20Helper(benchmark::State& state, Env& e) {
  int64_t id = 0;
  for (auto _ : state) {
    auto [n, err] = e.h->ListEx(page(e, id), [] { return ephgate::value::NewSVArray(); });
    if (n != 20) state.SkipWithError("not 20 rows");
  }
}

// The raw side of a select: the query text, its cells read into plain values.
template <std::string (*Text)(Env&, int64_t&), int64_t Rows>
void selectRaw(benchmark::State& state, Env& e) {
  int64_t id = 0;
  std::vector<Plain> cells;
  for (auto _ : state) {
    cells.clear();
    if (e.query(Text(e, id), cells) != Rows) state.SkipWithError("unexpected row count");
  }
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
    add(n + "/Insert/RawPrepared", e, insertRawPrepared);
    add(n + "/GetFirstRow/Helper", e, firstRowHelper);
    add(n + "/GetFirstRow/Raw", e, selectRaw<byKey, 1>);
    add(n + "/ListEx20/Helper", e, list20Helper);
    add(n + "/ListEx20/Raw", e, selectRaw<page, 20>);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [name, e] : envs) delete e;
  return 0;
}
