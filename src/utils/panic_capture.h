#pragma once
// Panic capture: what keeps the service alive when one task's code fails.
//
// Every framework task body and unit of work runs under one of the handlers
// below. A panic (or any exception) that escapes the work is caught, written
// to a dump file in LogDir() ("log/") with its value and call stack, echoed on
// standard output, and ends only that unit of work: the handler returns
// normally to its caller. Work that finishes without a panic leaves no file
// and prints nothing.
//
// Each handler comes in two forms: one that runs the work itself
// (PanicHandler(fn) and friends; true when fn panicked), and one for a panic
// already caught with Recover (HandlePanic(r) and friends; nothing when r is
// empty). Results the work wrote before it failed stay as they were.
//
// Dump file name: LogDir + program name + "-" + process id + "-" + sequence +
// "-" + YYYYMMDD + "-dump.log", for example log/app-4242-1-20261214-dump.log;
// the sequence counts dump attempts of this process from 1. The file is opened
// for appending (created with mode 0660), so a restarted process with the same
// id on the same day appends to the old file. Files are never rotated.
//
// A panic inside a handler itself (in the hook, say) is not caught by it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/io.h"
#include "base/panic.h"

namespace ephgate::utils {

// 1 (on) from start; nothing in the system turns it off. While it is on,
// GoFunc2 and the task loops of the engines put their handler in place; with
// it off, a panic there ends the process (after the fatal-panic hook, through
// which the logger writes out its buffers: SetFatalPanicHook). Set it, if ever, before tasks start.
inline constinit std::atomic<uint8_t> PanicCaptureFlag{1};

// Asked first by every handler with the panic value and the handler's extra
// values (PanicHandlerWithDebugString: [data]; PanicHandlerWithDebugBuf:
// [info, hex]). Returning true means the panic is handled: the handler then
// creates no directory, writes no file, prints nothing and does not count a
// dump. Absent unless an application sets one.
using PanicHookFunc = std::function<bool(const Any& value, const AnyList& extras)>;
// Installs (or, with an empty function, removes) the hook; meant for start-up.
void SetPanicHook(PanicHookFunc hook);
// The hook in place; empty when none.
PanicHookFunc PanicHook();

// Dump handlers for a panic already caught (nothing when !r).
//
// HandlePanic: standard output gets "存储异常到文件:  <file>", then
// "has error <value> debug stack output:", then the stack; the file holds
// "<value>\r\n========\r\n" and the stack. When the file cannot be made,
// standard error gets the lines "存储异常文件失败: <error>",
// "捕捉到的异常: <value>" and "异常堆栈信息: <stack>".
void HandlePanic(const Recovered& r);
// As HandlePanic, the stack not echoed; the file ends with "\n数据:" + data.
// A file that cannot be made is reported on standard output, with a fourth
// line "数据: <data>".
void HandlePanicWithDebugString(const Recovered& r, std::string_view data);
// As HandlePanic, the file's first line "[<NowString>]<value>\r\n" and its end
// "\n信息:" + info + "\n数据:" + the bytes in hexadecimal ("0A FF "); the
// stack is echoed on the "has error" line. A file that cannot be made is
// reported on standard output, with the lines "信息: <info>" and "数据: <hex>".
void HandlePanicWithDebugBuf(const Recovered& r, std::string_view info, std::span<const uint8_t> bytes);
// No dump: one line "err:<value>, stack:<stack as a byte list>" on standard
// output.
void HandlePanicWithPrint(const Recovered& r);

// Run-and-catch forms: run fn; a panic that escapes it is handled as above.
// True when fn panicked.
template <class F>
bool PanicHandler(F&& fn) {
  Recovered r = Recover(std::ref(fn));
  HandlePanic(r);
  return r.panicked;
}
template <class F>
bool PanicHandlerWithDebugString(std::string_view data, F&& fn) {
  Recovered r = Recover(std::ref(fn));
  HandlePanicWithDebugString(r, data);
  return r.panicked;
}
template <class F>
bool PanicHandlerWithDebugBuf(std::string_view info, std::span<const uint8_t> bytes, F&& fn) {
  Recovered r = Recover(std::ref(fn));
  HandlePanicWithDebugBuf(r, info, bytes);
  return r.panicked;
}
template <class F>
bool PanicHandlerWithPrint(F&& fn) {
  Recovered r = Recover(std::ref(fn));
  HandlePanicWithPrint(r);
  return r.panicked;
}

// Runs fn under PanicHandler while PanicCaptureFlag is on, otherwise bare: the
// edge of every task body that must not end the process on a panic.
template <class F>
void RunCaptured(F&& fn) {
  if (PanicCaptureFlag.load(std::memory_order_relaxed) != 0) {
    PanicHandler(fn);
  } else {
    fn();
  }
}

// Starts fn as a new task. While PanicCaptureFlag is on the task runs fn under
// PanicHandler, otherwise bare (an escaping panic then aborts the process).
// The error is set when no task could be started; fn is then not run.
Error GoFunc2(std::function<void()> fn, const std::string& name = {});

// The calling task's call stack as text, innermost first, starting at the
// caller of GetCallStack.
std::string GetCallStack();

// Put on the way out of the entry point: when a fatal-log file is registered,
// closes it, forgets it and gives standard error back its saved descriptor.
void DeferFatalRec();
// Registers the fatal-log file and the descriptor that standard error had
// before it was redirected there (for DeferFatalRec). Nothing in the system
// does this.
void SetFatalLog(std::unique_ptr<File> file, int saved_stderr_fd);

// The dump file name for a given directory, program name, process id,
// sequence and eight-digit date: the rule every dump handler uses.
std::string DumpFileName(std::string_view dir, std::string_view program, int64_t pid, int32_t seq,
                         std::string_view date8);
// The number of dump attempts so far in this process.
int32_t DumpSequence();

}  // namespace ephgate::utils
