// The handler tasks: admission against their bounds, the queue, idle tasks.
#include "net/http/handler_tasks.h"

#include <memory>
#include <utility>

#include "base/no_destructor.h"
#include "base/task.h"

namespace ephgate::net {

namespace internal {

HandlerTasks::HandlerTasks(Starter start) : start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> fn) { return Go(std::move(fn), "http-handler"); };
}

HandlerTasks::Admit HandlerTasks::Run(Job j, uint64_t* ticket) {
  std::unique_lock lk(mu_);
  if (j.streams && streams_ >= bounds_.streaming) return Admit::streamsBusy;
  if (!j.peer.empty() && bounds_.perPeer > 0) {
    auto it = peers_.find(j.peer);
    if (it != peers_.end() && it->second >= bounds_.perPeer) return Admit::peerBusy;
  }
  const bool now = busy_ < limit(j.reserved);
  if (!now && queued() >= static_cast<size_t>(maxQueued_)) return Admit::busy;
  count(j, 1);
  if (now) {
    busy_++;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(j);
      w->has = true;
      w->cv.notify_one();
      return Admit::started;
    }
    running_++;
    lk.unlock();
    auto first = std::make_shared<Job>(std::move(j));
    Error err = start_([this, first] { loop(std::move(*first)); });
    if (!err) return Admit::started;
    // No new task: an existing one takes it when it gets free, if the queue
    // has room for it.
    lk.lock();
    running_--;
    busy_--;
    j = std::move(*first);
    if (queued() >= static_cast<size_t>(maxQueued_)) {
      count(j, -1);
      lk.unlock();
      return Admit::busy;  // j is destroyed outside the lock
    }
  }
  *ticket = ++lastTicket_;
  (j.reserved ? reservedQ_ : q_).push_back({*ticket, std::move(j)});
  return Admit::queued;
}

bool HandlerTasks::Expire(uint64_t ticket) {
  Job gone;
  {
    std::lock_guard lk(mu_);
    if (!takeQueued(reservedQ_, ticket, &gone) && !takeQueued(q_, ticket, &gone)) return false;
    count(gone, -1);
  }
  return true;  // gone is destroyed outside the lock
}

void HandlerTasks::count(const Job& j, int d) {
  if (j.streams) streams_ += d;
  if (j.peer.empty()) return;
  auto it = peers_.try_emplace(j.peer, 0).first;
  it->second += d;
  if (it->second <= 0) peers_.erase(it);
}

bool HandlerTasks::takeQueued(std::deque<Queued>& q, uint64_t ticket, Job* out) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->ticket != ticket) continue;
    *out = std::move(it->job);
    q.erase(it);
    return true;
  }
  return false;
}

bool HandlerTasks::pick(Job* out) {
  for (auto* q : {&reservedQ_, &q_}) {
    if (q->empty() || busy_ >= limit(q == &reservedQ_)) continue;
    *out = std::move(q->front().job);
    q->pop_front();
    return true;
  }
  return false;
}

void HandlerTasks::loop(Job j) {
  Worker me;
  std::unique_lock lk(mu_, std::defer_lock);
  for (;;) {
    j.fn();
    j.fn = nullptr;
    lk.lock();
    busy_--;
    count(j, -1);
    if (j.then) {
      lk.unlock();
      j.then();
      j.then = nullptr;
      lk.lock();
    }
    if (!pick(&j)) {
      me.has = false;
      idle_.push_back(&me);
      bool got = CondWaitFor(me.cv, lk, Second * 30, [&] { return me.has; });
      if (!got) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        running_--;
        return;
      }
      j = std::move(me.job);
    } else {
      busy_++;
    }
    lk.unlock();
  }
}

HandlerTasks& handlerTasks() {
  static NoDestructor<HandlerTasks> t;
  return *t;
}

}  // namespace internal

using internal::handlerTasks;

void SetHttpHandlerTasks(int maxTasks, int maxQueued) { handlerTasks().Configure(maxTasks, maxQueued); }
std::pair<int, int> HttpHandlerTasksLoad() { return handlerTasks().Load(); }
void SetHttpHandlerBounds(const HttpHandlerBounds& b) { handlerTasks().SetBounds(b); }
HttpHandlerBounds HttpHandlerBoundsNow() { return handlerTasks().Bounds(); }

}  // namespace ephgate::net
