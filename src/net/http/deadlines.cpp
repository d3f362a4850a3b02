#include "net/http/deadlines.h"

namespace ephgate::net::internal {

void DeadlineLanes::unlink(Deadline& d) {
  DeadlineLane& l = *d.lane_;
  (d.prev_ ? d.prev_->next_ : l.head) = d.next_;
  (d.next_ ? d.next_->prev_ : l.tail) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  d.lane_ = nullptr;
}

void DeadlineLanes::Set(Deadline& d, Clock::time_point at, Clock::duration span) {
  if (d.lane_) unlink(d);
  DeadlineLane* l = nullptr;
  for (auto& x : lanes_) {
    if (x.span == span) {
      l = &x;
      break;
    }
  }
  if (!l) l = &lanes_.emplace_back(DeadlineLane{span});
  Deadline* after = l->tail;
  while (after && after->at_ > at) after = after->prev_;
  d.at_ = at;
  d.lane_ = l;
  d.prev_ = after;
  d.next_ = after ? after->next_ : l->head;
  (d.next_ ? d.next_->prev_ : l->tail) = &d;
  (after ? after->next_ : l->head) = &d;
}

void DeadlineLanes::Cancel(Deadline& d) {
  if (d.lane_) unlink(d);
}

DeadlineLanes::Clock::time_point DeadlineLanes::Earliest() const {
  auto t = Clock::time_point::max();
  for (const auto& l : lanes_) {
    if (l.head && l.head->at_ < t) t = l.head->at_;
  }
  return t;
}

void DeadlineLanes::Expire(Clock::time_point now) {
  // By index: a due owner may arm a deadline of a new span meanwhile.
  for (size_t i = 0; i < lanes_.size(); i++) {
    while (Deadline* d = lanes_[i].head) {
      if (d->at_ > now) break;
      unlink(*d);
      d->due_(d->owner_);
    }
  }
}

void DeadlineTimer::wait(Clock::time_point at) {
  armed_ = at;
  const uint64_t gen = ++gen_;
  timer_.expires_at(at);  // a wait under way ends, with an older gen
  timer_.async_wait([this, gen](boost::system::error_code) {
    if (gen != gen_) return;
    armed_ = Clock::time_point::max();
    lanes_.Expire(Clock::now());
    const auto next = lanes_.Earliest();
    if (next < armed_) wait(next);
  });
}

}  // namespace ephgate::net::internal
