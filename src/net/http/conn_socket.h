#pragma once
// The socket layer of a server connection (see ConnSocket). Internal to the
// sources of src/net/http.
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

namespace ephgate::net::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection's socket: asio's, with a read and a send at once.
//
// A wait for the next request is asio's wait for input followed by one
// read at once, so that the wait holds no buffer (an idle connection keeps
// none) and the read takes no further turn of the event loop. Every read
// after it is asio's, which tries the socket before it waits: a short read
// is never taken to mean that the socket is empty (a read stops short at a
// TCP urgent mark with bytes still behind it, and an end of stream that
// came with the last bytes brings no new report).
class ConnSocket : public tcp::socket {
 public:
  ConnSocket(tcp::socket&& s) : tcp::socket(std::move(s)) {}  // NOLINT: taken from the acceptor as it is

  // Calls h(ec) once the socket has input (or its end, or an error).
  template <class Handler>
  void WaitInput(Handler h) {
    async_wait(tcp::socket::wait_read, std::move(h));
  }

  // Reads what is there into b at once: would_block when there was nothing,
  // eof at the end of the stream.
  size_t ReadNow(asio::mutable_buffer b, boost::system::error_code& ec) {
    if (!nonBlocking(ec)) return 0;
    return read_some(b, ec);
  }

  // Sends what the socket takes of bufs at once (at most its first 64
  // buffers): would_block when it took nothing.
  template <class Buffers>
  size_t SendNow(const Buffers& bufs, boost::system::error_code& ec) {
    if (!nonBlocking(ec)) return 0;
    return write_some(bufs, ec);
  }

 private:
  // The reads and sends at once are asio's own in non-blocking mode, which
  // its operations use too: the switch costs the one ioctl that the first
  // operation would have cost.
  bool nonBlocking(boost::system::error_code& ec) {
    if (!non_blocking()) non_blocking(true, ec);
    return !ec;
  }
};

}  // namespace ephgate::net::internal
