#pragma once
// The queue of one answer's pieces on its connection, and the counts of the
// bytes answers hold while they wait for their peers (see HttpAnswerBounds):
// a handler's task queues its flushes within the bounds and goes on, the I/O
// thread writes them out in order and gives their bytes back. Every change of
// the counts goes through one take and one give here. Internal to the sources
// of src/net/http.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/buffer.h"
#include "net/http/file_system.h"

namespace ephgate::net::internal {

// Body bytes still in a file: read by the I/O thread when sent.
struct FilePart {
  std::shared_ptr<HttpFile> f;
  int64_t off = 0;
  int64_t left = 0;
  bool sought = false;
};

// Pieces of an answer in flight: owned texts, shared buffers, bytes the
// writer holds otherwise (a prepared answer's text, the Date) and file parts.
struct Pending {
  std::vector<std::variant<std::string, SharedBytes, boost::asio::const_buffer, FilePart>> parts;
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
  uint64_t seq = 0;
};

// The flushes of one answer at a time, between the handler's task (Reserve,
// Number, WaitOut) and the connection's I/O thread (the rest).
class AnswerQueue {
 public:
  // A new answer: nothing queued, nothing held, not failed.
  void Reset();

  // What the handler does after Reserve.
  enum class Fit {
    counted,  // the flush is counted: the handler goes on
    wait,     // it does not fit: the handler waits until it is out (WaitOut)
    failed,   // the connection is gone: nothing was counted
  };
  // From the handler's task: counts n bytes of pc within the per-answer bound
  // and the budget; when they do not fit, waits until the answer's earlier
  // flushes are out and tries once more. A flush that may not be queued
  // (mayQueue false) is never counted and always waits.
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
  // The front piece is out: it leaves the queue (see Done).
  void PopDone();
  // pc is out or dropped: its bytes leave the counts and a handler waiting
  // for it goes on.
  void Done(Piece& pc);
  // A write failed (peer gone, write time-out, server closed): what is
  // queued is dropped and leaves the counts, and waiting handlers go on.
  void Fail();
  // A file chunk's bytes in flight, counted beside the flushes (not
  // bounded: one chunk per connection).
  void HoldChunk(int64_t n);
  void GiveChunk();

 private:
  // The one take and the one give of the counts (under mu_).
  bool take(int64_t n);
  void give(int64_t& n);

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;                 // bytes of this answer's queued flushes in the counts
  std::atomic<bool> failed_{false};  // a write failed: the connection is gone
  uint64_t doneSeq_ = 0;             // the last flush out (or dropped)
  uint64_t queuedSeq_ = 0;           // the last flush queued (the task's)
  // The I/O thread's.
  std::deque<std::unique_ptr<Piece>> q_;
  int64_t chunkHeld_ = 0;
};

}  // namespace ephgate::net::internal
