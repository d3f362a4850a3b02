#include "net/ws/handler.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"
#include "base/panic.h"
#include "logging/ilogger.h"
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
    auto req = std::make_shared<const Request>(r);
    std::unique_ptr<internal::TakenStream> ts = internal::TakeOverStream(w);
    if (!ts) {
      HttpError(w, "Internal Server Error", 500);
      return;
    }
    auto moved = std::make_shared<std::unique_ptr<internal::TakenStream>>(std::move(ts));
    const std::string logType = plan.log_type;
    Error err = utils::GoFunc2(
        [plan = std::move(plan), moved, req] {
          auto [conn, aerr] = wsAcceptTaken(std::move(*moved), plan.limits);
          if (aerr) {
            logging::DefaultILogger()->DebugTypef(plan.log_type, "WebSocket握手失败:%s, from:%s", aerr.Text(),
                                                  req->RemoteAddr);
            return;
          }
          AtExit closeAtEnd{[&] { conn->Close(); }};
          plan.run(conn, req->RemoteAddr, req);
        },
        "ws-svr-conn");
    if (err) logging::DefaultILogger()->WarnTypef(logType, "WebSocket连接任务启动失败:%s", err.Text());
  }

 private:
  std::function<WsHandlerPlan()> plan_;
};

}  // namespace

HandlerPtr NewWsHandler(std::function<WsHandlerPlan()> plan) {
  return std::make_shared<wsUpgradeHandler>(std::move(plan));
}

}  // namespace ephgate::net
