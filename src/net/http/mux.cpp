#include "base/no_destructor.h"
#include "base/panic.h"
#include "net/http/server.h"
#include "utils/path_text.h"

namespace ephgate::net {

namespace {

// The cleaned form of a request path: rooted, no "//", "." or ".." elements,
// a trailing slash kept.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string q = p[0] == '/' ? p : "/" + p;
  std::string np = utils::CleanPath(q);
  if (q.back() == '/' && np != "/") {
    if (np + "/" == q) return q;
    np += '/';
  }
  return np;
}

class redirectHandler : public Handler {
 public:
  redirectHandler(std::string url, int code) : url_(std::move(url)), code_(code) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { Redirect(w, r, url_, code_); }
  bool NonBlocking(const Request&) const override { return true; }

 private:
  std::string url_;
  int code_;
};

}  // namespace

void ServeMux::Handle(const std::string& pattern, HandlerPtr h) {
  if (pattern.empty()) Panic(Any("http: invalid pattern"));
  if (!h) Panic(Any("http: nil handler"));
  std::lock_guard lk(mu_);
  for (const auto& e : exact_) {
    if (e.pattern == pattern) Panic(Any("http: multiple registrations for " + pattern));
  }
  for (const auto& e : prefixes_) {
    if (e.pattern == pattern) Panic(Any("http: multiple registrations for " + pattern));
  }
  if (pattern.back() == '/') {
    auto it = prefixes_.begin();
    while (it != prefixes_.end() && it->pattern.size() >= pattern.size()) ++it;
    prefixes_.insert(it, Entry{pattern, std::move(h)});
  } else {
    exact_.push_back(Entry{pattern, std::move(h)});
  }
}

void ServeMux::HandleFunc(const std::string& pattern, HandlerFunc fn) { Handle(pattern, MakeHandler(std::move(fn))); }

HandlerPtr ServeMux::match(const std::string& path, std::string* pattern) const {
  std::lock_guard lk(mu_);
  for (const auto& e : exact_) {
    if (e.pattern == path) {
      if (pattern) *pattern = e.pattern;
      return e.h;
    }
  }
  for (const auto& e : prefixes_) {
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) {
      if (pattern) *pattern = e.pattern;
      return e.h;
    }
  }
  return nullptr;
}

std::pair<HandlerPtr, std::string> ServeMux::FindHandler(const Request& r) const {
  std::string path = r.URL.Path;
  if (r.Method != "CONNECT") {
    path = cleanRequestPath(r.URL.Path);
    // "/x" with only "/x/" registered: redirect to the subtree.
    if (path.empty() || path.back() != '/') {
      bool exact = false, subtree = false;
      {
        std::lock_guard lk(mu_);
        for (const auto& e : exact_) exact = exact || e.pattern == path;
        for (const auto& e : prefixes_) subtree = subtree || e.pattern == path + "/";
      }
      if (!exact && subtree) {
        Url u = r.URL;
        u.Path = path + "/";
        u.RawPath.clear();
        return {std::make_shared<redirectHandler>(u.RequestURI(), 301), {}};
      }
    }
    if (path != r.URL.Path) {
      Url u = r.URL;
      u.Path = path;
      u.RawPath.clear();
      return {std::make_shared<redirectHandler>(u.RequestURI(), 301), {}};
    }
  }
  std::string pattern;
  HandlerPtr h = match(path, &pattern);
  if (!h) return {NotFoundHandler(), {}};
  return {h, pattern};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  auto [h, pattern] = FindHandler(r);
  h->ServeHTTP(w, r);
}

bool ServeMux::NonBlocking(const Request& r) const { return FindHandler(r).first->NonBlocking(r); }

bool ServeMux::StreamsBody(const Request& r) const { return FindHandler(r).first->StreamsBody(r); }

ServeMux& DefaultServeMux() {
  static NoDestructor<ServeMux> m;
  return *m;
}

}  // namespace ephgate::net
