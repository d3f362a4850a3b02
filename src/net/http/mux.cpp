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

// True when the path is its own cleaned form (as above): rooted, and no
// element empty (but a last one after a trailing slash), "." or "..".
bool cleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view el = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el == "." || el == "..") return false;
    if (j == std::string_view::npos) return true;
    if (el.empty()) return false;
    i = j + 1;
  }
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

ServeMux::~ServeMux() {
  for (std::atomic<Entry*>* list : {&exact_, &prefixes_}) {
    Entry* e = list->load(std::memory_order_relaxed);
    while (e) {
      Entry* next = e->next.load(std::memory_order_relaxed);
      delete e;
      e = next;
    }
  }
}

void ServeMux::Handle(const std::string& pattern, HandlerPtr h) {
  if (pattern.empty()) Panic(Any("http: invalid pattern"));
  if (!h) Panic(Any("http: nil handler"));
  std::lock_guard lk(mu_);
  for (std::atomic<Entry*>* list : {&exact_, &prefixes_}) {
    for (const Entry* e = list->load(std::memory_order_relaxed); e; e = e->next.load(std::memory_order_relaxed)) {
      if (e->pattern == pattern) Panic(Any("http: multiple registrations for " + pattern));
    }
  }
  auto* fresh = new Entry{pattern, std::move(h)};
  // Exact patterns in any order; a subtree before the first shorter one.
  std::atomic<Entry*>* at = &exact_;
  if (pattern.back() == '/') {
    at = &prefixes_;
    for (Entry* e; (e = at->load(std::memory_order_relaxed)) && e->pattern.size() >= pattern.size();) at = &e->next;
  }
  fresh->next.store(at->load(std::memory_order_relaxed), std::memory_order_relaxed);
  // A reader that sees the entry sees it whole.
  at->store(fresh, std::memory_order_release);
}

void ServeMux::HandleFunc(const std::string& pattern, HandlerFunc fn) { Handle(pattern, MakeHandler(std::move(fn))); }

HandlerPtr ServeMux::find(const Request& r, const Entry** found) const {
  *found = nullptr;
  if (std::atomic<int64_t>* n = walks_.load(std::memory_order_relaxed)) n->fetch_add(1);
  const std::string& raw = r.URL.Path;
  std::string cleaned;
  const bool connect = r.Method == "CONNECT";
  const bool clean = connect || cleanPath(raw);
  const std::string& path = clean ? raw : (cleaned = cleanRequestPath(raw));
  const bool dir = !path.empty() && path.back() == '/';
  const Entry* exact = nullptr;
  for (const Entry* e = exact_.load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
    if (e->pattern == path) {
      exact = e;
      break;
    }
  }
  const Entry* const prefixes = prefixes_.load(std::memory_order_acquire);
  if (!connect && !dir && !exact) {
    // "/x" with only "/x/" registered: redirect to the subtree.
    for (const Entry* e = prefixes; e; e = e->next.load(std::memory_order_acquire)) {
      if (e->pattern.size() == path.size() + 1 && e->pattern.compare(0, path.size(), path) == 0) {
        Url u = r.URL;
        u.Path = path + "/";
        u.RawPath.clear();
        return std::make_shared<redirectHandler>(u.RequestURI(), 301);
      }
    }
  }
  if (!clean) {
    Url u = r.URL;
    u.Path = path;
    u.RawPath.clear();
    return std::make_shared<redirectHandler>(u.RequestURI(), 301);
  }
  const Entry* e = exact;
  for (const Entry* p = prefixes; !e && p; p = p->next.load(std::memory_order_acquire)) {
    if (path.compare(0, p->pattern.size(), p->pattern) == 0) e = p;
  }
  if (!e) return NotFoundHandler();
  *found = e;
  return nullptr;
}

HandlerPtr ServeMux::pick(const Request& r) const {
  const Entry* e;
  HandlerPtr h = find(r, &e);
  return e ? HandlerPtr(HandlerPtr(), e->h.get()) : h;
}

std::pair<HandlerPtr, std::string> ServeMux::FindHandler(const Request& r) const {
  const Entry* e;
  HandlerPtr h = find(r, &e);
  if (e) return {e->h, e->pattern};
  return {std::move(h), std::string()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  HandlerPtr h = r.Routed().TakePick(*this);
  if (!h) h = pick(r);
  h->ServeHTTP(w, r);
}

void ServeMux::Find(const Request& r, Route& route) const {
  HandlerPtr h = pick(r);
  const Handler& next = *h;
  route.NotePick(*this, h);
  next.Find(r, route);
}

ServeMux& DefaultServeMux() {
  static NoDestructor<ServeMux> m;
  return *m;
}

}  // namespace ephgate::net
