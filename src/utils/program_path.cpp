#include "utils/program_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

#include "base/no_destructor.h"
#include "utils/path_text.h"

namespace ephgate::utils {
namespace {

// Directory part of a slash-separated path, cleaned; "." when there is no "/".
std::string dirOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string workingDirectory() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string exePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> readCmdline() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return args;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    args.emplace_back(all, i, j - i);
    i = j + 1;
  }
  return args;
}

struct ProgramInfo {
  std::vector<std::string> args;
  std::string directory;
  std::string name;
};

// Never destroyed: tasks name files and dumps after the program while the
// process exits.
const ProgramInfo& programInfo() {
  static const NoDestructor<ProgramInfo> info([] {
    ProgramInfo pi;
    pi.args = readCmdline();
    const std::string arg0 = pi.args.empty() ? std::string() : pi.args[0];
    pi.directory = ResolveExecuteFileDirectory(arg0, workingDirectory(), exePath());
    pi.name = ExtractFileName(arg0);
    return pi;
  }());
  return *info;
}

// Captures the command line and working directory before main runs.
[[maybe_unused]] const ProgramInfo& kCapturedAtStart = programInfo();

}  // namespace

std::string ResolveExecuteFileDirectory(std::string_view arg0, std::string_view working_dir,
                                        std::string_view exe_path) {
  const bool has_dir = arg0.find('/') != std::string_view::npos;
  if (!has_dir && !exe_path.empty() && exe_path[0] == '/') return dirOf(exe_path);
  const std::string dir = has_dir ? dirOf(arg0) : std::string(1, '.');
  if (!dir.empty() && dir[0] == '/') return dir;
  if (working_dir.empty() || working_dir[0] != '/') return {};
  return CleanPath(std::string(working_dir) + "/" + dir);
}

const std::vector<std::string>& ProgramArgs() { return programInfo().args; }

std::string GetExecuteFileDirectory() { return programInfo().directory; }

std::string GetCurrentDirectory() { return programInfo().directory; }

std::string GetExecuteFileName() { return programInfo().name; }

}  // namespace ephgate::utils
