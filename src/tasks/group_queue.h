#pragma once
// multi_group_task_channel: the record of one group of a grouped task engine.
//
// It holds the group's bounded FIFO of task records, the count of workers
// running the group against a per-group limit (the work slots that keep one
// group's tasks from running in parallel), the mark that takes it out of use
// while the idle clean-up removes it, and the times and last tasks that the
// status reports print. The engine decides when each operation is called.
//
// The state check and append of Push and the mark of tryMarkCleanup are
// exclusive, so once a group is marked no push lands in it: a post that races
// the clean-up either gets its task queued in a live group or an error, never
// a silent loss.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/atomic_time.h"
#include "tasks/task_rec.h"
#include "utils/locked_lists.h"
#include "utils/queues.h"

namespace ephgate::tasks {

class multi_group_task_channel : public Object {
 public:
  // A record with limit 1, the given queue limit and state 0; with_trace makes
  // the debug trace list (20 entries).
  multi_group_task_channel(int32_t max_queue_size, bool with_trace);

  // 0 usable, 1 marked for removal.
  std::atomic<int32_t> state{0};
  // Work slots taken now.
  std::atomic<int32_t> task_current_work_cnt{0};
  // Limit of concurrent workers; 0 means no limit.
  std::atomic<int32_t> work_max_cnt{1};
  std::atomic<uint32_t> push_cnt{0};
  std::atomic<int32_t> queue_size{0};
  const int32_t max_queue_size;
  std::atomic<int32_t> push_err_n{0};
  // Task id of the latest worker; 0 when none was recorded.
  std::atomic<uint64_t> last_goroute_id{0};

  AtomicTime last_activity;
  AtomicTime last_push_T;
  AtomicTime last_pop_T;
  AtomicTime last_exec_start_T;

  // The group id.
  Any id() const;
  void setId(Any id);
  MultiGroupTaskRecPtr last_push_task() const;
  MultiGroupTaskRecPtr last_push_fail_task() const;
  // The debug trace list; null when the record was made outside debug mode.
  const std::shared_ptr<utils::SyncCycleList>& entryInfo() const { return entry_info_; }

  // Counters back to 0 when the record becomes a group.
  void reset();
  // Appends a task record; the errors name the group.
  Error Push(const MultiGroupTaskRecPtr& rec);
  // The oldest task record; null when none is queued.
  MultiGroupTaskRecPtr Pop();
  // True when the caller now holds one work slot (something is queued and the
  // limit allows another worker).
  bool tryBeginWork();
  // Gives one work slot back; always true.
  bool endWork();
  bool needWorker() const;
  // True when the record, empty, not running and idle for more than the
  // time-out, is now marked for removal.
  bool tryMarkCleanup(double timeout_secs);
  // Time since the latest worker began, 0 when no worker runs the group.
  Duration GetBusyDuration() const;

  // Texts (the status reports).
  std::string IDText() const;
  std::string StatusString() const;
  std::string String() const override;

 private:
  void trace(std::string text);

  // Guards the state check and append of Push against the mark, and the
  // fields below.
  mutable std::mutex mu_;
  Any id_;
  MultiGroupTaskRecPtr last_push_task_;
  MultiGroupTaskRecPtr last_push_fail_task_;

  utils::SyncQueue dataQueue;
  std::shared_ptr<utils::SyncCycleList> entry_info_;
};

using GroupChannelPtr = std::shared_ptr<multi_group_task_channel>;

// The text of a group id: "NIL" for none; numbers in decimal or their default
// form; a text cut to 64 characters; other kinds "<type>:<value>" cut to 64.
std::string IDText(const Any& id);

}  // namespace ephgate::tasks
