#include "tasks/cron.h"

#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/task.h"
#include "tasks/multi_group_task.h"

namespace ephgate::tasks {

// ---- CronSchedule ----

CronSchedule::CronSchedule(const std::shared_ptr<Cron>& c, TaskFunc fn, ClockFunc clock)
    : cron(c), taskfn(std::move(fn)), getTimeFunc(std::move(clock)) {}

std::shared_ptr<CronSchedule> CronSchedule::self() {
  return std::static_pointer_cast<CronSchedule>(shared_from_this());
}

std::shared_ptr<Cron> CronSchedule::getCron() const {
  std::lock_guard lk(mu_);
  return cron.lock();
}

Time CronSchedule::GetNextTime() const {
  std::lock_guard lk(mu_);
  return nextT;
}

void CronSchedule::Stop() {
  terminated.store(true);
  std::shared_ptr<Cron> c;
  {
    std::lock_guard lk(mu_);
    c = cron.lock();
    cron.reset();
  }
  if (c) c->tw->RemoveByID(Any(self()));
}

void CronSchedule::insertNext(Duration extra) {
  auto c = getCron();
  if (!c) return;
  Time t = getTimeFunc();
  if (extra >= Nanosecond) t = t.Add(extra);
  insertAt(c, t.Add(c->tw->rollt));
}

void CronSchedule::insertFollowing() {
  auto c = getCron();
  if (!c) return;
  // The second after the one just due, but at least one tick ahead, so a
  // schedule of consecutive seconds runs in each of them.
  Time t = GetNextTime().Add(Second);
  const Time soonest = getTimeFunc().Add(c->tw->rollt);
  if (t.Before(soonest)) t = soonest;
  insertAt(c, t);
}

void CronSchedule::insertAt(const std::shared_ptr<Cron>& c, const Time& from) {
  const Time due = exp.GetNextTime(from).Truncate(c->tw->rollt);
  {
    // Set before the record exists, so its run never sees an older value.
    std::lock_guard lk(mu_);
    nextT = due.Truncate(Second);
  }
  auto s = self();
  c->tw->AddTaskNextTime(Any(s), [s] { s->onRun(); }, due);
}

void CronSchedule::onRun() {
  if (terminated.load()) return;
  auto c = getCron();
  if (!c) return;
  if (!Now().Before(GetNextTime())) {
    insertFollowing();
    if (!terminated.load() && taskfn) taskfn();
    return;
  }
  // The wheel runs up to one roll time early: look again at the next tick.
  auto s = self();
  c->tw->AddTaskNextSlot(Any(s), [s] { s->onRun(); });
}

void CronSchedule::onRefused() {
  if (!terminated.load()) insertFollowing();
}

// ---- Cron ----

Cron::Cron() : tw(NewTW(kRollTime)) {}

CronPtr NewCron() {
  auto c = std::make_shared<Cron>();
  std::weak_ptr<Cron> weak = c;
  c->tw->ConfigExecTaskFunc([weak](const TWTaskRecPtr& rec) {
    if (auto cr = weak.lock()) cr->func_ExecTask_GroupSync(rec);
  });
  TimeWheelPtr tw = c->tw;
  if (Go([tw] { tw->Start(); }, "cron-tw")) {
    tw->Stop();
    return nullptr;
  }
  return c;
}

void Cron::func_ExecTask_GroupSync(const TWTaskRecPtr& rec) {
  const auto& workers = DefaultWorkers();  // panics when it cannot be had
  auto group = std::static_pointer_cast<Cron>(shared_from_this());
  Error err = workers->PostTaskFunc(Any(group), [rec] { rec->DoTask(); });
  if (!err) return;
  // This run is lost; the schedule itself must go on. The next insert hands a
  // command to this wheel, so it cannot be done here on the wheel's task.
  if (auto s = rec->id.ObjAs<CronSchedule>()) {
    (void)Go([s] { s->onRefused(); }, "cron-retry");
  }
}

std::pair<CronSchedulePtr, Error> Cron::add(const std::string& exp, CronSchedule::TaskFunc fn,
                                            CronSchedule::ClockFunc clock) {
  auto s = std::make_shared<CronSchedule>(std::static_pointer_cast<Cron>(shared_from_this()), std::move(fn),
                                          std::move(clock));
  Error err = s->exp.ParseTextEx(exp, s->getTimeFunc().Add(Second));
  if (err) return {s, err};
  s->insertNext(Second);
  return {s, Error()};
}

std::pair<CronSchedulePtr, Error> Cron::AddSchedule(const std::string& exp, CronSchedule::TaskFunc fn) {
  return add(exp, std::move(fn), [] { return Now(); });
}

std::pair<CronSchedulePtr, Error> Cron::AddScheduleUtc(const std::string& exp, CronSchedule::TaskFunc fn) {
  return add(exp, std::move(fn), [] { return Now().ToUTC(); });
}

void Cron::Stop() {
  tw->Stop();
  tw->WaitFor();
}

// ---- The process-wide cron ----

namespace {

const CronPtr& defaultCron() {
  // Made once; concurrent first callers wait for it. Never destroyed.
  static const NoDestructor<CronPtr> c(NewCron());
  return *c;
}

}  // namespace

bool CheckDefaultCron() { return defaultCron() != nullptr; }

const CronPtr& DefaultCron() {
  if (!CheckDefaultCron()) Panic(Any("defaultCron创建失败!!!"));
  return defaultCron();
}

}  // namespace ephgate::tasks
