#include "net/ws/handler.h"

#include <algorithm>
#include <atomic>

#include "base/ascii.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/task.h"
#include "logging/ilogger.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"
#include "net/ws/conn_internal.h"
#include "net/ws/topics.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  if (allowed.empty()) {
    // Same origin: the authority of "scheme://host[:port]" is the Host the
    // request went to.
    const size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string_view authority = origin.substr(sep + 3);
    return !authority.empty() && authority.find_first_of("/?#@") == std::string_view::npos &&
           AsciiEqualFold(authority, host);
  }
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return a == "*" || a == origin; });
}

namespace {

// True when the comma-separated header value holds the token (any case).
bool hasToken(const std::string& value, std::string_view token) {
  for (const std::string& t : SplitTopicList(value)) {
    if (AsciiEqualFold(t, token)) return true;
  }
  return false;
}

constexpr int64_t kDefaultWsMaxConns = 4096;
std::atomic<int64_t> g_wsMaxConns{0};  // 0: the default
std::atomic<int64_t> g_wsConns{0};

// A place among the live connections while held; null at the bound.
std::shared_ptr<void> wsConnSlot() {
  if (g_wsConns.fetch_add(1, std::memory_order_relaxed) >= WsMaxConns()) {
    g_wsConns.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  struct slot {
    ~slot() { g_wsConns.fetch_sub(1, std::memory_order_relaxed); }
  };
  return std::make_shared<slot>();
}

class wsUpgradeHandler final : public Handler {
 public:
  explicit wsUpgradeHandler(std::function<WsHandlerPlan()> plan) : plan_(std::move(plan)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    WsHandlerPlan plan = plan_ ? plan_() : WsHandlerPlan{};
    if (!plan.run) {
      HttpError(w, "Not Found", 404);
      return;
    }
    if (!hasToken(r.Header.Get("Upgrade"), "websocket") || !r.IsUpgrade()) {
      HttpError(w, "Bad Request: not a WebSocket handshake", 400);
      return;
    }
    if (!OriginAllowed(r.Header.Get("Origin"), r.Host, plan.allowed_origins)) {
      HttpError(w, "Forbidden", 403);
      return;
    }
    std::shared_ptr<void> slot = wsConnSlot();
    if (!slot) {
      internal::NoteConnRefusal("WebSocket upgrade refused: the WebSocket connection bound is reached", r.RemoteAddr);
      w.Headers().Set("Connection", "close");
      HttpError(w, "Service Unavailable: too many WebSocket connections", 503);
      return;
    }
    // A body means nothing to the handshake; the connection's copy of the
    // request keeps none.
    r.SetBody(Bytes());
    auto req = std::make_shared<const Request>(r);
    std::unique_ptr<internal::TakenStream> ts = internal::TakeOverStream(w);
    if (!ts) {
      HttpError(w, "Internal Server Error", 500);
      return;
    }
    // The place is held by the connection until its socket is closed and by
    // its task until it ends.
    ts->counted =
        std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(ts->counted), slot);
    auto moved = std::make_shared<std::unique_ptr<internal::TakenStream>>(std::move(ts));
    const std::string logType = plan.log_type;
    Error err = Go(
        [plan = std::move(plan), moved, req, slot = std::move(slot)] {
          utils::RunCaptured([&] {
            auto [conn, aerr] = wsAcceptTaken(std::move(*moved), plan.limits);
            if (aerr) {
              logging::DefaultILogger()->DebugTypef(plan.log_type, "WebSocket握手失败:%s, from:%s", aerr.Text(),
                                                    req->RemoteAddr);
              return;
            }
            AtExit closeAtEnd{[&] { conn->Close(); }};
            plan.run(conn, req->RemoteAddr, req);
          });
        },
        "ws-svr-conn", kWsConnStackBytes);
    if (err) logging::DefaultILogger()->WarnTypef(logType, "WebSocket连接任务启动失败:%s", err.Text());
  }

 private:
  std::function<WsHandlerPlan()> plan_;
};

}  // namespace

void SetWsMaxConns(int64_t n) { g_wsMaxConns.store(n > 0 ? n : 0); }
int64_t WsMaxConns() {
  const int64_t n = g_wsMaxConns.load(std::memory_order_relaxed);
  return std::min(n > 0 ? n : kDefaultWsMaxConns, HttpMaxConns() / 2);
}
int64_t WsConns() { return g_wsConns.load(); }

void NoteWsRefusal(std::string_view why, const std::string& peer, std::string_view what) {
  internal::NoteConnRefusal(why, peer, what);
}

HandlerPtr NewWsHandler(std::function<WsHandlerPlan()> plan) {
  return std::make_shared<wsUpgradeHandler>(std::move(plan));
}

}  // namespace ephgate::net
