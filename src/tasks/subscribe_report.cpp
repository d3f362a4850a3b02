// The read-only queries and status texts of a SubscribeCenter. Texts end their
// lines with CR LF; the channel monitors are not recalculated by a monitor
// centre, so their per-second figures read 0.
#include <cstdint>

#include "base/format.h"
#include "tasks/subscribe_center.h"
#include "utils/safe_sort.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

SubscribeChannelPtr asSubscribeChannel(const Any& v) { return std::static_pointer_cast<subscribeChannel>(v.Obj()); }

// The channel's last dispatch lies less than span in the past.
bool dispatchedWithin(const subscribeChannel& ch, Duration span) {
  const Time t = ch.lastdisp_t.Load();
  return !t.IsZero() && Since(t) < span;
}

}  // namespace

int64_t SubscribeCenter::ChannelCount() { return utils::SyncMapLength(listMap); }

std::pair<int64_t, int64_t> SubscribeCenter::ChannelCountEx() {
  int64_t total = 0, live = 0;
  listMap.Range([&](const Any&, const Any& v) {
    ++total;
    if (asSubscribeChannel(v)->SubscribeCount() > 0) ++live;
    return true;
  });
  return {total, live};
}

std::vector<std::string> SubscribeCenter::GetChannelIDList() {
  std::vector<std::string> ids;
  listMap.Range([&](const Any&, const Any& v) {
    ids.push_back(asSubscribeChannel(v)->id);
    return true;
  });
  return ids;
}

std::vector<std::string> SubscribeCenter::GetChannelIDListEx(Duration span) {
  std::vector<std::string> ids;
  listMap.Range([&](const Any&, const Any& v) {
    SubscribeChannelPtr ch = asSubscribeChannel(v);
    if (dispatchedWithin(*ch, span)) ids.push_back(ch->id);
    return true;
  });
  return ids;
}

std::vector<SubscribeChannelPtr> SubscribeCenter::ListChannelEx(const ChannelFilter& filter, const ChannelLess& less) {
  std::vector<SubscribeChannelPtr> out;
  listMap.Range([&](const Any&, const Any& v) {
    SubscribeChannelPtr ch = asSubscribeChannel(v);
    if (!filter || filter(ch->id, ch)) out.push_back(std::move(ch));
    return true;
  });
  if (less) utils::SafeSort(out, less);
  return out;
}

std::string SubscribeCenter::String() const {
  return Sprintf("SubscribeCenter-0x%x", Any::Uint64(uint64_t(reinterpret_cast<uintptr_t>(this))));
}

std::string SubscribeCenter::TaskGroupStatusString(const std::string& groupid) const {
  return task.load()->GroupStatus(Any(groupid));
}

std::string SubscribeCenter::channelBlock(subscribeChannel& ch) {
  std::string s = "id:\t" + ch.id + "\r\n";
  s += Sprintf("sub-n:\t%d\r\n", ch.SubscribeCount());
  s += "push:\t" + ch.pushMonitor->SpeedIO() + "\r\n";
  s += "pop:\t" + ch.popMonitor->SpeedIO() + "\r\n";
  s += Sprintf("fail:\t%d\r\n", ch.fail_cnt.load());
  s += Sprintf("lastdisp_t:\t%s\r\n", utils::DateTimeString2(ch.lastdisp_t.Load()));
  s += Sprintf("lastdisp_str:\t%s\r\n", ch.lastdispstr());
  return s;
}

std::string SubscribeCenter::ChannelStatusString(const std::string& channelid) {
  SubscribeChannelPtr ch = GetChannel(channelid);
  return ch ? channelBlock(*ch) : std::string();
}

std::string SubscribeCenter::ChannelDetails(int64_t count) {
  // The figures are read once, so the order sees one consistent picture.
  struct Row {
    SubscribeChannelPtr ch;
    int64_t subs;
    int32_t fail;
    int64_t pushed;
  };
  std::vector<Row> rows;
  listMap.Range([&](const Any&, const Any& v) {
    SubscribeChannelPtr ch = asSubscribeChannel(v);
    rows.push_back({ch, ch->SubscribeCount(), ch->fail_cnt.load(), ch->pushMonitor->CurrN.load()});
    return true;
  });
  // Subscribed channels first; among them the most failures first, or the
  // most posted deliveries when both failed more than 1024 times.
  utils::SafeSort(rows, [](const Row& a, const Row& b) {
    const bool la = a.subs > 0, lb = b.subs > 0;
    if (la != lb) return la;
    if (!la) return false;
    if (a.fail > 1024 && b.fail > 1024) return a.pushed > b.pushed;
    return a.fail > b.fail;
  });
  std::string out;
  int64_t written = 0;
  for (const Row& r : rows) {
    out += channelBlock(*r.ch);
    out += "\r\n";
    if (++written >= count) break;
  }
  return out;
}

std::string SubscribeCenter::StatusSimple() {
  const MultiGroupTaskPtr& dw = DefaultWorkers();
  const auto [total, live] = ChannelCountEx();
  MultiGroupTaskPtr engine = task.load();
  if (engine == dw) return Sprintf("channel total/live(sub > 0):%d/%d", total, live);
  return Sprintf("channel total/live(sub > 0):%d/%d, task-warn:%s, task-worker:%s", total, live,
                 LastWarn_TaskPush.Load(), engine->StatusSimpleString());
}

std::string SubscribeCenter::LatestChannel(Duration span) {
  std::string s = Sprintf("channel num:%d\r\n", ChannelCount());
  s += "latestChannel:\r\n";
  listMap.Range([&](const Any&, const Any& v) {
    SubscribeChannelPtr ch = asSubscribeChannel(v);
    const int64_t subs = ch->SubscribeCount();
    if (dispatchedWithin(*ch, span) || subs > 0)
      s += Sprintf("%s[%s], sub:%d\r\n", ch->id, utils::DateTimeString2(ch->lastdisp_t.Load()), subs);
    return true;
  });
  return s;
}

std::string SubscribeCenter::StatusString() {
  if (DispMode.load() != 0) return "task status:\r\n" + task.load()->StatusString();
  std::string s = Sprintf("channel num:%d\r\n", ChannelCount());
  s += "阻塞的分发通道:\r\n";
  listMap.Range([&](const Any&, const Any& v) {
    SubscribeChannelPtr ch = asSubscribeChannel(v);
    if (ch->dispflag.load() == 1) s += ch->lastdispstr() + "\r\n";
    return true;
  });
  return s;
}

}  // namespace ephgate::tasks
