// WebSocket connections on Boost.Beast: the blocking face over the
// asynchronous stream, the dialer and the client connection wrapper.
//
// Every operation on a Beast stream runs on the connection's strand. A read
// waits for its completion. Beast reads and answers control frames; it writes
// into the connection's queue (through the stream wrapper wsSink), where our
// own frames are framed directly, so a poster never waits and the strand
// drains the queue in gathered writes, several frames per system call and
// one deadline per batch.
#include "net/ws/conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/task.h"
#include "logging/ilogger.h"
#include "net/http/server_internal.h"
#include "net/ws/conn_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

const Error& ErrWsNotConnected() {
  static const NoDestructor<Error> e(Error::New("尚未建立连接"));
  return *e;
}

const Error& ErrWsSlowConsumer() {
  static const NoDestructor<Error> e(Error::New("slow consumer"));
  return *e;
}

namespace {

// Bytes of incomplete messages of all connections, and the bound on them.
std::atomic<int64_t> g_messageHeld{0};
std::atomic<int64_t> g_messageBudget{int64_t(256) * 1024 * 1024};

// Counts n more bytes unless that would pass the budget.
bool holdMessageBytes(int64_t n) {
  const int64_t budget = g_messageBudget.load(std::memory_order_relaxed);
  int64_t cur = g_messageHeld.load(std::memory_order_relaxed);
  do {
    if (cur + n > budget) return false;
  } while (!g_messageHeld.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// Messages refused are told as the listener's refusals are: a line per
// reason at most every 10 s, with how many there were.
void noteMessageRefused(const std::string& peer, const Error& why) {
  internal::NoteConnRefusal("WebSocket connection closed: " + why.Text(), peer);
}

// The open connections, server and client side, each with its going-away
// close, for the stop; once that close has begun none opens any more.
struct openConns {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const void*, std::function<void()>> goAway;  // by connection
  bool closing = false;
};
openConns& liveConns() {
  static NoDestructor<openConns> l;
  return *l;
}

const Error& errGoingAway() {
  static const NoDestructor<Error> e(Error::New("going away"));
  return *e;
}

const Error& errReentry() {
  static const NoDestructor<Error> e(Error::New("发送失败,多线程重入!"));
  return *e;
}

// The I/O threads of client connections: made once, never stopped.
asio::io_context& clientIo() {
  static NoDestructor<asio::io_context> io(2);
  static const bool started = [] {
    static NoDestructor<asio::executor_work_guard<asio::io_context::executor_type>> guard(io->get_executor());
    for (int i = 0; i < 2; ++i) {
      // Without its I/O threads every dial would wait for ever.
      if (Error err = Go([] { io->run(); }, "ws-client-io")) {
        Panic(Any("net: cannot start a WebSocket client I/O thread: " + err.Text()));
      }
    }
    return true;
  }();
  (void)started;
  return *io;
}

// One warning line per period for one kind of warning, however many peers
// cause it: the first at once; those after it within the period are counted
// and the last of them is written with that count when the period is over
// (a timer), so a lone burst shows whole and the next line waits its turn.
class warnLimiter {
 public:
  // Writes the line, standing for n warnings.
  using Line = std::function<void(int64_t n)>;

  explicit warnLimiter(Duration period) : period_(period) {}

  void note(Line line) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (pending_ == 0 && (!lined_ || now - lineAt_ >= period_.Chrono())) {
      lined_ = true;
      lineAt_ = now;
      lk.unlock();
      line(1);
      return;
    }
    ++pending_;
    last_ = std::move(line);
    if (!armed_) armLocked(lineAt_ + period_.Chrono());
  }

  // A new period from now on: the pending line goes at once, the next
  // warning's right after it.
  void restart(Duration period) {
    std::lock_guard<std::mutex> lk(mu_);
    period_ = period;
    lined_ = false;
    if (pending_ > 0) armLocked(std::chrono::steady_clock::now());
  }

  // Writes the pending line now, the timer's or not: the stop leaves no
  // timer to do it.
  void flushPending() {
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gen = gen_;
    }
    flush(gen);
  }

 private:
  void armLocked(std::chrono::steady_clock::time_point at) {
    armed_ = true;
    const uint64_t gen = ++gen_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen](const beast::error_code& ec) {
      if (!ec) flush(gen);
    });
  }
  void flush(uint64_t gen) {
    Line line;
    int64_t n = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (gen != gen_) return;
      ++gen_;  // a timer still armed finds nothing of its own
      armed_ = false;
      if (pending_ == 0) return;
      n = pending_;
      pending_ = 0;
      line = std::move(last_);
      last_ = nullptr;
      if (lined_) lineAt_ = std::chrono::steady_clock::now();
    }
    line(n);
  }

  std::mutex mu_;
  Duration period_;
  bool lined_ = false;  // lineAt_ holds the last line's time
  std::chrono::steady_clock::time_point lineAt_;
  int64_t pending_ = 0;
  Line last_;
  bool armed_ = false;
  uint64_t gen_ = 0;
  asio::steady_timer timer_{clientIo()};
};

warnLimiter& slowConsumerLines() {
  static NoDestructor<warnLimiter> l(10 * Second);
  return *l;
}

Error errOf(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::error::timeout) {
    if (ec == beast::error::timeout) return Error::New("timeout");
    return ErrEOF;
  }
  return Error::New(ec.message());
}

std::span<const uint8_t> viewOf(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const uint8_t*>(d.data()), d.size()};
}

// The items of a connection's queue in reused storage: a ring that grows to
// the most items ever waiting and keeps that room, so that a frame queued in
// the steady state costs no allocation.
template <class T>
class itemRing {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[n_ - 1]; }
  void push_back(T&& v) {
    grow();
    (*this)[n_] = std::move(v);
    ++n_;
  }
  void push_front(T&& v) {
    grow();
    head_ = (head_ + buf_.size() - 1) & (buf_.size() - 1);
    ++n_;
    front() = std::move(v);
  }
  void pop_front() {
    front() = T();
    head_ = (head_ + 1) & (buf_.size() - 1);
    --n_;
  }
  void pop_back() {
    back() = T();
    --n_;
  }

 private:
  void grow() {
    if (n_ < buf_.size()) return;
    std::vector<T> b(std::max<size_t>(8, buf_.size() * 2));
    for (size_t i = 0; i < n_; ++i) b[i] = std::move((*this)[i]);
    buf_.swap(b);
    head_ = 0;
  }
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t n_ = 0;
};

// The frames a connection has still to write. A frame posted while the
// connection is idle (nothing queued, no write running) is written at once
// on the poster's task with one non-blocking send, where the stream is plain
// TCP; what the socket does not take of it, and every frame posted while a
// write runs, is queued and drained on the connection's strand. Posters
// append to `pending_` under a lock and, when no drain is due yet, post one;
// the drain moves them to the strand's queue and writes as many as fit in one
// gathered write (one deadline per batch). Beast's own bytes (the handshake
// answer, pongs, close frames) come through the stream wrapper below into the
// same queue, so nothing interleaves on the socket.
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

// The buffers of a batch as the write sees them, without a copy of their
// list: they stay in place until the write is over.
struct bufferView {
  const asio::const_buffer* b;
  size_t n;
  const asio::const_buffer* begin() const { return b; }
  const asio::const_buffer* end() const { return b + n; }
};

// Completion condition of a batch: each system call takes as much as the
// socket's buffer does (asio's own conditions stop each call at 64 KiB).
// It is asked before each call (on the strand) with the bytes taken so far,
// which it keeps in *sent.
struct wholeWrites {
  uint64_t* sent;
  size_t operator()(const beast::error_code& ec, size_t n) const {
    *sent = n;
    return ec ? 0 : size_t(1) << 30;
  }
};

// The stream Beast's WebSocket layer runs on: reads go to the socket (or TLS
// stream) S, writes into the connection's queue, so Beast's own frames and
// ours share one writer.
template <class S>
class wsSink {
 public:
  using executor_type = typename S::executor_type;
  using next_layer_type = S;

  template <class... A>
  explicit wsSink(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  S& next_layer() noexcept { return next_; }
  const S& next_layer() const noexcept { return next_; }
  void setWriter(wsWriter* w) { writer_ = w; }
  wsWriter* writer() const { return writer_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& b, Handler&& h) {
    return next_.async_read_some(b, std::forward<Handler>(h));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          Bytes bytes(asio::buffer_size(b));
          asio::buffer_copy(asio::buffer(bytes), b);
          const size_t n = bytes.size();
          const bool close = writer_->isOpen() && n > 0 && (bytes[0] & 0x0f) == WsCloseMessage;
          // Beast's write is over once its bytes are written, as on a socket:
          // its reader sends the pong of a ping before it reads on, so a peer
          // that pings and does not read is held back by TCP.
          auto h = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
          auto done = [ex = next_.get_executor(), h, n](Error err) {
            const beast::error_code ec = err ? beast::error_code(asio::error::broken_pipe) : beast::error_code();
            asio::post(ex, beast::bind_front_handler(std::move(*h), ec, ec ? 0 : n));
          };
          if (!writer_->appendRaw(std::move(bytes), close, done)) done(ErrWsNotConnected());
        },
        h, b);
  }

 private:
  S next_;
  wsWriter* writer_ = nullptr;
};

// Beast tears the connection down after a close handshake: once the queue
// (the close frame in it) is written, as the stream S does.
template <class S>
void teardown(beast::role_type, wsSink<S>& s, beast::error_code& ec) {
  beast::get_lowest_layer(s).socket().close(ec);
}
template <class S, class Handler>
void async_teardown(beast::role_type role, wsSink<S>& s, Handler&& h) {
  s.writer()->flushWait().async_wait([role, &s, h = std::forward<Handler>(h)](const beast::error_code&) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(h));
  });
  s.writer()->teardownRequested();
}

// The header of one frame we write: final bit set, masked with a fresh key
// for client connections (mask set: the key goes to mask).
uint8_t frameHeader(std::array<uint8_t, 14>& h, int type, uint64_t n, const uint8_t* mask) {
  h[0] = uint8_t(0x80 | type);
  uint8_t len;
  if (n < 126) {
    h[1] = uint8_t(n);
    len = 2;
  } else if (n <= 0xffff) {
    h[1] = 126;
    h[2] = uint8_t(n >> 8);
    h[3] = uint8_t(n);
    len = 4;
  } else {
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = uint8_t(n >> (56 - 8 * i));
    len = 10;
  }
  if (mask) {
    h[1] |= 0x80;
    std::memcpy(h.data() + len, mask, 4);
    len += 4;
  }
  return len;
}

// One connection over the stream type S (plain TCP or TLS over TCP).
template <class S>
class beastWsConn final : public WsConn, private wsWriter {
 public:
  // A client connection to be dialled on the client I/O threads.
  beastWsConn(Strand strand, std::shared_ptr<ssl::context> ctx, const WsLimits& limits)
      : wsWriter(strand, limits), ctx_(std::move(ctx)), ws_(makeStream(strand, ctx_.get())), client_(true) {
    setup();
  }
  // A server connection over an accepted socket, counted in the listener's
  // bounds while `counted` is held.
  beastWsConn(tcp::socket&& s, const WsLimits& limits, std::shared_ptr<void> counted)
      : wsWriter(asio::make_strand(s.get_executor()), limits),
        ws_(makeServerStream(std::move(s), strand())),
        counted_(std::move(counted)) {
    setup();
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  // Whatever ends a connection, its message leaves the budget.
  ~beastWsConn() override {
    if (held_ > 0) g_messageHeld.fetch_sub(int64_t(held_), std::memory_order_relaxed);
    leaveOpen();
  }

  static std::string endpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  websocket::stream<wsSink<S>>& ws() { return ws_; }
  using wsWriter::strand;

  // On the strand, the handshake over: the connection is open, and among the
  // open ones until its socket goes; once the stop's close has begun it is
  // closed going away at once (false).
  bool opened() {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      wsWriter::opened(beast::get_lowest_layer(ws_).socket().native_handle());
    } else {
      wsWriter::opened(-1);  // TLS: every frame through the stream
    }
    openConns& l = liveConns();
    std::weak_ptr<beastWsConn> weak = std::static_pointer_cast<beastWsConn>(shared_from_this());
    {
      std::lock_guard<std::mutex> lk(l.mu);
      if (!l.closing) {
        l.goAway[this] = [weak] {
          if (auto self = weak.lock()) asio::dispatch(self->strand(), [self] { self->goAway(); });
        };
        return true;
      }
    }
    goAway();
    return false;
  }
  void setLocation(std::string url, std::string remote) {
    location_ = std::move(url);
    remote_ = std::move(remote);
  }

  Frame Read() override {
    bool expected = false;
    if (!reading_.compare_exchange_strong(expected, true)) return {0, {}, Error::New("concurrent read")};
    auto p = std::make_shared<std::promise<Frame>>();
    auto f = p->get_future();
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand(), [self, p] {
      if (self->closed_) {
        p->set_value({0, {}, self->closeErrOr(ErrEOF)});
        return;
      }
      self->readWait_ = p;
      self->rbuf_.clear();
      self->readSome(p);
    });
    Frame fr = f.get();
    reading_.store(false);
    return fr;
  }

  Error Write(int type, std::span<const uint8_t> payload) override {
    if (type == WsPingMessage || type == WsPongMessage) {
      if (payload.size() > 125) return Error::New("control frame payload above 125 bytes");
    } else if (type != WsTextMessage && type != WsBinaryMessage && type != WsCloseMessage) {
      return Error::New(Sprintf("unsupported frame type %d", type));
    }
    std::promise<Error> p;
    auto f = p.get_future();
    auto done = [&p](Error e) { p.set_value(std::move(e)); };
    if (type == WsCloseMessage) {
      if (closed_) return closeErrOr(ErrWsNotConnected());
      std::string reason(reinterpret_cast<const char*>(payload.data()), std::min<size_t>(payload.size(), 123));
      auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
      asio::dispatch(strand(), [self, reason = std::move(reason), done] {
        if (self->closed_) return done(self->closeErrOr(ErrWsNotConnected()));
        websocket::close_reason cr(websocket::close_code::normal);
        cr.reason = reason;
        self->ws_.async_close(cr, [self, done](const beast::error_code& ec) {
          done(ec ? self->closeErrOr(errOf(ec)) : Error());
        });
      });
      return f.get();
    }
    Error err = enqueue(frameOf(type, std::make_shared<const Bytes>(payload.begin(), payload.end()), done));
    if (err) return err;
    return f.get();
  }

  Error Post(int type, WsPayload payload) override {
    if (type != WsTextMessage && type != WsBinaryMessage) return Error::New(Sprintf("unsupported frame type %d", type));
    if (!payload) payload = std::make_shared<const Bytes>();
    return enqueue(frameOf(type, std::move(payload), nullptr));
  }

  void Close() override { closeWith({}); }
  // Closes on the strand; a read that fails from now on reports why (when
  // given). A plain Close while the last frames go out (a slow consumer's
  // close frame, a refused handshake's answer) leaves the socket to that end,
  // which is bounded by the write time-out and the linger.
  void closeWith(Error why) {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand(), [self, why = std::move(why)] {
      self->setCloseErr(why);
      self->closed_ = true;
      if (!why && self->goingAway_) return;
      self->closeNow();
    });
  }

  // After a refused handshake: the answer Beast queued reaches the peer
  // before the socket closes.
  void endRefused() {
    closed_ = true;
    goingAway_ = true;
    endAfter(Error::New("handshake refused"), std::nullopt);
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocationURL() const override { return location_; }
  void SetControlCallback(std::function<void()> fn) override { onControl_ = std::move(fn); }

 private:
  static websocket::stream<wsSink<S>> makeStream(Strand strand, ssl::context* ctx) {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      return websocket::stream<wsSink<S>>(strand);
    } else {
      return websocket::stream<wsSink<S>>(strand, *ctx);
    }
  }
  static websocket::stream<wsSink<S>> makeServerStream(tcp::socket&& s, Strand strand) {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      // Move the descriptor onto the connection's strand.
      const auto proto = s.local_endpoint().protocol();
      tcp::socket on(strand, proto, s.release());
      return websocket::stream<wsSink<S>>(std::move(on));
    } else {
      static_assert(std::is_same_v<S, beast::tcp_stream>, "server connections are plain TCP");
    }
  }
  void setup() {
    ws_.next_layer().setWriter(this);
    ws_.read_message_max(limits().read_message_max);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (onControl_) onControl_();
    });
  }

  // A frame of ours for the queue; client frames are masked into a copy.
  item frameOf(int type, WsPayload payload, std::function<void(Error)> done) {
    item it;
    it.counted = payload->size();
    it.data = type == WsTextMessage || type == WsBinaryMessage;
    it.done = std::move(done);
    if (client_) {
      thread_local std::mt19937 rng{std::random_device{}()};
      const uint32_t key = rng();
      uint8_t mask[4];
      std::memcpy(mask, &key, 4);
      it.hlen = frameHeader(it.hdr, type, payload->size(), mask);
      Bytes masked(*payload);
      for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i & 3];
      it.payload = std::make_shared<const Bytes>(std::move(masked));
    } else {
      it.hlen = frameHeader(it.hdr, type, payload->size(), nullptr);
      it.payload = std::move(payload);
    }
    return it;
  }

  std::shared_ptr<wsWriter> writerSelf() override {
    return std::shared_ptr<wsWriter>(shared_from_this(), static_cast<wsWriter*>(this));
  }
  void writeSome(const std::vector<asio::const_buffer>& bufs) override {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    auto done = [self](const beast::error_code& ec, size_t) { self->written(ec); };
    // Plain TCP straight to the socket; TLS through its stream.
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      asio::async_write(beast::get_lowest_layer(ws_).socket(), bufferView{bufs.data(), bufs.size()}, wholeWrites{&batchSent_},
                        std::move(done));
    } else {
      asio::async_write(ws_.next_layer().next_layer(), bufferView{bufs.data(), bufs.size()}, wholeWrites{&batchSent_},
                        std::move(done));
    }
  }
  void failed(const Error& err) override { closeWith(err); }

  // On the strand: the socket goes now; pending operations fail.
  void closeNow() {
    stopData(Error(), true);
    lingerTimer_.cancel();
    dropMessage();
    beast::get_lowest_layer(ws_).close();
    counted_.reset();
    leaveOpen();
  }

  // On the strand: the stop's close (closeAs with 1001).
  void goAway() { closeAs(errGoingAway(), websocket::close_code::going_away); }

  void leaveOpen() {
    openConns& l = liveConns();
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.goAway.erase(this) > 0 && l.goAway.empty()) l.cv.notify_all();
  }

  // On the strand: the reader is told why (when it waits) and its Beast
  // read left running; the message it gathered goes.
  void endRead() {
    dropMessage();
    if (auto p = std::move(readWait_)) p->set_value({0, {}, closeErrOr(ErrEOF)});
  }

  // On the strand: reads on for the read p. The bytes of a message that takes
  // more than one read gather in msg_, counted in the process's budget and
  // under the message deadline; rbuf_ takes one read at a time.
  void readSome(const std::shared_ptr<std::promise<Frame>>& p) {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    beastReading_ = true;
    ws_.async_read_some(rbuf_, kReadChunk, [self, p](const beast::error_code& ec, size_t) {
      self->beastReading_ = false;
      if (self->lingering_) {
        // After our last frame: the peer answered or left, or sends on.
        if (ec) return self->closeNow();
        return self->drainToEnd();
      }
      if (self->readWait_ != p) return self->dropMessage();
      if (!ec && !self->ws_.is_message_done()) {
        if (self->gather()) self->readSome(p);
        return;
      }
      self->readWait_.reset();
      Frame fr;
      if (ec) {
        // A connection given up by a timed-out write tells its reader why.
        fr.err = self->closeErrOr(errOf(ec));
      } else {
        auto v = viewOf(self->rbuf_);
        fr.type = self->ws_.got_text() ? WsTextMessage : WsBinaryMessage;
        if (self->msgOpen_) {
          self->msg_.insert(self->msg_.end(), v.begin(), v.end());
          fr.payload = std::move(self->msg_);
        } else {
          fr.payload.assign(v.begin(), v.end());
        }
        self->rbuf_.clear();
      }
      self->dropMessage();
      p->set_value(std::move(fr));
    });
  }

  // On the strand: the bytes of the last read join the message being
  // gathered; false when that closed the connection (over the budget).
  bool gather() {
    auto v = viewOf(rbuf_);
    if (!v.empty()) {
      if (!holdMessageBytes(int64_t(v.size()))) {
        static const NoDestructor<Error> over(Error::New("incomplete messages over budget"));
        refuse(*over, websocket::close_code::too_big);
        return false;
      }
      held_ += v.size();
      msg_.insert(msg_.end(), v.begin(), v.end());
      rbuf_.clear();
    }
    if (!msgOpen_) {
      msgOpen_ = true;
      msgStart_ = std::chrono::steady_clock::now();
      armMessageDeadline();
    }
    return true;
  }

  // On the strand: the message being gathered goes and leaves the budget.
  void dropMessage() {
    if (held_ > 0) g_messageHeld.fetch_sub(int64_t(held_), std::memory_order_relaxed);
    held_ = 0;
    msgOpen_ = false;
    Bytes().swap(msg_);
  }

  // One timer per connection: armed for the message that starts while none
  // is armed, it checks the message gathered when it fires and waits again
  // for that message's own deadline, so messages cost no timer operation
  // each. It does not keep the connection.
  void armMessageDeadline() {
    const Duration limit = limits().message_timeout;
    if (limit.Nanoseconds() <= 0 || msgTimerArmed_) return;
    msgTimerArmed_ = true;
    msgTimer_.expires_at(msgStart_ + limit.Chrono());
    std::weak_ptr<beastWsConn> weak = std::static_pointer_cast<beastWsConn>(shared_from_this());
    msgTimer_.async_wait([weak](const beast::error_code& ec) {
      if (auto self = weak.lock()) self->onMessageDeadline(ec);
    });
  }
  void onMessageDeadline(const beast::error_code& ec) {
    msgTimerArmed_ = false;
    if (ec || !msgOpen_ || closed_) return;
    if (std::chrono::steady_clock::now() - msgStart_ >= limits().message_timeout.Chrono()) {
      static const NoDestructor<Error> late(Error::New("message timeout"));
      refuse(*late, websocket::close_code::policy_error);
      return;
    }
    armMessageDeadline();
  }

  // On the strand: the peer broke a bound of what it sends (closeAs, and a
  // warning at most every 10 s).
  void refuse(const Error& why, uint16_t code) {
    noteMessageRefused(remote_, why);
    closeAs(why, code);
  }

  // On the strand: the connection ends as the peer broke a bound: the data
  // frames not being written go, the reader leaves with why, the peer gets
  // the close frame (code, why's text) after the frames being written, never
  // a frame cut short, and the socket goes once that frame is written and
  // answered, kRefusedEnd after it is written at the latest. A peer that
  // takes nothing for kRefusedEnd before that loses its socket then: it would
  // never get the close frame (the write time-out bounds one that takes a
  // little at a time).
  void closeAs(const Error& why, uint16_t code) {
    if (closed_) return endRead();
    setCloseErr(why);
    closed_ = true;
    goingAway_ = true;
    endRead();
    const std::string text = why.Text();
    Bytes frame{uint8_t(code >> 8), uint8_t(code)};
    frame.insert(frame.end(), text.begin(), text.end());
    endSet_ = true;  // before the close frame is queued: it may be written at once (flushed)
    endAfter(why, frameOf(WsCloseMessage, std::make_shared<const Bytes>(std::move(frame)), nullptr));
    closeWhenStalled();
  }

  // On the strand: until our last bytes are written, the socket goes when
  // the peer has taken none of them for kRefusedEnd.
  void closeWhenStalled() {
    if (lingering_) return;
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    lingerTimer_.expires_after(kRefusedEnd.Chrono());
    lingerTimer_.async_wait([self, mark = progressed()](const beast::error_code& ec) {
      if (ec || self->lingering_) return;
      if (self->progressed() == mark) return self->closeNow();
      self->closeWhenStalled();
    });
  }

  // On the strand: our last bytes are written. The peer gets the end of the
  // stream after them and our reader leaves at once; the socket closes when
  // the peer answers or leaves, at the latest after the write time-out
  // (closing while the peer still takes our last bytes could reset the
  // connection and lose them).
  void flushed() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
    lingering_ = true;
    if (beastReading_) {
      endRead();  // its Beast read goes on and sees the peer's end
    } else {
      drainToEnd();
    }
    if (endSet_) {
      // Closed for a broken bound: the socket's end is near; what the kernel
      // holds still goes out before its end (no reset: nothing is unread).
      closeWithin(kRefusedEnd);
    } else {
      closeWithin(limits().write_timeout.Nanoseconds() > 0 ? limits().write_timeout : 30 * Second);
    }
  }
  // On the strand: the socket goes after d at the latest.
  void closeWithin(Duration d) {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    lingerTimer_.expires_after(d.Chrono());
    lingerTimer_.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->closeNow();
    });
  }
  // On the strand, without a read running: reads and drops what the peer
  // still sends until it ends, in the read buffer (a peer closed for sending
  // too much may send on at full speed until the socket goes).
  void drainToEnd() {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    rbuf_.clear();
    beast::get_lowest_layer(ws_).socket().async_read_some(rbuf_.prepare(kDrainChunk),
                                                          [self](const beast::error_code& ec, size_t) {
                                                            if (ec) return self->closeNow();
                                                            self->drainToEnd();
                                                          });
  }

  // From any task: the queue would pass its bound. The connection ends with
  // 1008 "slow consumer" (closeAs); its reader leaving at once, its owner
  // drops the subscriptions now. Peers that stop reading together (a stalled
  // network, a flood of subscribers that never read) give one line per 10 s.
  void slowConsumer(uint64_t queued) override {
    bool expected = false;
    if (!slow_.compare_exchange_strong(expected, true)) return;
    slowConsumerLines().note([peer = remote_, queued, max = limits().send_queue_max](int64_t n) {
      logging::DefaultILogger()->WarnTypef(
          "", "WebSocket连接[%s]发送队列积压%d字节,超过上限%d字节,以1008 slow consumer关闭 (%d since the last line)", peer,
          Any::Uint64(queued), Any::Uint64(max), n);
    });
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    // Posted: the poster may be inside one of Beast's own writes.
    asio::post(strand(), [self] { self->closeAs(ErrWsSlowConsumer(), websocket::close_code::policy_error); });
  }

  // How long the socket of a connection closed for a broken bound may stay.
  static constexpr Duration kRefusedEnd = Second;
  // The most bytes one read of a message takes.
  static constexpr size_t kReadChunk = 64 * 1024;
  // What one read of a closing connection drops.
  static constexpr size_t kDrainChunk = 16 * 1024;

  std::shared_ptr<ssl::context> ctx_;
  websocket::stream<wsSink<S>> ws_;
  const bool client_ = false;
  beast::flat_buffer rbuf_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> slow_{false};
  // On the strand only:
  bool goingAway_ = false;  // the last frames go out (endAfter)
  bool lingering_ = false;  // flushed: the socket waits for the peer's end
  bool endSet_ = false;     // closed for a broken bound: the socket's end is near (closeAs)
  bool beastReading_ = false;  // a Beast read is running (it may outlive readWait_)
  // The message being gathered (more than one read so far): its bytes but
  // those of the last read, those counted in the budget, when it began.
  Bytes msg_;
  uint64_t held_ = 0;
  bool msgOpen_ = false;
  std::chrono::steady_clock::time_point msgStart_;
  bool msgTimerArmed_ = false;
  asio::steady_timer msgTimer_{strand()};
  std::shared_ptr<std::promise<Frame>> readWait_;  // the read in progress
  asio::steady_timer lingerTimer_{strand()};
  std::function<void()> onControl_;
  std::string location_;
  std::string remote_;
  std::shared_ptr<void> counted_;  // in the listener's bounds until the socket is closed (strand)
};

using plainConn = beastWsConn<beast::tcp_stream>;
using tlsConn = beastWsConn<beast::ssl_stream<beast::tcp_stream>>;

struct parsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

std::pair<parsedURL, Error> parseURL(std::string_view url) {
  parsedURL u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return {u, Error::New(Sprintf("不支持的WebSocket地址:%s", std::string(url)))};
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target.insert(0, "/");
  if (const size_t at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
  std::string_view host = hostport, port;
  if (hostport.starts_with("[")) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return {u, Error::New(Sprintf("不支持的WebSocket地址:%s", std::string(url)))};
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return {u, Error::New(Sprintf("不支持的WebSocket地址:%s", std::string(url)))};
      port = hostport.substr(close + 2);
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return {u, Error::New(Sprintf("不支持的WebSocket地址:%s", std::string(url)))};
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.hostHeader = std::string(hostport);
  return {u, {}};
}

// The steps of one dial on the connection's strand; done is called once.
template <class C>
struct dialOp : std::enable_shared_from_this<dialOp<C>> {
  std::shared_ptr<C> conn;
  parsedURL url;
  std::string origin;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::promise<Error> result;
  bool finished = false;
  bool aborted = false;

  dialOp(std::shared_ptr<C> c, parsedURL u, std::string o)
      : conn(std::move(c)), url(std::move(u)), origin(std::move(o)), resolver(conn->strand()), deadline(conn->strand()) {}

  void start(Duration timeout) {
    auto self = this->shared_from_this();
    deadline.expires_after(timeout.Chrono());
    deadline.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->abort(Error::New("连接超时"));
    });
    resolver.async_resolve(url.host, url.port, [self](const beast::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return self->finish(errOf(ec));
      if (self->finished) return;
      beast::get_lowest_layer(self->conn->ws()).async_connect(
          r, [self](const beast::error_code& ec, const tcp::endpoint& ep) { self->connected(ec, ep); });
    });
  }
  // From the strand: ends every step in progress.
  void abort(Error why) {
    if (finished) return;
    aborted = true;
    resolver.cancel();
    beast::get_lowest_layer(conn->ws()).close();
    finish(std::move(why));
  }
  void connected(const beast::error_code& ec, const tcp::endpoint& ep) {
    if (finished) return;
    if (ec) return finish(errOf(ec));
    conn->setLocation("", C::endpointText(ep));
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<C, tlsConn>) {
      auto& tls = conn->ws().next_layer().next_layer();
      beast::error_code ignored;
      // Server names go out as SNI; address literals do not.
      asio::ip::make_address(url.host, ignored);
      if (ignored && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        return finish(Error::New("TLS: SNI rejected"));
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      tls.async_handshake(ssl::stream_base::client, [self](const beast::error_code& ec) {
        if (self->finished) return;
        if (ec) return self->finish(Error::New("TLS: " + ec.message()));
        self->handshake();
      });
    } else {
      handshake();
    }
  }
  void handshake() {
    auto self = this->shared_from_this();
    auto& ws = conn->ws();
    ws.set_option(websocket::stream_base::decorator(
        [o = origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    ws.async_handshake(url.hostHeader, url.target, [self](const beast::error_code& ec) {
      if (self->finished) return;
      if (ec) return self->finish(Error::New("handshake: " + ec.message()));
      // The stop began meanwhile: the connection is closing going away (its
      // close frame on the way), not one to hand back.
      if (!self->conn->opened()) return self->finish(errGoingAway(), false);
      self->finish({});
    });
  }
  // cut: an error closes the socket at once.
  void finish(Error err, bool cut = true) {
    if (finished) return;
    finished = true;
    deadline.cancel();
    if (err && cut && !aborted) beast::get_lowest_layer(conn->ws()).close();
    result.set_value(std::move(err));
  }
};

template <class C>
Error runDial(const std::shared_ptr<C>& conn, const parsedURL& u, const std::string& origin, Duration timeout,
              WsDialCancel* cancel) {
  auto op = std::make_shared<dialOp<C>>(conn, u, origin);
  auto f = op->result.get_future();
  if (cancel) {
    bool already = false;
    wsDialAccess::arm(*cancel, [op] { asio::dispatch(op->conn->strand(), [op] { op->abort(Error::New("连接已取消")); }); },
                      already);
    if (already) return Error::New("连接已取消");
  }
  asio::dispatch(conn->strand(), [op, timeout] { op->start(timeout); });
  Error err = f.get();
  if (cancel) wsDialAccess::disarm(*cancel);
  return err;
}

}  // namespace

void wsDialAccess::arm(WsDialCancel& c, std::function<void()> abort, bool& cancelled) {
  std::lock_guard<std::mutex> lk(c.mu_);
  cancelled = c.cancelled_;
  if (!cancelled) c.abort_ = std::move(abort);
}
void wsDialAccess::disarm(WsDialCancel& c) {
  std::function<void()> drop;
  std::lock_guard<std::mutex> lk(c.mu_);
  drop.swap(c.abort_);
}

void WsDialCancel::Cancel() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cancelled_ = true;
    fn.swap(abort_);
  }
  if (fn) fn();
}
void WsDialCancel::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  cancelled_ = false;
}
bool WsDialCancel::Cancelled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return cancelled_;
}

namespace {

std::mutex gCAMu;
std::string gCAFile;

std::string defaultCAFile() {
  std::lock_guard<std::mutex> lk(gCAMu);
  return gCAFile;
}

// A client TLS context trusting the system's CAs and the file (when given).
std::pair<std::shared_ptr<ssl::context>, Error> clientContext(const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) return {nullptr, Error::New("TLS: CA file " + caFile + ": " + ec.message())};
  }
  return {ctx, {}};
}

}  // namespace

Error SetDefaultWsCAFile(const std::string& path) {
  if (!path.empty()) {
    if (Error err = clientContext(path).second) return err;
  }
  std::lock_guard<std::mutex> lk(gCAMu);
  gCAFile = path;
  return {};
}

std::pair<WsConnPtr, Error> WsDial(const std::string& url, const std::string& origin, const WsDialOptions& opts,
                                   WsDialCancel* cancel) {
  auto [u, perr] = parseURL(url);
  if (perr) return {nullptr, perr};
  {
    openConns& l = liveConns();
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.closing) return {nullptr, errGoingAway()};
  }
  auto strand = asio::make_strand(asio::any_io_executor(clientIo().get_executor()));
  if (!u.tls) {
    auto c = std::make_shared<plainConn>(strand, nullptr, opts.limits);
    Error err = runDial(c, u, origin, opts.timeout, cancel);
    if (err) return {nullptr, err};
    c->setLocation(url, c->RemoteAddr());
    return {c, {}};
  }
  auto [ctx, cerr] = clientContext(opts.ca_file.empty() ? defaultCAFile() : opts.ca_file);
  if (cerr) return {nullptr, cerr};
  auto c = std::make_shared<tlsConn>(strand, ctx, opts.limits);
  Error err = runDial(c, u, origin, opts.timeout, cancel);
  if (err) return {nullptr, err};
  c->setLocation(url, c->RemoteAddr());
  return {c, {}};
}

std::pair<WsConnPtr, Error> wsAcceptTaken(std::unique_ptr<internal::TakenStream> ts, const WsLimits& limits) {
  if (!ts) return {nullptr, Error::New("no stream to take over")};
  if (ts->buffer.size() != 0) {
    // A client sends frames only after the server's handshake answer.
    beast::error_code ec;
    ts->socket.close(ec);
    return {nullptr, Error::New("bytes before the handshake answer")};
  }
  auto c = std::make_shared<plainConn>(std::move(ts->socket), limits, std::move(ts->counted));
  std::promise<beast::error_code> p;
  auto f = p.get_future();
  auto* req = &ts->request;
  asio::dispatch(c->strand(), [c, req, &p] {
    c->ws().async_accept(*req, [c, &p](const beast::error_code& ec) {
      if (ec) {
        c->endRefused();
      } else {
        c->opened();
      }
      p.set_value(ec);
    });
  });
  const auto wait = limits.write_timeout.Nanoseconds() > 0 ? limits.write_timeout.Chrono()
                                                            : std::chrono::nanoseconds(INT64_MAX / 2);
  if (f.wait_for(wait) != std::future_status::ready) {
    c->Close();
    f.wait();
    return {nullptr, Error::New("handshake timed out")};
  }
  if (beast::error_code ec = f.get()) return {nullptr, Error::New("handshake: " + ec.message())};
  return {c, {}};
}

void wsRestartSlowConsumerWarnings(Duration period) { slowConsumerLines().restart(period); }

int64_t CloseAllWsConns(Duration wait) {
  openConns& l = liveConns();
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.closing = true;
    for (const auto& [conn, close] : l.goAway) closes.push_back(close);
  }
  for (const auto& close : closes) close();
  int64_t left = 0;
  {
    std::unique_lock<std::mutex> lk(l.mu);
    CondWaitFor(l.cv, lk, wait, [&] { return l.goAway.empty(); });
    left = int64_t(l.goAway.size());
  }
  // The process ends after this: the warnings counted for the period's end
  // are written now.
  slowConsumerLines().flushPending();
  return left;
}

void wsReopenAfterCloseAll() {
  openConns& l = liveConns();
  std::lock_guard<std::mutex> lk(l.mu);
  l.closing = false;
}

void SetWsMessageBudget(int64_t bytes) {
  g_messageBudget.store(bytes > 0 ? bytes : std::numeric_limits<int64_t>::max());
}
int64_t WsMessageBytesHeld() { return g_messageHeld.load(); }

std::string WsOriginFromURL(std::string_view url) {
  std::string scheme = "http://";
  std::string_view rest = url;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    scheme = "https://";
    rest = url.substr(6);
  }
  return scheme + std::string(rest.substr(0, rest.find('/')));
}

WsConn::Frame ReceiveMessage(const WsConnPtr& conn) {
  if (!conn) return {0, {}, ErrWsNotConnected()};
  return conn->Read();
}

Error SendWsMessage(const WsConnPtr& conn, int type, std::span<const uint8_t> payload) {
  if (!conn) return ErrWsNotConnected();
  return conn->Write(type, payload);
}

WsConnEx::WsConnEx(WsConnPtr c) : conn(std::move(c)) {
  lastRecvT.StoreNow();
  if (conn) conn->SetControlCallback([this] { lastRecvT.StoreNow(); });
}

WsConn::Frame WsConnEx::ReceiveMessage() {
  WsConn::Frame f = net::ReceiveMessage(conn);
  if (!f.err) lastRecvT.StoreNow();
  return f;
}

Error WsConnEx::SendWsMessage(int type, std::span<const uint8_t> payload) {
  uint32_t expected = 0;
  if (!sendingflag.compare_exchange_strong(expected, 1)) return errReentry();
  Error err = net::SendWsMessage(conn, type, payload);
  sendingflag.store(0);
  return err;
}

Error WsConnEx::SendPingMessage() { return SendWsMessage(WsPingMessage, std::span<const uint8_t>()); }

bool WsConnEx::CheckTimeOut(Duration d) const { return Since(lastRecvT.Load()) > d; }

void WsConnEx::Close() {
  if (conn) conn->Close();
}

}  // namespace ephgate::net
