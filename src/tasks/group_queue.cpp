#include "tasks/group_queue.h"

#include <utility>

#include "base/format.h"
#include "tasks/stderr_text.h"
#include "utils/counters.h"
#include "utils/panic_capture.h"
#include "utils/text.h"

namespace ephgate::tasks {

multi_group_task_channel::multi_group_task_channel(int32_t max_queue_size_, bool with_trace)
    : max_queue_size(max_queue_size_) {
  if (with_trace) {
    entry_info_ = utils::NewSyncCycleList();
    entry_info_->ConfigMaxSize(20);
  }
}

Any multi_group_task_channel::id() const {
  std::lock_guard<std::mutex> lk(mu_);
  return id_;
}

void multi_group_task_channel::setId(Any id) {
  std::lock_guard<std::mutex> lk(mu_);
  id_ = std::move(id);
}

MultiGroupTaskRecPtr multi_group_task_channel::last_push_task() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_push_task_;
}

MultiGroupTaskRecPtr multi_group_task_channel::last_push_fail_task() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_push_fail_task_;
}

void multi_group_task_channel::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  state.store(0);
  task_current_work_cnt.store(0);
  push_cnt.store(0);
  queue_size.store(0);
  push_err_n.store(0);
}

Error multi_group_task_channel::Push(const MultiGroupTaskRecPtr& rec) {
  MultiGroupTaskRecPtr replaced;  // released after the lock: its destructor may post
  Any gid;
  bool marked = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (state.load() != 0) {
      push_err_n.fetch_add(1);
      gid = id_;
      marked = true;
    } else {
      const int32_t n = queue_size.fetch_add(1) + 1;
      if (n <= max_queue_size) {
        push_cnt.fetch_add(1);
        dataQueue.Push(Any(rec));
        last_push_T.StoreNow();
        replaced = std::exchange(last_push_task_, rec);
        return Error();
      }
      queue_size.fetch_sub(1);
      push_err_n.fetch_add(1);
      replaced = std::exchange(last_push_fail_task_, rec);
      gid = id_;
    }
  }
  // Texts are made outside the lock: an object id's text form is its own code.
  if (marked) return Errorf("队列[%v]被标记为不可用,请重新进行压入！", gid);
  if (utils::IsDebugMode() && rec && !rec->HasCallStack()) rec->SetCallStack(utils::GetCallStack());
  return Errorf("队列[%v]超过堆积数量[%d]！", gid, max_queue_size);
}

MultiGroupTaskRecPtr multi_group_task_channel::Pop() {
  auto [ok, v] = dataQueue.Pop();
  if (!ok) return nullptr;
  queue_size.fetch_sub(1);
  last_pop_T.StoreNow();
  return std::static_pointer_cast<MultiGroupTaskRec>(v.Obj());
}

void multi_group_task_channel::trace(std::string text) {
  if (entry_info_ && utils::IsDebugMode()) entry_info_->Push(text);
}

bool multi_group_task_channel::tryBeginWork() {
  if (queue_size.load() == 0) return false;
  const int32_t max = work_max_cnt.load();
  if (max == 0) {
    const int32_t n = task_current_work_cnt.fetch_add(1) + 1;
    if (entry_info_ && utils::IsDebugMode())
      trace(Sprintf("+[%d]tryBeginWork :%d (%d)", utils::GetCurrentTaskID(), n, task_current_work_cnt.load()));
    return true;
  }
  if (task_current_work_cnt.load() >= max) return false;
  const int32_t n = task_current_work_cnt.fetch_add(1) + 1;
  if (n <= max) {
    if (entry_info_ && utils::IsDebugMode())
      trace(Sprintf("+[%d]tryBeginWork :%d (%d)", utils::GetCurrentTaskID(), n, task_current_work_cnt.load()));
    return true;
  }
  task_current_work_cnt.fetch_sub(1);
  if (entry_info_ && utils::IsDebugMode())
    trace(Sprintf("-[%d]tryBeginWork fail :%d (%d)", utils::GetCurrentTaskID(), n, task_current_work_cnt.load()));
  return false;
}

bool multi_group_task_channel::endWork() {
  const int32_t before = task_current_work_cnt.load();
  const int32_t old = task_current_work_cnt.fetch_sub(1);
  const int32_t after = old - 1;
  const bool traced = entry_info_ && utils::IsDebugMode();
  if (traced)
    trace(Sprintf("-[%d]endWork : %d -> %d (%d)", utils::GetCurrentTaskID(), before, after,
                  task_current_work_cnt.load()));
  if (old == 1) last_activity.StoreNow();
  if (after < 0) {
    if (traced) {
      std::string lines;
      entry_info_->Range([&](const AnyList& entry) {
        for (const Any& v : entry) lines += ToText(v);
        lines += "\r\n";
        return true;
      });
      WriteStderr(Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n", id(), after,
                          task_current_work_cnt.load(), lines));
    } else {
      WriteStderr(Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id(), after, task_current_work_cnt.load()));
    }
  }
  return true;
}

bool multi_group_task_channel::needWorker() const {
  return task_current_work_cnt.load() < work_max_cnt.load() && queue_size.load() != 0;
}

bool multi_group_task_channel::tryMarkCleanup(double timeout_secs) {
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_size.load() >= 1 || task_current_work_cnt.load() >= 1) return false;
  if (last_activity.IsZero()) return false;
  const double idle = Since(last_activity.Load()).Seconds();
  int32_t expected = 0;
  if (idle > timeout_secs && state.compare_exchange_strong(expected, 1)) {
    if (queue_size.load() < 1) return true;
    state.store(0);
  }
  return false;
}

Duration multi_group_task_channel::GetBusyDuration() const {
  if (task_current_work_cnt.load() == 0) return Duration();
  return Since(last_exec_start_T.Load());
}

}  // namespace ephgate::tasks
