#pragma once
// The socket layer of a server connection (see ConnSocket). Internal to the
// sources of src/net/http.
#include <cerrno>
#include <cstddef>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

namespace ephgate::net::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection's socket: asio's, with a read of the caller's own.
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

  // Reads what is there into b at once; would_block when there was nothing.
  size_t ReadNow(asio::mutable_buffer b, boost::system::error_code& ec) {
    ssize_t n = 0;
    do {
      n = ::recv(native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      ec = e == EAGAIN || e == EWOULDBLOCK ? asio::error::would_block
                                           : boost::system::error_code(e, boost::system::system_category());
      return 0;
    }
    ec = boost::system::error_code();
    return static_cast<size_t>(n);
  }
};

}  // namespace ephgate::net::internal
