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

sigset_t stopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGHUP);
  return s;
}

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
  const sigset_t s = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void StartStopSignalTask(std::function<void(const char* name)> onStop, Duration grace) {
  Error err = Go(
      [onStop = std::move(onStop), grace] {
        const sigset_t s = stopSet();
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
