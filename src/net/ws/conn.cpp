// WebSocket connections on Boost.Beast: the blocking face over the
// asynchronous stream, the dialer and the client connection wrapper.
//
// Every operation on a Beast stream runs on the connection's strand. A read
// waits for its completion; frames to write go into the connection's queue,
// which the strand drains one write at a time, so a poster never waits. One
// read and one write may be outstanding at once, which Beast allows; its
// automatic pong and close answers are serialised with our writes inside the
// stream.
#include "net/ws/conn.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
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
#include <deque>
#include <future>
#include <thread>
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

const Error& errReentry() {
  static const NoDestructor<Error> e(Error::New("发送失败,多线程重入!"));
  return *e;
}

// The I/O threads of client connections: made once, never stopped.
asio::io_context& clientIo() {
  static asio::io_context* io = [] {
    auto* c = new asio::io_context(2);
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    for (int i = 0; i < 2; ++i) {
      // Without its I/O threads every dial would wait for ever.
      if (Error err = Go([c] { c->run(); }, "ws-client-io")) {
        Panic(Any("net: cannot start a WebSocket client I/O thread: " + err.Text()));
      }
    }
    return c;
  }();
  return *io;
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

// One connection over the stream type S (plain TCP or TLS over TCP).
template <class S>
class beastWsConn final : public WsConn {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // A client connection to be dialled on the client I/O threads.
  beastWsConn(Strand strand, std::shared_ptr<ssl::context> ctx, const WsLimits& limits)
      : strand_(strand), ctx_(std::move(ctx)), ws_(makeStream(strand, ctx_.get())), limits_(limits) {
    setup();
  }
  // A server connection over an accepted socket.
  beastWsConn(tcp::socket&& s, const WsLimits& limits)
      : strand_(asio::make_strand(s.get_executor())),
        ws_(makeServerStream(std::move(s), strand_)),
        limits_(limits) {
    setup();
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  static std::string endpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  websocket::stream<S>& ws() { return ws_; }
  Strand& strand() { return strand_; }
  void setLocation(std::string url, std::string remote) {
    location_ = std::move(url);
    remote_ = std::move(remote);
  }

  Frame Read() override {
    bool expected = false;
    if (!reading_.compare_exchange_strong(expected, true)) return {0, {}, Error::New("concurrent read")};
    std::promise<Frame> p;
    auto f = p.get_future();
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand_, [self, &p] {
      if (self->closed_) {
        p.set_value({0, {}, self->closeErr_ ? self->closeErr_ : ErrEOF});
        return;
      }
      self->rbuf_.clear();
      self->ws_.async_read(self->rbuf_, [self, &p](const beast::error_code& ec, size_t) {
        Frame fr;
        if (ec) {
          // A connection given up by a timed-out write tells its reader why.
          fr.err = self->closeErr_ ? self->closeErr_ : errOf(ec);
        } else {
          auto v = viewOf(self->rbuf_);
          fr.type = self->ws_.got_text() ? WsTextMessage : WsBinaryMessage;
          fr.payload.assign(v.begin(), v.end());
          self->rbuf_.clear();
        }
        p.set_value(std::move(fr));
      });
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
    Error err = enqueue(type, std::make_shared<const Bytes>(payload.begin(), payload.end()),
                        [&p](Error e) { p.set_value(std::move(e)); });
    if (err) return err;
    return f.get();
  }

  Error Post(int type, WsPayload payload) override {
    if (type != WsTextMessage && type != WsBinaryMessage) return Error::New(Sprintf("unsupported frame type %d", type));
    if (!payload) payload = std::make_shared<const Bytes>();
    return enqueue(type, std::move(payload), nullptr);
  }

  void Close() override { closeWith({}); }
  // Closes on the strand; a read that fails from now on reports why (when
  // given). A plain Close during the slow-consumer close handshake leaves the
  // socket to that handshake, which is bounded by its own timer.
  void closeWith(Error why) {
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand_, [self, why = std::move(why)] {
      if (why && !self->closeErr_) self->closeErr_ = why;
      self->closed_ = true;
      self->failQueued(self->closeErr_ ? self->closeErr_ : ErrWsNotConnected());
      if (!why && self->goingAway_) return;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocationURL() const override { return location_; }
  void SetControlCallback(std::function<void()> fn) override { onControl_ = std::move(fn); }

 private:
  static websocket::stream<S> makeStream(Strand strand, ssl::context* ctx) {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      return websocket::stream<S>(strand);
    } else {
      return websocket::stream<S>(strand, *ctx);
    }
  }
  static websocket::stream<S> makeServerStream(tcp::socket&& s, Strand strand) {
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      // Move the descriptor onto the connection's strand.
      const auto proto = s.local_endpoint().protocol();
      tcp::socket on(strand, proto, s.release());
      return websocket::stream<S>(std::move(on));
    } else {
      static_assert(std::is_same_v<S, beast::tcp_stream>, "server connections are plain TCP");
    }
  }
  void setup() {
    ws_.read_message_max(limits_.read_message_max);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (onControl_) onControl_();
    });
  }

  // One frame for the writer; done, when set, gets the outcome on the strand.
  struct outFrame {
    int type = 0;
    WsPayload payload;
    std::function<void(Error)> done;
  };

  Error enqueue(int type, WsPayload payload, std::function<void(Error)> done) {
    if (closed_.load()) return ErrWsNotConnected();
    const uint64_t n = payload->size();
    const uint64_t before = queued_.fetch_add(n);
    // One frame alone always goes: the bound is on the backlog.
    if (limits_.send_queue_max > 0 && before > 0 && before + n > limits_.send_queue_max) {
      queued_.fetch_sub(n);
      slowConsumer(before);
      return ErrWsSlowConsumer();
    }
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand_, [self, f = outFrame{type, std::move(payload), std::move(done)}]() mutable {
      if (self->closed_) {
        self->finish(f, self->closeErr_ ? self->closeErr_ : ErrWsNotConnected());
        return;
      }
      self->queue_.push_back(std::move(f));
      if (!self->writing_) self->writeNext();
    });
    return {};
  }

  // On the strand: a frame leaves the queue's accounting with its outcome.
  void finish(outFrame& f, const Error& err) {
    queued_.fetch_sub(f.payload->size());
    if (f.done) f.done(err);
  }

  // On the strand: fails every queued frame but the one being written.
  void failQueued(const Error& err) {
    const size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      outFrame f = std::move(queue_.back());
      queue_.pop_back();
      finish(f, err);
    }
  }

  // On the strand: starts the write of the queue's first frame.
  void writeNext() {
    if (queue_.empty() || closed_) return;
    writing_ = true;
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    if (limits_.write_timeout.Nanoseconds() > 0) {
      const uint64_t gen = ++writeGen_;
      writeTimer_.expires_after(limits_.write_timeout.Chrono());
      writeTimer_.async_wait([self, gen](const beast::error_code& ec) {
        // A peer that stopped reading: give up the connection so that
        // nothing waits on it any longer.
        if (ec || gen != self->writeGen_ || !self->writing_) return;
        self->closeWith(Error::New(Sprintf("发送超时(%s)", self->limits_.write_timeout.String())));
      });
    }
    const outFrame& f = queue_.front();
    auto done = [self](const beast::error_code& ec, size_t = 0) { self->written(ec); };
    const Bytes& payload = *f.payload;
    switch (f.type) {
      case WsTextMessage:
      case WsBinaryMessage:
        ws_.text(f.type == WsTextMessage);
        ws_.async_write(asio::buffer(payload.data(), payload.size()), done);
        break;
      case WsPingMessage:
        ctl_.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        ws_.async_ping(ctl_, [done](const beast::error_code& ec) { done(ec); });
        break;
      case WsPongMessage:
        ctl_.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        ws_.async_pong(ctl_, [done](const beast::error_code& ec) { done(ec); });
        break;
      default: {
        websocket::close_reason cr(websocket::close_code::normal);
        cr.reason.assign(reinterpret_cast<const char*>(payload.data()), std::min<size_t>(payload.size(), 123));
        ws_.async_close(cr, [done](const beast::error_code& ec) { done(ec); });
        break;
      }
    }
  }

  // On the strand: the first frame's write is over.
  void written(const beast::error_code& ec) {
    writing_ = false;
    ++writeGen_;
    writeTimer_.cancel();
    outFrame f = std::move(queue_.front());
    queue_.pop_front();
    if (!ec) {
      finish(f, {});
      writeNext();
      return;
    }
    Error err = closeErr_ ? closeErr_ : (ec == asio::error::not_connected ? ErrWsNotConnected() : errOf(ec));
    finish(f, err);
    closeWith(err);
  }

  // From any task: the queue would pass its bound. The queue goes at once;
  // the peer gets 1008 "slow consumer" after the frame being written, and the
  // socket closes when the close handshake ends or the write time-out passes.
  void slowConsumer(uint64_t queued) {
    bool expected = false;
    if (!slow_.compare_exchange_strong(expected, true)) return;
    logging::DefaultILogger()->WarnTypef("", "WebSocket连接[%s]发送队列积压%d字节,超过上限%d字节,以1008 slow consumer关闭",
                                         remote_, Any::Uint64(queued), Any::Uint64(limits_.send_queue_max));
    auto self = std::static_pointer_cast<beastWsConn>(shared_from_this());
    asio::dispatch(strand_, [self] {
      if (self->closed_) return;
      self->closeErr_ = ErrWsSlowConsumer();
      self->closed_ = true;
      self->goingAway_ = true;
      self->failQueued(ErrWsSlowConsumer());
      const Duration grace = self->limits_.write_timeout.Nanoseconds() > 0 ? self->limits_.write_timeout : 30 * Second;
      self->killTimer_.expires_after(grace.Chrono());
      self->killTimer_.async_wait([self](const beast::error_code& ec) {
        if (!ec) beast::get_lowest_layer(self->ws_).close();
      });
      websocket::close_reason cr(websocket::close_code::policy_error);
      cr.reason = "slow consumer";
      self->ws_.async_close(cr, [self](const beast::error_code&) {
        self->killTimer_.cancel();
        beast::get_lowest_layer(self->ws_).close();
      });
    });
  }

  Strand strand_;
  std::shared_ptr<ssl::context> ctx_;
  websocket::stream<S> ws_;
  WsLimits limits_;
  beast::flat_buffer rbuf_;
  websocket::ping_data ctl_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> slow_{false};
  // Payload bytes accepted and not yet written or failed.
  std::atomic<uint64_t> queued_{0};
  // On the strand only:
  Error closeErr_;
  std::deque<outFrame> queue_;
  bool writing_ = false;
  bool goingAway_ = false;  // the slow-consumer close handshake runs
  uint64_t writeGen_ = 0;
  asio::steady_timer writeTimer_{strand_};
  asio::steady_timer killTimer_{strand_};
  std::function<void()> onControl_;
  std::string location_;
  std::string remote_;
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
      auto& tls = conn->ws().next_layer();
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
      self->finish({});
    });
  }
  void finish(Error err) {
    if (finished) return;
    finished = true;
    deadline.cancel();
    if (err && !aborted) beast::get_lowest_layer(conn->ws()).close();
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
  auto c = std::make_shared<plainConn>(std::move(ts->socket), limits);
  std::promise<beast::error_code> p;
  auto f = p.get_future();
  auto* req = &ts->request;
  asio::dispatch(c->strand(), [c, req, &p] {
    c->ws().async_accept(*req, [&p](const beast::error_code& ec) { p.set_value(ec); });
  });
  const auto wait = limits.write_timeout.Nanoseconds() > 0 ? limits.write_timeout.Chrono()
                                                            : std::chrono::nanoseconds(INT64_MAX / 2);
  if (f.wait_for(wait) != std::future_status::ready) {
    c->Close();
    f.wait();
    return {nullptr, Error::New("handshake timed out")};
  }
  if (beast::error_code ec = f.get()) {
    c->Close();
    return {nullptr, Error::New("handshake: " + ec.message())};
  }
  return {c, {}};
}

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
