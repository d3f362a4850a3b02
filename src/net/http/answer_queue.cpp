#include "net/http/answer_queue.h"

#include <algorithm>
#include <utility>

#include "net/http/server.h"

namespace ephgate::net {

namespace {

namespace asio = boost::asio;

// Bytes of answers waiting for their peers on the I/O threads, and the bounds
// of one answer and of all.
std::atomic<int64_t> g_answerHeld{0};
std::atomic<int64_t> g_answerPerAnswer{HttpAnswerBounds{}.perAnswer};
std::atomic<int64_t> g_answerBudget{HttpAnswerBounds{}.budget};

}  // namespace

void SetHttpAnswerBounds(const HttpAnswerBounds& b) {
  const HttpAnswerBounds d;
  g_answerPerAnswer.store(b.perAnswer > 0 ? b.perAnswer : d.perAnswer);
  g_answerBudget.store(b.budget > 0 ? b.budget : d.budget);
}
HttpAnswerBounds HttpAnswerBoundsNow() { return {g_answerPerAnswer.load(), g_answerBudget.load()}; }
int64_t HttpAnswerBytesHeld() { return g_answerHeld.load(); }

namespace internal {

size_t Pending::list(std::vector<asio::const_buffer>& out, size_t from) const {
  out.clear();
  for (; from < parts.size(); from++) {
    const auto& p = parts[from];
    if (auto s = std::get_if<std::string>(&p)) {
      if (!s->empty()) out.emplace_back(s->data(), s->size());
    } else if (auto b = std::get_if<SharedBytes>(&p)) {
      if (!b->empty()) out.emplace_back(b->data(), b->size());
    } else if (auto c = std::get_if<asio::const_buffer>(&p)) {
      out.push_back(*c);
    } else {
      break;
    }
  }
  return from;
}

bool Pending::hasFile() const {
  return std::any_of(parts.begin(), parts.end(), [](const auto& p) { return std::holds_alternative<FilePart>(p); });
}

int64_t Pending::bytes() const {
  size_t n = parts.capacity() * sizeof(parts[0]);
  for (const auto& p : parts) {
    if (auto s = std::get_if<std::string>(&p)) {
      n += s->size();
    } else if (auto b = std::get_if<SharedBytes>(&p)) {
      n += b->size();
    } else if (auto c = std::get_if<asio::const_buffer>(&p)) {
      n += c->size();
    }
  }
  return static_cast<int64_t>(n);
}

void AnswerQueue::Reset() {
  std::lock_guard lk(mu_);
  held_ = 0;
  failed_.store(false, std::memory_order_relaxed);
  queuedSeq_ = doneSeq_ = 0;
}

bool AnswerQueue::take(int64_t n) {
  if (held_ + n > g_answerPerAnswer.load(std::memory_order_relaxed)) return false;
  const int64_t total = g_answerHeld.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > g_answerBudget.load(std::memory_order_relaxed)) {
    g_answerHeld.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  held_ += n;
  return true;
}

void AnswerQueue::give(int64_t& n) {
  held_ -= n;
  g_answerHeld.fetch_sub(n, std::memory_order_relaxed);
  n = 0;
}

AnswerQueue::Fit AnswerQueue::Reserve(Piece& pc, int64_t n, bool mayQueue) {
  bool wait = !mayQueue;
  std::unique_lock lk(mu_);
  if (!wait && !take(n)) {
    cv_.wait(lk, [&] { return held_ == 0 || Failed(); });
    wait = !take(n);
  }
  pc.counted = wait ? 0 : n;
  if (Failed()) {
    give(pc.counted);
    return Fit::failed;
  }
  return wait ? Fit::wait : Fit::counted;
}

bool AnswerQueue::WaitOut(uint64_t seq) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return doneSeq_ >= seq || Failed(); });
  return !Failed();
}

void AnswerQueue::PopDone() {
  Done(*q_.front());
  q_.pop_front();
}

void AnswerQueue::Done(Piece& pc) {
  if (pc.counted == 0 && pc.seq == 0) return;
  {
    std::lock_guard lk(mu_);
    give(pc.counted);
    doneSeq_ = std::max(doneSeq_, pc.seq);
  }
  cv_.notify_all();
}

void AnswerQueue::Fail() {
  {
    std::lock_guard lk(mu_);
    for (auto& pc : q_) give(pc->counted);
    failed_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
  q_.clear();
}

void AnswerQueue::HoldChunk(int64_t n) {
  chunkHeld_ = n;
  g_answerHeld.fetch_add(n, std::memory_order_relaxed);
}

void AnswerQueue::GiveChunk() {
  if (chunkHeld_ > 0) g_answerHeld.fetch_sub(std::exchange(chunkHeld_, 0), std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace ephgate::net
