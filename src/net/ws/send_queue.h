#pragma once
// The frames a connection has still to write. A frame posted while the
// connection is idle (nothing queued, no write running) is written at once
// on the poster's task with one non-blocking send, where the stream is plain
// TCP; what the socket does not take of it, and every frame posted while a
// write runs, is queued and drained on the connection's strand. Posters
// append to `pending_` under a lock; only when no drain is due yet (the
// strand neither writes nor waits for the socket) do they post one. The
// strand moves them to its queue and sends as many as fit in one gathered
// non-blocking send; once the socket is full it parks on the socket's
// writability with one wait (whose memory is the connection's own) and
// resumes from that completion with the frames posted meanwhile, so a
// backlogged subscriber costs no post, allocation or wake-up per frame. The
// write time-out bounds each frame: the socket must take the oldest frame
// not yet written whole within it, however much waits behind.
// Frames a task holds back (net/ws/held_sends.h) are accepted and counted as
// any, and leave together: at once in one gathered send where the connection
// is idle, else behind what is queued.
// Beast's own bytes (the handshake answer, pongs, close frames) come through
// the stream wrapper (net/ws/beast_stream.h) into the same queue, so nothing
// interleaves on the socket; on TLS the strand writes batches asynchronously.
//
// One writer at a time: st_ tells who writes. kDirect: a poster is in its
// send; kStrand: the strand's queue has the socket (frames queued or being
// written); kNoDirect: no direct send (not open yet, TLS, or no data frames
// any more). A poster writes directly only by taking st_ from 0 to kDirect;
// the strand never writes while kDirect is set, and the poster hands what is
// left to the strand when it is done. The socket is closed only once no
// direct send runs.
//
// The queue bound is judged on what waits behind the oldest frame not yet
// written (or the batch being written, when larger): that frame, however
// large, is not a backlog, and a frame is always taken while nothing waits,
// so a reader that keeps up is never closed, whatever its messages' size.
// The frame that would pass the bound is refused and no data frame is taken
// after it; those being written are finished, never cut (stopData).
//
// Threads: enqueue from any task; everything else on the connection's strand
// (the owner's), which a debug build asserts at the head of each strand
// method (onStrand). The owner (the connection) derives from it and gives it
// the socket's sends and waits, the slow-consumer close and the ends (the
// virtual steps).
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/ws/conn.h"
#include "net/ws/item_ring.h"
#include "net/ws/wait_memory.h"

namespace ephgate::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The error of a failed read or write.
Error errOf(const beast::error_code& ec);

class wsWriter {
 public:
  // A strand of the io_context's own executor type, not of the type-erased
  // one: the sockets' and timers' executors hold it inside their own
  // storage, so no operation copies an executor to the heap to track its
  // work.
  using Strand = asio::strand<asio::io_context::executor_type>;
  // One frame or a piece of Beast's bytes.
  struct item {
    std::array<uint8_t, 14> hdr{};
    uint8_t hlen = 0;
    WsPayload payload;
    std::function<void(Error)> done;
    uint64_t counted = 0;  // bytes in the queue's accounting
    uint64_t off = 0;      // bytes of header and payload already written
    bool data = false;     // a data frame of ours, dropped by a slow-consumer close
  };

  wsWriter(Strand strand, const WsLimits& limits);
  virtual ~wsWriter() = default;

  const WsLimits& limits() const { return limits_; }
  Strand& strand() { return strand_; }

  // From any task: writes or queues a frame of ours (see WsConn::Post); a
  // task that holds its frames back (net/ws/held_sends.h) holds it.
  Error enqueue(item it);
  // From the task that held them: frames accepted by enqueue (counted in the
  // queue) go out, in one gathered send where the connection is idle, else
  // behind what is queued. items is left empty.
  void sendHeld(std::vector<item>& items);

  // On the strand: Beast's bytes, in order after the frames posted so far;
  // done gets the outcome once they are written. A close frame ends the data
  // frames. False once the connection takes no more bytes (closed, or its
  // last frame queued).
  bool appendRaw(Bytes bytes, bool closeFrame, std::function<void(Error)> done);
  // On the strand: Beast's close frame, which the owner may hold back or
  // put its own in the place of; as appendRaw by default.
  virtual bool appendClose(Bytes bytes, std::function<void(Error)> done) {
    return appendRaw(std::move(bytes), true, std::move(done));
  }

  // On the strand: a teardown waits for the queue to be written.
  asio::steady_timer& flushWait() {
    onStrand();
    return flushWait_;
  }
  void teardownRequested();

  // On the strand: the handshake is over: from then on Beast writes only
  // frames. direct: the owner's sendSome may be used (plain TCP in
  // non-blocking mode), from the posters' tasks too.
  void opened(bool direct);
  bool isOpen() const { return open_.load(); }

 protected:
  virtual std::shared_ptr<wsWriter> writerSelf() = 0;
  // On the strand: writes the buffers to the stream asynchronously; calls
  // written after. For streams without direct sends (TLS, the handshake).
  virtual void writeSome(const std::vector<asio::const_buffer>& bufs) = 0;
  // From the one writer of the moment (a poster or the strand), once opened
  // with direct sends: one non-blocking send of the n buffers (n <=
  // kBatchBuffers); the bytes the socket took, ec set when none (would_block
  // for a full socket).
  virtual size_t sendSome(const asio::const_buffer* bufs, size_t n, beast::error_code& ec) = 0;
  // On the strand: one wait for the socket to take bytes again; calls
  // writable on the strand after.
  virtual void waitWritable() = 0;
  // From any task: the queue would pass its bound; queued is what it would
  // have held, the refused frame included.
  virtual void slowConsumer(uint64_t queued) = 0;
  // On the strand: a write failed; the connection goes.
  virtual void failed(const Error& err) = 0;
  // On the strand: everything before the end (endAfter) is written.
  virtual void flushed() = 0;

  // On the strand: no data frame from now on; the queued ones (but those
  // being written) fail with err. hard: Beast's queued bytes go too and
  // nothing more is written; returns once no direct send runs, so that the
  // socket may close.
  void stopData(const Error& err, bool hard);

  // On the strand: ends the connection's writing. Data frames not being
  // written go (failing with err), last (a frame, when given) is queued after
  // what stays, nothing is taken after it, and flushed() follows once all is
  // written. A failed or timed-out write calls failed() instead.
  void endAfter(const Error& err, std::optional<item> last);

  Error closeErrOr(const Error& e) const;
  void setCloseErr(const Error& e);

  // On the strand: the bytes the socket has taken so far (a stall shows as
  // no change).
  uint64_t progressed() const {
    onStrand();
    return sentTotal_ + batchSent_;
  }

  // On the strand, parked on a full socket: one non-blocking send of the
  // batch waiting. The socket is reported writable only once a third of its
  // buffer is free, which a peer that reads a little at a time may take
  // longer than a close's patience to free; it takes bytes as soon as any
  // room is free. True when it took some.
  bool trySendParked();

  // On the strand: the asynchronous write of the batch is over.
  void written(const beast::error_code& ec);
  // On the strand: the wait of waitWritable is over.
  void writable(const beast::error_code& ec);

  // The most buffers of one send or write (the iovec count Asio passes).
  static constexpr size_t kBatchBuffers = 64;

  // At the head of each strand method: a debug build stops a caller that is
  // not on the connection's strand, where the queue's strand-only state
  // would race.
  void onStrand() const { assert(strand_.running_in_this_thread() && "send queue called off its strand"); }

 private:
  static constexpr uint64_t kBatchBytes = 4 << 20;
  static constexpr uint32_t kDirect = 1;
  static constexpr uint32_t kStrand = 2;
  static constexpr uint32_t kNoDirect = 4;

  // Under qmu_: no data frame is taken from now on, none written directly.
  void closeDataLocked();
  // From any task: the frame goes out at once when the connection is idle;
  // what the socket does not take goes first in the queue. False when the
  // connection is not idle (the frame is to be queued).
  bool writeDirect(item& it);
  // From the task that took st_ to kDirect: sends the n frames, gathered,
  // and hands over what the socket does not take.
  void sendDirect(item* its, size_t n);
  // From the task of a direct send that is over: the n frames of rest (the
  // first being written) go first; the strand takes over when anything
  // waits.
  void handOver(item* rest, size_t n);
  void postDrain();
  // An item joins the accounting; the first of an empty queue is its head.
  void countLocked(uint64_t n);
  // Under qmu_, on the strand: the posted frames join the queue, the rest
  // of a direct send first (nothing of the queue is being written then: the
  // strand does not write while a direct send runs).
  void takePendingLocked();
  void drain();
  // On the strand: the first n items of the queue leave it and its
  // accounting; each frame's waiter gets err.
  void settle(size_t n, const Error& err);
  // On the strand: items taken out of the queue fail with err.
  void settleItems(std::vector<item>& items, const Error& err);
  void release(uint64_t bytes, bool batch);
  // On the strand: writes the queue's first frames; with nothing left the
  // socket is the direct sends' again.
  void writeBatch();
  // On the strand: the batch built could not go at once; the strand waits
  // (left: its bytes still to go).
  void await(uint64_t left, bool park);
  // On the strand: a send or write of the batch failed.
  void batchFailed(const beast::error_code& ec);
  // On the strand: the queue's first frames as the batch (bufs_, in flight
  // in the accounting); their count and bytes.
  std::pair<size_t, uint64_t> buildBatch();
  // On the strand: sent bytes of the batch went out: the frames written
  // whole leave the queue, the next one keeps where it stopped.
  void advance(uint64_t sent);
  // One timer per connection: armed for the batch that starts while none is
  // armed, it checks the batch running when it fires and waits again for
  // that batch's own deadline, so frames cost no timer operation each.
  // The write time-out begins for the oldest frame not yet written whole.
  void startFrameDeadline();
  void armDeadline();
  void onDeadline(const beast::error_code& ec, uint64_t gen);

  Strand strand_;
  const WsLimits limits_;
  std::atomic<bool> open_{false};
  mutable std::mutex qmu_;
  // Under qmu_:
  uint64_t queued_ = 0;    // payload bytes accepted and not yet written or failed
  uint64_t inflight_ = 0;  // of them, those of the batch being written
  uint64_t head_ = 0;      // those of the oldest item
  std::vector<item> pending_;
  std::optional<item> partial_;  // what a direct send left of its frame cut
  bool drainPosted_ = false;
  std::shared_ptr<waitMemory> drainMemory_ = std::make_shared<waitMemory>();  // of the drain posted (one at a time)
  bool writeDue_ = false;  // a write or wait runs: its completion takes pending_
  bool dataClosed_ = false;
  bool hardClosed_ = false;
  bool ending_ = false;  // endAfter: the last bytes are queued
  bool flushedCalled_ = false;
  Error closeErr_;
  std::atomic<uint32_t> st_{kNoDirect};  // who writes (see the top of the class)
  bool direct_ = false;                  // sendSome may be used; set before direct sends begin
  // On the strand only:
  itemRing<item> queue_;                            // the batch in flight points into the payloads of its first items
  std::array<uint8_t, 14 * kBatchBuffers> hdrs_{};  // the headers of the batch in flight
  size_t inFlight_ = 0;
  bool writing_ = false;  // an asynchronous write or a wait runs
  bool teardown_ = false;
  std::vector<asio::const_buffer> bufs_;
  uint64_t sentTotal_ = 0;   // bytes the socket took, batches over
  uint64_t batchBytes_ = 0;  // those of the asynchronous write running
  uint64_t batchEnd_ = 0;    // progressed() once the frame under the deadline is written whole
  std::chrono::steady_clock::time_point batchStart_;

 protected:
  uint64_t batchSent_ = 0;  // of them, taken so far (the write's completion condition)
 private:
  bool deadlineArmed_ = false;
  uint64_t deadlineGen_ = 0;
  asio::steady_timer deadline_{strand_};
  asio::steady_timer flushWait_{strand_, asio::steady_timer::time_point::max()};
};

// The frames a task holds back (net/ws/held_sends.h): in the order posted,
// each with the index of its connection, the connections in the order first
// posted to. Owned by the task's WsHeldSends.
struct heldFrames {
  struct entry {
    uint32_t writer;
    wsWriter::item it;
  };
  // The room kept between bursts (trim).
  static constexpr size_t kKeptFrames = 1024;
  std::vector<entry> frames;
  std::vector<std::shared_ptr<wsWriter>> writers;
  std::unordered_map<const wsWriter*, uint32_t> index;
  std::vector<uint32_t> starts, at;   // scratch of send: where each connection's frames begin and go on
  std::vector<uint32_t> order;        // scratch of send: the frames by connection
  std::vector<wsWriter::item> batch;  // scratch of send: one connection's frames
  bool sending = false;

  // Sends all that is held, each connection's frames together.
  void send();
  // Gives back the room of a large burst (the task may now wait).
  void trim();
};

// The held frames of the calling task; null while it holds none back.
heldFrames*& tasksHeldFrames();

}  // namespace ephgate::net::internal
