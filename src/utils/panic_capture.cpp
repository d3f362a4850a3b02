#include "utils/panic_capture.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "base/time.h"
#include "utils/file_path.h"
#include "utils/startup.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::utils {

namespace {

constinit std::atomic<int32_t> dumpSeq{0};

struct HookState {
  std::mutex mu;
  std::shared_ptr<const PanicHookFunc> hook;
};
HookState& hookState() {
  static NoDestructor<HookState> s;  // never destroyed: tasks may panic during exit
  return *s;
}

struct FatalLog {
  std::mutex mu;
  std::unique_ptr<File> file;
  int saved_stderr = -1;
};
FatalLog& fatalLog() {
  static NoDestructor<FatalLog> f;
  return *f;
}

// True when the hook took the panic over.
bool hooked(const Any& value, const AnyList& extras) {
  std::shared_ptr<const PanicHookFunc> h;
  {
    std::lock_guard lk(hookState().mu);
    h = hookState().hook;
  }
  return h && *h && (*h)(value, extras);
}

// One console line: the parts joined by one blank, then a line feed, written
// in one piece so lines of different tasks do not mix within a line.
void consoleLine(std::FILE* out, std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) line += ' ';
    first = false;
    line += p;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string programName() {
  const auto& args = ProgramArgs();
  return args.empty() ? std::string() : ExtractFileNameWithOutPathAndExt(args[0]);
}

// Names the next dump file, creates its directory and opens it for appending.
std::pair<std::unique_ptr<File>, Error> openDump(const std::string& dir) {
  const Time now = Now().ToLocal();
  const int32_t seq = dumpSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto cal = now.Calendar();
  const std::string date = Sprintf("%04d%02d%02d", cal.year, cal.month, cal.day);
  ForceCreatePath(dir);  // a failure shows when the file is opened
  const std::string name = DumpFileName(LogDir(), programName(), int64_t(::getpid()), seq, date);
  return File::OpenFile(name, File::OpenWrite | File::OpenAppend | File::OpenCreate, 0660);
}

void put(File& f, std::string_view s) { (void)f.WriteString(s); }  // write errors are ignored

}  // namespace

void SetPanicHook(PanicHookFunc hook) {
  auto p = hook ? std::make_shared<const PanicHookFunc>(std::move(hook)) : nullptr;
  std::lock_guard lk(hookState().mu);
  hookState().hook = std::move(p);
}

PanicHookFunc PanicHook() {
  std::lock_guard lk(hookState().mu);
  return hookState().hook ? *hookState().hook : PanicHookFunc();
}

std::string DumpFileName(std::string_view dir, std::string_view program, int64_t pid, int32_t seq,
                         std::string_view date8) {
  return Sprintf("%s%s-%d-%d-%s-dump.log", dir, program, pid, Any::Int32(seq), date8);
}

int32_t DumpSequence() { return dumpSeq.load(std::memory_order_relaxed); }

void HandlePanic(const Recovered& r) {
  if (!r) return;
  if (hooked(r.value, {})) return;
  const std::string value = ToText(r.value);
  auto [f, err] = openDump(LogDir());
  if (err) {
    consoleLine(stderr, {"存储异常文件失败:", err.Text()});
    consoleLine(stderr, {"捕捉到的异常:", value});
    consoleLine(stderr, {"异常堆栈信息:", r.stack});
    return;
  }
  consoleLine(stdout, {"存储异常到文件: ", f->Name()});
  put(*f, Sprintf("%v\r\n", r.value));
  put(*f, "========\r\n");
  consoleLine(stdout, {"has error", value, "debug stack output:"});
  put(*f, r.stack);
  consoleLine(stdout, {r.stack});
  (void)f->Close();
}

void HandlePanicWithDebugString(const Recovered& r, std::string_view data) {
  if (!r) return;
  if (hooked(r.value, {Any(data)})) return;
  const std::string value = ToText(r.value);
  auto [f, err] = openDump(LogDir());
  if (err) {
    consoleLine(stdout, {"存储异常文件失败:", err.Text()});
    consoleLine(stdout, {"捕捉到的异常:", value});
    consoleLine(stdout, {"异常堆栈信息:", r.stack});
    consoleLine(stdout, {"数据:", data});
    return;
  }
  consoleLine(stdout, {"存储异常到文件: ", f->Name()});
  put(*f, Sprintf("%v\r\n", r.value));
  put(*f, "========\r\n");
  consoleLine(stdout, {"has error", value, "debug stack output:"});
  put(*f, r.stack);
  put(*f, "\n数据:");
  put(*f, data);
  (void)f->Close();
}

void HandlePanicWithDebugBuf(const Recovered& r, std::string_view info, std::span<const uint8_t> bytes) {
  if (!r) return;
  const std::string hex = BufToHexStr(bytes, 0, " ");
  if (hooked(r.value, {Any(info), Any(hex)})) return;
  const std::string value = ToText(r.value);
  auto [f, err] = openDump("log");
  if (err) {
    consoleLine(stdout, {"存储异常文件失败:", err.Text()});
    consoleLine(stdout, {"捕捉到的异常:", value});
    consoleLine(stdout, {"异常堆栈信息:", r.stack});
    consoleLine(stdout, {"信息:", info});
    consoleLine(stdout, {"数据:", hex});
    return;
  }
  consoleLine(stdout, {"存储异常到文件: ", f->Name()});
  put(*f, Sprintf("[%s]%v\r\n", NowString(), r.value));
  put(*f, "========\r\n");
  consoleLine(stdout, {"has error", value, "debug stack output:", r.stack});
  put(*f, r.stack);
  put(*f, "\n信息:");
  put(*f, info);
  put(*f, "\n数据:");
  put(*f, hex);
  (void)f->Close();
}

void HandlePanicWithPrint(const Recovered& r) {
  if (!r) return;
  if (hooked(r.value, {})) return;
  consoleLine(stdout, {Sprintf("err:%v, stack:%v", r.value, Bytes(r.stack.begin(), r.stack.end()))});
}

Error GoFunc2(std::function<void()> fn, const std::string& name) {
  if (PanicCaptureFlag.load(std::memory_order_relaxed) != 0) {
    return Go([fn = std::move(fn)] { PanicHandler(fn); }, name);
  }
  return Go(std::move(fn), name);
}

__attribute__((noinline)) std::string GetCallStack() {
  std::string s = CurrentStack(1);
  asm volatile("" ::: "memory");  // keeps this frame: no tail call into CurrentStack
  return s;
}

void DeferFatalRec() {
  std::unique_ptr<File> file;
  int saved = -1;
  {
    std::lock_guard lk(fatalLog().mu);
    if (!fatalLog().file) return;
    file = std::move(fatalLog().file);
    saved = fatalLog().saved_stderr;
    fatalLog().saved_stderr = -1;
  }
  (void)file->Close();
  if (saved >= 0) RedirectStderr(saved);
}

void SetFatalLog(std::unique_ptr<File> file, int saved_stderr_fd) {
  std::lock_guard lk(fatalLog().mu);
  fatalLog().file = std::move(file);
  fatalLog().saved_stderr = saved_stderr_fd;
}

}  // namespace ephgate::utils
