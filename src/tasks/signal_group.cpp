#include "tasks/signal_group.h"

#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "tasks/stderr_text.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::tasks {

namespace {

// An execution running longer than this makes an overlapping one warn.
constexpr double kBlockWarnSecs = 10.0;
constexpr Duration kWaitPoll{100 * 1000000LL};
// Spare signal records kept for reuse.
constexpr size_t kMaxIdleRecs = 256;

// Registration, unregistration and the clean-up change the two maps in
// several steps; one lock keeps a concurrent removal from losing a
// registration (or leaving one outside signMap). Triggers do not take it.
std::mutex& signChangeMutex() {
  static NoDestructor<std::mutex> mu;
  return *mu;
}

MultiGroupTaskSignGroupPtr findSignGroup(MultiGroupTask& e, const Any& groupid, bool create) {
  auto [v, ok] = e.signGroupMap.Load(groupid);
  if (ok) return v.ObjAs<MultiGroupTaskSignGroup>();
  if (!create) return nullptr;
  auto g = std::make_shared<MultiGroupTaskSignGroup>();
  g->groupid = groupid;
  auto [got, loaded] = e.signGroupMap.LoadOrStore(groupid, Any(g));
  return loaded ? got.ObjAs<MultiGroupTaskSignGroup>() : g;
}

// The task a trigger posts.
void onSignTask(MultiGroupTask& e, MultiGroupTaskRec& rec) {
  MultiGroupTaskSignGroupPtr g = findSignGroup(e, rec.groupID, false);
  if (!g) return;
  const int64_t n = g->Execute(rec);
  if (const Any* done = std::get_if<Any>(&rec.paramFunc); done && done->kind() == Kind::Func)
    done->Func()(AnyList{g->groupid, Any::Int(n)});
}

}  // namespace

// ---- Records and their pool -------------------------------------------------

void MultiGroupTaskSignRec::Release() {
  int32_t expected = 1;
  if (!releaseflag.compare_exchange_strong(expected, 0)) Panic(Any("[BUG]多次归还"));
  if (ownerPool) ownerPool->Put(std::static_pointer_cast<MultiGroupTaskSignRec>(shared_from_this()));
}

MultiGroupTaskSignRecPtr MultiGroupTaskSignRecPool::Get() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!idle_.empty()) {
      MultiGroupTaskSignRecPtr r = std::move(idle_.back());
      idle_.pop_back();
      return r;
    }
  }
  return std::make_shared<MultiGroupTaskSignRec>();
}

void MultiGroupTaskSignRecPool::Put(MultiGroupTaskSignRecPtr rec) {
  if (!rec) return;
  rec->id = Any();
  rec->groupid = Any();
  rec->cb = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_.size() < kMaxIdleRecs) idle_.push_back(std::move(rec));
}

size_t MultiGroupTaskSignRecPool::IdleCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_.size();
}

MultiGroupTaskSignRecPool& SignRecPool() {
  static NoDestructor<MultiGroupTaskSignRecPool> pool;
  return *pool;
}

// ---- Signal groups ------------------------------------------------------------

bool MultiGroupTaskSignGroup::Add(const MultiGroupTaskSignRecPtr& rec) {
  auto [v, loaded] = list.LoadOrStore(rec->id, Any(rec));
  (void)v;
  return !loaded;
}

void MultiGroupTaskSignGroup::Remove(const Any& id) { list.Delete(id); }

int64_t MultiGroupTaskSignGroup::Count() { return utils::SyncMapLength(list); }

std::string MultiGroupTaskSignGroup::LastDispStr() {
  std::lock_guard<std::mutex> lk(disp_mu_);
  return lastdispstr;
}

int64_t MultiGroupTaskSignGroup::Execute(MultiGroupTaskRec& rec) {
  int32_t expected = 0;
  if (!dispflag.compare_exchange_strong(expected, 1)) {
    const Time started = lastdisp_t.Load();
    if (!started.IsZero() && Since(started).Seconds() > kBlockWarnSecs)
      WriteStderr(
          Sprintf("[%s][警告]信号组[%v]逻辑执行堵塞, lastdispinfo:%s\r\n", utils::NowString(), groupid, LastDispStr()));
    return -1;
  }
  struct Reset {
    std::atomic<int32_t>& flag;
    ~Reset() { flag.store(0); }
  } reset{dispflag};
  lastdisp_t.StoreNow();
  {
    std::string s = Sprintf("[%s] goid:%d, groupid:%v\r\n", utils::NowString(), utils::GetCurrentTaskID(), groupid);
    std::lock_guard<std::mutex> lk(disp_mu_);
    lastdispstr.swap(s);
  }
  int64_t n = 0;
  list.Range([&](const Any& key, const Any& v) {
    {
      std::string s = Sprintf("  ->[%s]key:%v\r\n", utils::NowString(), key);
      std::lock_guard<std::mutex> lk(disp_mu_);
      lastdispstr += s;
    }
    if (auto r = v.ObjAs<MultiGroupTaskSignRec>(); r && r->cb) r->cb(rec.Args);
    ++n;
    return true;
  });
  return n;
}

// ---- Engine operations ----------------------------------------------------------

bool SignRegister(MultiGroupTask& e, const Any& id, const Any& groupid, SignCallBack cb) {
  std::lock_guard<std::mutex> lk(signChangeMutex());
  if (e.signMap.Load(id).second) return false;
  MultiGroupTaskSignRecPool& pool = SignRecPool();
  MultiGroupTaskSignRecPtr rec = pool.Get();
  rec->ownerPool = &pool;
  rec->releaseflag.store(1);
  // Filled before it is published: other tasks read it without a lock.
  rec->id = id;
  rec->groupid = groupid;
  rec->cb = std::move(cb);
  auto [v, loaded] = e.signMap.LoadOrStore(id, Any(rec));
  (void)v;
  if (loaded) {
    rec->Release();
    return false;
  }
  findSignGroup(e, groupid, true)->Add(rec);
  return true;
}

bool SignUnRegister(MultiGroupTask& e, const Any& id) {
  std::lock_guard<std::mutex> lk(signChangeMutex());
  auto [v, ok] = e.signMap.LoadAndDelete(id);
  if (!ok) return false;
  auto rec = v.ObjAs<MultiGroupTaskSignRec>();
  if (!rec) return false;
  MultiGroupTaskSignGroupPtr g = findSignGroup(e, rec->groupid, false);
  if (!g) return false;
  g->Remove(id);
  if (e.config_remove_flag.load() == 0 && g->Count() == 0) e.signGroupMap.Delete(rec->groupid);
  // The record is dropped, not given back: a running trigger may still hold it.
  return true;
}

bool SignTrigger(MultiGroupTask& e, const Any& groupid, SignDoneFunc done, AnyList values) {
  if (!findSignGroup(e, groupid, false)) return false;
  auto rec = NewMultiGroupTaskRec();
  rec->Args = std::move(values);
  if (done)
    rec->paramFunc = Any(AnyFunc([done = std::move(done)](const AnyList& a) {
      done(a.at(0), a.at(1).Int());
      return Any();
    }));
  // Only the engine's own tasks run its records, and they hold the engine.
  MultiGroupTask* engine = &e;
  rec->Cb = [engine](MultiGroupTaskRec& r) { onSignTask(*engine, r); };
  (void)e.PostTask(groupid, rec);
  return true;
}

void CleanUseless(MultiGroupTask& e) {
  std::lock_guard<std::mutex> lk(signChangeMutex());
  e.signGroupMap.Range([&](const Any& key, const Any& v) {
    auto g = v.ObjAs<MultiGroupTaskSignGroup>();
    if (!g || g->Count() == 0) e.signGroupMap.Delete(key);
    return true;
  });
}

MultiGroupTaskSignGroupPtr GetSignGroup(MultiGroupTask& e, const Any& groupid) {
  return findSignGroup(e, groupid, false);
}

// ---- Waits --------------------------------------------------------------------

bool WaitWithTimeout::WaitFor(Duration timeout) {
  const int64_t start = MonoNanos();
  for (;;) {
    Sleep(kWaitPoll);
    if (cnt.load() <= 0) return true;
    if (MonoNanos() - start > timeout.Nanoseconds()) return false;
  }
}

std::shared_ptr<WaitWithTimeout> NewWaitWithTimeout() { return std::make_shared<WaitWithTimeout>(); }

std::shared_ptr<WaitWithTimeout> NewWaitWithTimeoutAdd1() {
  auto w = NewWaitWithTimeout();
  w->Add(1);
  return w;
}

bool WaitForFuncDone(MultiGroupTask& e, const Any& groupid, Duration timeout, std::function<void()> fn) {
  std::shared_ptr<WaitWithTimeout> w = NewWaitWithTimeoutAdd1();
  // w is shared with the task, which may run after the wait gave up.
  (void)e.PostTaskFunc(groupid, [w, fn = std::move(fn)] {
    if (fn) fn();
    w->Done();
  });
  return w->WaitFor(timeout);
}

}  // namespace ephgate::tasks
