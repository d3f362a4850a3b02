#pragma once
// The registry of the process's WebSocket connections, server and client
// side: the open ones with their going-away close, for the stop
// (CloseAllWsConns); the budget of incomplete messages of all connections
// (SetWsMessageBudget); the slow-consumer warnings, one line per period for
// all connections. Any thread; the registry is the process's, never freed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/error.h"

namespace ephgate::net::internal {

// The open connections, server and client side, each with its going-away
// close, for the stop; once that close has begun none opens any more.
struct openConns {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const void*, std::function<void()>> goAway;  // by connection
  bool closing = false;
};
openConns& liveConns();

// "going away": the stop's close.
const Error& errGoingAway();

// Counts n more bytes of incomplete messages unless that would pass the
// budget; the connection gives them back (releaseMessageBytes) when its
// message is over or it goes.
bool holdMessageBytes(int64_t n);
void releaseMessageBytes(int64_t n);

// A slow consumer's warning: line(n) writes it standing for n of them, one
// line per period for all connections.
void noteSlowConsumer(std::function<void(int64_t n)> line);

}  // namespace ephgate::net::internal
