#include "net/ws/send_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include "base/format.h"
#include "net/ws/held_sends.h"

namespace ephgate::net::internal {

Error errOf(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::error::timeout) {
    if (ec == beast::error::timeout) return Error::New("timeout");
    return ErrEOF;
  }
  return Error::New(ec.message());
}

wsWriter::wsWriter(Strand strand, const WsLimits& limits) : strand_(strand), limits_(limits) {}

namespace {
thread_local heldFrames* t_held = nullptr;
}  // namespace

heldFrames*& tasksHeldFrames() { return t_held; }

void heldFrames::send() {
  if (sending || frames.empty()) return;
  sending = true;
  // Each connection's frames in the order posted, the connections in the
  // order first posted to (a counting sort by connection).
  starts.assign(writers.size() + 1, 0);
  for (const entry& e : frames) ++starts[e.writer + 1];
  for (size_t w = 0; w < writers.size(); ++w) starts[w + 1] += starts[w];
  order.resize(frames.size());
  at.assign(starts.begin(), starts.end() - 1);
  for (uint32_t i = 0; i < frames.size(); ++i) order[at[frames[i].writer]++] = i;
  for (size_t w = 0; w < writers.size(); ++w) {
    batch.clear();
    for (uint32_t k = starts[w]; k < starts[w + 1]; ++k) batch.push_back(std::move(frames[order[k]].it));
    writers[w]->sendHeld(batch);
  }
  batch.clear();
  frames.clear();
  writers.clear();
  index.clear();
  sending = false;
}

void heldFrames::trim() {
  if (frames.capacity() <= kKeptFrames) return;
  std::vector<entry>().swap(frames);
  std::vector<uint32_t>().swap(order);
  std::vector<uint32_t>().swap(starts);
  std::vector<uint32_t>().swap(at);
  std::vector<wsWriter::item>().swap(batch);
  std::vector<std::shared_ptr<wsWriter>>().swap(writers);
  std::unordered_map<const wsWriter*, uint32_t>().swap(index);
}

Error wsWriter::enqueue(item it) {
  heldFrames* held = t_held;
  const bool hold = held && !held->sending && it.data && !it.done && it.counted <= WsHeldSends::kHeldFrameMax;
  // Whatever the task held goes before a frame it does not hold.
  if (held && !hold) held->send();
  if (!hold && it.data && writeDirect(it)) return {};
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
  if (hold) {
    // Accepted and counted; sent with the task's other held frames.
    lk.unlock();
    auto [at, fresh] = held->index.try_emplace(this, uint32_t(held->writers.size()));
    if (fresh) held->writers.push_back(writerSelf());
    held->frames.push_back({at->second, std::move(it)});
    if (held->frames.size() >= WsHeldSends::kHeldFramesMax) held->send();
    return {};
  }
  pending_.push_back(std::move(it));
  // The strand writes from now on; a direct send running hands over to it,
  // and a write or wait running takes the frame when it completes.
  const uint32_t was = st_.fetch_or(kStrand);
  if ((was & kDirect) || drainPosted_ || writeDue_) return {};
  drainPosted_ = true;
  lk.unlock();
  postDrain();
  return {};
}

bool wsWriter::appendRaw(Bytes bytes, bool closeFrame, std::function<void(Error)> done) {
  onStrand();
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

void wsWriter::teardownRequested() {
  onStrand();
  teardown_ = true;
  if (!writing_ && queue_.empty() && !(st_.load() & kDirect)) flushWait_.cancel();
}

void wsWriter::opened(bool direct) {
  onStrand();
  open_.store(true);
  if (!direct) return;
  std::lock_guard<std::mutex> lk(qmu_);
  if (dataClosed_) return;
  direct_ = true;
  st_.fetch_and(~kNoDirect);
}

void wsWriter::stopData(const Error& err, bool hard) {
  onStrand();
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

void wsWriter::endAfter(const Error& err, std::optional<item> last) {
  onStrand();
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

Error wsWriter::closeErrOr(const Error& e) const {
  std::lock_guard<std::mutex> lk(qmu_);
  return closeErr_ ? closeErr_ : e;
}

void wsWriter::setCloseErr(const Error& e) {
  std::lock_guard<std::mutex> lk(qmu_);
  if (e && !closeErr_) closeErr_ = e;
}

void wsWriter::written(const beast::error_code& ec) {
  onStrand();
  if (ec) return batchFailed(ec);
  writing_ = false;
  sentTotal_ += batchBytes_;
  batchSent_ = 0;
  settle(inFlight_, Error());
  inFlight_ = 0;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    writeDue_ = false;
    takePendingLocked();
  }
  writeBatch();
}

void wsWriter::writable(const beast::error_code& ec) {
  onStrand();
  if (ec) return batchFailed(ec);
  writing_ = false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    writeDue_ = false;
    takePendingLocked();
  }
  writeBatch();
}

void wsWriter::batchFailed(const beast::error_code& ec) {
  onStrand();
  writing_ = false;
  batchSent_ = 0;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    writeDue_ = false;
  }
  const Error err = closeErrOr(ec == asio::error::not_connected ? ErrWsNotConnected() : errOf(ec));
  settle(inFlight_, err);
  inFlight_ = 0;
  failed(err);
}

void wsWriter::closeDataLocked() {
  dataClosed_ = true;
  st_.fetch_or(kNoDirect);
}

bool wsWriter::writeDirect(item& it) {
  uint32_t idle = 0;
  if (!st_.compare_exchange_strong(idle, kDirect, std::memory_order_acquire)) return false;
  sendDirect(&it, 1);
  return true;
}

void wsWriter::sendHeld(std::vector<item>& items) {
  if (items.empty()) return;
  uint64_t bytes = 0;
  for (const item& it : items) bytes += it.counted;
  uint32_t idle = 0;
  if (st_.compare_exchange_strong(idle, kDirect, std::memory_order_acquire)) {
    {
      // Sent directly as any frame of an idle connection: what the socket
      // does not take is counted again when handed over. The queue is empty
      // (the connection was idle), so the oldest bytes are unknown here.
      std::lock_guard<std::mutex> lk(qmu_);
      queued_ -= bytes;
      head_ = 0;
    }
    sendDirect(items.data(), items.size());
    items.clear();
    return;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (dataClosed_) {
      // Closed meanwhile: they go as the queued frames of a close do.
      queued_ -= bytes;
      if (queued_ == 0) head_ = 0;
    } else {
      for (item& it : items) pending_.push_back(std::move(it));
      const uint32_t was = st_.fetch_or(kStrand);
      if (!(was & kDirect) && !drainPosted_ && !writeDue_) post = drainPosted_ = true;
    }
  }
  items.clear();
  if (post) postDrain();
}

void wsWriter::sendDirect(item* its, size_t n) {
  size_t i = 0;
  bool handed = false;
  while (i < n) {
    std::array<asio::const_buffer, kBatchBuffers> bufs;
    size_t nb = 0, j = i;
    uint64_t bytes = 0;
    for (; j < n && nb + 2 <= kBatchBuffers; ++j) {
      const size_t plen = its[j].payload ? its[j].payload->size() : 0;
      bufs[nb++] = asio::const_buffer(its[j].hdr.data(), its[j].hlen);
      if (plen) bufs[nb++] = asio::const_buffer(its[j].payload->data(), plen);
      bytes += its[j].hlen + plen;
    }
    beast::error_code ec;
    uint64_t sent = sendSome(bufs.data(), nb, ec);
    if (sent < bytes) {
      // The rest (or the whole frames, after an error, which the strand's
      // send then meets and handles as any failed write), the frame cut
      // first with what of it went.
      size_t whole = i;
      for (;; ++whole) {
        const uint64_t len = its[whole].hlen + (its[whole].payload ? its[whole].payload->size() : 0);
        if (sent < len) break;
        sent -= len;
      }
      its[whole].off = sent;
      handOver(its + whole, n - whole);
      handed = true;
      n = whole;
      break;
    }
    i = j;
  }
  if (!handed) {
    uint32_t mine = kDirect;
    if (!st_.compare_exchange_strong(mine, 0, std::memory_order_release)) handOver(nullptr, 0);
  }
  // Waiters are told once the socket is no longer this task's.
  for (size_t k = 0; k < n; ++k)
    if (its[k].done) its[k].done(Error());
}

void wsWriter::handOver(item* rest, size_t n) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (n > 0 && !hardClosed_) {
      // The frame cut goes first, the others of the send after it, ahead of
      // what other tasks posted meanwhile.
      head_ = rest[0].counted;
      for (size_t i = 0; i < n; ++i) queued_ += rest[i].counted;
      partial_ = std::move(rest[0]);
      pending_.insert(pending_.begin(), std::make_move_iterator(rest + 1), std::make_move_iterator(rest + n));
      st_.fetch_or(kStrand);
    }
    const uint32_t was = st_.fetch_and(~kDirect, std::memory_order_release);
    if ((was & kStrand) && !drainPosted_) post = drainPosted_ = true;
  }
  if (post) postDrain();
}

void wsWriter::postDrain() {
  auto self = writerSelf();
  // One drain is posted at a time (drainPosted_): its pass to the strand
  // takes the queue's own room, not the heap of the posting task.
  asio::post(strand_, asio::bind_allocator(waitAllocator<void>(drainMemory_), [self] { self->drain(); }));
}

void wsWriter::countLocked(uint64_t n) {
  if (queued_ == 0) head_ = n;
  queued_ += n;
}

void wsWriter::takePendingLocked() {
  onStrand();
  if (partial_) {
    queue_.push_front(std::move(*partial_));
    partial_.reset();
  }
  for (item& it : pending_) queue_.push_back(std::move(it));
  pending_.clear();
}

void wsWriter::drain() {
  onStrand();
  {
    std::lock_guard<std::mutex> lk(qmu_);
    drainPosted_ = false;
    takePendingLocked();
  }
  if (!writing_) writeBatch();
}

void wsWriter::settle(size_t n, const Error& err) {
  onStrand();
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

void wsWriter::settleItems(std::vector<item>& items, const Error& err) {
  onStrand();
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

void wsWriter::release(uint64_t bytes, bool batch) {
  std::lock_guard<std::mutex> lk(qmu_);
  queued_ -= bytes;
  if (batch) inflight_ = 0;
  head_ = !queue_.empty()     ? queue_.front().counted
          : partial_          ? partial_->counted
          : !pending_.empty() ? pending_.front().counted
                              : 0;
}

// With direct sends (plain TCP) the strand sends without waiting as long as
// the socket takes bytes, and parks on its writability once it is full;
// otherwise each batch is one asynchronous write.
void wsWriter::writeBatch() {
  onStrand();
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
    const uint64_t bytes = buildBatch().second;
    if (!direct_) return await(bytes, false);
    beast::error_code ec;
    const uint64_t sent = sendSome(bufs_.data(), bufs_.size(), ec);
    if (sent == 0 && ec && ec != asio::error::would_block && ec != asio::error::try_again) return batchFailed(ec);
    advance(sent);  // empty pieces of Beast's leave the queue too
    if (sent < bytes) {
      // The socket is full: what is left waits for it, in flight as before.
      buildBatch();
      return await(bytes - sent, true);
    }
    std::lock_guard<std::mutex> lk(qmu_);
    takePendingLocked();
  }
}

bool wsWriter::trySendParked() {
  onStrand();
  // Parked: a batch waits for writability (with direct sends every wait is
  // one), and no direct send runs while the strand has the socket.
  if (!writing_ || !direct_ || inFlight_ == 0) return false;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (hardClosed_) return false;
  }
  beast::error_code ec;
  const uint64_t sent = sendSome(bufs_.data(), bufs_.size(), ec);
  if (sent == 0) return false;
  advance(sent);
  buildBatch();  // what is left waits as before; the wait goes on
  return true;
}

void wsWriter::await(uint64_t left, bool park) {
  onStrand();
  writing_ = true;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    writeDue_ = true;
  }
  // The deadline is the oldest unwritten frame's: a new one begins once the
  // socket has taken that frame whole, so a peer that keeps reading is bound
  // frame by frame, however much waits behind (a batch may be megabytes).
  if (progressed() >= batchEnd_) startFrameDeadline();
  armDeadline();
  if (park) {
    waitWritable();
  } else {
    batchBytes_ = left;
    batchSent_ = 0;
    writeSome(bufs_);
  }
}

std::pair<size_t, uint64_t> wsWriter::buildBatch() {
  onStrand();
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

void wsWriter::advance(uint64_t sent) {
  onStrand();
  sentTotal_ += sent;
  size_t whole = 0;
  for (size_t i = 0; i < inFlight_; ++i) {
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

void wsWriter::startFrameDeadline() {
  onStrand();
  batchStart_ = std::chrono::steady_clock::now();
  // An asynchronous write in flight has taken batchSent_ bytes of its frames
  // (they leave the queue only when it is over).
  uint64_t taken = batchSent_, left = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const item& it = queue_[i];
    const uint64_t rest = it.hlen + (it.payload ? it.payload->size() : 0) - it.off;
    if (taken < rest) {
      left = rest - taken;
      break;
    }
    taken -= rest;
  }
  batchEnd_ = progressed() + std::max<uint64_t>(left, 1);
}

void wsWriter::armDeadline() {
  onStrand();
  if (limits_.write_timeout.Nanoseconds() <= 0 || deadlineArmed_) return;
  deadlineArmed_ = true;
  const uint64_t gen = deadlineGen_;
  deadline_.expires_at(batchStart_ + limits_.write_timeout.Chrono());
  auto self = writerSelf();
  deadline_.async_wait([self, gen](const beast::error_code& ec) { self->onDeadline(ec, gen); });
}

void wsWriter::onDeadline(const beast::error_code& ec, uint64_t gen) {
  onStrand();
  deadlineArmed_ = false;
  if (ec || gen != deadlineGen_ || !writing_) return;
  // The frame under the deadline has gone whole within an asynchronous write
  // of several (its bytes count in batchSent_): the next frame's begins.
  if (progressed() >= batchEnd_) startFrameDeadline();
  if (std::chrono::steady_clock::now() - batchStart_ >= limits_.write_timeout.Chrono()) {
    // A peer that stopped reading: give up the connection so that
    // nothing waits on it any longer.
    failed(Error::New(Sprintf("发送超时(%s)", limits_.write_timeout.String())));
    return;
  }
  armDeadline();
}

}  // namespace ephgate::net::internal
