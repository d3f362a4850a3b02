#pragma once
// Helpers of the HTTP plugin tests: scratch directories, JSON values, plugin
// entries through the framework, and answers split into status and body.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "gnss/capture_logger.h"
#include "logging/temp_dir.h"
#include "net/http/test_util.h"
#include "plugin/plugin_lists.h"
#include "plugins/json_value.h"
#include "value/super/super_value.h"

namespace pluginstest {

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

inline bool LoggedPrefix(gnsstest::ScopedCapture& cap, const std::string& type, const std::string& prefix) {
  for (auto& r : cap.Records())
    if (r.type == type && r.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Polls pred every 20 ms for up to timeoutMs.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (pred()) return true;
    ephgate::Sleep(20 * ephgate::Millisecond);
  }
  return pred();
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

// A scripted HTTP peer on 127.0.0.1 (our own server on a free port): each
// path answers as set, and every request is recorded. A path set to hang
// holds its request until Unhang or the end of the peer.
class ScriptedPeer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  struct Seen {
    std::string method, path, query, type, body;
  };

  ScriptedPeer()
      : srv_(ephgate::net::MakeHandler(
            [this](ephgate::net::ResponseWriter& w, ephgate::net::Request& r) { serve(w, r); })) {}
  ~ScriptedPeer() {
    Unhang();
    srv_.Stop();
  }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  void Unhang() {
    std::lock_guard lk(mu_);
    unhung_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : seen_) n += s.path == path;
    return n;
  }
  // Waits until pred holds for the recorded requests (true) or timeoutMs passed.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred, int timeoutMs = 10000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(seen_); });
  }
  std::string Url(const std::string& path) const { return srv_.Url(path); }

 private:
  void serve(ephgate::net::ResponseWriter& w, ephgate::net::Request& r) {
    std::string body;
    {
      uint8_t buf[4096];
      for (;;) {
        auto [n, err] = r.Body().Read(buf, sizeof buf);
        body.append(reinterpret_cast<char*>(buf), n);
        if (err || n == 0) break;
      }
    }
    Reply rep;
    {
      std::unique_lock lk(mu_);
      seen_.push_back({r.Method, r.URL.Path, r.URL.RawQuery, r.Header.Get("Content-Type"), body});
      cv_.notify_all();
      auto it = replies_.find(r.URL.Path);
      if (it != replies_.end()) rep = it->second;
      if (rep.hang) cv_.wait(lk, [&] { return unhung_; });
    }
    w.WriteHeader(rep.status);
    w.WriteString(rep.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> seen_;
  bool unhung_ = false;
  ephgate::net::testing::TestServer srv_;
};

}  // namespace pluginstest
