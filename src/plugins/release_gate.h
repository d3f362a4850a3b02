#pragma once
// ReleaseGate: the door through which the tasks of others (socket readers,
// timers, link deliveries) come into a plugin. Each call takes a pass on
// entry; once the plugin closes the gate no pass is handed out any more, and
// Close waits until every task that was inside has left. So after Close
// returns, no callback is running in the plugin and none will start.
//
// A task that closes the gate while it holds a pass itself (a release started
// from inside one of the plugin's own callbacks) does not wait for itself.
// No lock is held while a pass is out.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ephgate::plugins {

class ReleaseGate {
 public:
  class Pass {
   public:
    Pass() = default;
    explicit Pass(ReleaseGate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    ReleaseGate* g_ = nullptr;
  };

  ReleaseGate() = default;
  ReleaseGate(const ReleaseGate&) = delete;
  ReleaseGate& operator=(const ReleaseGate&) = delete;

  // A pass, or an empty one once the gate is closed.
  Pass Enter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Pass();
    ++inside_;
    held().push_back(this);
    return Pass(this);
  }

  // Closes the gate and waits until the other tasks inside have left.
  void Close() {
    Shut();
    Wait();
  }
  // Closes the gate without waiting (the owner may then unblock those inside).
  void Shut() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  // Waits until no other task holds a pass.
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    const auto& mine = held();
    const int64_t own = std::count(mine.begin(), mine.end(), this);
    cv_.wait(lk, [&] { return inside_ <= own; });
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

 private:
  // The gates the current task holds passes of.
  static std::vector<const ReleaseGate*>& held() {
    thread_local std::vector<const ReleaseGate*> h;
    return h;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(mu_);
    auto& mine = held();
    auto it = std::find(mine.rbegin(), mine.rend(), this);
    if (it != mine.rend()) mine.erase(std::next(it).base());
    --inside_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace ephgate::plugins
