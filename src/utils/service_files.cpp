#include "utils/service_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/no_destructor.h"
#include "utils/path_text.h"

namespace ephgate::utils {

namespace {

constexpr size_t kMaxPaths = 256;

struct Registry {
  std::mutex mu;
  std::vector<std::string> paths;
};

Registry& registry() {
  static NoDestructor<Registry> r;  // never destroyed: tasks may ask while the process exits
  return *r;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void AddServiceReadFile(const std::string& path) {
  if (path.empty()) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (r.paths.size() >= kMaxPaths || std::find(r.paths.begin(), r.paths.end(), path) != r.paths.end()) return;
  r.paths.push_back(path);
}

bool IsServiceReadFile(int dirfd, const std::string& leaf) {
  std::vector<std::string> paths;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    paths = r.paths;
  }
  struct stat dir{}, target{};
  if (::fstat(dirfd, &dir) != 0) return false;
  const bool targetExists = ::fstatat(dirfd, leaf.c_str(), &target, 0) == 0;
  for (const auto& p : paths) {
    struct stat st{};
    if (targetExists && ::stat(p.c_str(), &st) == 0 && sameFile(st, target)) return true;
    if (PathBase(p) == leaf && ::stat(ExtractFilePath(p).c_str(), &st) == 0 && sameFile(st, dir)) return true;
  }
  return false;
}

}  // namespace ephgate::utils
