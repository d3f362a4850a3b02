#pragma once
// Helpers of the HTTP plugin tests: scratch directories, JSON values, plugin
// entries through the framework, and answers split into status and body.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gnss/capture_logger.h"
#include "logging/temp_dir.h"
#include "plugin/plugin_lists.h"
#include "value/super_value.h"

namespace pluginstest {

inline ephgate::value::SuperValue JSON(const std::string& text) { return ephgate::value::NewSVFromBuf(text).first; }

// A scratch directory (removed with everything in it) with file helpers.
class TempDir : public testutil::TempDir {
 public:
  std::string Sub(const std::string& rel) const { return *this / rel; }
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Sub(rel)).parent_path());
    testutil::WriteText(Sub(rel), content);
  }
  const std::string path = Path();
};

inline std::string ReadFileText(const std::string& path) { return testutil::ReadText(path); }

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every path below dir (relative, sorted), links not followed.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it);
       it.increment(ec)) {
    if (ec) break;
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An HTTP/1.x answer: status code, the header block and the body.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
inline Answer SplitAnswer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  if (raw.size() > 12) a.status = std::atoi(raw.substr(9, 3).c_str());
  return a;
}

// The plugin entry applied through the framework; its result code.
inline int64_t Apply(const std::string& entry) { return ephgate::plugin::PlgCheckReloadFromJSONStr(entry).code; }

inline bool Logged(gnsstest::ScopedCapture& cap, const std::string& type, const std::string& text) {
  for (auto& r : cap.Records())
    if (r.type == type && r.text == text) return true;
  return false;
}

}  // namespace pluginstest
