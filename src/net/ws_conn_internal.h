#pragma once
// Pieces of the WebSocket connection layer shared by its sources only.
#include <functional>

#include "net/ws_conn.h"

namespace ephgate::net {

// Arms and disarms a WsDialCancel for one dial.
struct wsDialAccess {
  // Stores the abort step unless the token was already cancelled (then
  // cancelled is set and nothing is stored).
  static void arm(WsDialCancel& c, std::function<void()> abort, bool& cancelled);
  static void disarm(WsDialCancel& c);
};

}  // namespace ephgate::net
