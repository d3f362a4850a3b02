// The size of the I/O pool follows the CPUs the process may run on: the test
// binary runs this case again under "taskset -c 0,1" and counts the pool's
// threads there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <fstream>

#include "gnss/netns.h"
#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace io_threads_test {

constexpr const char* kPinnedEnv = "EPHGATE_TEST_PINNED";

// Threads of this process with that name.
int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) n++;
  }
  ::closedir(d);
  return n;
}

TEST(HttpIoThreads, FollowTheAffinityMask) {
  if (!std::getenv(kPinnedEnv)) {
    if (!testing::HaveProgram("taskset")) GTEST_SKIP() << "taskset is not installed";
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(0, &set) || !CPU_ISSET(1, &set)) {
      GTEST_SKIP() << "CPUs 0 and 1 are not both ours";
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    auto [out, rc] =
        gnsstest::RunShell(std::string("env ") + kPinnedEnv + "=1 taskset -c 0,1 " + gnsstest::ShellQuote(exe) +
                           " --gtest_filter=HttpIoThreads.FollowTheAffinityMask");
    EXPECT_EQ(rc, 0) << "the pinned run failed:\n" << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    return;
  }
  ASSERT_EQ(HttpIoThreads(), 0) << "the pool started before this case";
  testing::TestServer s(MakeHandler([](ResponseWriter& w, Request&) { w.WriteString("ok"); }));
  EXPECT_NE(testing::Exchange(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_EQ(HttpIoThreads(), 2);
  EXPECT_EQ(threadsNamed("http-io"), 2);
}

}  // namespace io_threads_test
}  // namespace ephgate::net
