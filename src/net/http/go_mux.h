#pragma once
// GoHttpServeMux: the process's table of HTTP handlers, changeable while the
// server runs. Mounted once on the platform multiplexer under a prefix, it
// routes by exact path first, then by the longest registered pattern ending in
// "/", else 404. DefaultHttpHandleMap, mounted at "/", holds every path of the
// service. The mount routes a request the server routed first (see Route)
// by the handler it picked then: one look-up of the table per request.
//
// Any thread may register, remove and look up at once; look-ups of exact
// paths take no lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/handler.h"
#include "net/http/server.h"
#include "utils/sync_map.h"

namespace ephgate::net {

struct muxEntry {
  HandlerPtr h;
  std::string pattern;
};

class GoHttpServeMux {
 public:
  // Registers; true when the pattern was new (an empty pattern is refused).
  bool RegisterHandler(const std::string& pattern, HandlerPtr h);
  bool RegisterHandleFunc(const std::string& pattern, HandlerFunc fn);
  // Removes the pattern; unknown or empty patterns change nothing.
  void UnRegisterHandleFunc(const std::string& pattern);

  // The handler registered for path (exact, then longest prefix); null when
  // none. One look-up of the table.
  HandlerPtr match(std::string_view path) const;
  // Dispatches with path: the matched handler, or 404 "404 page not found".
  // A panic in the handler is caught and dumped with the path as its data.
  void innerHttpHandleMap(const std::string& path, ResponseWriter& w, Request& r);
  // The same with the handler matched before (null: 404), the path r has now
  // as the data of a panic.
  void ServeBy(const HandlerPtr& h, ResponseWriter& w, Request& r);
  // For tests: from now on each look-up of the table adds one to *n (null:
  // none is counted).
  void CountLookups(std::atomic<int64_t>* n) { lookups_.store(n, std::memory_order_relaxed); }

  const std::string& PrefixPattern() const { return prefixPattern; }
  bool IsRootPattern() const { return isRootPattern; }

  // Made by NewGoHttpServeMux only.
  struct MakeKey {};
  GoHttpServeMux(MakeKey, std::string prefix, bool root) : prefixPattern(std::move(prefix)), isRootPattern(root) {}

 private:
  // The longest prefix of es that path starts with; null when none.
  HandlerPtr matchPrefix(std::string_view path) const;
  // Serves r by h (null: 404), a panic dumped with *path (null: r's path).
  void serve(const HandlerPtr& h, const std::string* path, ResponseWriter& w, Request& r);
  // With mu held for writing. deleteSorted gives back the entry it took out.
  void appendSorted(const muxEntry& e);
  muxEntry deleteSorted(const std::string& pattern);

  utils::SyncMap handleMap;
  std::string prefixPattern;
  bool isRootPattern;
  std::atomic<std::atomic<int64_t>*> lookups_{nullptr};
  mutable std::shared_mutex mu;
  std::vector<muxEntry> es;
};
using GoHttpServeMuxPtr = std::shared_ptr<GoHttpServeMux>;

// Makes a mux and mounts it on the platform multiplexer: "/" or "" at the
// root, any other prefix (one trailing "/" cut) under prefix + "/". Mounting a
// pattern twice panics (the platform refuses it).
GoHttpServeMuxPtr NewGoHttpServeMux(std::string prefix);

// The process-wide mux mounted at "/"; null until CheckDefaultHttpServeMux.
GoHttpServeMuxPtr DefaultHttpHandleMap();
// Creates DefaultHttpHandleMap once, also when several tasks race to it.
void CheckDefaultHttpServeMux();

// Registration on DefaultHttpHandleMap (the result is dropped); without the
// map they panic with "DefaultHttpHandleMap is nil".
void HandleFunc(const std::string& pattern, HandlerFunc fn);
void Handle(const std::string& pattern, HandlerPtr h);
void HttpHandle(const std::string& pattern, HandlerPtr h);
// Removes the pattern from DefaultHttpHandleMap when the map exists.
void UnHandle(const std::string& pattern);

}  // namespace ephgate::net
