#pragma once
// Runs one test case again inside a network namespace of its own, so peers
// that listen on every interface (str2str's caster does) see nothing but the
// namespace's loopback.
//
// In a test:
//   if (!gnsstest::InOwnNetns()) {
//     gnsstest::RunSelfInOwnNetns();  // skips, or reports the inner run
//     return;
//   }
//   ... the case proper, inside the namespace ...
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace gnsstest {

inline constexpr const char* kNetnsEnv = "EPHGATE_TEST_IN_NETNS";

// The output of a shell command and its exit code (-1 when it did not run).
inline std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {"popen failed", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// The network namespace this process is in, e.g. "net:[4026531840]".
inline std::string NetnsId() {
  char buf[128];
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// True inside the namespace run: the outer run names its own namespace, and
// this one must be another, so a case that listens on every interface never
// does so in the machine's namespace. The loopback is brought up here, once.
inline bool InOwnNetns() {
  const char* v = std::getenv(kNetnsEnv);
  const std::string mine = NetnsId();
  if (!v || !*v || mine.empty() || mine == v) return false;
  static const bool up = [] {
    auto [out, rc] = RunShell("ip link set lo up");
    if (rc != 0) ADD_FAILURE() << "ip link set lo up: " << out;
    return rc == 0;
  }();
  return up;
}

// The unshare command that works here, or empty with the reason.
inline std::string UnshareCommand(std::string* why) {
  for (const char* cmd : {::geteuid() == 0 ? "unshare -n" : "unshare -rn", "unshare -rn"}) {
    auto [out, rc] = RunShell(std::string(cmd) + " ip link set lo up");
    if (rc == 0) return cmd;
    *why = std::string(cmd) + " refused: " + out;
  }
  return "";
}

// Runs the current test again in a new network namespace and reports its
// outcome: a failure with the inner output, or a skip with the reason.
inline void RunSelfInOwnNetns() {
  std::string why;
  const std::string unshare = UnshareCommand(&why);
  if (unshare.empty()) GTEST_SKIP() << "no network namespace: " << why;
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) GTEST_SKIP() << "cannot find the test binary";
  exe[n] = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto [out, rc] = RunShell("env " + std::string(kNetnsEnv) + "=" + ShellQuote(NetnsId()) + " " + unshare + " " +
                            ShellQuote(exe) + " --gtest_filter=" + ShellQuote(filter));
  if (rc == 0 && out.find("[  SKIPPED ]") != std::string::npos) {
    const size_t p = out.find("Skipped\n");
    GTEST_SKIP() << "inside the namespace: " << (p == std::string::npos ? out : out.substr(p + 8, 300));
  }
  EXPECT_EQ(rc, 0) << "run in the namespace failed:\n" << out;
}

}  // namespace gnsstest
