#include "net/ws/held_sends.h"

#include "net/ws/send_queue.h"

namespace ephgate::net {

WsHeldSends::WsHeldSends() {
  if (internal::tasksHeldFrames()) return;  // the outer one holds
  held_ = std::make_unique<internal::heldFrames>();
  internal::tasksHeldFrames() = held_.get();
}

WsHeldSends::~WsHeldSends() {
  if (!held_) return;
  held_->send();
  internal::tasksHeldFrames() = nullptr;
}

void WsHeldSends::Flush() {
  const bool more = Full();  // a long burst goes on: its room is kept
  messages_ = 0;
  if (!held_) return;
  held_->send();
  if (!more) held_->trim();
}

}  // namespace ephgate::net
