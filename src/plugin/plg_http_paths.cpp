#include "plugin/plg_http_paths.h"

#include "logging/ilogger.h"

namespace ephgate::plugin {

PlgHttpPaths::PlgHttpPaths(std::string owner, net::GoHttpServeMuxPtr mux)
    : owner_(std::move(owner)), mux_(std::move(mux)) {}

void PlgHttpPaths::SetOwner(std::string owner) {
  std::lock_guard lk(mu_);
  owner_ = std::move(owner);
}

net::GoHttpServeMuxPtr PlgHttpPaths::table() const {
  {
    std::lock_guard lk(mu_);
    if (mux_) return mux_;
  }
  net::CheckDefaultHttpServeMux();
  return net::DefaultHttpHandleMap();
}

bool PlgHttpPaths::Register(const std::string& pattern, net::HandlerPtr h) {
  if (pattern.empty() || !h) return false;
  auto t = table();
  if (!t) return false;
  net::HandlerPtr mine;
  std::string owner;
  {
    std::lock_guard lk(mu_);
    owner = owner_;
    if (auto it = owned_.find(pattern); it != owned_.end()) mine = it->second;
  }
  // Our own earlier handler makes way for the new one.
  if (mine && t->match(pattern) == mine) t->UnRegisterHandleFunc(pattern);
  if (!t->RegisterHandler(pattern, h)) {
    {
      std::lock_guard lk(mu_);
      owned_.erase(pattern);
    }
    logging::DefaultILogger()->WarnTypef(owner, "路径[%s]已被其他处理器注册, 忽略注册", pattern);
    return false;
  }
  std::lock_guard lk(mu_);
  owned_[pattern] = std::move(h);
  return true;
}

bool PlgHttpPaths::RegisterFunc(const std::string& pattern, net::HandlerFunc fn) {
  return Register(pattern, net::MakeHandler(std::move(fn)));
}

void PlgHttpPaths::Unregister(const std::string& pattern) {
  net::HandlerPtr mine;
  {
    std::lock_guard lk(mu_);
    auto it = owned_.find(pattern);
    if (it == owned_.end()) return;
    mine = std::move(it->second);
    owned_.erase(it);
  }
  auto t = table();
  if (t && t->match(pattern) == mine) t->UnRegisterHandleFunc(pattern);
}

void PlgHttpPaths::UnregisterAll() {
  for (const auto& p : Owned()) Unregister(p);
}

std::vector<std::string> PlgHttpPaths::Owned() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : owned_) out.push_back(p);
  return out;
}

}  // namespace ephgate::plugin
