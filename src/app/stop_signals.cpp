#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/task.h"

namespace ephgate::app {

namespace {

// The stop signals the service takes: those not ignored at start. Written by
// BlockStopSignals before any thread exists, read only afterwards.
sigset_t g_stopSet;

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIGHUP";
  }
}

// Ends the process as the signal would have without the mask.
[[noreturn]] void dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void BlockStopSignals() {
  sigemptyset(&g_stopSet);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // One ignored at start (SIGHUP under nohup, SIGINT in a job a script
    // started in the background) stays ignored and unblocked: blocked, the
    // kernel would queue it for sigwait all the same.
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    sigaddset(&g_stopSet, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &g_stopSet, nullptr);
}

void StartStopSignalTask(std::function<void(const char* name)> onStop, Duration grace) {
  if (sigisemptyset(&g_stopSet)) return;  // all of them ignored: nothing to wait for
  Error err = Go(
      [onStop = std::move(onStop), grace] {
        const sigset_t s = g_stopSet;
        int sig = 0;
        if (::sigwait(&s, &sig) != 0) return;  // only for a bad set, which this is not
        onStop(signalName(sig));
        const int64_t ns = grace.Nanoseconds() > 0 ? grace.Nanoseconds() : 0;
        const int64_t end = MonoNanos() + ns;
        for (int64_t left = ns; left > 0; left = end - MonoNanos()) {
          const timespec limit{time_t(left / 1000000000), long(left % 1000000000)};
          sig = ::sigtimedwait(&s, nullptr, &limit);
          if (sig > 0) dieBy(sig);
          if (errno != EINTR) break;
        }
        std::fprintf(stderr, "ephgate: the stop did not end within %lld s\n", static_cast<long long>(ns / 1000000000));
        std::fflush(stderr);
        ::_exit(1);
      },
      "stop-signals");
  if (err) std::fprintf(stderr, "ephgate: no task for the stop signals: %s\n", err.Text().c_str());
}

}  // namespace ephgate::app
