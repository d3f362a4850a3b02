#pragma once
// One WebSocket connection on Boost.Beast (beastWsConn), over plain TCP or
// TLS over TCP: the blocking face of WsConn (net/ws/conn.h) over the
// asynchronous stream, its send queue (net/ws/send_queue.h) and the stream
// Beast runs on (net/ws/beast_stream.h).
//
// Every operation on the Beast stream runs on the connection's strand. A read
// waits for its completion. Beast reads and answers control frames (its reply
// to a peer's close waits for our reader: appendClose); it writes into the
// connection's queue, where our own frames are framed directly, so a
// poster never waits and the strand drains the queue in gathered writes,
// several frames per system call and one deadline per batch. Made by the
// dialler (client side, on the client I/O threads) and by the accept of a
// taken-over HTTP stream (server side, on the server's I/O threads); owned by
// shared pointers, the strand's pending operations holding it too.
#include <linux/sockios.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/any.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "net/http/endpoint_text.h"
#include "net/http/server_internal.h"
#include "net/ws/beast_stream.h"
#include "net/ws/conn.h"
#include "net/ws/conn_registry.h"
#include "net/ws/wait_memory.h"

namespace ephgate::net::internal {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

inline std::span<const uint8_t> viewOf(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const uint8_t*>(d.data()), d.size()};
}

// Messages refused are told as the listener's refusals are: a line per
// reason at most every 10 s, with how many there were.
inline void noteMessageRefused(const std::string& peer, const Error& why) {
  internal::NoteConnRefusal("WebSocket connection closed: " + why.Text(), peer);
}

// The header of one frame we write: final bit set, masked with a fresh key
// for client connections (mask set: the key goes to mask).
inline uint8_t frameHeader(std::array<uint8_t, 14>& h, int type, uint64_t n, const uint8_t* mask) {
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

// Whether a peer may send this close code: 1000-1003 and 1007-1013 (those
// RFC 6455 and its registry give a meaning that an endpoint may send), and
// 3000-4999 (libraries and applications). Beast's own judgement lets every
// code from 3000 up pass; RFC 6455 has none above 4999.
inline bool wsCloseCodeAllowed(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// Whether a text Beast passed ends inside a character. Beast checks a text's
// bytes as they come, so each character is valid as far as it goes, and that
// the last one is whole at the end of a final frame that has bytes; a final
// frame without bytes skips that check (and leaves its state to the next
// text, whose first bytes it would take as that character's rest).
inline bool endsInsideCharacter(const Bytes& text) {
  for (size_t k = 1; k <= 4 && k <= text.size(); ++k) {
    const uint8_t c = text[text.size() - k];
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte
    const size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return length > k;
  }
  return false;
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
      : wsWriter(strandOn(s), limits), ws_(makeServerStream(std::move(s), strand())), counted_(std::move(counted)) {
    setup();
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  // Whatever ends a connection, its message leaves the budget.
  ~beastWsConn() override {
    if (held_ + aheadHeld_ > 0) releaseMessageBytes(int64_t(held_ + aheadHeld_));
    leaveOpen();
  }

  websocket::stream<wsSink<S>>& ws() { return ws_; }
  using wsWriter::strand;

  // On the strand, the handshake over: the connection is open, and among the
  // open ones until its socket goes; once the stop's close has begun it is
  // closed going away at once (false).
  bool opened() {
    boundKernelSendBuffer();
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      // Direct sends never block: a full socket hands over to the strand.
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().non_blocking(true, ec);
      wsWriter::opened(!ec);
    } else {
      wsWriter::opened(false);  // TLS: every frame through the stream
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
      if (self->textRefused_) {
        // Refused when it was read ahead: the reader has handled what came
        // before it.
        self->readWait_ = p;
        self->refuseText();
        return;
      }
      if (self->ahead_) {
        // Read before it was asked for: the next one is read now.
        Frame fr = std::move(*self->ahead_);
        self->dropAhead();
        const bool more = !fr.err;
        p->set_value(std::move(fr));
        if (more && !self->beastReading_) self->readAhead();
        return;
      }
      self->readWait_ = p;
      // Everything before the peer's close has been handled: its answer goes.
      self->releaseClose();
      if (!self->beastReading_) self->readAhead();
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
        // Our close goes through Beast, which waits for the reply to a
        // peer's close held back: that goes first.
        self->ownClose_ = true;
        self->releaseClose();
        websocket::close_reason cr(websocket::close_code::normal);
        cr.reason = reason;
        self->ws_.async_close(
            cr, [self, done](const beast::error_code& ec) { done(ec ? self->closeErrOr(errOf(ec)) : Error()); });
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

  bool MessageWaiting() const override { return aheadReady_.load(std::memory_order_acquire); }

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
  // A strand on the io_context of an accepted socket (the server's sockets
  // are on an io_context's executor, one I/O thread each).
  static Strand strandOn(tcp::socket& s) {
    auto& io = static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context));
    return asio::make_strand(io.get_executor());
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
  // What a peer has not taken yet waits in our queue, whose payloads are
  // shared between subscribers and counted against its bound; the kernel's
  // send buffer holds a copy per connection, which autotuning lets grow to
  // megabytes for a peer that reads slowly. Fixed (the kernel doubles it for
  // its bookkeeping), it keeps a fan-out's socket memory in check, and with
  // it the cost of copying into memory that cold, and still fills a path of
  // 100 ms at some 10 MB/s. TCP_NOTSENT_LOWAT, which the file answers use,
  // bounds only the unsent part and did not have that effect.
  static constexpr int kKernelSendBuffer = 1 << 20;
  void boundKernelSendBuffer() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kKernelSendBuffer), ec);
  }
  void setup() {
    ws_.next_layer().setWriter(this);
    ws_.read_message_max(limits().read_message_max);
    ws_.control_callback([this](websocket::frame_type t, beast::string_view) {
      if (t == websocket::frame_type::close) {
        const uint16_t code = ws_.reason().code;
        if (code != websocket::close_code::none && !wsCloseCodeAllowed(code)) badPeerCode_ = true;
      }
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
      // On the heap: a generator in thread-local storage would take its
      // 5 KB in every thread of the process, the thousands of connection
      // tasks included.
      thread_local std::unique_ptr<std::mt19937> rng;
      if (!rng) rng = std::make_unique<std::mt19937>(std::random_device{}());
      const uint32_t key = (*rng)();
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

  // Our close frame with this code (and no reason) as bytes for the queue.
  Bytes closeFrameBytes(uint16_t code) {
    item it = frameOf(WsCloseMessage, std::make_shared<const Bytes>(Bytes{uint8_t(code >> 8), uint8_t(code)}), nullptr);
    Bytes b(it.hdr.begin(), it.hdr.begin() + it.hlen);
    b.insert(b.end(), it.payload->begin(), it.payload->end());
    return b;
  }

  // On the strand: Beast's close frame. Its reply to a peer's close (or to a
  // frame it refuses), read ahead of our reader, waits until the reader has
  // handled what came before and asks for more, so that the answers to those
  // messages go first (the pongs of their pings are already queued); a peer's
  // code that may not be sent (wsCloseCodeAllowed) is answered with 1002.
  bool appendClose(Bytes bytes, std::function<void(Error)> done) override {
    if (!ownClose_) {
      if (badPeerCode_) bytes = closeFrameBytes(websocket::close_code::protocol_error);
      if (!closed_ && !readWait_) {
        heldClose_.emplace(std::move(bytes), std::move(done));
        return true;
      }
    }
    return appendRaw(std::move(bytes), true, std::move(done));
  }
  // On the strand: the close frame held back goes, after what is queued; on
  // a connection that is closed it fails, and Beast's read with it.
  void releaseClose() {
    if (!heldClose_) return;
    auto [bytes, done] = std::move(*heldClose_);
    heldClose_.reset();
    if (closed_ || !appendRaw(std::move(bytes), true, done)) done(ErrWsNotConnected());
  }

  std::shared_ptr<wsWriter> writerSelf() override {
    return std::shared_ptr<wsWriter>(shared_from_this(), static_cast<wsWriter*>(this));
  }
  void writeSome(const std::vector<asio::const_buffer>& bufs) override {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    auto done = [self](const beast::error_code& ec, size_t) { self->written(ec); };
    // Plain TCP straight to the socket; TLS through its stream.
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      asio::async_write(beast::get_lowest_layer(ws_).socket(), bufferView{bufs.data(), bufs.size()},
                        wholeWrites{&batchSent_}, std::move(done));
    } else {
      asio::async_write(ws_.next_layer().next_layer(), bufferView{bufs.data(), bufs.size()}, wholeWrites{&batchSent_},
                        std::move(done));
    }
  }
  size_t sendSome(const asio::const_buffer* bufs, size_t n, beast::error_code& ec) override {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      // Synchronous sends may run beside the strand's operations (Asio's
      // socket allows it); the socket is in non-blocking mode (opened).
      return beast::get_lowest_layer(ws_).socket().write_some(bufferView{bufs, n}, ec);
    } else {
      ec = asio::error::operation_not_supported;  // not opened with direct sends
      return 0;
    }
  }
  void waitWritable() override {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    // Bound to the strand itself rather than through the socket's type-erased
    // executor: its completion then needs no copy of that executor on the
    // heap, and passes to the strand in the wait's own memory.
    beast::get_lowest_layer(ws_).socket().async_wait(
        tcp::socket::wait_write,
        asio::bind_executor(strand(),
                            asio::bind_allocator(waitAllocator<void>(waitMemory_),
                                                 [self](const beast::error_code& ec) { self->writable(ec); })));
  }
  void failed(const Error& err) override { closeWith(err); }

  // On the strand: the socket goes now; pending operations fail.
  void closeNow() {
    stopData(Error(), true);
    releaseClose();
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
    dropAhead();
    if (auto p = std::move(readWait_)) p->set_value({0, {}, closeErrOr(ErrEOF)});
  }

  // On the strand: a message read ahead goes (taken or dropped), and leaves
  // the budget.
  void dropAhead() {
    ahead_.reset();
    aheadReady_.store(false, std::memory_order_release);
    if (aheadHeld_ > 0) releaseMessageBytes(int64_t(aheadHeld_));
    aheadHeld_ = 0;
  }

  // On the strand, without a Beast read running: reads the next message,
  // for the reader waiting or, while none does, ahead of it.
  void readAhead() {
    rbuf_.clear();
    readSome();
  }

  // On the strand: reads on for the reader. The bytes of a message that
  // takes more than one read gather in msg_, counted in the process's budget
  // and under the message deadline; rbuf_ takes one read at a time. A whole
  // message goes to the read waiting; while none waits it is kept (ahead_,
  // one at most, still counted in the budget when it was gathered), so that
  // a reader of a burst finds the next message without waiting and can tell
  // (MessageWaiting) that more is there.
  void readSome() {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    beastReading_ = true;
    ws_.async_read_some(rbuf_, kReadChunk, [self](const beast::error_code& ec, size_t) {
      self->beastReading_ = false;
      if (self->lingering_) {
        // After our last frame: the peer answered or left, or sends on.
        if (ec) return self->closeNow();
        return self->drainToEnd();
      }
      // Nobody takes a message once the reader has been ended.
      if (!self->readWait_ && self->closed_) return self->dropMessage();
      if (!ec && !self->ws_.is_message_done()) {
        if (self->gather()) self->readSome();
        return;
      }
      Frame fr;
      if (ec) {
        // A connection given up by a timed-out write tells its reader why; a
        // peer's close code that may not be sent ends it as the codes Beast
        // refuses do.
        const beast::error_code why = ec == websocket::error::closed && self->badPeerCode_
                                          ? beast::error_code(websocket::error::bad_close_code)
                                          : ec;
        fr.err = self->closeErrOr(errOf(why));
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
        if (fr.type == WsTextMessage && endsInsideCharacter(fr.payload)) {
          // No UTF-8, as Beast refuses others: closed with 1007 once the
          // reader asks for the next message, and nothing is read after it.
          self->dropMessage();
          if (self->readWait_) return self->refuseText();
          self->textRefused_ = true;
          return;
        }
      }
      if (auto p = std::move(self->readWait_)) {
        self->dropMessage();
        p->set_value(std::move(fr));
        if (!ec && !self->closed_) self->readAhead();
        return;
      }
      // Kept for the next read, its budget with it.
      self->aheadHeld_ = self->held_;
      self->held_ = 0;
      self->dropMessage();
      self->ahead_ = std::move(fr);
      self->aheadReady_.store(true, std::memory_order_release);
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
    if (held_ > 0) releaseMessageBytes(int64_t(held_));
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

  // On the strand, the reader waiting: a text that is no UTF-8 (see
  // endsInsideCharacter) ends the connection with 1007.
  void refuseText() {
    static const NoDestructor<Error> notUtf8(Error::New("text message is not UTF-8"));
    refuse(*notUtf8, websocket::close_code::bad_payload);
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
    releaseClose();  // ours is the close frame
    closeWhenStalled();
  }

  // On the strand: until our last bytes are written, the socket goes when
  // the peer has taken none of them for kRefusedEnd. What the peer took is
  // judged by the kernel's queue for it, not by what the socket accepted: a
  // full socket tells of room only once a third of its buffer is free, which
  // a peer that reads a little at a time takes far longer than that to free.
  // A full socket is asked whether it takes any bytes as well.
  void closeWhenStalled() {
    if (lingering_) return;
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    lingerTimer_.expires_after(kRefusedEnd.Chrono());
    lingerTimer_.async_wait([self, mark = peerTaken()](const beast::error_code& ec) {
      if (ec || self->lingering_) return;
      if (self->peerTaken() == mark && !self->trySendParked()) return self->closeNow();
      self->closeWhenStalled();
    });
  }
  // The kernel's count of the bytes it still holds for the peer (not sent, or
  // sent and not acknowledged), as an I/O control command of the socket.
  struct unsentBytes {
    int value = 0;
    int name() const { return SIOCOUTQ; }
    void* data() { return &value; }
    const void* data() const { return &value; }
  };
  // On the strand: how far the peer has taken our bytes: those the socket
  // accepted less those the kernel still holds (TCP's, also under TLS). It
  // changes whenever the peer acknowledges bytes or the socket takes more.
  int64_t peerTaken() { return int64_t(progressed()) - unsent(); }
  // On the strand: what the kernel holds for the peer (0 when it cannot say).
  int64_t unsent() {
    unsentBytes q;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().io_control(q, ec);
    return ec ? 0 : int64_t(q.value);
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
      // Closed for a broken bound: the socket's end is near. It stays while
      // the peer takes what the kernel still holds for it (a closed socket
      // would leave those bytes to the kernel's orphan handling, which drops
      // them under memory pressure), and goes once the peer has it all or
      // has taken nothing for kRefusedEnd, after the write time-out at the
      // latest.
      const Duration most = limits().write_timeout.Nanoseconds() > 0 ? limits().write_timeout : 30 * Second;
      closeWhenTaken(std::chrono::steady_clock::now() + most.Chrono());
    } else {
      closeWithin(limits().write_timeout.Nanoseconds() > 0 ? limits().write_timeout : 30 * Second);
    }
  }
  // On the strand, our last bytes written: the socket goes once the kernel
  // holds none of them for the peer, or the peer has taken none for
  // kRefusedEnd (checked every kRefusedEnd), or at until.
  void closeWhenTaken(std::chrono::steady_clock::time_point until) {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    lingerTimer_.expires_after(kRefusedEnd.Chrono());
    lingerTimer_.async_wait([self, until, mark = peerTaken()](const beast::error_code& ec) {
      if (ec) return;
      if (self->unsent() == 0 || self->peerTaken() == mark || std::chrono::steady_clock::now() >= until)
        return self->closeNow();
      self->closeWhenTaken(until);
    });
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
    noteSlowConsumer([peer = remote_, queued, max = limits().send_queue_max](int64_t n) {
      logging::DefaultILogger()->WarnTypef(
          "", "WebSocket连接[%s]发送队列积压%d字节,超过上限%d字节,以1008 slow consumer关闭 (%d since the last line)",
          peer, Any::Uint64(queued), Any::Uint64(max), n);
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
  bool goingAway_ = false;     // the last frames go out (endAfter)
  bool lingering_ = false;     // flushed: the socket waits for the peer's end
  bool endSet_ = false;        // closed for a broken bound: the socket's end is near (closeAs)
  bool beastReading_ = false;  // a Beast read is running (it may outlive readWait_)
  bool ownClose_ = false;      // Write began our close through Beast
  bool badPeerCode_ = false;   // the peer's close code may not be sent (answered with 1002)
  bool textRefused_ = false;   // a text read ahead is no UTF-8: refused at the next read
  // Beast's close frame held back until the reader asks for more (appendClose).
  std::optional<std::pair<Bytes, std::function<void(Error)>>> heldClose_;
  // The message being gathered (more than one read so far): its bytes but
  // those of the last read, those counted in the budget, when it began.
  Bytes msg_;
  uint64_t held_ = 0;
  bool msgOpen_ = false;
  std::chrono::steady_clock::time_point msgStart_;
  bool msgTimerArmed_ = false;
  asio::steady_timer msgTimer_{strand()};
  std::shared_ptr<std::promise<Frame>> readWait_;  // the read in progress
  std::optional<Frame> ahead_;                     // a message (or the end) read before it was asked for
  uint64_t aheadHeld_ = 0;                         // its bytes counted in the budget
  std::atomic<bool> aheadReady_{false};            // ahead_ is set (MessageWaiting, from the reader's task)
  asio::steady_timer lingerTimer_{strand()};
  std::function<void()> onControl_;
  std::string location_;
  std::string remote_;
  std::shared_ptr<void> counted_;  // in the listener's bounds until the socket is closed (strand)
  std::shared_ptr<waitMemory> waitMemory_ =
      std::make_shared<waitMemory>();  // of the wait for a full socket (waitWritable)
};

using plainConn = beastWsConn<beast::tcp_stream>;
using tlsConn = beastWsConn<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace ephgate::net::internal
