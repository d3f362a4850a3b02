#include "base/task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/panic.h"

namespace ephgate {

namespace {

// What an unrecovered panic leaves behind before the process stops.
[[noreturn]] void dieOf(const Recovered& r, const std::string& name) {
  RunFatalPanicHook();  // the log's buffered records first
  std::string text = "panic: ";
  text += PanicError(r.value, {}).what();
  text += "\n\ntask";
  if (!name.empty()) text += " [" + name + "]";
  text += ":\n" + r.stack;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

// What a new task runs, handed to its thread.
struct TaskStart {
  std::function<void()> fn;
  std::string name;
};

void* runTask(void* arg) {
  std::unique_ptr<TaskStart> st(static_cast<TaskStart*>(arg));
  if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  Recovered r = Recover(st->fn);
  st->fn = nullptr;  // captured state goes before the thread ends
  if (r) dieOf(r, st->name);
  return nullptr;
}

}  // namespace

Error Go(std::function<void()> fn, const std::string& name, size_t stackBytes) {
  // The thread is created detached. Detaching it after the start races with
  // a task that ends at once: its exit may free the thread's descriptor (and
  // unmap its stack) while the detach still reads it.
  auto st = std::make_unique<TaskStart>(TaskStart{std::move(fn), name});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0 && stackBytes > 0) rc = pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &attr, runTask, st.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) return Error::New(std::string("go: cannot start task: ") + std::generic_category().message(rc));
  st.release();  // the task owns it now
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
