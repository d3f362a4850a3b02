#include "net/http/route.h"

#include <utility>

namespace ephgate::net {

void Route::Reach(const Handler& h, bool nonBlocking, bool streamsBody, bool reserved) {
  reached_ = &h;
  nonBlocking_ = nonBlocking;
  streamsBody_ = streamsBody;
  reserved_ = reserved;
}

void Route::NotePick(const Handler& router, std::shared_ptr<Handler>& pick) {
  if (!pick || noted_ == kPicks) return;
  picks_[noted_].router = &router;
  picks_[noted_].h = std::move(pick);
  ++noted_;
}

std::shared_ptr<Handler> Route::TakePick(const Handler& router) {
  for (int i = 0; i < noted_; ++i) {
    Pick& p = picks_[i];
    if (p.router == &router && p.h) return std::move(p.h);
  }
  return nullptr;
}

void Route::Clear() {
  for (int i = 0; i < noted_; ++i) picks_[i] = Pick{};
  noted_ = 0;
  reached_ = nullptr;
  nonBlocking_ = streamsBody_ = reserved_ = false;
}

}  // namespace ephgate::net
