#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/panic.h"

namespace ephgate {

namespace {

// What an unrecovered panic leaves behind before the process stops.
[[noreturn]] void dieOf(const Recovered& r, const std::string& name) {
  std::string text = "panic: ";
  text += PanicError(r.value, {}).what();
  text += "\n\ntask";
  if (!name.empty()) text += " [" + name + "]";
  text += ":\n" + r.stack;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Error Go(std::function<void()> fn, const std::string& name) {
  try {
    std::thread t([fn = std::move(fn), name]() mutable {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Recovered r = Recover(fn);
      fn = nullptr;  // captured state goes before the thread ends
      if (r) dieOf(r, name);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return Error::New(std::string("go: cannot start task: ") + e.what());
  }
  return {};
}

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  if (__builtin_add_overflow(n_, delta, &n)) Panic("sync: WaitGroup counter overflow");
  if (n < 0) Panic("sync: negative WaitGroup counter");
  n_ = n;
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return n_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(mu_);
  return CondWaitFor(cv_, lk, timeout, [this] { return n_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

bool Sleeper::SleepFor(Duration d) {
  std::unique_lock lk(mu_);
  const bool ended = CondWaitFor(cv_, lk, d, [this] { return woken_ || stopped_; });
  if (!ended) return true;
  woken_ = false;
  return false;
}

void Sleeper::Wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

void Sleeper::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Sleeper::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace ephgate
