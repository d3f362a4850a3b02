#pragma once
// Signals and waits on top of the grouped task engine.
//
// Signals: callbacks registered under a signal id in a signal group. A
// trigger of the group posts one task to the engine group of the same id; it
// runs every callback of the signal group with the trigger's values, then the
// optional done callback with the number that ran (-1 when an execution of
// the same signal group was still running).
//
// Waits: WaitForFuncDone posts a function to a group and waits, polling every
// 100 ms, until it has run or the time-out has passed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/atomic_time.h"
#include "tasks/multi_group_task.h"
#include "tasks/task_rec.h"
#include "utils/sync_map.h"

namespace ephgate::tasks {

using SignCallBack = std::function<void(const AnyList& args)>;
// Receives the signal group id and how many callbacks ran (-1: not run).
using SignDoneFunc = std::function<void(const Any& groupid, int64_t n)>;

class MultiGroupTaskSignRecPool;

// One registered callback. Its fields are filled before it is published and
// not changed afterwards.
class MultiGroupTaskSignRec : public Object {
 public:
  Any id;
  Any groupid;
  SignCallBack cb;
  MultiGroupTaskSignRecPool* ownerPool = nullptr;
  // 1 while taken from the pool, 0 once given back.
  std::atomic<int32_t> releaseflag{0};

  // Gives the record back to its pool; a second Release panics with
  // "[BUG]多次归还".
  void Release();
};

using MultiGroupTaskSignRecPtr = std::shared_ptr<MultiGroupTaskSignRec>;

// The process-wide pool of signal records. Only records that were never
// published go back into it, so a trigger never sees a reused record.
class MultiGroupTaskSignRecPool {
 public:
  MultiGroupTaskSignRecPtr Get();
  void Put(MultiGroupTaskSignRecPtr rec);
  size_t IdleCount();

 private:
  std::mutex mu_;
  std::vector<MultiGroupTaskSignRecPtr> idle_;
};

MultiGroupTaskSignRecPool& SignRecPool();

class MultiGroupTaskSignGroup : public Object {
 public:
  Any groupid;
  // Signal id -> MultiGroupTaskSignRec.
  utils::SyncMap list;
  // 1 while an execution runs.
  std::atomic<int32_t> dispflag{0};
  AtomicTime lastdisp_t;

  // True when the record's id was not in the group yet.
  bool Add(const MultiGroupTaskSignRecPtr& rec);
  void Remove(const Any& id);
  int64_t Count();
  // Runs every callback with rec.Args; the number run, or -1 (after a warning
  // on standard error once the running one is older than 10 s) while another
  // execution of this group runs.
  int64_t Execute(MultiGroupTaskRec& rec);
  // What the last execution ran.
  std::string LastDispStr();

 private:
  std::mutex disp_mu_;
  std::string lastdispstr;
};

using MultiGroupTaskSignGroupPtr = std::shared_ptr<MultiGroupTaskSignGroup>;

// ---- Signal operations of an engine ----

// False when the signal id is already registered (the first one stays).
bool SignRegister(MultiGroupTask& e, const Any& id, const Any& groupid, SignCallBack cb);
// True when the signal was removed from its signal group.
bool SignUnRegister(MultiGroupTask& e, const Any& id);
// True when the signal group exists; the trigger is then posted to the engine
// group of that id (a refused post is not reported). done may be empty.
bool SignTrigger(MultiGroupTask& e, const Any& groupid, SignDoneFunc done, AnyList values);
// Removes the signal groups without signals.
void CleanUseless(MultiGroupTask& e);
// The signal group of an id; null when there is none.
MultiGroupTaskSignGroupPtr GetSignGroup(MultiGroupTask& e, const Any& groupid);

// ---- Waits ----

// A count of things still awaited.
class WaitWithTimeout {
 public:
  std::atomic<int32_t> cnt{0};

  void Add(int32_t n) { cnt.fetch_add(n); }
  void Done() { cnt.fetch_sub(1); }
  // Polls every 100 ms: true once the count is 0 or less, false when more than
  // timeout has passed first. Lasts at least 100 ms.
  bool WaitFor(Duration timeout);
};

std::shared_ptr<WaitWithTimeout> NewWaitWithTimeout();
std::shared_ptr<WaitWithTimeout> NewWaitWithTimeoutAdd1();

// Posts fn to the group and waits for it to run; true when it ran within the
// time-out (false also when the post was refused or fn panicked).
bool WaitForFuncDone(MultiGroupTask& e, const Any& groupid, Duration timeout, std::function<void()> fn);

}  // namespace ephgate::tasks
