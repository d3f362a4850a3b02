#include "net/http/answer_queue.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "base/no_destructor.h"
#include "net/http/serving_bounds.h"

namespace ephgate::net {

namespace {

namespace asio = boost::asio;

// Bytes of answers waiting for their peers on the I/O threads, their budget
// and what each peer address holds of them.
struct Pool {
  explicit Pool(int64_t b) : budget(b) {}
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> budget;
  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> peers;  // by per-address key, none at 0
};
// Never destroyed: I/O threads and handler tasks take and give back bytes
// until the process ends, also while a return from main runs the exit handlers.
NoDestructor<Pool> g_tasks(HttpAnswerBounds{}.budget);
NoDestructor<Pool> g_files(HttpAnswerBounds{}.files);
// The bound of one answer (in either pool).
std::atomic<int64_t> g_answerPerAnswer{HttpAnswerBounds{}.perAnswer};

// Connections waiting for room among the file answers, and how many times
// bytes of them were given back. A waiter enters the list and then looks at
// the count; a giver counts and then looks at the list: one of the two sees
// the other, so no wake is lost.
struct FileRoomWaiters {
  std::atomic<uint64_t> given{0};
  std::atomic<bool> any{false};
  std::mutex mu;
  std::vector<std::function<void()>> wake;

  void WakeAll() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      now.swap(wake);
      any.store(false);
    }
    for (auto& w : now) w();
  }
};
NoDestructor<FileRoomWaiters> g_fileRoom;

// Adds d (positive or negative) to peer's bytes in p; false, adding nothing,
// when more would pass the peer's share.
bool addToPeer(Pool& p, const std::string& peer, int64_t d) {
  std::lock_guard lk(p.mu);
  auto it = p.peers.find(peer);
  const int64_t now = it == p.peers.end() ? 0 : it->second;
  if (d > 0 && now + d > p.budget.load(std::memory_order_relaxed) / internal::kPeerShare) return false;
  if (now + d <= 0) {
    if (it != p.peers.end()) p.peers.erase(it);
  } else if (it == p.peers.end()) {
    p.peers.emplace(peer, d);
  } else {
    it->second += d;
  }
  return true;
}

}  // namespace

void SetHttpAnswerBounds(const HttpAnswerBounds& b) {
  const HttpAnswerBounds d;
  g_answerPerAnswer.store(b.perAnswer > 0 ? b.perAnswer : d.perAnswer);
  g_tasks->budget.store(b.budget > 0 ? b.budget : d.budget);
  g_files->budget.store(b.files > 0 ? b.files : d.files);
}
HttpAnswerBounds HttpAnswerBoundsNow() {
  return {g_answerPerAnswer.load(), g_tasks->budget.load(), g_files->budget.load()};
}
int64_t HttpAnswerBytesHeld() { return g_tasks->held.load(); }
int64_t HttpFileAnswerBytesHeld() { return g_files->held.load(); }

namespace internal {

// The storage an emptied Pending keeps for the next answer: its text and
// list as large as a usual answer's head and small body need (a writer kept
// in an I/O thread's stock holds a few).
constexpr size_t kKeptText = 4 * 1024;
constexpr size_t kKeptParts = 16;

void Pending::addText(std::string_view s) {
  if (s.empty()) return;
  const size_t at = text.size();
  text.append(s);
  if (!parts.empty()) {
    if (auto t = std::get_if<Text>(&parts.back()); t && t->at + t->len == at) {
      t->len += s.size();
      return;
    }
  }
  parts.emplace_back(Text{at, s.size()});
}

void Pending::clear() {
  if (parts.capacity() > kKeptParts) {
    std::vector<std::variant<Text, SharedBytes, asio::const_buffer, FilePart>>().swap(parts);
  } else {
    parts.clear();
  }
  if (text.capacity() > kKeptText) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

size_t Pending::list(std::vector<asio::const_buffer>& out, size_t from) const {
  out.clear();
  for (; from < parts.size(); from++) {
    const auto& p = parts[from];
    if (auto t = std::get_if<Text>(&p)) {
      if (t->len > 0) out.emplace_back(text.data() + t->at, t->len);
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
  size_t n = parts.capacity() * sizeof(parts[0]) + text.size();
  for (const auto& p : parts) {
    if (auto b = std::get_if<SharedBytes>(&p)) {
      n += b->size();
    } else if (auto c = std::get_if<asio::const_buffer>(&p)) {
      n += c->size();
    }
  }
  return static_cast<int64_t>(n);
}

void AnswerQueue::Reset(const std::string& peer) {
  std::lock_guard lk(mu_);
  held_ = 0;
  failed_.store(false, std::memory_order_relaxed);
  queuedSeq_ = doneSeq_ = 0;
  files_ = false;
  peer_.assign(peer);
}

bool AnswerQueue::take(int64_t n, bool files, bool perAnswer) {
  if (perAnswer && held_ + n > g_answerPerAnswer.load(std::memory_order_relaxed)) return false;
  Pool& p = files ? *g_files : *g_tasks;
  const int64_t total = p.held.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > p.budget.load(std::memory_order_relaxed) || (!peer_.empty() && !addToPeer(p, peer_, n))) {
    p.held.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  if (perAnswer) held_ += n;
  return true;
}

void AnswerQueue::give(int64_t& n, bool files, bool perAnswer) {
  if (n == 0) return;
  Pool& p = files ? *g_files : *g_tasks;
  if (perAnswer) held_ -= n;
  if (!peer_.empty()) addToPeer(p, peer_, -n);
  p.held.fetch_sub(n, std::memory_order_relaxed);
  n = 0;
  if (files) {
    g_fileRoom->given.fetch_add(1);
    if (g_fileRoom->any.load()) g_fileRoom->WakeAll();
  }
}

uint64_t AnswerQueue::FileRoomSeen() { return g_fileRoom->given.load(); }

void AnswerQueue::WhenFileRoom(uint64_t seen, std::function<void()> wake) {
  {
    std::lock_guard lk(g_fileRoom->mu);
    g_fileRoom->wake.push_back(std::move(wake));
    g_fileRoom->any.store(true);
  }
  if (g_fileRoom->given.load() != seen) g_fileRoom->WakeAll();
}

AnswerQueue::Fit AnswerQueue::Reserve(Piece& pc, int64_t n, bool mayQueue) {
  bool wait = !mayQueue;
  pc.files = files_;
  std::unique_lock lk(mu_);
  if (!wait && !take(n, pc.files, true)) {
    cv_.wait(lk, [&] { return held_ == 0 || Failed(); });
    wait = !take(n, pc.files, true);
  }
  pc.counted = wait ? 0 : n;
  if (Failed()) {
    give(pc.counted, pc.files, true);
    return Fit::failed;
  }
  return wait ? Fit::wait : Fit::counted;
}

bool AnswerQueue::WaitOut(uint64_t seq) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return doneSeq_ >= seq || Failed(); });
  return !Failed();
}

std::unique_ptr<Piece> AnswerQueue::PopDone() {
  Done(*q_.front());
  std::unique_ptr<Piece> pc = std::move(q_.front());
  q_.pop_front();
  return pc;
}

void AnswerQueue::Done(Piece& pc) {
  if (pc.counted == 0 && pc.seq == 0) return;
  {
    std::lock_guard lk(mu_);
    give(pc.counted, pc.files, true);
    doneSeq_ = std::max(doneSeq_, pc.seq);
  }
  cv_.notify_all();
}

void AnswerQueue::Fail() {
  {
    std::lock_guard lk(mu_);
    for (auto& pc : q_) give(pc->counted, pc->files, true);
    failed_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
  q_.clear();
}

bool AnswerQueue::HoldChunk(int64_t n) {
  if (!take(n, true, false)) return false;
  chunkHeld_ = n;
  return true;
}

void AnswerQueue::GiveChunk() { give(chunkHeld_, true, false); }

bool AnswerQueue::HoldNow(Piece& pc) {
  std::lock_guard lk(mu_);
  pc.files = true;
  if (!take(pc.toHold, true, true)) return false;
  pc.counted = std::exchange(pc.toHold, 0);
  return true;
}

}  // namespace internal

}  // namespace ephgate::net
