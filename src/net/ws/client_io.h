#pragma once
// The I/O threads of client connections (the dialler's): two, made at the
// first call, never stopped. Any thread.
#include <boost/asio/io_context.hpp>

namespace ephgate::net::internal {

boost::asio::io_context& clientIo();

}  // namespace ephgate::net::internal
