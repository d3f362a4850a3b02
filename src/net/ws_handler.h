#pragma once
// The server side of the WebSocket facility: an HTTP handler that takes an
// upgrade request over from the HTTP server, completes the opening handshake
// and runs a function per accepted connection on a task of its own (so a
// blocking read loop holds up no other connection). When the function
// returns, the connection is closed.
//
// Requests that are no WebSocket handshake get 400; upgrade requests without
// an Origin header get 403, and so do those whose Origin is not in the
// allowed list when one is set.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_handler.h"
#include "net/ws_conn.h"

namespace ephgate::net {

// The per-connection function: the connection, the peer's address of the
// upgrade request ("127.0.0.1:40000") and a copy of that request.
using WsConnFunc =
    std::function<void(const WsConnPtr& conn, const std::string& remoteAddr, std::shared_ptr<const Request> req)>;

// What one upgrade request is served with.
struct WsHandlerPlan {
  // Null: the path answers 404 (its owner is gone).
  WsConnFunc run;
  WsLimits limits;
  std::vector<std::string> allowed_origins;
  // Type tag of the handshake and task-start log lines.
  std::string log_type;
};

// plan is asked at every upgrade request, so settings changed later apply to
// later connections.
HandlerPtr NewWsHandler(std::function<WsHandlerPlan()> plan);

// The names of a comma-separated topic list, each trimmed; empty names are left out.
std::vector<std::string> SplitTopicList(std::string_view list);

}  // namespace ephgate::net
