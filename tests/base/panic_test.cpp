#include "base/panic.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/task.h"

// Functions with external linkage, so their names resolve in stacks.
__attribute__((noinline)) void EphgateTestThrowing(int how) {
  switch (how) {
    case 0: ephgate::Panic("boom");
    case 1: ephgate::Panic(ephgate::Any::Int32(42));
    case 2: throw std::runtime_error("bad thing");
    default: throw 7;
  }
}

__attribute__((noinline)) std::string EphgateTestStackHere(int skip) {
  std::string s = ephgate::CurrentStack(skip);
  asm volatile("" ::: "memory");  // no tail call
  return s;
}

__attribute__((noinline)) std::string EphgateTestStackOuter() {
  std::string s = EphgateTestStackHere(1);
  asm volatile("" ::: "memory");
  return s;
}

namespace ephgate {
namespace {

TEST(Panic, RecoverCatchesEverySort) {
  struct Case {
    int how;
    Any value;
    const char* stack_has;  // the throwing function, or the catching one
  };
  const Case cases[] = {
      {0, Any("boom"), "EphgateTestThrowing(int)"},
      {1, Any::Int32(42), "EphgateTestThrowing(int)"},
      {2, Any("bad thing"), "ephgate::Recover"},
      {3, Any("unknown exception"), "ephgate::Recover"},
  };
  for (const auto& c : cases) {
    Recovered r = Recover([&] { EphgateTestThrowing(c.how); });
    ASSERT_TRUE(r) << c.how;
    EXPECT_EQ(r.value, c.value) << c.how;
    EXPECT_NE(r.stack.find(c.stack_has), std::string::npos) << c.how << ":\n" << r.stack;
  }
  Recovered none = Recover([] {});
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.value.IsNil());
  EXPECT_TRUE(none.stack.empty());
}

TEST(Panic, PanicErrorCarriesValueTextAndStack) {
  try {
    EphgateTestThrowing(0);
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
    EXPECT_EQ(e.Value(), Any("boom"));
    // Innermost first: the panicking function is the first frame, not Panic.
    EXPECT_EQ(e.Stack().rfind("EphgateTestThrowing(int)\n\t", 0), 0u) << e.Stack();
  }
  struct Case {
    Any value;
    const char* text;
  };
  const Case cases[] = {
      {Any::Int32(-42), "-42"},
      {Any(Error::New("disk full")), "disk full"},
      {Any(AnyList{Any(1), Any("a")}), "[1 a]"},
      {Any(), "<nil>"},
      {Any(true), "true"},
      {Any::Float64(1.5), "1.5"},
  };
  for (const auto& c : cases) {
    PanicError e(c.value, "");
    EXPECT_STREQ(e.what(), c.text);
  }
}

TEST(Panic, CurrentStackFramesAndSkip) {
  std::string s = EphgateTestStackHere(0);
  // One frame is a function line and a tab-indented module line.
  ASSERT_EQ(s.rfind("EphgateTestStackHere", 0), 0u) << s;
  EXPECT_NE(s.substr(0, s.find('\n')).find("(int)"), std::string::npos) << s;
  const size_t nl = s.find('\n', s.find('\t'));
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(s.substr(s.find('\t'), nl - s.find('\t')).find("+0x"), std::string::npos) << s;
  // Skipping one frame starts at the caller.
  std::string up = EphgateTestStackOuter();
  EXPECT_EQ(up.find("EphgateTestStackHere"), std::string::npos) << up;
  EXPECT_EQ(up.rfind("EphgateTestStackOuter", 0), 0u) << up;
  // Local functions (here one in an anonymous namespace) have their names too.
  EXPECT_NE(s.find("Panic_CurrentStackFramesAndSkip_Test::TestBody()\n\t"), std::string::npos) << s;
}

std::atomic<bool> slowHookStarted{false};

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// A hook that takes its time and says when it has finished.
void slowHook() {
  slowHookStarted.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  say("slow hook done\n");
}

void quickHook() { say("quick hook ran\n"); }

// A second task panics while the hook of the first is still writing.
void twoTasksPanic() {
  (void)Go([] {
    while (!slowHookStarted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Panic("second");
  });
  (void)Go([] { Panic("first"); });
}

// The address space keeps no room for another thread's stack, then the entry
// point panics. What is left is most of one thread's stack: the sanitizers'
// runtimes map memory of their own as they go (ThreadSanitizer's allocator
// ran out within 2 MiB).
void panicWhereNoTaskCanStart() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  size_t stack = 8 << 20;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(stack) * 3 / 4;
  rlimit as{};
  as.rlim_cur = as.rlim_max = room;
  if (pages <= 0 || ::setrlimit(RLIMIT_AS, &as) != 0) Panic("no address space limit");
  if (!Go([] {})) Panic("a task could still start");
  []() noexcept { Panic("no task can start"); }();
}

struct HookCase {
  const char* name;
  void (*hook)();
  void (*panics)();
  const char* dies;  // what the dying process prints
  // The dying process leaves no address space to spare. AddressSanitizer's
  // detection of stack use after return gives each thread a stack of its own
  // (some 11 MB, mapped at the thread's first instrumented call), which such
  // a process cannot map: the death would be the sanitizer's, not ours. The
  // dying process alone runs without that detection; the rest of the suite
  // keeps it where the runtime turns it on (GCC 14's does by default).
  bool noFakeStacks = false;
  friend void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }
};

// Sets an environment variable for the death test's process (started anew
// from the binary, so it reads its sanitizer options again) and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConcurrencyFatalPanicHookDeathTest : public ::testing::TestWithParam<HookCase> {};

// The hook's run is whole before the process ends: a later panic waits for
// it instead of ending the process under it, and it runs where no new task
// can start (its task was started when the hook was installed).
TEST_P(ConcurrencyFatalPanicHookDeathTest, TheHookFinishesBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const HookCase& c = GetParam();
  std::optional<ScopedEnv> asan;
  if (c.noFakeStacks) {
    const char* now = std::getenv("ASAN_OPTIONS");
    asan.emplace("ASAN_OPTIONS", std::string(now ? now : "") + ":detect_stack_use_after_return=0");
  }
  EXPECT_DEATH(
      {
        SetFatalPanicHook(c.hook);
        c.panics();
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      c.dies);
}

INSTANTIATE_TEST_SUITE_P(Hooks, ConcurrencyFatalPanicHookDeathTest,
                         ::testing::Values(HookCase{"laterPanic", &slowHook, &twoTasksPanic, "slow hook done"},
                                           HookCase{"noTaskCanStart", &quickHook, &panicWhereNoTaskCanStart,
                                                    "quick hook ran(.|\n)*no task can start", true}),
                         [](const ::testing::TestParamInfo<HookCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ephgate
