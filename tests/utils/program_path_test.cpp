#include "utils/program_path.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/path_text.h"
#include "utils/startup.h"

namespace ephgate::utils {
namespace {

// When started with this variable set, the test program prints what it found
// out about itself and ends before any test runs.
const bool kReportedSelf = [] {
  if (std::getenv("EPHGATE_REPORT_EXE_DIR") == nullptr) return false;
  std::printf("%s|%s|%s", GetExecuteFileDirectory().c_str(), GetExecuteFileName().c_str(), CurrentDirectory().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

// Runs this test program with `arg0` as its first command-line word from the
// working directory `cwd`, as a shell does once it has found the program, and
// returns what it reports.
std::string runSelf(const std::string& arg0, const std::string& cwd) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string flag = "EPHGATE_REPORT_EXE_DIR=1";
  char* envp[] = {flag.data(), nullptr};
  std::string a0 = arg0;
  char* argv[] = {a0.data(), nullptr};
  pid_t pid = 0;
  const std::string self = selfPath();
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    out = std::string("spawn failed: ") + std::strerror(rc);
  }
  close(fds[0]);
  return out;
}

TEST(ProgramPath, ResolveExecuteFileDirectory) {
  struct Case {
    std::string arg0, cwd, exe, want;
  } cases[] = {
      {"/opt/app/bin/prog", "/srv", "/real/prog", "/opt/app/bin"},
      {"./prog", "/srv/app", "/real/prog", "/srv/app"},
      {"bin/prog", "/srv", "/real/prog", "/srv/bin"},
      {"../bin/./prog", "/srv/app", "/real/prog", "/srv/bin"},
      {"bin//prog", "/", "/real/prog", "/bin"},
      // Found through PATH: the working directory says nothing, the executable does.
      {"prog", "/home/user", "/usr/local/bin/prog", "/usr/local/bin"},
      {"", "/home/user", "/usr/local/bin/prog", "/usr/local/bin"},
      {"prog", "/home/user", "", "/home/user"},
      // Not to be made absolute.
      {"bin/prog", "", "/real/prog", ""},
      {"prog", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveExecuteFileDirectory(c.arg0, c.cwd, c.exe), c.want) << c.arg0 << " in " << c.cwd;
  }
}

TEST(ProgramPath, ThisProgram) {
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  ASSERT_FALSE(ProgramArgs().empty());
  EXPECT_EQ(GetExecuteFileName(), PathBase(ProgramArgs()[0]));
  EXPECT_EQ(GetExecuteFileName(), "test_utils");
  EXPECT_EQ(GetExecuteFileDirectory(), ExtractFilePath(self));
  EXPECT_EQ(GetCurrentDirectory(), GetExecuteFileDirectory());
  EXPECT_EQ(CurrentDirectory(), GetExecuteFileDirectory());
}

TEST(ProgramPath, HowTheProgramWasStartedDoesNotMatter) {
  const std::string self = selfPath();
  const std::string dir = ExtractFilePath(self);
  const std::string name = PathBase(self);
  const std::string want = dir + "|" + name + "|" + dir;
  EXPECT_EQ(runSelf(self, "/"), want);
  EXPECT_EQ(runSelf("./" + name, dir), want);
  EXPECT_EQ(runSelf("../" + PathBase(dir) + "/" + name, dir), want);
  // Found through PATH, from a working directory that has nothing to do with it.
  EXPECT_EQ(runSelf(name, "/tmp"), want);
}

}  // namespace
}  // namespace ephgate::utils
