#pragma once
// Cron: runs functions at the times that cron expressions (cron_expr.h) name.
//
// Each Cron has a private time wheel with a 250 ms roll time. A due run is
// posted to DefaultWorkers with the Cron itself as group, so the schedules of
// one Cron run one at a time, in the order they fall due; a slow function
// delays only the other schedules of the same Cron. Each run schedules the
// next one before the function is called: the first matching second after
// the one just due and at least one roll time ahead, so a schedule runs at
// most once per matching second and skips the seconds it fell behind. A run
// that DefaultWorkers refuses is lost, and the schedule goes on with its next
// due time.
//
// Keep a Cron referenced and Stop it when done: its wheel runs on a task of
// its own until then. Schedules refer to their Cron weakly.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/cron_expr.h"
#include "tasks/time_wheel.h"

namespace ephgate::tasks {

class Cron;

// One scheduled function.
class CronSchedule : public Object {
 public:
  using TaskFunc = std::function<void()>;
  using ClockFunc = std::function<Time()>;

  CronSchedule(const std::shared_ptr<Cron>& cron, TaskFunc fn, ClockFunc clock);

  // Set by Stop; a stopped schedule never starts another run.
  std::atomic<bool> terminated{false};

  // Stops the schedule and removes its pending run from the wheel. A run
  // already under way is not waited for.
  void Stop();
  // The next run, a whole second (the zero time before the first insert).
  Time GetNextTime() const;
  // The expression text.
  std::string GetExp() const { return exp.text; }

  // ---- Internals, public for the cron's tasks ----
  // Schedules the first run at or after the clock + extra + one roll time,
  // while the schedule still has its cron.
  void insertNext(Duration extra);
  // Schedules the run after the one just due (see above).
  void insertFollowing();
  // A due record: runs the function once the next time has come, else looks
  // again at the next tick.
  void onRun();
  // A due run that could not be posted: goes on with the next due time.
  void onRefused();
  std::shared_ptr<Cron> getCron() const;

 private:
  friend class Cron;
  std::shared_ptr<CronSchedule> self();
  void insertAt(const std::shared_ptr<Cron>& c, const Time& from);

  mutable std::mutex mu_;  // guards cron and nextT
  std::weak_ptr<Cron> cron;
  TaskFunc taskfn;
  CronExp exp;  // set before the first insert, then only read
  Time nextT;
  ClockFunc getTimeFunc;
};

using CronSchedulePtr = std::shared_ptr<CronSchedule>;

class Cron : public Object {
 public:
  static constexpr Duration kRollTime{250 * 1000 * 1000};  // 250 ms

  // Use NewCron.
  Cron();

  // The cron's private wheel (250 ms roll time).
  const TimeWheelPtr tw;

  // Parses the expression (reference time: the clock + 1 s) and schedules fn
  // with the local clock; on a parse error nothing is scheduled and the
  // schedule comes back with the error.
  std::pair<CronSchedulePtr, Error> AddSchedule(const std::string& exp, CronSchedule::TaskFunc fn);
  // The same on the UTC clock (the expression's fields read in UTC).
  std::pair<CronSchedulePtr, Error> AddScheduleUtc(const std::string& exp, CronSchedule::TaskFunc fn);
  // Stops the wheel and waits until its loop has ended; no schedule fires after.
  void Stop();
  // Always empty.
  std::string StatusString() const { return {}; }

  // The executor of the wheel: posts the record's run to DefaultWorkers with
  // this cron as group. Panics with "DefaultWorkers创建失败!!!" when the engine
  // cannot be had.
  void func_ExecTask_GroupSync(const TWTaskRecPtr& rec);

 private:
  std::pair<CronSchedulePtr, Error> add(const std::string& exp, CronSchedule::TaskFunc fn,
                                        CronSchedule::ClockFunc clock);
};

using CronPtr = std::shared_ptr<Cron>;

// A new cron with its wheel's loop running on a task of its own; null when
// no task could be started.
CronPtr NewCron();

// Makes the process-wide cron once (concurrent callers wait for the one that
// makes it); true when it exists.
bool CheckDefaultCron();
// The process-wide cron, never stopped; panics with "defaultCron创建失败!!!"
// when it does not exist.
const CronPtr& DefaultCron();

}  // namespace ephgate::tasks
