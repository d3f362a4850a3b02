#include "net/http/go_mux.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "base/panic.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

namespace {

std::atomic<GoHttpServeMux*> g_default{nullptr};
GoHttpServeMuxPtr* g_default_owner = nullptr;  // never freed
std::mutex g_default_mu;

// The handler of a path the table lacks, without an owner (it is never freed).
HandlerPtr tableNotFound() {
  static Handler* const h = NotFoundHandler().get();
  return HandlerPtr(HandlerPtr(), h);
}

// Notes what the table picks for path (404 when nothing) as router's pick,
// and routes r on by it. r shows the path as the pick will see it.
void findInTable(const GoHttpServeMux& m, const Handler& router, std::string_view path, const Request& r,
                 Route& route) {
  HandlerPtr h = m.match(path);
  if (!h) h = tableNotFound();
  const Handler& next = *h;
  route.NotePick(router, h);
  next.Find(r, route);
}

// The mount handlers on the platform multiplexer.
class rootHttpHandleMap : public Router {
 public:
  explicit rootHttpHandleMap(GoHttpServeMuxPtr m) : m_(std::move(m)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    HandlerPtr h = r.Routed().TakePick(*this);
    if (!h) h = m_->match(r.URL.Path);
    m_->ServeBy(h, w, r);
  }
  void Find(const Request& r, Route& route) const override { findInTable(*m_, *this, r.URL.Path, r, route); }

 private:
  GoHttpServeMuxPtr m_;
};

class patternHttpHandleMap : public Router {
 public:
  explicit patternHttpHandleMap(GoHttpServeMuxPtr m) : m_(std::move(m)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& pre = m_->PrefixPattern();
    if (r.URL.Path.compare(0, pre.size(), pre) == 0) {
      r.URL.Path.erase(0, pre.size());
      if (r.URL.RawPath.compare(0, pre.size(), pre) == 0) {
        r.URL.RawPath.erase(0, pre.size());
      } else {
        r.URL.RawPath.clear();
      }
    }
    HandlerPtr h = r.Routed().TakePick(*this);
    if (!h) h = m_->match(r.URL.Path);
    m_->ServeBy(h, w, r);
  }
  // The table's pick routes r as it will see it, the prefix cut.
  void Find(const Request& r, Route& route) const override {
    const std::string& pre = m_->PrefixPattern();
    std::string_view path = r.URL.Path;
    if (path.compare(0, pre.size(), pre) == 0) path.remove_prefix(pre.size());
    Request copy;
    copy.Method = r.Method;
    copy.URL = r.URL;
    copy.URL.Path = path;
    copy.Header = r.Header;
    findInTable(*m_, *this, copy.URL.Path, copy, route);
  }

 private:
  GoHttpServeMuxPtr m_;
};

}  // namespace

// The map and the list change under the write lock together: a registration
// and a removal of one prefix racing on two threads could otherwise leave the
// list with an entry the map no longer has, served for good. Readers take the
// map without a lock and the list under the read lock, as before. Values
// taken out are released after the lock.
bool GoHttpServeMux::RegisterHandler(const std::string& pattern, HandlerPtr h) {
  if (pattern.empty()) return false;
  const Any offered{HandlerPtr(std::move(h))};
  std::pair<Any, bool> got;
  {
    std::unique_lock lk(mu);
    got = handleMap.LoadOrStore(Any(pattern), offered);
    if (!got.second && pattern.back() == '/') appendSorted(muxEntry{got.first.ObjAs<Handler>(), pattern});
  }
  return !got.second;
}

bool GoHttpServeMux::RegisterHandleFunc(const std::string& pattern, HandlerFunc fn) {
  return RegisterHandler(pattern, MakeHandler(std::move(fn)));
}

void GoHttpServeMux::UnRegisterHandleFunc(const std::string& pattern) {
  if (pattern.empty()) return;
  Any former;
  muxEntry gone;
  {
    std::unique_lock lk(mu);
    auto [v, loaded] = handleMap.LoadAndDelete(Any(pattern));
    former = std::move(v);
    if (loaded && pattern.back() == '/') gone = deleteSorted(pattern);
  }
}

void GoHttpServeMux::appendSorted(const muxEntry& e) {
  // The first position whose pattern is shorter (halving search over the
  // lengths, which fall along the list).
  size_t lo = 0, hi = es.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (es[mid].pattern.size() < e.pattern.size()) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  es.insert(es.begin() + static_cast<std::ptrdiff_t>(lo), e);
}

muxEntry GoHttpServeMux::deleteSorted(const std::string& pattern) {
  for (auto it = es.begin(); it != es.end(); ++it) {
    if (it->pattern == pattern) {
      muxEntry gone = std::move(*it);
      es.erase(it);
      return gone;
    }
  }
  return {};
}

HandlerPtr GoHttpServeMux::match(std::string_view path) const {
  if (std::atomic<int64_t>* n = lookups_.load(std::memory_order_relaxed)) n->fetch_add(1);
  HandlerPtr h;
  // Only RegisterHandler stores here, and it stores handlers (or none).
  const bool exact = const_cast<utils::SyncMap&>(handleMap).VisitString(path, [&h](const Any& v) {
    if (!v.IsNil()) h = std::static_pointer_cast<Handler>(v.Obj());
  });
  if (exact) return h;
  return matchPrefix(path);
}

HandlerPtr GoHttpServeMux::matchPrefix(std::string_view path) const {
  std::shared_lock lk(mu);
  for (const auto& e : es) {
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) return e.h;
  }
  return nullptr;
}

void GoHttpServeMux::innerHttpHandleMap(const std::string& path, ResponseWriter& w, Request& r) {
  serve(match(path), &path, w, r);
}

void GoHttpServeMux::ServeBy(const HandlerPtr& h, ResponseWriter& w, Request& r) { serve(h, nullptr, w, r); }

void GoHttpServeMux::serve(const HandlerPtr& h, const std::string* path, ResponseWriter& w, Request& r) {
  auto run = [&] {
    if (h) {
      h->ServeHTTP(w, r);
    } else {
      NotFound(w, r);
    }
  };
  if (utils::PanicCaptureFlag.load(std::memory_order_relaxed) == 0) {
    run();
    return;
  }
  // The path as it was at the start: the handler may change r's.
  const std::string dumped = path ? *path : r.URL.Path;
  Recovered rec = Recover(std::ref(run));
  if (rec) {
    utils::HandlePanicWithDebugString(rec, dumped);
    // A failed handler never reads as a complete success.
    w.FailAnswer();
  }
}

GoHttpServeMuxPtr NewGoHttpServeMux(std::string prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  bool root = prefix.empty();
  auto m = std::make_shared<GoHttpServeMux>(GoHttpServeMux::MakeKey{}, prefix, root);
  if (root) {
    DefaultServeMux().Handle("/", std::make_shared<rootHttpHandleMap>(m));
  } else {
    DefaultServeMux().Handle(prefix + "/", std::make_shared<patternHttpHandleMap>(m));
  }
  return m;
}

GoHttpServeMuxPtr DefaultHttpHandleMap() {
  GoHttpServeMux* p = g_default.load(std::memory_order_acquire);
  if (!p) return nullptr;
  return *g_default_owner;
}

void CheckDefaultHttpServeMux() {
  if (g_default.load(std::memory_order_acquire)) return;
  std::lock_guard lk(g_default_mu);
  if (g_default.load(std::memory_order_relaxed)) return;
  g_default_owner = new GoHttpServeMuxPtr(NewGoHttpServeMux("/"));
  g_default.store(g_default_owner->get(), std::memory_order_release);
}

void HandleFunc(const std::string& pattern, HandlerFunc fn) { Handle(pattern, MakeHandler(std::move(fn))); }

void Handle(const std::string& pattern, HandlerPtr h) {
  auto m = DefaultHttpHandleMap();
  if (!m) Panic(Any("DefaultHttpHandleMap is nil"));
  m->RegisterHandler(pattern, std::move(h));
}

void HttpHandle(const std::string& pattern, HandlerPtr h) { Handle(pattern, std::move(h)); }

void UnHandle(const std::string& pattern) {
  auto m = DefaultHttpHandleMap();
  if (m) m->UnRegisterHandleFunc(pattern);
}

}  // namespace ephgate::net
