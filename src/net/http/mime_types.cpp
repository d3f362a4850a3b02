#include "net/http/mime_types.h"

#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "base/ascii.h"

namespace ephgate::net {

namespace {

std::string withCharset(std::string_view type) {
  std::string t(type);
  if (t.rfind("text/", 0) == 0 && AsciiLower(t).find("charset=") == std::string::npos) t += "; charset=utf-8";
  return t;
}

struct Table {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> exact;
  std::map<std::string, std::string, std::less<>> lowered;

  void set(std::string_view ext, std::string_view type) {
    std::string t = withCharset(type);
    std::unique_lock lk(mu);
    exact[std::string(ext)] = t;
    lowered[AsciiLower(ext)] = t;
  }
};

Table& table() {
  static Table* t = [] {
    auto* tb = new Table();
    // The system's list first; the built-in types win over it.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) tb->set("." + ext, type);
    }
    static const char* const builtin[][2] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const auto& b : builtin) tb->set(b[0], b[1]);
    return tb;
  }();
  return *t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  Table& t = table();
  std::shared_lock lk(t.mu);
  auto it = t.exact.find(ext);
  if (it != t.exact.end()) return it->second;
  auto jt = t.lowered.find(AsciiLower(ext));
  return jt == t.lowered.end() ? std::string() : jt->second;
}

}  // namespace ephgate::net
