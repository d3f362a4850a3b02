#include "utils/path_text.h"

#include <vector>

namespace ephgate::utils {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) end--;
  if (end == 0) return "/";
  size_t begin = end;
  while (begin > 0 && !isSep(path[begin - 1])) begin--;
  return std::string(path.substr(begin, end - begin));
}

std::string ExtractFileName(std::string_view path) { return PathBase(path); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." elements of a relative path, which stay
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t j = i;
    while (j < path.size() && path[j] != '/') j++;
    std::string_view el = path.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        dotdot++;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(p).substr(0, slash + 1));
}

std::string PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

std::string DeleteFileNameExt(std::string_view path) {
  return std::string(path.substr(0, path.size() - PathExt(path).size()));
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) { return DeleteFileNameExt(PathBase(path)); }

}  // namespace ephgate::utils
