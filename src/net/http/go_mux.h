#pragma once
// GoHttpServeMux: the process's table of HTTP handlers, changeable while the
// server runs. Mounted once on the platform multiplexer under a prefix, it
// routes by exact path first, then by the longest registered pattern ending in
// "/", else 404. DefaultHttpHandleMap, mounted at "/", holds every path of the
// service.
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

  // The handler registered for path (exact, then longest prefix); null when none.
  HandlerPtr match(std::string_view path) const;
  // What the handler match picks for path answers to q (asked in place, for
  // the server's questions about a request); none when there is no handler.
  bool Ask(std::string_view path, bool none, const std::function<bool(const Handler&)>& q) const;
  // Dispatches with path: the matched handler, or 404 "404 page not found".
  // A panic in the handler is caught and dumped with the path as its data.
  void innerHttpHandleMap(const std::string& path, ResponseWriter& w, Request& r);

  const std::string& PrefixPattern() const { return prefixPattern; }
  bool IsRootPattern() const { return isRootPattern; }

  // Made by NewGoHttpServeMux only.
  struct MakeKey {};
  GoHttpServeMux(MakeKey, std::string prefix, bool root) : prefixPattern(std::move(prefix)), isRootPattern(root) {}

 private:
  // The longest prefix of es that path starts with; null when none.
  HandlerPtr matchPrefix(std::string_view path) const;
  // With mu held for writing. deleteSorted gives back the entry it took out.
  void appendSorted(const muxEntry& e);
  muxEntry deleteSorted(const std::string& pattern);

  utils::SyncMap handleMap;
  std::string prefixPattern;
  bool isRootPattern;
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
