#pragma once
// The HTTP paths one plugin registers on the process's handler table. It
// remembers what it registered and unregisters only that: a pattern another
// handler holds is left alone (with a warning under the plugin id), and a
// pattern that has since passed to another handler is not taken from it.
// Used by the plugins that serve paths (control, file, upload, WebSocket).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/go_mux.h"
#include "net/http/handler.h"

namespace ephgate::plugin {

class PlgHttpPaths {
 public:
  // owner: the plugin id, the type tag of the warnings. mux: the table
  // (DefaultHttpHandleMap, made when missing, when null).
  explicit PlgHttpPaths(std::string owner, net::GoHttpServeMuxPtr mux = nullptr);
  ~PlgHttpPaths() = default;
  PlgHttpPaths(const PlgHttpPaths&) = delete;
  PlgHttpPaths& operator=(const PlgHttpPaths&) = delete;

  void SetOwner(std::string owner);
  // Registers h under pattern; a pattern this helper owns gets the new
  // handler. False (and a warning "路径[%s]已被其他处理器注册, 忽略注册")
  // when another handler holds it, or for an empty pattern or handler.
  bool Register(const std::string& pattern, net::HandlerPtr h);
  bool RegisterFunc(const std::string& pattern, net::HandlerFunc fn);
  // Unregisters the pattern when this helper owns it and its handler is
  // still the one registered; forgets it either way.
  void Unregister(const std::string& pattern);
  void UnregisterAll();
  std::vector<std::string> Owned() const;

 private:
  net::GoHttpServeMuxPtr table() const;

  mutable std::mutex mu_;
  std::string owner_;
  net::GoHttpServeMuxPtr mux_;
  std::map<std::string, net::HandlerPtr> owned_;
};

}  // namespace ephgate::plugin
