#pragma once
// Server internals for the net module's own sources: taking over the stream of
// an upgraded connection. Only the sources of src/net/ include this file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "base/time.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"
#include "net/http/refusal_log.h"  // NoteConnRefusal, SetConnRefusalPeriod

namespace ephgate::net::internal {

// A connection the server gave up: the socket (bound to the executor of one of
// the server's I/O threads), bytes read past the request, and the request as
// read (for websocket accept). The server neither answers nor closes it any
// more, and its Close leaves it alone; the new owner closes it. It stays
// counted in the server's connection bounds (process-wide and per address)
// while `counted` is held: the new owner lets go of it once the socket is
// closed.
struct TakenStream {
  explicit TakenStream(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::vector_body<uint8_t>> request;
  std::shared_ptr<void> counted;
};

// Takes the connection of the request being served through w away from the
// server. Null when w is not the writer of a live server connection (e.g. a
// recorder) or when the answer has started already. Call it from the handler;
// the handler may keep the stream after it returns.
std::unique_ptr<TakenStream> TakeOverStream(ResponseWriter& w);

// What a peer address counts as in the per-address bounds (connections and
// handlers): an IPv4 address (also as a v4-mapped IPv6 one) as itself, an
// IPv6 address as its /64 ("2001:db8:1:2::/64").
std::string PeerBoundKey(const boost::asio::ip::address& a);

// Appends n bytes of f from offset off to the body of the answer of w (the
// answer's Content-Type set already): the connection's I/O thread sends them
// as the peer takes them, by sendfile from a regular file of the platform
// (else a chunk at a time), so no task waits on the peer and the answer holds
// no buffer of the file. The handler leaves f alone after. A file that ends
// early cuts the answer. False when w cannot (not a server writer, or no
// Content-Type): nothing was added.
bool SendFileRange(ResponseWriter& w, std::shared_ptr<HttpFile> f, int64_t off, int64_t n);

// Buffers made for streamed request bodies since the start (each at the
// first body read of a handler that runs).
int64_t StreamBuffersMade();

// Turns of file answers whose bytes were not in the page cache, read into
// it on a handler task before the I/O thread sent them, since the start.
int64_t FileTurnsReadOnTasks();

// Head buffers that connections hold now: one for each connection reading a
// request head or holding bytes of the next request; none for a connection
// waiting for its next request.
int64_t HeadBuffersHeld();

}  // namespace ephgate::net::internal
