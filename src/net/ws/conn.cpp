// The frame functions, the client connection wrapper WsConnEx and the accept
// of a taken-over HTTP stream (see net/ws/conn.h); the connection itself is in
// net/ws/beast_conn.h, the dialler in dialer.cpp, the registry of connections
// in conn_registry.cpp.
#include "net/ws/conn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>

#include "base/no_destructor.h"
#include "net/http/server_internal.h"
#include "net/ws/beast_conn.h"
#include "net/ws/conn_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using namespace internal;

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

}  // namespace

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
  const auto wait =
      limits.write_timeout.Nanoseconds() > 0 ? limits.write_timeout.Chrono() : std::chrono::nanoseconds(INT64_MAX / 2);
  if (f.wait_for(wait) != std::future_status::ready) {
    c->Close();
    f.wait();
    return {nullptr, Error::New("handshake timed out")};
  }
  if (beast::error_code ec = f.get()) return {nullptr, Error::New("handshake: " + ec.message())};
  return {c, {}};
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
