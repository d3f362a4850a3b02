#include "tasks/default_time_wheel.h"

#include "base/format.h"
#include "base/panic.h"
#include "base/task.h"
#include "tasks/multi_group_task.h"
#include "tasks/stderr_text.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

// Set on the thread that made the wheel, for checkDefaultTimeWheel's answer.
thread_local bool tl_created = false;

// Made once, by the first caller; callers that come meanwhile wait for it. A
// wheel whose loop could not be started is not published (the next call
// tries again), since every add to it would wait for ever.
const TimeWheelPtr& defaultTW() {
  static const TimeWheelPtr* const tw = [] {
    auto w = NewTW(100 * Millisecond);
    w->ConfigExecTaskFunc(Func_ExecTask_GroupSync);
    if (Go([w] { w->Start(); }, "defaultTW")) Panic(Any("defaultTW"));
    tl_created = true;
    return new TimeWheelPtr(std::move(w));  // never destroyed: tasks may use it until exit
  }();
  return *tw;
}

}  // namespace

bool checkDefaultTimeWheel() {
  tl_created = false;
  (void)defaultTW();
  const bool created = tl_created;
  tl_created = false;
  return created;
}

const TimeWheelPtr& DefaultTimeWheel() { return defaultTW(); }

void Func_ExecTask_GroupSync(const TWTaskRecPtr& rec) {
  if (!checkDefaultWorkers()) Panic(Any("DefaultWorkers创建失败!!!"));
  Error err = DefaultWorkers()->PostTaskFunc(rec->id, [rec] { rec->DoTask(); });
  if (err) {
    WriteStderr(
        Sprintf("[%s]投递异步任务到组[%p]出现异常:%s, 任务未被执行!\n", utils::NowString(), rec->id, err.Text()));
  }
}

bool AddTaskInterval(const Any& id, TWBoolFunc cb, Duration interval, const Time& start) {
  checkDefaultTimeWheel();
  return defaultTW()->AddTaskInterval(id, std::move(cb), interval, start) != 0;
}

bool AddTaskAfterInterval(const Any& id, Duration delay, Duration interval, TWBoolFunc cb) {
  checkDefaultTimeWheel();
  return defaultTW()->AddTaskAfterInterval(id, delay, interval, std::move(cb)) != 0;
}

bool AddTaskFxiedInterval(const Any& id, Duration interval, TWBoolFunc cb) {
  checkDefaultTimeWheel();
  return defaultTW()->AddTaskFixedInterval(id, interval, std::move(cb)) != 0;
}

bool AfterExecute(const Any& id, Duration delay, TWFunc cb) {
  checkDefaultTimeWheel();
  return defaultTW()->AddTaskNextTime(id, std::move(cb), Now().Add(delay)) != 0;
}

}  // namespace ephgate::tasks
