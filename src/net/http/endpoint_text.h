#pragma once
// How the network services name a peer or a listener in status texts and log
// lines: "a.b.c.d:port" or "[v6]:port". A v4-mapped IPv6 address (an IPv4
// peer of a listener of both families) is named in its IPv4 form, so that a
// peer reads the same whichever listener it came through, and whether HTTP or
// WebSocket names it. Internal to the sources of src/net/; any thread.
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace ephgate::net {

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace ephgate::net
