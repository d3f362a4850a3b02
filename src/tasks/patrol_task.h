#pragma once
// PatrolTask: one background task that wakes every 100 ms to run registered
// periodic items, each at most once per its own minimum interval, and that
// executes commands sent through a bounded queue (128 commands; a sender waits
// while it is full). Items are added, changed and removed only by commands
// executed on the patrol task itself, so the item list needs no lock.
//
// The process-wide instance (DefaultPatrolTask) serves the grouped task
// engines of work type 0: they start it and send it run-once commands that add
// a polling worker when tasks pile up.
//
// Each item run, run-once function and command is under the panic capture on
// its own: a failing item leaves a dump and the patrol goes on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/any.h"
#include "base/channel.h"
#include "base/object.h"
#include "base/time.h"

namespace ephgate::tasks {

// An item callback: the item id and its arguments.
using patrolcb = std::function<void(const Any& id, const AnyList& args)>;

// One command. Codes: 0 add an item (or replace the interval, callback and
// arguments of the item with that id, keeping its last run); 1 remove the
// first item with the id; 10 call cb once now with the id and args; 11 call
// fn1 once now with value; any other code is ignored.
struct PatrolCmd {
  int code = -1;
  Any id;
  Duration minInterval;
  patrolcb cb;
  AnyList args;
  std::function<void(const Any& value)> fn1;
  Any value;
};

struct patrolItem {
  Any id;
  Duration minInterval;
  patrolcb cb;
  AnyList args;
  // End of the last run (monotonic nanoseconds); 0 before the first.
  int64_t lastExec = 0;
};

class PatrolTask : public Object {
 public:
  PatrolTask();

  // Starts the patrol loop once (later calls do nothing). False when the task
  // could not be started.
  bool CheckStart();
  // Sends command 11: fn(value) runs once on the patrol task.
  void AddTaskOnceA1(std::function<void(const Any& value)> fn, Any value);
  // Sends command 0, 1 or 10.
  void AddPatrolItem(Any id, Duration minInterval, patrolcb cb, AnyList args);
  void RemovePatrolItem(Any id);
  void CallOnce(Any id, patrolcb cb, AnyList args);
  // Sends one command; waits while 128 commands are pending.
  void innerPushCmd(PatrolCmd cmd);

  bool Started() const { return startFlag.load() != 0; }
  // Items registered now (elsewhere than on the patrol task a moment old).
  int64_t ItemCount() const { return item_count_.load(); }

 private:
  void innerFor();
  void innerDo();
  void innerProcessCmd(PatrolCmd& cmd);
  void checkDo(patrolItem& item);

  std::atomic<int32_t> startFlag{0};
  Chan<PatrolCmd> cmdChan{128};
  std::vector<std::shared_ptr<patrolItem>> lst;
  std::atomic<int64_t> item_count_{0};
};

std::shared_ptr<PatrolTask> NewPatrolTask();

// The process-wide patrol task, made (not started) on first use; a caller that
// comes while another makes it waits for that one. True when it exists.
bool checkDefaultPatrol();
// The process-wide patrol task; panics with "DefaultPatrolTask创建失败!!!" when
// it cannot be made.
const std::shared_ptr<PatrolTask>& DefaultPatrolTask();

}  // namespace ephgate::tasks
