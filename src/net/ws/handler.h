#pragma once
// The server side of the WebSocket facility: an HTTP handler that takes an
// upgrade request over from the HTTP server, completes the opening handshake
// and runs a function per accepted connection on a task of its own (so a
// blocking read loop holds up no other connection). When the function
// returns, the connection is closed.
//
// Requests that are no WebSocket handshake get 400; upgrade requests whose
// Origin is not allowed (see OriginAllowed) get 403, so that a web page of
// another site cannot open a connection in a visitor's browser.
//
// An accepted connection stays counted in the listener's connection bounds
// until its socket is closed, and live ones are bounded (SetWsMaxConns):
// beyond the bound an upgrade gets 503 before the handshake.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/handler.h"
#include "net/ws/conn.h"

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
  // See OriginAllowed.
  std::vector<std::string> allowed_origins;
  // Type tag of the handshake and task-start log lines.
  std::string log_type;
};

// The process-wide bound on live accepted WebSocket connections (each has a
// task with a stack of kWsConnStackBytes): default 4,096, and never more than
// half the listener's connection bound (HttpMaxConns), so that ordinary
// requests always find room. n <= 0 goes back to the default. A connection
// counts from its upgrade until both its socket is closed and its task ended.
void SetWsMaxConns(int64_t n);
int64_t WsMaxConns();
// Live accepted WebSocket connections now.
int64_t WsConns();
inline constexpr size_t kWsConnStackBytes = 1024 * 1024;

// plan is asked at every upgrade request, so settings changed later apply to
// later connections.
HandlerPtr NewWsHandler(std::function<WsHandlerPlan()> plan);

// Whether an upgrade request with this Origin header to this Host may
// connect: never without an Origin; with an empty list only when the Origin's
// host[:port] is the Host (any case); else when the list holds the Origin
// or "*".
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

// For servers built on the handler: a message a peer sent that is refused,
// told through the listener's refusal lines ("http: <why> (<peer>; n since
// the last line): <what>"), counted by why, so a peer cannot write the log as
// fast as it sends: a reason's first refusal at once, then at most one line
// per 10 s with the count and the last refusal's text. why: one of a few
// fixed texts; what: the refusal's own text, with what the peer sent escaped
// and bounded by the caller.
void NoteWsRefusal(std::string_view why, const std::string& peer, std::string_view what = {});

}  // namespace ephgate::net
