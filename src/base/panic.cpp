#include "base/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/task.h"

namespace ephgate {

namespace {

constexpr int kMaxFrames = 128;

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// Function symbols of one module from its ELF symbol table: the dynamic
// table that dladdr reads lacks local functions (static ones, anonymous
// namespaces, the ".cold" parts the compiler splits off).
struct ModuleSyms {
  struct Func {
    uint64_t start, end;
    uint32_t name;  // offset in names
  };
  bool relative = true;  // addresses are offsets from the load base (ET_DYN)
  std::string names;
  std::vector<Func> funcs;  // sorted by start

  const char* Find(uint64_t addr) const {
    auto it = std::upper_bound(funcs.begin(), funcs.end(), addr, [](uint64_t a, const Func& f) { return a < f.start; });
    if (it == funcs.begin()) return nullptr;
    --it;
    return addr < it->end ? names.c_str() + it->name : nullptr;
  }
};

void loadSyms(const char* path, ModuleSyms& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) < 0 || st.st_size <= 0) {
    ::close(fd);
    return;
  }
  const uint64_t size = uint64_t(st.st_size);
  void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto* base = static_cast<const uint8_t*>(map);
  auto in = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  Elf64_Ehdr eh;
  if (in(0, sizeof eh)) {
    std::memcpy(&eh, base, sizeof eh);
  } else {
    std::memset(&eh, 0, sizeof eh);
  }
  const bool ok = std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
                  eh.e_shentsize == sizeof(Elf64_Shdr) && in(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr));
  auto section = [&](uint32_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, base + eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  for (uint32_t i = 0; ok && i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= eh.e_shnum) continue;
    const Elf64_Shdr strs = section(sh.sh_link);
    if (!in(sh.sh_offset, sh.sh_size) || !in(strs.sh_offset, strs.sh_size)) continue;
    out.relative = eh.e_type == ET_DYN;
    out.names.assign(reinterpret_cast<const char*>(base + strs.sh_offset), size_t(strs.sh_size));
    const uint64_t n = sh.sh_size / sizeof(Elf64_Sym);
    for (uint64_t k = 0; k < n; ++k) {
      Elf64_Sym sym;
      std::memcpy(&sym, base + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_shndx == SHN_UNDEF || sym.st_name == 0 ||
          sym.st_name >= out.names.size() || sym.st_value > UINT64_MAX - sym.st_size) {
        continue;
      }
      out.funcs.push_back({sym.st_value, sym.st_value + sym.st_size, sym.st_name});
    }
    break;
  }
  ::munmap(map, size_t(size));
  std::sort(out.funcs.begin(), out.funcs.end(),
            [](const ModuleSyms::Func& a, const ModuleSyms::Func& b) { return a.start < b.start; });
}

// The local function containing pc in the module at fbase, or null.
const char* localSymbol(const char* fname, const void* fbase, uintptr_t pc) {
  // Loaded once per module and kept for the life of the process.
  static NoDestructor<std::mutex> mu;
  static NoDestructor<std::unordered_map<std::string, ModuleSyms>> cache;
  // The main program shows under the name it was started with, which may be
  // relative to a directory left since.
  const std::string path = fname[0] == '/' ? std::string(fname) : std::string("/proc/self/exe");
  std::lock_guard lk(*mu);
  auto [it, fresh] = cache->try_emplace(path);
  if (fresh) loadSyms(path.c_str(), it->second);
  const ModuleSyms& m = it->second;
  return m.Find(m.relative ? uint64_t(pc - uintptr_t(fbase)) : uint64_t(pc));
}

// One frame: the function, then a tab and the module with the offset of the
// return address from its load address (what addr2line -e module takes).
void appendFrame(std::string& out, void* addr) {
  // The return address may already lie past the end of a function that ends
  // in a call that does not return: look up the call instruction instead.
  const uintptr_t pc = uintptr_t(addr) - 1;
  Dl_info info{};
  const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
  const char* name = found ? info.dli_sname : nullptr;
  // dladdr names the nearest exported symbol below pc, even when pc lies in a
  // local function past it; the symbol table knows better.
  if (found && info.dli_fname && *info.dli_fname) {
    if (const char* local = localSymbol(info.dli_fname, info.dli_fbase, pc)) name = local;
  }
  out += name ? demangle(name) : std::string("??");
  out += "\n\t";
  char off[40];
  if (found && info.dli_fname && *info.dli_fname) {
    out += info.dli_fname;
    std::snprintf(off, sizeof off, "+0x%" PRIxPTR, uintptr_t(addr) - uintptr_t(info.dli_fbase));
  } else {
    std::snprintf(off, sizeof off, "0x%" PRIxPTR, uintptr_t(addr));
  }
  out += off;
  out += '\n';
}

constinit std::atomic<FatalPanicHook> fatalHook{nullptr};
constinit std::atomic<bool> terminateSet{false};
constinit std::atomic<std::terminate_handler> prevTerminate{nullptr};
const Duration kFatalHookBound = 3 * Second;

// The one run of the hook, on a task started when the hook is installed and
// parked until a panic: at that moment no thread needs to start (a terminate
// may run while the thread registry's lock is held). `go` releases the task;
// `deadline` (monotonic nanoseconds) is set by the first call and bounds
// every caller's wait; `done` reaches zero when the hook has returned.
struct FatalFlush {
  FatalFlush() {
    go.Add(1);
    done.Add(1);
  }
  std::mutex startMu;  // one start of the task
  std::atomic<bool> started{false};
  std::atomic<int64_t> deadline{0};
  WaitGroup go;
  WaitGroup done;
};
FatalFlush& fatalFlush() {
  static NoDestructor<FatalFlush> f;
  return *f;
}
// Set on the task that runs the hook: a panic of the hook itself must not
// wait for the hook.
thread_local bool inFatalHook = false;

int64_t monotonicNs() { return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

void startFatalFlush() {
  FatalFlush& f = fatalFlush();
  std::lock_guard lk(f.startMu);
  if (f.started.load()) return;
  Error err = Go(
      [&f] {
        inFatalHook = true;
        f.go.Wait();
        if (const FatalPanicHook hook = fatalHook.load()) hook();
        f.done.Done();
      },
      "fatal-flush");
  f.started.store(!err);
}

[[noreturn]] void onTerminate() {
  RunFatalPanicHook();
  if (std::terminate_handler prev = prevTerminate.load()) prev();
  std::abort();
}

}  // namespace

void SetFatalPanicHook(FatalPanicHook hook) {
  fatalHook.store(hook);
  if (hook) startFatalFlush();
  if (!terminateSet.exchange(true)) prevTerminate.store(std::set_terminate(&onTerminate));
}

void RunFatalPanicHook() {
  if (!fatalHook.load() || inFatalHook) return;
  FatalFlush& f = fatalFlush();
  int64_t end = monotonicNs() + kFatalHookBound.Nanoseconds();
  int64_t first = 0;
  if (f.deadline.compare_exchange_strong(first, end)) {
    // No task when it could not start at install: one more try now.
    if (!f.started.load()) startFatalFlush();
    if (!f.started.load()) {
      f.done.Done();
      return;
    }
    f.go.Done();
  } else {
    end = first;  // a panic meanwhile waits for the same run, within its bound
  }
  f.done.WaitFor(Duration(end - monotonicNs()));
}

PanicError::PanicError(Any value, std::string stack)
    : value_(std::move(value)), stack_(std::move(stack)), text_(ToText(value_)) {}

__attribute__((noinline)) std::string CurrentStack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // Frames up to and including this function's are left out. Usually that is
  // frames[0], but sanitizers put their own backtrace in front.
  int first = 1;
  for (int i = 0; i < n && i < 8; ++i) {
    Dl_info info{};
    if (dladdr(static_cast<char*>(frames[i]) - 1, &info) && info.dli_saddr == reinterpret_cast<void*>(&CurrentStack)) {
      first = i + 1;
      break;
    }
  }
  std::string out;
  for (int i = first + (skip > 0 ? skip : 0); i < n; ++i) appendFrame(out, frames[i]);
  return out;
}

__attribute__((noinline)) void Panic(Any value) {
  // Skip Panic itself: the stack starts at the function that panicked.
  throw PanicError(std::move(value), CurrentStack(1));
}

Recovered Recover(const std::function<void()>& fn) {
  Recovered r;
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const PanicError& e) {
    r.panicked = true;
    r.value = e.Value();
    r.stack = e.Stack();
  } catch (const std::exception& e) {
    r.panicked = true;
    r.value = Any(std::string(e.what()));
  } catch (...) {
    r.panicked = true;
    r.value = Any("unknown exception");
  }
  // Taken here rather than in the handlers, which the compiler moves into a
  // separate ".cold" part: the frame then reads as Recover itself.
  if (r.panicked && r.stack.empty()) r.stack = CurrentStack();
  return r;
}

}  // namespace ephgate
