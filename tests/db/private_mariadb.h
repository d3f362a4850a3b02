#pragma once
// A MariaDB server of one test's own, for what the shared test server must
// not see (global settings, a server character set): a fresh data directory
// in a temporary directory, a Unix socket there and no network, stopped by
// its own pid. Started with the same settings as the suite's server
// (scripts/mariadb.sh) plus the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_test_util.h"
#include "spawn_quiet.h"

namespace dbtest {

class PrivateMariaDB {
 public:
  // extra: further server options, such as "--character-set-server=gbk".
  explicit PrivateMariaDB(const std::vector<std::string>& extra) {
    std::string data = dir_.File("data"), sock = dir_.File("sock");
    std::string install = "mariadb-install-db --no-defaults --user=root --datadir=" + data +
                          " --auth-root-authentication-method=normal --skip-test-db >" + dir_.File("install.log") +
                          " 2>&1";
    if (dir_.Path().empty() || std::system(install.c_str()) != 0) {
      why_ = "mariadb-install-db cannot make a data directory here: " + tail("install.log");
      return;
    }
    std::vector<std::string> args = {"mariadbd",
                                     "--no-defaults",
                                     "--user=root",
                                     "--datadir=" + data,
                                     "--socket=" + sock,
                                     "--skip-networking",
                                     "--pid-file=" + dir_.File("mariadbd.pid"),
                                     "--log-error=" + dir_.File("error.log"),
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-flush-log-at-trx-commit=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The server's own messages go to its error log, not to the test's output.
    pid_ = testutil::SpawnQuiet(std::move(args));
    if (pid_ < 0) {
      why_ = "mariadbd cannot be started here";
      return;
    }
    // Installing and starting take seconds, more on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why_ = "mariadbd ended while starting: " + tail("error.log");
        return;
      }
      if (MariaDBClient("CREATE DATABASE IF NOT EXISTS t CHARACTER SET utf8mb4", dir_.File("create.sql"),
                        "root@unix(" + sock + ")/")
              .second) {
        conn_ = "root@unix(" + sock + ")/t";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why_ = "mariadbd did not answer within 120 s: " + tail("error.log");
  }
  ~PrivateMariaDB() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // The connection text of its database, "" when the server did not start.
  const std::string& Conn() const { return conn_; }
  // Why it did not start.
  const std::string& Why() const { return why_; }
  // Runs SQL with the mariadb client as root; whether it succeeded.
  bool Client(const std::string& sql) const { return MariaDBClient(sql, dir_.File("client.sql"), conn_).second; }

 private:
  std::string tail(const std::string& name) const {
    std::stringstream s;
    s << std::ifstream(dir_.File(name)).rdbuf();
    std::string t = s.str();
    return t.size() > 600 ? t.substr(t.size() - 600) : t;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string conn_, why_;
};

}  // namespace dbtest
