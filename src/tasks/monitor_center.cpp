#include "tasks/monitor_center.h"

#include "base/no_destructor.h"
#include "tasks/default_time_wheel.h"
#include "utils/counters.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

Error MonitorCenter::AddMonitor(const Any& rec) {
  auto m = rec.ObjAs<IMonitorRec>();
  if (!m) return Error::New("not suport IMonitorRec");
  AddMonitorRec(rec, std::move(m));
  return Error();
}

void MonitorCenter::AddMonitorRec(const Any& id, std::shared_ptr<IMonitorRec> rec) {
  auto s = std::make_shared<monitor_strorage_rec>();
  s->addsn = utils::SNNewUint32();
  s->id = id;
  s->rec = std::move(rec);
  recMap.Store(id, Any(s));
  std::lock_guard lk(mu_);
  sortedlst.clear();
}

void MonitorCenter::RemoveMonitorRec(const Any& id) { recMap.Remove(id); }

Duration MonitorCenter::CalcuInterval() const {
  std::lock_guard lk(mu_);
  return calcu_interval;
}

void MonitorCenter::CheckStartSpeedTaskEx(Duration interval) {
  std::lock_guard lk(mu_);
  if (interval == calcu_interval) return;
  // The new generation becomes current only once the wheel took the task; a
  // refused interval leaves the running task as it is.
  const int64_t dna = calc_task_dna.load() + 1;
  // The task holds the centre weakly: a centre that is gone ends its task.
  std::weak_ptr<MonitorCenter> weak = std::static_pointer_cast<MonitorCenter>(weak_from_this().lock());
  const bool ok = AddTaskAfterInterval("monitor_calcu", Second, interval, [weak, dna] {
    auto self = weak.lock();
    return self && self->calcuRun(dna);
  });
  if (!ok) return;
  calc_task_dna.store(dna);
  calcu_interval = interval;
}

bool MonitorCenter::calcuRun(int64_t dna) {
  const Time last = lastCalcu_T.Load();
  const Time now = Now();
  const double seconds = utils::TimeIsUnixZero(last) ? 0.0 : now.Sub(last).Seconds();
  lastCalcu_T.Store(now);
  recMap.Range([seconds](const Any&, const Any& v) {
    if (auto s = v.ObjAs<monitor_strorage_rec>(); s && s->rec) s->rec->Calcu(seconds);
    return true;
  });
  // A newer generation ends this task. (A run that comes before its own
  // generation was published is still current.)
  return calc_task_dna.load() <= dna;
}

const MonitorCenterPtr& DefaultMonitorCenter() {
  static const NoDestructor<MonitorCenterPtr> c(std::make_shared<MonitorCenter>());
  return *c;
}

namespace {
// The centre exists from process start.
const bool kDefaultMonitorCenterMade = (DefaultMonitorCenter(), true);
}  // namespace

}  // namespace ephgate::tasks
