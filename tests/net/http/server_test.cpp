#include "net/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include "net/http/test_util.h"

#include "net/http/server_internal.h"

namespace ephgate::net {
namespace {

using testing::Exchange;
using testing::TestServer;

TEST(HttpServer, LengthChunkedAndHead) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/small") {
      w.WriteString("hello");
    } else if (r.URL.Path == "/flush") {
      w.WriteString("part1");
      w.Flush();
      w.WriteString("part2");
    }
  });
  TestServer s(h);
  std::string a = Exchange(s.port, "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Length: 5\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 5), "hello");

  std::string b = Exchange(s.port, "GET /flush HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(b.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\r\n\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos) << b;

  std::string c = Exchange(s.port, "HEAD /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.find("Content-Length: 5\r\n"), std::string::npos) << c;
  EXPECT_EQ(c.substr(c.size() - 4), "\r\n\r\n") << c;
}

TEST(HttpServer, UpgradeTakesTheStream) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.IsUpgrade());
    auto t = internal::TakeOverStream(w);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(t->request.target()), "/up");
    boost::system::error_code ec;
    std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    boost::asio::write(t->socket, boost::asio::buffer(hello), ec);
    // Bytes the client sent right after the request may sit in the buffer.
    std::string got(static_cast<const char*>(t->buffer.data().data()), t->buffer.size());
    while (got.size() < 4 && !ec) {
      char c[16];
      size_t n = t->socket.read_some(boost::asio::buffer(c), ec);
      got.append(c, n);
    }
    boost::asio::write(t->socket, boost::asio::buffer("echo:" + got), ec);
    t->socket.close(ec);
  });
  TestServer s(h);
  std::string a = Exchange(s.port, "GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping");
  EXPECT_EQ(a, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\necho:ping");
}

}  // namespace
}  // namespace ephgate::net
