#pragma once
// TimeWheel: runs callbacks at points in time and at repeating intervals with
// the resolution of one tick (the roll time, 100 ms unless set otherwise).
//
// 1024 slots, each a DLinklist of task records. One task of the wheel's own
// (the one that calls Start) owns the slots: it advances one slot per tick and
// dispatches the records that fall due. Every other task talks to the wheel
// only by handing it commands; a hand-over waits until the wheel's task has
// taken the command (while the loop waits for its first whole second, or
// dispatches a slot, callers wait). The wheel never runs a callback itself: it
// hands each due record to the executor (by default a new task per run).
//
// An executor or after-call runs on the wheel's task and must therefore never
// add to or remove from the same wheel (it would wait for itself); callbacks
// run by the executor on other tasks may.
//
// A record that falls due at the k-th tick from now sits k mod 1024 slots
// ahead with k div 1024 turns. k is counted from the ticker's own phase and
// rounded up: a record runs at or after its due time, at most one roll time
// later plus the dispatch (later still only when ticks were lost under
// load). Repeating records keep their cadence: an interval counts from the
// tick that dispatched the run, a grid of whole seconds from the grid point
// that was due.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/any.h"
#include "base/object.h"
#include "base/task.h"
#include "base/time.h"
#include "utils/dlinklist.h"

namespace ephgate::tasks {

class TWTaskRec;
using TWTaskRecPtr = std::shared_ptr<TWTaskRec>;

// A run-once callback, and a repeating one that ends its repeats by
// returning false.
using TWFunc = std::function<void()>;
using TWBoolFunc = std::function<bool()>;
// The callback of a record: none, run-once or repeating.
using TWCallback = std::variant<std::monostate, TWFunc, TWBoolFunc>;
// Receives each due record, on the wheel's task.
using ExecTaskFunc = std::function<void(const TWTaskRecPtr& rec)>;

// One scheduled task.
class TWTaskRec : public Object {
 public:
  TWTaskRec(uint32_t handle, Any id, TWCallback cb) : handle(handle), id(std::move(id)), cb(std::move(cb)) {}

  // Given when the task was added; never 0.
  const uint32_t handle;
  // The caller's task id (removal by id compares it; the default wheel uses it
  // as the task group).
  const Any id;
  const TWCallback cb;

  // Owned by the wheel's task: whole turns still to wait when the record's
  // slot comes up, the slot it was last put into, and what runs right after
  // each dispatch (repeating records re-insert themselves there).
  int64_t n = 0;
  int64_t info_idx = 0;
  std::function<void(const TWTaskRecPtr& rec)> aftercall;
  // The time the record was last inserted for (zero: the next tick).
  Time due_t;

  // 1 once a repeating callback returned false; stops the repeats.
  std::atomic<int32_t> breakflag{0};

  // Runs the callback once, under the panic capture while it is on. Nothing
  // when breakflag is set; a repeating callback's false sets it.
  void DoTask();
  // The id in its default text form.
  std::string String() const override;
};

class TimeWheel : public Object {
 public:
  static constexpr uint16_t kSlotNum = 1024;

  // Use NewTW.
  explicit TimeWheel(Duration roll);
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  // The tick period; fixed at creation.
  const Duration rollt;

  // Replaces the executor of due records; call before Start.
  void ConfigExecTaskFunc(ExecTaskFunc fn);

  // Runs the loop on the calling task until Stop (start it on a task of its
  // own). A wheel runs once: a second Start returns at once.
  void Start();
  // Hands the stop command to the loop; returns at once once the loop ended.
  void Stop();
  // Waits until the loop has ended (at once when it never started).
  void WaitFor();
  // True while the loop runs.
  bool IsActive() const { return activeflag.load() == 1; }

  // ---- Adding (each returns the record's handle; 0 when refused or when the
  // loop has ended) ----
  // Once, at the next tick.
  uint32_t AddTaskNextSlot(const Any& id, TWFunc cb);
  // Once, at t; a time not after now runs at the next tick (with a notice on
  // standard error).
  uint32_t AddTaskNextTime(const Any& id, TWFunc cb, const Time& t);
  // Every interval; the first run at start (the zero time or any time not
  // after the Unix epoch: one interval from now; a past start: the next point
  // of the grid start + k·interval). Refused below the roll time.
  uint32_t AddTaskInterval(const Any& id, TWBoolFunc cb, Duration interval, const Time& start);
  // Every interval; the first run after the delay plus one roll time. Refused
  // below the roll time.
  uint32_t AddTaskAfterInterval(const Any& id, Duration delay, Duration interval, TWBoolFunc cb);
  // At every whole multiple of the interval's whole seconds counted from the
  // Unix epoch. Refused below 1 s or below the roll time.
  uint32_t AddTaskFixedInterval(const Any& id, Duration interval, TWBoolFunc cb);
  // Every 24 hours from t.
  uint32_t AddTaskEveryDayTime(const Any& id, TWBoolFunc cb, const Time& t);

  // ---- Removing (a run already handed to the executor completes) ----
  // Removes every record with this id (same kind and value); wg, when given,
  // is marked done once that is done (also when the loop has ended).
  void RemoveByID(const Any& id, const std::shared_ptr<WaitGroup>& wg = nullptr);
  void RemoveByHandle(uint32_t handle, const std::shared_ptr<WaitGroup>& wg = nullptr);
  // Returns once the record has left its slot.
  void RemoveByHandleAndWait(uint32_t handle);

  // ---- Internals: only on the wheel's task, or on a wheel whose loop never
  // ran (tests drive it by hand then) ----
  // Inserts a record due at `due` (a time not after now: at the next tick).
  void insertTask(const TWTaskRecPtr& rec, const Time& due);
  // Advances one slot and dispatches what falls due there.
  void tickHandler();
  // The slot reached by the last tick.
  uint16_t SlotIdx() const { return slotIdx; }
  // When the ticker's next tick comes (now when one is already waiting).
  Time NextTickTime() const;
  // The records in one slot, in order.
  std::vector<TWTaskRecPtr> SlotRecords(uint16_t slot) const;
  // Records in all slots.
  int64_t RecordCount() const;

 private:
  // What a command asks of the wheel's task.
  enum class CmdCode {
    Stop,            // ends the loop
    AddOnce,         // run once at due
    AddInterval,     // run every interval from start
    AddFixed,        // run every interval on the interval's boundaries
    RemoveByID,      // remove the records of id, then wg->Done()
    RemoveByHandle,  // remove the record of handle, then wg->Done()
  };
  struct Cmd {
    CmdCode code = CmdCode::Stop;
    uint32_t handle = 0;
    Any id;
    TWCallback cb;
    Time due;                            // AddOnce: the zero time means the next slot
    Duration interval;                   // AddInterval, AddFixed
    std::variant<Time, Duration> start;  // AddInterval: a start time or a delay
    std::shared_ptr<WaitGroup> wg;       // the removals
  };
  struct Pending {
    Cmd cmd;
    bool taken = false;
  };

  // Hands cmd over and waits until the loop takes it; false when the loop has
  // ended (or ends before taking it).
  bool innerPushCmd(Cmd cmd);
  uint32_t pushAdd(Cmd cmd);
  void syncCmd(Cmd& cmd);
  void execRecTask(const TWTaskRecPtr& rec);
  void removeWhere(const std::function<bool(const TWTaskRec&)>& match);
  // Puts the record where the k-th tick from now (k >= 1) dispatches it.
  void insertTicks(const TWTaskRecPtr& rec, int64_t k);
  // The number of the first tick at or after due_mono (monotonic ns), >= 1.
  int64_t ticksUntil(int64_t mono_now, int64_t due_mono) const;
  void intervalAfterCall(const TWTaskRecPtr& rec, Duration interval);
  void fixedAfterCall(const TWTaskRecPtr& rec, Duration interval);

  std::atomic<uint32_t> handlecnt{0};
  const uint16_t slotNum = kSlotNum;
  uint16_t slotIdx = 0;
  std::vector<std::unique_ptr<utils::DLinklist>> slots;
  std::atomic<uint8_t> activeflag{0};
  ExecTaskFunc exec_task_cb;
  WaitGroup cw;

  // The ticker: ticks on the monotonic clock every roll time from creation;
  // at most one undelivered tick is kept (a late loop gets one tick, then the
  // next grid point).
  std::atomic<int64_t> next_tick_mono_{0};

  // The hand-over queue.
  std::mutex mu_;
  std::condition_variable loop_cv_;    // the loop waits for commands
  std::condition_variable sender_cv_;  // senders wait for their command to be taken
  std::deque<Pending*> pending_;
  bool started_ = false;  // Start was called
  bool ended_ = false;    // the loop has ended
  bool prefer_tick_ = false;
  // True while tickHandler visits a slot (wheel's task only).
  bool scanning_ = false;
};

using TimeWheelPtr = std::shared_ptr<TimeWheel>;

// A new idle wheel: roll time below 1 ns becomes 100 ms; 1024 empty slots,
// the ticker running, executor Func_ExecTask_ASync; the loop is not started.
TimeWheelPtr NewTW(Duration roll);

// The default executor: a new task that runs the record's DoTask.
void Func_ExecTask_ASync(const TWTaskRecPtr& rec);

// (slot, turns) of a record due at next: ticks = (next − now) / roll time,
// truncated; slot = (slotIndex + ticks) mod slotCount, turns = ticks div
// slotCount. Panics with "next_t(%s) must after now time(%s)" when now is
// after next.
std::pair<int64_t, int64_t> CalcuTWSlot(int64_t slotIndex, int64_t slotCount, const Time& now, const Time& next,
                                        Duration roll);
// The first point of the grid base + k·step at or after now (base + step when
// now equals base). step must not be 0 (it panics).
Time NextTime(const Time& base, const Time& now, Duration step);
// Sleeps until the next whole second.
void WaitForStartOfNextSecond();

}  // namespace ephgate::tasks
