#include "db/sql.h"

#include <map>
#include <shared_mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "db/sql_drivers.h"
#include "utils/time_text.h"

namespace ephgate::db::sql {

const NoDestructor<Error> errDBClosedKept(Error::New("database is closed"));
const Error& ErrDBClosed = *errDBClosedKept;

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Driver>> drivers;
};

Registry& registry() {
  // The built-in drivers are registered with the registry itself, so that a
  // static library never drops them.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->drivers["sqlite3"] = NewSQLiteDriver();
    reg->drivers["mysql"] = NewMySQLDriver();
    return reg;
  }();
  return *r;
}

// "Error 2006 (HY000): …": the client code of a MariaDB error text.
int mysqlClientCode(const Error& err) {
  const std::string& t = err.Text();
  if (t.rfind("Error ", 0) != 0) return 0;
  int code = 0;
  size_t i = 6;
  for (; i < t.size() && i < 12 && t[i] >= '0' && t[i] <= '9'; ++i) code = code * 10 + (t[i] - '0');
  if (i + 1 >= t.size() || t[i] != ' ' || t[i + 1] != '(') return 0;
  return code;
}

}  // namespace

Error RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver) {
  if (name.empty() || !driver) return Error::New("sql: a driver needs a name and an implementation");
  auto& r = registry();
  std::unique_lock lk(r.mu);
  if (!r.drivers.emplace(name, std::move(driver)).second) return Errorf("sql: driver %s is registered already", name);
  return {};
}

std::shared_ptr<Driver> FindDriver(const std::string& name) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

bool IsNetworkError(const Error& err) {
  if (!err) return false;
  switch (mysqlClientCode(err)) {
    case 2002:
    case 2003:
    case 2006:
    case 2013: return true;
    default: return false;
  }
}

bool IsDuplicateKeyError(const Error& err) {
  if (!err) return false;
  return mysqlClientCode(err) == 1062 || err.Text().rfind("UNIQUE constraint failed", 0) == 0;
}

// ---- pool --------------------------------------------------------------------

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<Driver> d, std::string conn) : driver_(std::move(d)), conn_(std::move(conn)) {}
  ~Pool() { (void)Close(); }  // never fails

  // A connection for one task: an idle one when there is one (reused set),
  // else a new one.
  std::pair<std::shared_ptr<Lease>, Error> Acquire(bool& reused);
  void Release(std::unique_ptr<DriverConn> c) {
    std::unique_ptr<DriverConn> drop;
    {
      std::lock_guard lk(mu_);
      if (closed_ || c->Broken() || int(idle_.size()) >= maxIdle_) {
        --open_;
        drop = std::move(c);
      } else {
        idle_.push_back(std::move(c));
      }
    }
  }
  Error Close() {
    std::vector<std::unique_ptr<DriverConn>> drop;
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    open_ -= int(idle_.size());
    drop.swap(idle_);
    return {};
  }
  void SetMaxIdle(int n) {
    std::vector<std::unique_ptr<DriverConn>> drop;
    std::lock_guard lk(mu_);
    maxIdle_ = n < 0 ? 0 : n;
    while (int(idle_.size()) > maxIdle_) {
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  int Open() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  Dialect GetDialect() const { return driver_->GetDialect(); }

 private:
  const std::shared_ptr<Driver> driver_;
  const std::string conn_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<DriverConn>> idle_;  // guarded by mu_
  int open_ = 0;                                   // guarded by mu_
  int maxIdle_ = 2;                                // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

// One connection taken from a pool, given back when the last holder lets go.
// Its lock serialises the calls on the connection (a transaction and the rows
// read inside it).
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> c) : pool_(std::move(pool)), conn_(std::move(c)) {}
  ~Lease() { pool_->Release(std::move(conn_)); }
  DriverConn& Conn() { return *conn_; }
  std::mutex mu;

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<DriverConn> conn_;
};

std::pair<std::shared_ptr<Lease>, Error> Pool::Acquire(bool& reused) {
  reused = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {nullptr, ErrDBClosed};
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      reused = true;
      return {std::make_shared<Lease>(shared_from_this(), std::move(c)), Error()};
    }
    ++open_;
  }
  auto [c, err] = driver_->Connect(conn_);
  if (err || !c) {
    std::lock_guard lk(mu_);
    --open_;
    return {nullptr, err ? err : Error::New("sql: the driver gave no connection")};
  }
  return {std::make_shared<Lease>(shared_from_this(), std::move(c)), Error()};
}

namespace {

// Runs op on a pooled connection. A reused idle connection that the server
// dropped meanwhile fails before the statement is sent ("server has gone
// away", 2006): the call is repeated once on a new connection.
template <class R, class F>
std::pair<R, Error> withLease(Pool& pool, F op) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto [lease, err] = pool.Acquire(reused);
    if (err) return {R{}, err};
    auto res = op(lease);
    if (res.second && reused && attempt == 0 && lease->Conn().Broken() && mysqlClientCode(res.second) == 2006) continue;
    return res;
  }
}

}  // namespace

// ---- rows ----------------------------------------------------------------------

Rows::Rows(std::shared_ptr<Lease> lease, std::unique_ptr<DriverRows> rows)
    : lease_(std::move(lease)), rows_(std::move(rows)) {}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  onRow_ = false;
  if (closed_ || err_) return false;
  bool ok;
  {
    std::lock_guard lk(lease_->mu);
    ok = rows_->Next(row_, err_);
  }
  if (!ok) {
    Close();
    return false;
  }
  onRow_ = true;
  return true;
}

std::pair<std::vector<std::string>, Error> Rows::Columns() const {
  if (closed_) return {{}, Error::New("sql: Rows are closed")};
  return {rows_->Columns(), Error()};
}

Error Rows::onRow() const {
  if (closed_) return Error::New("sql: Rows are closed");
  if (!onRow_) return Error::New("sql: Scan called without calling Next");
  return {};
}

Error Rows::ScanAny(std::vector<Any>& out) const {
  if (Error e = onRow()) return e;
  out = row_;
  return {};
}

Error Rows::single(const Any*& cell, const char* dest) const {
  if (Error e = onRow()) return e;
  if (row_.size() != 1) return Errorf("sql: expected %d destination arguments in Scan, not 1", int64_t(row_.size()));
  cell = &row_[0];
  if (cell->IsNil()) {
    return Errorf("sql: Scan error on column index 0, name %q: converting NULL to %s is unsupported",
                  rows_->Columns().empty() ? std::string() : rows_->Columns()[0], dest);
  }
  return {};
}

Error Rows::Scan(std::string& out) const {
  const Any* c = nullptr;
  if (Error e = single(c, "string")) return e;
  switch (c->kind()) {
    case Kind::String: out = c->Str(); break;
    case Kind::Bytes: out.assign(c->GetBytes().begin(), c->GetBytes().end()); break;
    case Kind::Time: out = c->GetTime().Format("2006-01-02T15:04:05.999999999Z07:00"); break;
    default: out = Sprintf("%v", *c); break;
  }
  return {};
}

Error Rows::Scan(int64_t& out) const {
  const Any* c = nullptr;
  if (Error e = single(c, "int64")) return e;
  if (c->IsSigned()) {
    out = c->Int();
    return {};
  }
  if (c->IsUnsigned() && c->Uint() <= uint64_t(INT64_MAX)) {
    out = int64_t(c->Uint());
    return {};
  }
  std::string text;
  if (const std::string* s = c->TryStr())
    text = *s;
  else if (const Bytes* b = c->TryBytes())
    text.assign(b->begin(), b->end());
  else
    return Errorf("sql: Scan error on column index 0: unsupported conversion of %s into int64", c->TypeName());
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '+') {
    return Errorf("sql: Scan error on column index 0: converting %q to int64: invalid syntax", text);
  }
  out = v;
  return {};
}

Error Rows::Scan(Time& out) const {
  const Any* c = nullptr;
  if (Error e = single(c, "time.Time")) return e;
  if (const Time* t = c->TryTime()) {
    out = *t;
    return {};
  }
  return Errorf("sql: Scan error on column index 0: unsupported conversion of %s into time.Time", c->TypeName());
}

void Rows::Close() {
  if (closed_) return;
  closed_ = true;
  onRow_ = false;
  if (rows_) {
    // The driver's result goes before the connection it belongs to.
    std::lock_guard lk(lease_->mu);
    rows_.reset();
  }
  lease_.reset();
}

// ---- transactions ------------------------------------------------------------

Tx::~Tx() {
  if (lease_) (void)Rollback();  // a destructor has no one to tell
}

std::pair<RowsPtr, Error> Tx::Query(std::string_view sql, const AnyList& args) {
  std::lock_guard lk(mu_);
  if (!lease_) return {nullptr, Error::New("sql: transaction has already been committed or rolled back")};
  std::unique_lock ck(lease_->mu);
  auto [r, err] = lease_->Conn().Query(sql, args);
  ck.unlock();
  if (err) return {nullptr, err};
  return {std::make_unique<Rows>(lease_, std::move(r)), Error()};
}

std::pair<ExecResult, Error> Tx::Exec(std::string_view sql, const AnyList& args) {
  std::lock_guard lk(mu_);
  if (!lease_) return {{}, Error::New("sql: transaction has already been committed or rolled back")};
  std::lock_guard ck(lease_->mu);
  return lease_->Conn().Exec(sql, args);
}

Error Tx::Commit() {
  std::lock_guard lk(mu_);
  if (!lease_) return Error::New("sql: transaction has already been committed or rolled back");
  auto lease = std::move(lease_);
  std::lock_guard ck(lease->mu);
  Error err = lease->Conn().Commit();
  // A refused commit may leave the transaction open on the connection
  // (SQLite keeps it after a busy lock): it is rolled back before the
  // connection goes back to the pool, so no later user inherits it.
  if (err) (void)lease->Conn().Rollback();
  return err;
}

Error Tx::Rollback() {
  std::lock_guard lk(mu_);
  if (!lease_) return Error::New("sql: transaction has already been committed or rolled back");
  auto lease = std::move(lease_);
  std::lock_guard ck(lease->mu);
  return lease->Conn().Rollback();
}

// ---- handles -----------------------------------------------------------------

DB::~DB() { (void)pool_->Close(); }  // never fails

Error DB::Ping() {
  return withLease<int>(*pool_,
                        [](const std::shared_ptr<Lease>& l) {
                          std::lock_guard lk(l->mu);
                          return std::pair<int, Error>{0, l->Conn().Ping()};
                        })
      .second;
}

std::pair<RowsPtr, Error> DB::Query(std::string_view sql, const AnyList& args) {
  return withLease<RowsPtr>(*pool_, [&](const std::shared_ptr<Lease>& l) -> std::pair<RowsPtr, Error> {
    std::unique_lock lk(l->mu);
    auto [r, err] = l->Conn().Query(sql, args);
    lk.unlock();
    if (err) return {nullptr, err};
    return {std::make_unique<Rows>(l, std::move(r)), Error()};
  });
}

std::pair<ExecResult, Error> DB::Exec(std::string_view sql, const AnyList& args) {
  return withLease<ExecResult>(*pool_, [&](const std::shared_ptr<Lease>& l) {
    std::lock_guard lk(l->mu);
    return l->Conn().Exec(sql, args);
  });
}

std::pair<TxPtr, Error> DB::Begin() {
  return withLease<TxPtr>(*pool_, [](const std::shared_ptr<Lease>& l) -> std::pair<TxPtr, Error> {
    std::unique_lock lk(l->mu);
    if (Error err = l->Conn().Begin()) return {nullptr, err};
    lk.unlock();
    return {std::make_shared<Tx>(l), Error()};
  });
}

Error DB::Close() { return pool_->Close(); }
Dialect DB::GetDialect() const { return pool_->GetDialect(); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
int DB::OpenConnections() const { return pool_->Open(); }

std::pair<DBPtr, Error> Open(const std::string& driverName, const std::string& conn) {
  auto d = FindDriver(driverName);
  if (!d) return {nullptr, Errorf("sql: unknown driver %q (forgotten import?)", driverName)};
  if (Error err = d->Validate(conn)) return {nullptr, err};
  return {std::make_shared<DB>(driverName, std::make_shared<Pool>(d, conn)), Error()};
}

}  // namespace ephgate::db::sql
