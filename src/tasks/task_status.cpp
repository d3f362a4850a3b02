// Plain-text reports of the grouped task engine and its groups, built on demand
// from the counters without locking the engine.
#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "tasks/group_queue.h"
#include "tasks/multi_group_task.h"
#include "utils/json_builder.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

std::string IDText(const Any& id) {
  switch (id.kind()) {
    case Kind::Nil: return "NIL";
    case Kind::Float32:
    case Kind::Float64: return ToText(id);
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint32: return Sprintf("%d", id);
    case Kind::String: return Sprintf("%.64s", id);
    default: return Sprintf("%.64s", Sprintf("%s:%v", id.TypeName(), id));
  }
}

// ---- One group -------------------------------------------------------------------

std::string multi_group_task_channel::IDText() const { return tasks::IDText(id()); }

std::string multi_group_task_channel::StatusString() const {
  std::string s = Sprintf("id: %s\n", IDText());
  if (const uint64_t gid = last_goroute_id.load()) s += Sprintf("lastgoid:%d\n", gid);
  s += Sprintf("last_exec_start_t:%s (%d ms)\n", utils::DateTimeString2(last_exec_start_T.Load()),
               GetBusyDuration().Milliseconds());
  s += Sprintf("last_activity:%s\n", utils::DateTimeString2(last_activity.Load()));
  s += Sprintf("work: %d/%d(max)\n", task_current_work_cnt.load(), work_max_cnt.load());
  s += Sprintf("task: %d (remain), %d(push fail)\n", queue_size.load(), push_err_n.load());
  if (MultiGroupTaskRecPtr fail = last_push_fail_task())
    s += Sprintf("last_push_fail_callstack:%s\n", fail->CallStack());
  if (MultiGroupTaskRecPtr last = last_push_task()) {
    std::string stack = last->CallStack();
    if (!stack.empty()) s += Sprintf("last_push_callstack:%s\n", stack);
  }
  return s;
}

std::string multi_group_task_channel::String() const {
  utils::JSONBuilder b;
  b.ObjectBegin();
  const std::string id_text = Sprintf("%.32s", ToText(id()));
  if (!id_text.empty()) {
    b.Add("id", Any(id_text));
    b.Spliter();
  }
  b.Add("current-work-n", Any::Int32(task_current_work_cnt.load()));
  b.Spliter();
  b.Add("max-allow-work-n", Any::Int32(work_max_cnt.load()));
  b.Spliter();
  b.Add("remain", Any::Int32(queue_size.load()));
  b.Spliter();
  b.Add("push-err-n", Any::Int32(push_err_n.load()));
  b.ObjectEnd();
  return b.String();
}

// ---- The engine --------------------------------------------------------------------

std::string MultiGroupTask::GroupStatus(const Any& groupID) {
  GroupChannelPtr ch = GetChannel(groupID);
  return ch ? ch->StatusString() : "NULL";
}

std::string MultiGroupTask::GroupSimpleStatus(const Any& groupID) {
  GroupChannelPtr ch = GetChannel(groupID);
  if (!ch) return "NULL";
  return Sprintf("work: %d/%d(max), task(r/f/n):%d/%d/%d, goid:%d(%d ms)", ch->task_current_work_cnt.load(),
                 ch->work_max_cnt.load(), ch->queue_size.load(), ch->push_err_n.load(), ch->push_cnt.load(),
                 ch->last_goroute_id.load(), ch->GetBusyDuration().Milliseconds());
}

std::string MultiGroupTask::StatusSimpleString() {
  std::string s = Sprintf("group:%d", channel_size.load());
  s += Sprintf(", workers:%d (%d->%d)", worker_num.load(), config_min_work_num.load(), config_max_work_num.load());
  s += Sprintf(", task:%d", taskcnt.load());
  s += Sprintf(", push:%s, pushfail:%d", Monitor_push->SpeedIO(), pushfailcnt.load());
  return s;
}

std::string MultiGroupTask::StatusString() {
  std::string s = "状态:";
  s += isTerminated.load() != 0 ? "停止" : "开启";
  s += "\r\n";
  s += Sprintf("组数量:%d\r\n", channel_size.load());
  s += Sprintf("信号组数量:%d, 信号数量:%d\r\n", SignGroupCount(), SignCount());
  s += Sprintf("当前工作纤程:%d (%d->%d)\r\n", worker_num.load(), config_min_work_num.load(),
               config_max_work_num.load());
  s += Sprintf("当前任务:%d\r\n", taskcnt.load());
  s += Sprintf("任务计数:push:%s, pop:%d, pushfail:%d\r\n", Monitor_push->SpeedIO(), popcnt.load(), pushfailcnt.load());
  s += Sprintf("chanelPool:new:%d %s\r\n", channelPool_newN.load(), LatestCleanupMsg());
  const std::string warn = WarnMsg();
  if (!warn.empty()) {
    s += warn;
    s += "\r\n";
  }
  s += "尚未执行完成任务组(最多罗列10组):\r\n";
  s += DetailsEx2(false, 10, "", "");
  return s;
}

std::string MultiGroupTask::DetailsEx2(bool all, int64_t count, const std::string& searchval,
                                       const std::string& exclusive) {
  (void)searchval;  // part of the interface; it selects nothing
  // Each group's sort keys are read once, so the order is consistent even
  // while the groups change.
  struct Entry {
    GroupChannelPtr ch;
    std::string idtext;
    int32_t queued;
    int32_t push_err;
    bool has_fail;
  };
  std::vector<Entry> list;
  channelMap.Range([&](const Any&, const Any& v) {
    auto ch = std::static_pointer_cast<multi_group_task_channel>(v.Obj());
    Entry e{ch, ch->IDText(), ch->queue_size.load(), ch->push_err_n.load(), ch->last_push_fail_task() != nullptr};
    if (!exclusive.empty() && e.idtext.find(exclusive) != std::string::npos) return true;
    if (!all && e.queued < 1) return true;
    list.push_back(std::move(e));
    return true;
  });
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if ((a.queued > 0) != (b.queued > 0)) return a.queued > 0;
    if ((a.push_err >= 1) != (b.push_err >= 1)) return a.push_err >= 1;
    if (a.has_fail != b.has_fail) return a.has_fail;
    if (a.queued != b.queued) return a.queued > b.queued;
    return a.idtext < b.idtext;
  });
  std::string s;
  int64_t n = 0;
  for (const Entry& e : list) {
    if (count > 0 && n >= count) break;
    if (n > 0) s += "\r\n";
    ++n;
    s += Sprintf("%d\r\n", n);
    s += e.ch->StatusString();
  }
  return s;
}

}  // namespace ephgate::tasks
