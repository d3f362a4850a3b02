#include "net/ws_handler.h"

#include <algorithm>
#include <cctype>

#include "base/panic.h"
#include "logging/ilogger.h"
#include "net/http_server_internal.h"
#include "net/ws_conn_internal.h"
#include "utils/panic_capture.h"
#include "utils/text.h"

namespace ephgate::net {

std::vector<std::string> SplitTopicList(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string name = utils::Trim(list.substr(pos, comma - pos));
    if (!name.empty()) out.push_back(std::move(name));
    pos = comma + 1;
  }
  return out;
}

namespace {

// True when the comma-separated header value holds the token (any case).
bool hasToken(const std::string& value, std::string_view token) {
  for (const std::string& t : SplitTopicList(value)) {
    if (t.size() == token.size() && std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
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
    const std::string origin = r.Header.Get("Origin");
    const auto& allowed = plan.allowed_origins;
    if (origin.empty() || (!allowed.empty() && std::find(allowed.begin(), allowed.end(), origin) == allowed.end())) {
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
