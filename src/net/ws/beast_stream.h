#pragma once
// The stream Beast's WebSocket layer runs on (wsSink): reads go to the socket
// (or TLS stream), writes into the connection's send queue, so that Beast's
// own frames (the handshake answer, pongs, close frames) and ours share one
// writer; and how a batch of the queue goes to the socket (bufferView,
// wholeWrites). On the connection's strand, as every operation of a Beast
// stream; the connection owns the stream, the stream points at its queue.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "net/ws/send_queue.h"

namespace ephgate::net::internal {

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
          const bool taken =
              close ? writer_->appendClose(std::move(bytes), done) : writer_->appendRaw(std::move(bytes), false, done);
          if (!taken) done(ErrWsNotConnected());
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

}  // namespace ephgate::net::internal
