#pragma once
// Panics: misuse and faults that end a unit of work. Panic(value) throws a
// PanicError carrying the value and the call stack captured where it was thrown;
// task edges catch it (and any other exception) with Recover.
#include <exception>
#include <functional>
#include <string>

#include "base/any.h"

namespace ephgate {

class PanicError : public std::exception {
 public:
  PanicError(Any value, std::string stack);
  const Any& Value() const { return value_; }
  // The call stack at the throw, one frame per line, innermost first.
  const std::string& Stack() const { return stack_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Any value_;
  std::string stack_;
  std::string text_;
};

[[noreturn]] void Panic(Any value);

// The running task's call stack as text, innermost first, skipping `skip` frames
// above the caller.
std::string CurrentStack(int skip = 0);

// What a task edge caught.
struct Recovered {
  bool panicked = false;
  Any value;          // the panic value; for a std::exception its what() text
  std::string stack;  // stack at the throw when known, else at the catch
  explicit operator bool() const { return panicked; }
};

// Runs fn and catches PanicError, std::exception and anything else.
Recovered Recover(const std::function<void()>& fn);

// What runs before a panic ends the process: a task's unrecovered panic (Go)
// or std::terminate (a panic that leaves the entry point, an exception out of
// a noexcept function). The logger installs one that writes out the records
// still held in its buffers, so the moments before the end are on disk.
using FatalPanicHook = void (*)();
// Installs the hook (null removes it) and, the first time, a terminate
// handler that runs it before the handler that was in place. The first hook
// also starts the task that will run it, parked until a panic.
void SetFatalPanicHook(FatalPanicHook hook);
// Runs the hook, once per process: on its parked task, waited for at most
// 3 s, so a hook held up by the dying task (a lock it held, a queue only it
// empties) cannot keep the process from ending. A later call (another task
// that panics meanwhile) waits for that run, within the same 3 s; one from the
// hook's own panic returns at once.
void RunFatalPanicHook();

// Runs fn at the end of a scope, also when a panic unwinds it (Go's defer).
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace ephgate
