#pragma once
// The process-wide time wheel and the scheduling functions the rest of the
// system uses for periodic and delayed work.
//
// defaultTW (100 ms roll time, 1024 slots) is made and started on the first
// scheduling call and never stopped. Its due runs do not get tasks of their
// own: each is posted to DefaultWorkers with the task id as group, so two
// runs of one id never overlap and keep the order in which they fell due
// (runs of a slow callback queue up in the group instead). A repeating task
// ends when its callback returns false; the functions hand out no handle.
//
// Every scheduling call hands one command to the wheel's task and waits until
// it is taken; the first call may wait up to about a second longer, while the
// new wheel waits for its first whole second. Callbacks may schedule again.
#include "base/any.h"
#include "base/time.h"
#include "tasks/time_wheel.h"

namespace ephgate::tasks {

// Makes sure defaultTW exists; true when this call created it. Concurrent
// first callers wait for the one that creates it.
bool checkDefaultTimeWheel();
// The process-wide wheel (made on first use).
const TimeWheelPtr& DefaultTimeWheel();

// The executor of defaultTW: posts the record's run to DefaultWorkers with the
// record's id as group. A refused post is written to standard error and that
// run is skipped.
void Func_ExecTask_GroupSync(const TWTaskRecPtr& rec);

// The scheduling functions: true when the task was scheduled, false when the
// interval was refused (the reason is written to standard error).
//
// Every interval, the first run at start: the zero time (or any time not
// after the Unix epoch) means one interval after the call; a past start the
// next point of the grid start + k·interval. The interval must be at least
// 100 ms.
bool AddTaskInterval(const Any& id, TWBoolFunc cb, Duration interval, const Time& start);
// Every interval, the first run after the delay plus one roll time. The
// interval must be at least 100 ms.
bool AddTaskAfterInterval(const Any& id, Duration delay, Duration interval, TWBoolFunc cb);
// At every whole multiple of the interval's whole seconds counted from the
// Unix epoch. The interval must be at least 1 s.
bool AddTaskFxiedInterval(const Any& id, Duration interval, TWBoolFunc cb);
// Once, at the time of the call plus the delay (a delay of 0 or less: at the
// next tick, with the wheel's notice on standard error). Several tasks may
// share one id.
bool AfterExecute(const Any& id, Duration delay, TWFunc cb);

}  // namespace ephgate::tasks
