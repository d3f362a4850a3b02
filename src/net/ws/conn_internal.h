#pragma once
// Pieces of the WebSocket connection layer shared by its sources only.
#include <functional>
#include <memory>
#include <utility>

#include "net/ws/conn.h"

namespace ephgate::net {

namespace internal {
struct TakenStream;
}

// Completes the opening handshake on a stream the HTTP server gave up (its
// upgrade request already read) and makes the server connection, on the
// server's I/O threads. The handshake is bounded by the write time-out.
std::pair<WsConnPtr, Error> wsAcceptTaken(std::unique_ptr<internal::TakenStream> ts, const WsLimits& limits);

// Starts the period of the slow-consumer warnings anew with this length
// (10 s in the service): the line still pending goes at once, the next
// warning's line right after it. The warnings share the listener's limiter
// (net/http/refusal_log.h): its other lines start anew too.
void wsRestartSlowConsumerWarnings(Duration period);

// Lets connections open again after CloseAllWsConns (tests, which go on in
// the same process).
void wsReopenAfterCloseAll();

// Arms and disarms a WsDialCancel for one dial.
struct wsDialAccess {
  // Stores the abort step unless the token was already cancelled (then
  // cancelled is set and nothing is stored).
  static void arm(WsDialCancel& c, std::function<void()> abort, bool& cancelled);
  static void disarm(WsDialCancel& c);
};

}  // namespace ephgate::net
