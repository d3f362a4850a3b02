#pragma once
// The signals that stop the service (SIGTERM, SIGINT, SIGHUP), taken by a
// task of their own with sigwait, so no code runs in a signal handler.
#include <functional>

#include "base/time.h"

namespace ephgate::app {

// Blocks the stop signals in the calling thread, except those ignored
// (SIG_IGN) at the call: they stay ignored and never stop the service.
// Threads started afterwards inherit the mask, so called first thing in the
// entry point, before any thread exists, the signals reach only the task
// below. Called before StartStopSignalTask, which takes the same set.
void BlockStopSignals();

// Starts the task that takes the blocked stop signals (no task when every
// one was ignored). The first one calls onStop with the signal's name
// ("SIGTERM") on that task; onStop only asks for the stop and returns. A
// second signal ends the process at once by that signal's default action; a
// stop not done within grace ends it with exit code 1 and a line on standard
// error.
void StartStopSignalTask(std::function<void(const char* name)> onStop, Duration grace);

}  // namespace ephgate::app
