#pragma once
// The frames a connection has still to write. A frame posted while the
// connection is idle (nothing queued, no write running) is written at once
// on the poster's task with one non-blocking send, where the stream is plain
// TCP; what the socket does not take of it, and every frame posted while a
// write runs, is queued and drained on the connection's strand. Posters
// append to `pending_` under a lock and, when no drain is due yet, post one;
// the drain moves them to the strand's queue and writes as many as fit in one
// gathered write (one deadline per batch). Beast's own bytes (the handshake
// answer, pongs, close frames) come through the stream wrapper
// (net/ws/beast_stream.h) into the same queue, so nothing interleaves on the
// socket.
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
// (the owner's). The owner (the connection) derives from it and gives it the
// socket's writes, the slow-consumer close and the ends (the virtual steps).
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/ws/conn.h"
#include "net/ws/item_ring.h"

namespace ephgate::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The error of a failed read or write.
inline Error errOf(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::error::timeout) {
    if (ec == beast::error::timeout) return Error::New("timeout");
    return ErrEOF;
  }
  return Error::New(ec.message());
}

class wsWriter {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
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

  wsWriter(Strand strand, const WsLimits& limits) : strand_(strand), limits_(limits) {}
  virtual ~wsWriter() = default;

  const WsLimits& limits() const { return limits_; }
  Strand& strand() { return strand_; }

  // From any task: writes or queues a frame of ours (see WsConn::Post).
  Error enqueue(item it) {
    if (it.data && writeDirect(it)) return {};
    std::unique_lock<std::mutex> lk(qmu_);
    if (dataClosed_) return closeErr_ ? closeErr_ : ErrWsNotConnected();
    const uint64_t waiting = queued_ - std::max(inflight_, head_);
    if (limits_.send_queue_max > 0 && waiting > 0 && waiting + it.counted > limits_.send_queue_max) {
      // No frame is taken after the one refused, however small: the peer
      // gets a prefix of its frames, then the close.
      if (!closeErr_) closeErr_ = ErrWsSlowConsumer();
      closeDataLocked();
      lk.unlock();
      slowConsumer(waiting + it.counted);
      return ErrWsSlowConsumer();
    }
    countLocked(it.counted);
    pending_.push_back(std::move(it));
    // The strand writes from now on; a direct send running hands over to it.
    const uint32_t was = st_.fetch_or(kStrand);
    if ((was & kDirect) || drainPosted_) return {};
    drainPosted_ = true;
    lk.unlock();
    postDrain();
    return {};
  }

  // On the strand: Beast's bytes, in order after the frames posted so far;
  // done gets the outcome once they are written. A close frame ends the data
  // frames. False once the connection takes no more bytes (closed, or its
  // last frame queued).
  bool appendRaw(Bytes bytes, bool closeFrame, std::function<void(Error)> done) {
    item it;
    it.counted = bytes.size();
    it.payload = std::make_shared<const Bytes>(std::move(bytes));
    it.done = std::move(done);
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (hardClosed_ || ending_) return false;
      if (closeFrame) closeDataLocked();
      takePendingLocked();
      countLocked(it.counted);
      st_.fetch_or(kStrand);
    }
    queue_.push_back(std::move(it));
    if (!writing_) writeBatch();
    return true;
  }

  // On the strand: a teardown waits for the queue to be written.
  asio::steady_timer& flushWait() { return flushWait_; }
  void teardownRequested() {
    teardown_ = true;
    if (!writing_ && queue_.empty() && !(st_.load() & kDirect)) flushWait_.cancel();
  }

  // Whether the handshake is over: from then on Beast writes only frames.
  // fd: the socket for direct sends (plain TCP), else -1.
  void opened(int fd) {
    open_.store(true);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lk(qmu_);
    if (dataClosed_) return;
    fd_ = fd;
    st_.fetch_and(~kNoDirect);
  }
  bool isOpen() const { return open_.load(); }

 protected:
  virtual std::shared_ptr<wsWriter> writerSelf() = 0;
  // On the strand: writes the buffers to the stream; calls written after.
  virtual void writeSome(const std::vector<asio::const_buffer>& bufs) = 0;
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
  void stopData(const Error& err, bool hard) {
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (err && !closeErr_) closeErr_ = err;
      closeDataLocked();
      if (hard) hardClosed_ = true;
    }
    // A direct send may be in its system call: it ends at once (it does not
    // wait) and hands over what is left.
    while (st_.load(std::memory_order_acquire) & kDirect) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lk(qmu_);
      takePendingLocked();
    }
    const Error why = closeErrOr(ErrWsNotConnected());
    // Taken from the back only: the batch in flight points into its items.
    // A frame partly written stays unless the socket goes (hard).
    const size_t firm = std::max(inFlight_, !hard && !queue_.empty() && queue_.front().off > 0 ? size_t(1) : 0);
    std::vector<item> tail;
    while (queue_.size() > firm) {
      tail.push_back(std::move(queue_.back()));
      queue_.pop_back();
    }
    std::vector<item> dropped;
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      if (!hard && !it->data) {
        queue_.push_back(std::move(*it));
      } else {
        dropped.push_back(std::move(*it));
      }
    }
    settleItems(dropped, why);
    if (hard) {
      ++deadlineGen_;
      deadline_.cancel();
      flushWait_.cancel();
    }
  }

  // On the strand: ends the connection's writing. Data frames not being
  // written go (failing with err), last (a frame, when given) is queued after
  // what stays, nothing is taken after it, and flushed() follows once all is
  // written. A failed or timed-out write calls failed() instead.
  void endAfter(const Error& err, std::optional<item> last) {
    stopData(err, false);
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (hardClosed_ || ending_) return;
      ending_ = true;
      if (last) countLocked(last->counted);
      st_.fetch_or(kStrand);
    }
    if (last) queue_.push_back(std::move(*last));
    if (!writing_) writeBatch();
  }

  Error closeErrOr(const Error& e) const {
    std::lock_guard<std::mutex> lk(qmu_);
    return closeErr_ ? closeErr_ : e;
  }
  void setCloseErr(const Error& e) {
    std::lock_guard<std::mutex> lk(qmu_);
    if (e && !closeErr_) closeErr_ = e;
  }

  // On the strand: the bytes the socket has taken so far (a stall shows as
  // no change).
  uint64_t progressed() const { return sentTotal_ + batchSent_; }

  // On the strand: the batch being written is over.
  void written(const beast::error_code& ec) {
    writing_ = false;
    if (!ec) sentTotal_ += batchBytes_;
    batchSent_ = 0;
    Error err;
    if (ec) err = closeErrOr(ec == asio::error::not_connected ? ErrWsNotConnected() : errOf(ec));
    settle(inFlight_, err);
    inFlight_ = 0;
    if (ec) {
      failed(err);
      return;
    }
    {
      std::lock_guard<std::mutex> lk(qmu_);
      takePendingLocked();
    }
    writeBatch();
  }

 private:
  static constexpr size_t kBatchBuffers = 64;
  static constexpr uint64_t kBatchBytes = 4 << 20;
  static constexpr uint32_t kDirect = 1;
  static constexpr uint32_t kStrand = 2;
  static constexpr uint32_t kNoDirect = 4;

  // Under qmu_: no data frame is taken from now on, none written directly.
  void closeDataLocked() {
    dataClosed_ = true;
    st_.fetch_or(kNoDirect);
  }

  // From any task: the frame goes out at once when the connection is idle;
  // what the socket does not take goes first in the queue. False when the
  // connection is not idle (the frame is to be queued).
  bool writeDirect(item& it) {
    uint32_t idle = 0;
    if (!st_.compare_exchange_strong(idle, kDirect, std::memory_order_acquire)) return false;
    const size_t plen = it.payload ? it.payload->size() : 0;
    iovec iov[2] = {{it.hdr.data(), it.hlen}, {const_cast<uint8_t*>(plen ? it.payload->data() : nullptr), plen}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = plen ? 2 : 1;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    const uint64_t sent = n > 0 ? uint64_t(n) : 0;
    if (sent == it.hlen + plen) {
      uint32_t mine = kDirect;
      if (!st_.compare_exchange_strong(mine, 0, std::memory_order_release)) handOver(nullptr);
      if (it.done) it.done(Error());
      return true;
    }
    // The rest (or the whole frame, after an error, which the strand's write
    // then meets and handles as any failed write).
    it.off = sent;
    handOver(&it);
    return true;
  }

  // From the task of a direct send that is over: rest (when given) is the
  // frame being written and goes first; the strand takes over when anything
  // waits.
  void handOver(item* rest) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (rest && !hardClosed_) {
        queued_ += rest->counted;
        head_ = rest->counted;
        partial_ = std::move(*rest);
        st_.fetch_or(kStrand);
      }
      const uint32_t was = st_.fetch_and(~kDirect, std::memory_order_release);
      if ((was & kStrand) && !drainPosted_) post = drainPosted_ = true;
    }
    if (post) postDrain();
  }

  void postDrain() {
    auto self = writerSelf();
    asio::post(strand_, [self] { self->drain(); });
  }

  // An item joins the accounting; the first of an empty queue is its head.
  void countLocked(uint64_t n) {
    if (queued_ == 0) head_ = n;
    queued_ += n;
  }

  // Under qmu_, on the strand: the posted frames join the queue, the rest
  // of a direct send first (nothing of the queue is being written then: the
  // strand does not write while a direct send runs).
  void takePendingLocked() {
    if (partial_) {
      queue_.push_front(std::move(*partial_));
      partial_.reset();
    }
    for (item& it : pending_) queue_.push_back(std::move(it));
    pending_.clear();
  }

  void drain() {
    {
      std::lock_guard<std::mutex> lk(qmu_);
      drainPosted_ = false;
      takePendingLocked();
    }
    if (!writing_) writeBatch();
  }

  // On the strand: the first n items of the queue leave it and its
  // accounting; each frame's waiter gets err.
  void settle(size_t n, const Error& err) {
    uint64_t bytes = 0;
    std::vector<std::function<void(Error)>> waiters;  // data frames have none
    for (size_t i = 0; i < n && !queue_.empty(); ++i) {
      bytes += queue_.front().counted;
      if (queue_.front().done) waiters.push_back(std::move(queue_.front().done));
      queue_.pop_front();
    }
    release(bytes, true);
    for (auto& w : waiters) w(err);
  }
  // On the strand: items taken out of the queue fail with err.
  void settleItems(std::vector<item>& items, const Error& err) {
    uint64_t bytes = 0;
    std::vector<std::function<void(Error)>> waiters;
    for (item& it : items) {
      bytes += it.counted;
      if (it.done) waiters.push_back(std::move(it.done));
    }
    items.clear();
    release(bytes, false);
    for (auto& w : waiters) w(err);
  }
  void release(uint64_t bytes, bool batch) {
    std::lock_guard<std::mutex> lk(qmu_);
    queued_ -= bytes;
    if (batch) inflight_ = 0;
    head_ = !queue_.empty() ? queue_.front().counted
            : partial_      ? partial_->counted
            : !pending_.empty() ? pending_.front().counted
                                : 0;
  }

  // On the strand: writes the queue's first frames in one go; with nothing
  // left the socket is the direct sends' again. On plain TCP a batch is first
  // offered to the socket without waiting: what it takes at once needs no
  // asynchronous write.
  void writeBatch() {
    bool now = fd_ >= 0;
    while (true) {
      if (queue_.empty()) {
        bool end = false;
        {
          std::lock_guard<std::mutex> lk(qmu_);
          // A direct send still runs: it hands over (and drains) when done.
          if (st_.load() & kDirect) return;
          if (!pending_.empty() || partial_) {
            takePendingLocked();
          } else {
            st_.fetch_and(~kStrand);
            end = ending_ && !hardClosed_ && !flushedCalled_;
            if (end) flushedCalled_ = true;
          }
        }
        if (queue_.empty()) {
          if (teardown_) flushWait_.cancel();
          if (end) flushed();
          return;
        }
      }
      {
        std::lock_guard<std::mutex> lk(qmu_);
        // Taken before the batch is built: no direct send starts from here on,
        // and one running now hands over when done.
        if (st_.fetch_or(kStrand) & kDirect) return;
        if (hardClosed_) return;
      }
      const auto [n, bytes] = buildBatch();
      if (now) {
        const uint64_t sent = sendNow();
        if (sent > 0) {
          advance(sent);
          if (sent < bytes) now = false;  // the socket is full: the rest waits for it
          std::lock_guard<std::mutex> lk(qmu_);
          takePendingLocked();
          continue;
        }
        now = false;
        (void)n;
      }
      writing_ = true;
      batchBytes_ = bytes;
      batchSent_ = 0;
      batchStart_ = std::chrono::steady_clock::now();
      armDeadline();
      writeSome(bufs_);
      return;
    }
  }

  // On the strand: the queue's first frames as the batch (bufs_, in flight
  // in the accounting); their count and bytes.
  std::pair<size_t, uint64_t> buildBatch() {
    bufs_.clear();
    uint64_t bytes = 0, counted = 0;
    size_t n = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
      item& it = queue_[i];
      const size_t plen = it.payload ? it.payload->size() : 0;
      const size_t hskip = std::min<uint64_t>(it.off, it.hlen);
      const size_t pskip = it.off - hskip;
      const size_t need = (it.hlen > hskip ? 1 : 0) + (plen > pskip ? 1 : 0);
      if (n > 0 && (bufs_.size() + need > kBatchBuffers || bytes >= kBatchBytes)) break;
      if (it.hlen > hskip) {
        // The queue may grow (and move its items) while the batch is written:
        // the headers go with the batch.
        uint8_t* h = hdrs_.data() + 14 * bufs_.size();
        std::memcpy(h, it.hdr.data() + hskip, it.hlen - hskip);
        bufs_.emplace_back(h, it.hlen - hskip);
      }
      if (plen > pskip) bufs_.emplace_back(it.payload->data() + pskip, plen - pskip);
      bytes += it.hlen + plen - it.off;
      counted += it.counted;
      ++n;
    }
    {
      std::lock_guard<std::mutex> lk(qmu_);
      inflight_ = counted;
    }
    inFlight_ = n;
    return {n, bytes};
  }

  // On the strand: one non-blocking send of the batch; the bytes taken (0
  // on any error, which the asynchronous write then meets).
  uint64_t sendNow() {
    std::array<iovec, kBatchBuffers> iov;
    for (size_t i = 0; i < bufs_.size(); ++i) {
      iov[i] = {const_cast<void*>(bufs_[i].data()), bufs_[i].size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = bufs_.size();
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? uint64_t(n) : 0;
  }

  // On the strand: sent bytes of the batch went out: the frames written
  // whole leave the queue, the next one keeps where it stopped.
  void advance(uint64_t sent) {
    sentTotal_ += sent;
    size_t whole = 0;
    for (size_t i = 0; i < inFlight_ && sent > 0; ++i) {
      item& it = queue_[i];
      const uint64_t left = it.hlen + (it.payload ? it.payload->size() : 0) - it.off;
      if (sent < left) {
        it.off += sent;
        break;
      }
      sent -= left;
      ++whole;
    }
    settle(whole, Error());
    inFlight_ = 0;
  }

  // One timer per connection: armed for the batch that starts while none is
  // armed, it checks the batch running when it fires and waits again for
  // that batch's own deadline, so frames cost no timer operation each.
  void armDeadline() {
    if (limits_.write_timeout.Nanoseconds() <= 0 || deadlineArmed_) return;
    deadlineArmed_ = true;
    const uint64_t gen = deadlineGen_;
    deadline_.expires_at(batchStart_ + limits_.write_timeout.Chrono());
    auto self = writerSelf();
    deadline_.async_wait([self, gen](const beast::error_code& ec) { self->onDeadline(ec, gen); });
  }
  void onDeadline(const beast::error_code& ec, uint64_t gen) {
    deadlineArmed_ = false;
    if (ec || gen != deadlineGen_ || !writing_) return;
    if (std::chrono::steady_clock::now() - batchStart_ >= limits_.write_timeout.Chrono()) {
      // A peer that stopped reading: give up the connection so that
      // nothing waits on it any longer.
      failed(Error::New(Sprintf("发送超时(%s)", limits_.write_timeout.String())));
      return;
    }
    armDeadline();
  }

  Strand strand_;
  const WsLimits limits_;
  std::atomic<bool> open_{false};
  mutable std::mutex qmu_;
  // Under qmu_:
  uint64_t queued_ = 0;    // payload bytes accepted and not yet written or failed
  uint64_t inflight_ = 0;  // of them, those of the batch being written
  uint64_t head_ = 0;      // those of the oldest item
  std::vector<item> pending_;
  std::optional<item> partial_;  // what a direct send left of its frame
  bool drainPosted_ = false;
  bool dataClosed_ = false;
  bool hardClosed_ = false;
  bool ending_ = false;  // endAfter: the last bytes are queued
  bool flushedCalled_ = false;
  Error closeErr_;
  std::atomic<uint32_t> st_{kNoDirect};  // who writes (see the top of the class)
  int fd_ = -1;                          // the socket of direct sends, set before they begin
  // On the strand only:
  itemRing<item> queue_;  // the batch in flight points into the payloads of its first items
  std::array<uint8_t, 14 * kBatchBuffers> hdrs_{};  // the headers of the batch in flight
  size_t inFlight_ = 0;
  bool writing_ = false;
  bool teardown_ = false;
  std::vector<asio::const_buffer> bufs_;
  uint64_t sentTotal_ = 0;   // bytes the socket took, batches over
  uint64_t batchBytes_ = 0;  // those of the batch being written
  std::chrono::steady_clock::time_point batchStart_;
 protected:
  uint64_t batchSent_ = 0;  // of them, taken so far (the write's completion condition)
 private:
  bool deadlineArmed_ = false;
  uint64_t deadlineGen_ = 0;
  asio::steady_timer deadline_{strand_};
  asio::steady_timer flushWait_{strand_, asio::steady_timer::time_point::max()};
};


}  // namespace ephgate::net::internal
