#pragma once
// Route: what routing found for one request, found once and carried with it,
// as a web server finds a location's settings once per request.
//
// The server routes a request when its head has been read (Handler::Find):
// - the handler reached, the one that serves the request behind the routers,
//   and its traits (see Handler: non-blocking, streams its body, reserved),
//   which tell the server how to run it;
// - each router's pick on the way, which its ServeHTTP takes (TakePick)
//   instead of routing again.
// So one request costs one walk of each router and one look-up of each
// handler table, whatever the server asks about it.
//
// A route belongs to its request: it is filled on the thread that reads the
// head, read there, and its picks are taken on the thread that serves the
// request (the hand-over of the request orders them). Owned picks are held
// until taken or cleared (Clear, Request::Reset).
#include <cstdint>
#include <memory>

namespace ephgate::net {

class Handler;

class Route {
 public:
  // The handler reached; null until found. It lives while the picks (or the
  // routers that hold it) do, that is at least until the request is served.
  const Handler* Reached() const { return reached_; }
  // Its traits; false until found.
  bool NonBlocking() const { return nonBlocking_; }
  bool StreamsBody() const { return streamsBody_; }
  bool Reserved() const { return reserved_; }

  // h serves the request, with these traits (the end of Handler::Find).
  void Reach(const Handler& h, bool nonBlocking, bool streamsBody, bool reserved);
  // The router picked pick for the request: the route takes it over (pick
  // is left empty) and holds it until it is taken. A pointer without an
  // owner, for a handler the router keeps as long as itself, costs no count.
  // Past the first few picks there is no room: pick stays the caller's, and
  // the router routes again when it serves.
  void NotePick(const Handler& router, std::shared_ptr<Handler>& pick);
  // The first pick noted for router and not yet taken, handed over; null
  // when there is none (the request was not routed first, or the router
  // serves it once more): the router routes it itself.
  std::shared_ptr<Handler> TakePick(const Handler& router);
  // Empties the route (its picks are let go).
  void Clear();

 private:
  struct Pick {
    const Handler* router = nullptr;
    std::shared_ptr<Handler> h;
  };
  // Deep enough for the platform multiplexer, a mounted table and two more.
  static constexpr int kPicks = 4;
  Pick picks_[kPicks];
  uint8_t noted_ = 0;
  const Handler* reached_ = nullptr;
  bool nonBlocking_ = false;
  bool streamsBody_ = false;
  bool reserved_ = false;
};

}  // namespace ephgate::net
