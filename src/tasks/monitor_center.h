#pragma once
// MonitorCenter: the throughput records (speed records) that are to be turned
// into per-second figures periodically.
//
// Records are kept under ids of any type. Once CheckStartSpeedTaskEx was
// called, the task "monitor_calcu" on the default time wheel recalculates
// every record from the seconds elapsed since its previous run. The first run
// after a start only takes the baseline (seconds 0), so speeds appear from the
// second run on. Records may be added and removed while a calculation walks
// them; Delta on the records may run on any task at the same time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/atomic_time.h"
#include "tasks/speed_rec.h"
#include "utils/gsync_map_group.h"

namespace ephgate::tasks {

// One record as the centre keeps it.
class monitor_strorage_rec : public Object {
 public:
  // Sequence number of the add (process-wide, from 1).
  uint32_t addsn = 0;
  Any id;
  int64_t sn = 0;
  std::shared_ptr<IMonitorRec> rec;
};

// Made with std::make_shared (the calculation task holds it weakly).
class MonitorCenter : public Object {
 public:
  MonitorCenter() = default;
  MonitorCenter(const MonitorCenter&) = delete;
  MonitorCenter& operator=(const MonitorCenter&) = delete;

  // Time of the last calculation; zero before the first.
  AtomicTime lastCalcu_T;
  // Generation of the calculation task; each restart increments it.
  std::atomic<int64_t> calc_task_dna{0};
  // id -> monitor_strorage_rec.
  utils::GSyncMapGroup recMap;

  // Registers a value that is an IMonitorRec under the value itself as id;
  // otherwise the error "not suport IMonitorRec" and nothing stored.
  Error AddMonitor(const Any& rec);
  // Stores the record under id, replacing one of the same id.
  void AddMonitorRec(const Any& id, std::shared_ptr<IMonitorRec> rec);
  // Removes the record stored under id (nothing when absent).
  void RemoveMonitorRec(const Any& id);
  // Starts the calculation task with this interval, or restarts it when the
  // interval differs from the current one (the old task ends at its next
  // run). The first run comes after 1 s (plus one roll time of the wheel).
  // An interval the wheel refuses changes nothing: the running task, if any,
  // keeps its interval. Meant for start-up; calls are serialised.
  void CheckStartSpeedTaskEx(Duration interval);
  // The interval of the running calculation task; zero before the first start.
  Duration CalcuInterval() const;

  // One run of the calculation task of generation dna: recalculates every
  // record and returns whether that task is still the current one.
  bool calcuRun(int64_t dna);

 private:
  mutable std::mutex mu_;
  Duration calcu_interval;
  // A cached ordering of the records; cleared by every add, filled by nothing.
  AnyList sortedlst;
};

using MonitorCenterPtr = std::shared_ptr<MonitorCenter>;

// The process-wide centre; exists from process start, never released.
const MonitorCenterPtr& DefaultMonitorCenter();

}  // namespace ephgate::tasks
