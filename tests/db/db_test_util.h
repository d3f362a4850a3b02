#pragma once
// Shared pieces of the database tests: a temporary SQLite file, the private
// MariaDB server that scripts/test starts (EPHGATE_TEST_MARIADB), tables of
// each test's own (ctest runs cases in parallel) and a fixture that runs a
// test on both drivers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "db/sql.h"

namespace ephgate {
// Readable values in test failures.
inline void PrintTo(const Any& v, std::ostream* os) { *os << v.TypeName() << "(" << Sprintf("%v", v) << ")"; }
}  // namespace ephgate

namespace dbtest {

using ephgate::db::sql::DBPtr;

inline const char* kNoMariaDB =
    "EPHGATE_TEST_MARIADB is not set: no MariaDB server to test against (scripts/test starts a private one)";

// The connection text of the test server, "" when there is none.
inline std::string MariaDBConn() {
  const char* s = std::getenv("EPHGATE_TEST_MARIADB");
  return s ? std::string(s) : std::string();
}

// The output of a shell command, and whether it exited with 0.
inline std::pair<std::string, bool> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {out, false};
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

// The mariadb client's command line for a server (user, socket and database
// of its connection text; the test server's by default), "" when the text
// names no socket.
inline std::string MariaDBClientCommand(const std::string& c = MariaDBConn()) {
  size_t at = c.find("@unix("), close = c.find(")/");
  if (at == std::string::npos || close == std::string::npos || close < at) return "";
  return "mariadb --no-defaults -N -B -u" + c.substr(0, at) + " --socket=" + c.substr(at + 6, close - at - 6) + " " +
         c.substr(close + 2);
}

// Runs SQL through the mariadb client, on the test server unless conn names
// another: (output lines, tab-separated cells; whether it succeeded).
inline std::pair<std::vector<std::string>, bool> MariaDBClient(const std::string& sql, const std::string& file,
                                                               const std::string& conn = MariaDBConn()) {
  std::ofstream(file) << sql;
  auto [out, ok] = RunCommand(MariaDBClientCommand(conn) + " <" + file + " 2>&1");
  std::vector<std::string> lines;
  for (size_t i = 0; i < out.size();) {
    size_t nl = out.find('\n', i);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(i, nl - i));
    i = nl + 1;
  }
  return {lines, ok};
}

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/ephgate-db-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A table name no other test process uses.
inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> n{0};
  return ephgate::Sprintf("%s_%d_%d", base, int64_t(::getpid()), int64_t(++n));
}

// Runs a test once on SQLite ("sqlite3") and once on MariaDB ("mysql").
class BothDrivers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    driver = GetParam();
    if (driver == "mysql") {
      conn = MariaDBConn();
      if (conn.empty()) GTEST_SKIP() << kNoMariaDB;
    } else {
      conn = dir.File("test.db");
    }
    auto [d, err] = ephgate::db::sql::Open(driver, conn);
    ASSERT_FALSE(err) << err.Text();
    db = d;
    ASSERT_FALSE(db->Ping()) << "the database does not answer";
  }
  void TearDown() override {
    if (!db) return;
    for (const auto& t : tables) db->Exec("DROP TABLE IF EXISTS " + t);
  }
  bool IsMy() const { return driver == "mysql"; }
  // A table of this test's own, dropped at its end.
  std::string Table(const std::string& base) {
    tables.push_back(UniqueName(base));
    return tables.back();
  }
  // A second handle on the same database.
  DBPtr OpenAgain() {
    auto [d, err] = ephgate::db::sql::Open(driver, conn);
    EXPECT_FALSE(err);
    return d;
  }

  TempDir dir;
  std::string driver, conn;
  DBPtr db;
  std::vector<std::string> tables;
};

inline std::string DriverName(const ::testing::TestParamInfo<std::string>& p) {
  return p.param == "mysql" ? "MariaDB" : "SQLite";
}

}  // namespace dbtest
