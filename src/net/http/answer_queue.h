#pragma once
// The queue of one answer's pieces on its connection, and the counts of the
// bytes answers hold while they wait for their peers (see HttpAnswerBounds):
// a handler's task queues its flushes within the bounds and goes on, the I/O
// thread writes them out in order and gives their bytes back. Answers of
// handler tasks and file answers count in two pools, so that downloads never
// take from what task answers wait on; in each, one peer address holds at
// most a share. Every change of the counts goes through one take and one give
// here. Internal to the sources of src/net/http.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/buffer.h"
#include "net/http/file_answer.h"

namespace ephgate::net::internal {

// Pieces of an answer in flight: bytes of its own text (the head, chunk
// framing, copied body bytes, in any order there), shared buffers, bytes the
// writer holds otherwise (a prepared answer's text, the Date) and file parts.
// Emptied with its storage kept, one is filled again without allocating.
struct Pending {
  // A range of text.
  struct Text {
    size_t at = 0;
    size_t len = 0;
  };
  std::string text;
  std::vector<std::variant<Text, SharedBytes, boost::asio::const_buffer, FilePart>> parts;
  // Appends s to text as the next part (one part with the text just before).
  void addText(std::string_view s);
  // Empties it; storage beyond a small size is let go.
  void clear();
  // The buffers of the parts from `from` up to the first file part; the
  // index it stopped at.
  size_t list(std::vector<boost::asio::const_buffer>& out, size_t from = 0) const;
  bool hasFile() const;
  // The memory held: the bytes, and the list of them (so that many small
  // flushes count for what they take).
  int64_t bytes() const;
};

// A flush queued on the connection: its pieces, how far they went out, the
// bytes it holds in the counts and its place in the answer's order.
struct Piece {
  Pending p;
  size_t at = 0;
  int64_t counted = 0;
  bool files = false;  // counted with the file answers
  uint64_t seq = 0;
  // A file answer made on the I/O thread: its bytes, counted there before
  // it goes out (see AnswerQueue::HoldNow).
  int64_t toHold = 0;
};

// The share of a pool's budget one peer address may hold: an eighth.
constexpr int64_t kPeerShare = 8;

// The flushes of one answer at a time, between the handler's task (Reserve,
// Number, WaitOut) and the connection's I/O thread (the rest).
class AnswerQueue {
 public:
  // A new answer to peer (its per-address key; empty for a peer the
  // per-address bounds exempt): nothing queued, nothing held, not failed, a
  // task answer.
  void Reset(const std::string& peer);
  // The answer holds file parts: what it queues from now on counts with the
  // file answers (the task's, before the flushes it concerns).
  void CountAsFiles() { files_ = true; }

  // What the handler does after Reserve.
  enum class Fit {
    counted,  // the flush is counted: the handler goes on
    wait,     // it does not fit: the handler waits until it is out (WaitOut)
    failed,   // the connection is gone: nothing was counted
  };
  // From the handler's task: counts n bytes of pc within the per-answer
  // bound, the budget of its pool and the peer's share of it; when they do
  // not fit, waits until the answer's earlier flushes are out and tries once
  // more. A flush that may not be queued (mayQueue false) is never counted
  // and always waits.
  Fit Reserve(Piece& pc, int64_t n, bool mayQueue);
  // Gives pc its place in the answer's order (the task's; before it is
  // pushed).
  uint64_t Number(Piece& pc) { return pc.seq = ++queuedSeq_; }
  // Waits until the flush numbered seq is out; false when the connection
  // failed first.
  bool WaitOut(uint64_t seq);
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

  // The I/O thread's side.
  bool Empty() const { return q_.empty(); }
  Piece& Front() { return *q_.front(); }
  void Push(std::unique_ptr<Piece> pc) { q_.push_back(std::move(pc)); }
  // The front piece is out: it leaves the queue (see Done) and is returned.
  std::unique_ptr<Piece> PopDone();
  // pc is out or dropped: its bytes leave the counts and a handler waiting
  // for it goes on.
  void Done(Piece& pc);
  // A write failed (peer gone, write time-out, server closed): what is
  // queued is dropped and leaves the counts, and waiting handlers go on.
  void Fail();
  // A file chunk read into a buffer (one per connection at most), counted
  // with the file answers within their budget and the peer's share; false
  // when it has no room (nothing was counted).
  bool HoldChunk(int64_t n);
  void GiveChunk();
  // pc's toHold bytes, counted with the file answers like a task's flush;
  // false when they do not fit now (nothing was counted).
  bool HoldNow(Piece& pc);

  // Waiting for room among the file answers: read FileRoomSeen before a
  // HoldChunk or HoldNow that finds none, then WhenFileRoom with what was
  // read. wake runs once, on the thread of whoever gives bytes back (or at
  // once, when some were given back since), so it only posts; a wake finds
  // room taken again at times and waits once more.
  static uint64_t FileRoomSeen();
  static void WhenFileRoom(uint64_t seen, std::function<void()> wake);

 private:
  // The one take and the one give of the counts: n bytes of this answer in
  // the pool of file answers or of task answers, and in the peer's share of
  // it (under mu_ but for a chunk, which only the I/O thread holds).
  bool take(int64_t n, bool files, bool perAnswer);
  void give(int64_t& n, bool files, bool perAnswer);

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;                 // bytes of this answer's queued flushes in the counts
  std::atomic<bool> failed_{false};  // a write failed: the connection is gone
  bool files_ = false;               // a file answer (the task's)
  std::string peer_;                 // its per-address key ("": exempt)
  uint64_t doneSeq_ = 0;             // the last flush out (or dropped)
  uint64_t queuedSeq_ = 0;           // the last flush queued (the task's)
  // The I/O thread's.
  std::deque<std::unique_ptr<Piece>> q_;
  int64_t chunkHeld_ = 0;
};

}  // namespace ephgate::net::internal
