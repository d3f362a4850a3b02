// The socket layer: address texts, dials with a deadline and a cancel,
// listeners whose close wakes a blocked accept, reads that see EOF.
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "net/tcp/conn.h"
#include "net/tcp/test_util.h"

using namespace ephgate;
using namespace ephgate::net;
using tcptest::AsBytes;

TEST(TcpAddrText, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {":2101", "", "2101", ""},
      {"[::1]:2101", "::1", "2101", ""},
      {"[fe80::1%lo]:1", "fe80::1%lo", "1", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"", "", "", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    Error e = SplitHostPort(c.in, host, port);
    EXPECT_EQ(e.Text(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
      EXPECT_EQ(JoinHostPort(host, port), c.in[0] == '[' ? c.in : c.in) << c.in;
    }
  }
}

TEST(ConcurrencyTcpConn, ReadWriteAndPeerTexts) {
  auto [l, err] = TcpListener::Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  TcpConnPtr server;
  std::thread t([&, l = l] { server = l->Accept().first; });
  auto [c, derr] = DialTcp("tcp", l->Addr(), Second, nullptr);
  t.join();
  ASSERT_FALSE(derr) << derr.Text();
  ASSERT_TRUE(server);
  EXPECT_EQ(c->RemoteAddr(), l->Addr());
  EXPECT_EQ(server->RemoteAddr(), c->LocalAddr());
  auto [n, werr] = c->Write(AsBytes("hello"));
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(werr);
  uint8_t buf[16];
  auto [r, rerr] = server->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r), "hello");
  // An orderly close reads as EOF, also on the closing side.
  c->Close();
  EXPECT_EQ(server->Read(buf).second, ErrEOF);
  EXPECT_EQ(c->Read(buf).second, ErrEOF);
  EXPECT_TRUE(c->Write(AsBytes("x")).second);
}

TEST(ConcurrencyTcpConn, Ipv6PeerTextHasBrackets) {
  auto [l, err] = TcpListener::Listen("tcp", "[::1]:0");
  if (err) GTEST_SKIP() << "no IPv6 loopback here: " << err.Text();
  std::thread t([l = l] { l->Accept(); });
  auto [c, derr] = DialTcp("tcp", l->Addr(), Second, nullptr);
  t.join();
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(c->RemoteAddr().rfind("[::1]:", 0), 0u) << c->RemoteAddr();
}

TEST(ConcurrencyTcpConn, CloseWakesBlockedReaderAndAccept) {
  auto [l, err] = TcpListener::Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  Error acceptErr;
  std::thread acc([&, l = l] { acceptErr = l->Accept().second; });
  auto [c, derr] = DialTcp("tcp", l->Addr(), Second, nullptr);
  ASSERT_FALSE(derr);
  acc.join();  // took the dial
  Error readErr;
  std::thread rd([&, c = c] {
    uint8_t b[8];
    readErr = c->Read(b).second;
  });
  std::thread acc2([&, l = l] { acceptErr = l->Accept().second; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c->Close();
  l->Close();
  rd.join();
  acc2.join();
  EXPECT_EQ(readErr, ErrEOF);
  EXPECT_NE(acceptErr.Text().find("use of closed network connection"), std::string::npos) << acceptErr.Text();
}

TEST(ConcurrencyTcpConn, DialErrors) {
  const int port = tcptest::FreePort();
  auto [c, e] = DialTcp("tcp", tcptest::Loopback(port), Second, nullptr);
  EXPECT_FALSE(c);
  EXPECT_EQ(e.Text().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ", 0), 0u) << e.Text();
  EXPECT_EQ(DialTcp("tcp", "", Second, nullptr).second.Text(), "dial tcp: missing address");
  EXPECT_NE(DialTcp("tcp", "127.0.0.1", Second, nullptr).second.Text().find("missing port"), std::string::npos);
  EXPECT_NE(DialTcp("udp", "127.0.0.1:1", Second, nullptr).second.Text().find("unknown network"), std::string::npos);
}

TEST(ConcurrencyTcpConn, HangingDialTimesOutOrIsCancelled) {
  tcptest::HangingListener hang;
  if (!hang.Hangs()) GTEST_SKIP() << "the loopback listener's queue never filled; dials do not hang here";
  auto t0 = std::chrono::steady_clock::now();
  auto [c, e] = DialTcp("tcp", hang.Addr(), 150 * Millisecond, nullptr);
  EXPECT_FALSE(c);
  EXPECT_NE(e.Text().find("i/o timeout"), std::string::npos) << e.Text();
  EXPECT_GE(tcptest::ElapsedMs(t0), 140);

  DialCancel cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  auto [c2, e2] = DialTcp("tcp", hang.Addr(), 30 * Second, &cancel);
  stopper.join();
  EXPECT_FALSE(c2);
  EXPECT_NE(e2.Text().find("operation was canceled"), std::string::npos) << e2.Text();
  // Well short of the 30 s dial time-out, with room for a loaded machine.
  EXPECT_LT(tcptest::ElapsedMs(t0), 10000);
  // Cancelled stays cancelled until Reset.
  EXPECT_NE(DialTcp("tcp", hang.Addr(), Second, &cancel).second.Text().find("canceled"), std::string::npos);
  cancel.Reset();
  EXPECT_FALSE(cancel.Cancelled());
}

TEST(ConcurrencyTcpConn, WriteToStalledPeerTimesOutAndWriteSomeNeverWaits) {
  auto [l, err] = TcpListener::Listen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err);
  TcpConnPtr server;
  std::thread t([&, l = l] { server = l->Accept().first; });
  auto [c, derr] = DialTcp("tcp", l->Addr(), Second, nullptr);
  t.join();
  ASSERT_TRUE(c);
  // Nobody reads on the server side: fill the socket without waiting.
  std::vector<uint8_t> chunk(64 * 1024, 7);
  size_t total = 0;
  for (int i = 0; i < 4096; ++i) {
    auto [n, e] = c->WriteSome(chunk);
    ASSERT_FALSE(e);
    if (n == 0) break;
    total += n;
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(c->WriteSome(chunk).first, 0u);
  c->SetSendTimeout(100 * Millisecond);
  // The kernel may still grow its buffers a little; a bounded number of
  // writes must end in the time-out.
  Error e;
  size_t n = 0;
  for (int i = 0; i < 400 && !e; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::tie(n, e) = c->Write(chunk);
    EXPECT_LT(tcptest::ElapsedMs(t0), 10000);  // the 100 ms time-out, not a hang
  }
  EXPECT_NE(e.Text().find("i/o timeout"), std::string::npos) << e.Text();
  EXPECT_LT(n, chunk.size());
}
