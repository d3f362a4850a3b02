// The dialler: "ws://" and "wss://" URLs parsed, resolved, connected (TLS
// with the system's CAs and the process's CA file) and opened on the client
// I/O threads, each dial bounded by its time-out and cancellable from another
// task (WsDialCancel).
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/no_destructor.h"
#include "net/http/endpoint_text.h"
#include "net/ws/beast_conn.h"
#include "net/ws/client_io.h"
#include "net/ws/conn.h"
#include "net/ws/conn_internal.h"
#include "net/ws/conn_registry.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace internal;

namespace {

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
      : conn(std::move(c)),
        url(std::move(u)),
        origin(std::move(o)),
        resolver(conn->strand()),
        deadline(conn->strand()) {}

  void start(Duration timeout) {
    auto self = this->shared_from_this();
    deadline.expires_after(timeout.Chrono());
    deadline.async_wait([self](const beast::error_code& ec) {
      if (!ec) self->abort(Error::New("连接超时"));
    });
    resolver.async_resolve(url.host, url.port, [self](const beast::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return self->finish(errOf(ec));
      if (self->finished) return;
      beast::get_lowest_layer(self->conn->ws())
          .async_connect(r, [self](const beast::error_code& ec, const tcp::endpoint& ep) { self->connected(ec, ep); });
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
    conn->setLocation("", endpointText(ep));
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
    wsDialAccess::arm(
        *cancel, [op] { asio::dispatch(op->conn->strand(), [op] { op->abort(Error::New("连接已取消")); }); }, already);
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
NoDestructor<std::string> gCAFile;  // dials of client tasks read it also while the process exits

std::string defaultCAFile() {
  std::lock_guard<std::mutex> lk(gCAMu);
  return *gCAFile;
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
  *gCAFile = path;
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
  auto strand = asio::make_strand(clientIo().get_executor());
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

}  // namespace ephgate::net
