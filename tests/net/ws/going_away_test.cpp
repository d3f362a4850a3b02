// Connections told why they end: the stop's close of every open connection
// with 1001, and the slow-consumer warnings of many peers in few lines with
// the figures that made them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gnss/capture_logger.h"
#include "net/ws/conn.h"
#include "net/ws/conn_internal.h"
#include "net/ws/ends_server.h"
#include "net/ws/peer.h"
#include "tasks/poll_until.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;

// Before reading, each connection on "/flood" posts frames of 64 KiB until
// its queue refuses one (counting the refusals), on "/fill" 32 frames of
// 1 MiB (far more than a peer that reads nothing lets through).
struct FloodServer : WsEndsServer {
  explicit FloodServer(const WsLimits& limits)
      : WsEndsServer(limits, [this](const WsConnPtr& c, const std::string& path) { flood(c, path); }) {}
  std::atomic<int> refused{0}, filled{0};

 private:
  void flood(const WsConnPtr& c, const std::string& path) {
    if (path == "/flood") {
      static const WsPayload frame = std::make_shared<const Bytes>(64 * 1024, uint8_t('f'));
      Error err;
      while (!(err = c->Post(WsBinaryMessage, frame))) {
      }
      if (err == ErrWsSlowConsumer()) refused++;
    } else if (path == "/fill") {
      static const WsPayload frame = std::make_shared<const Bytes>(1024 * 1024, uint8_t('f'));
      for (int i = 0; i < 32; ++i) EXPECT_FALSE(c->Post(WsBinaryMessage, frame));
      filled++;
    }
  }
};

// The stop's close reaches the peers of both sides: a reading client of our
// server and a server our client dialled get 1001, the readers on our side
// end at once, and a peer that reads nothing, with a backlog behind a write
// that cannot end, holds the close up no longer than its socket's last
// second. Dials fail from then on.
TEST(ConcurrencyWsCloseAll, EveryOpenConnectionGoesAwayWith1001) {
  SKIP_WITHOUT_WS_PEERS();
  WsLimits limits;
  limits.write_timeout = 3600 * Second;
  limits.send_queue_max = 64 * 1024 * 1024;
  FloodServer s(limits);
  wstest::PyPeer browser;
  ASSERT_TRUE(
      browser.Start(wstest::kClientScript, {"ws://127.0.0.1:" + std::to_string(s.Port()) + "/ws", "http://peer.test"}));
  ASSERT_TRUE(browser.WaitPrefix("OPEN"));
  wstest::StalledWsClient stalled;
  ASSERT_TRUE(stalled.Open(s.Port(), "/fill", "http://peer.test"));
  ASSERT_TRUE(PollUntil([&] { return s.filled.load() == 1; }, 60000));

  wstest::PyPeer remote;
  const int rport = remote.StartServer(wstest::kServerScript, {"echo"});
  ASSERT_NE(rport, 0);
  const std::string rurl = "ws://127.0.0.1:" + std::to_string(rport) + "/up";
  auto [client, derr] = WsDial(rurl, WsOriginFromURL(rurl), WsDialOptions{});
  ASSERT_FALSE(derr) << derr.Text();
  ASSERT_TRUE(remote.WaitPrefix("CONN 1 "));
  std::string clientEnd;
  std::thread reader([&, c = client] {
    for (;;) {
      WsConn::Frame f = c->Read();
      if (f.err) {
        clientEnd = f.err.Text();
        return;
      }
    }
  });

  EXPECT_EQ(CloseAllWsConns(120 * Second), 0);
  reader.join();
  EXPECT_EQ(clientEnd, "going away");
  std::string gone;
  EXPECT_TRUE(remote.WaitPrefix("GONE 1 ", &gone));
  EXPECT_EQ(gone, "GONE 1 1001");
  std::string closed;
  EXPECT_TRUE(browser.WaitPrefix("CLOSED ", &closed));
  EXPECT_EQ(closed, "CLOSED 1001");
  ASSERT_TRUE(PollUntil([&] { return s.Ends().size() == 2; }, 60000));
  for (const auto& e : s.Ends()) EXPECT_EQ(e, "going away");
  EXPECT_FALSE(wstest::HoldsSocketTo(stalled.LocalPort()));

  auto [late, lerr] = WsDial(rurl, WsOriginFromURL(rurl), WsDialOptions{});
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(lerr.Text(), "going away");
  wsReopenAfterCloseAll();
}

// A dial whose handshake ends after the stop's close began fails going away
// instead of handing back a connection already closing; the peer still
// gets its 1001.
TEST(ConcurrencyWsCloseAll, ADialThatEndsAfterTheStopBeganFailsGoingAway) {
  SKIP_WITHOUT_WS_PEERS();
  wstest::PyPeer remote;
  const int rport = remote.StartServer(wstest::kServerScript, {"hold"});
  ASSERT_NE(rport, 0);
  const std::string rurl = "ws://127.0.0.1:" + std::to_string(rport) + "/up";
  std::pair<WsConnPtr, Error> dialled;
  std::thread dial([&] { dialled = WsDial(rurl, WsOriginFromURL(rurl), WsDialOptions{}); });
  EXPECT_TRUE(remote.WaitPrefix("ASKED"));
  EXPECT_EQ(CloseAllWsConns(120 * Second), 0);
  EXPECT_TRUE(remote.Send("answer"));
  dial.join();
  EXPECT_EQ(dialled.first, nullptr);
  EXPECT_EQ(dialled.second.Text(), "going away");
  std::string gone;
  EXPECT_TRUE(remote.WaitPrefix("GONE 1 ", &gone));
  EXPECT_EQ(gone, "GONE 1 1001");
  wsReopenAfterCloseAll();
}

// Sets the period of the slow-consumer warnings for a test and puts the
// service's back (writing the line still pending).
struct WarnPeriod {
  explicit WarnPeriod(Duration d) { wsRestartSlowConsumerWarnings(d); }
  ~WarnPeriod() { wsRestartSlowConsumerWarnings(10 * Second); }
};

// 100 subscribers that never read, all closed as slow consumers within one
// period: one line at once, and the other 99 in one line at the period's
// end, each with the backlog that would have been queued (above the bound)
// and the number of peers it stands for.
TEST(ConcurrencyWsSlowConsumerLines, ManyPeersGiveOneLinePerPeriodWithTheirCount) {
  gnsstest::ScopedCapture cap;
  constexpr int kPeers = 100;
  constexpr uint64_t kBound = 256 * 1024;
  WsLimits limits;
  limits.send_queue_max = kBound;
  limits.write_timeout = 3600 * Second;
  FloodServer s(limits);
  const std::regex shape(
      R"(WebSocket连接\[127\.0\.0\.1:\d+\]发送队列积压(\d+)字节,超过上限(\d+)字节,以1008 slow consumer关闭 \((\d+) since the last line\))");
  struct line {
    uint64_t queued, bound;
    int n;
  };
  const auto lines = [&] {
    std::vector<line> out;
    for (const auto& r : cap.Records()) {
      if (r.text.find("slow consumer关闭") == std::string::npos) continue;
      std::smatch m;
      EXPECT_TRUE(std::regex_match(r.text, m, shape)) << r.text;
      EXPECT_EQ(r.level, logging::LevelWarn);
      if (m.size() == 4) out.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoi(m[3])});
    }
    return out;
  };
  std::vector<std::unique_ptr<wstest::StalledWsClient>> peers;
  {
    WarnPeriod period(3600 * Second);
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<wstest::StalledWsClient>());
      ASSERT_TRUE(peers.back()->Open(s.Port(), "/flood", "http://peer.test"));
    }
    ASSERT_TRUE(PollUntil([&] { return s.refused.load() == kPeers; }, 120000)) << s.refused.load();
    const auto first = lines();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].n, 1);
  }
  ASSERT_TRUE(PollUntil([&] { return lines().size() == 2; }, 60000));
  const auto all = lines();
  EXPECT_EQ(all[1].n, kPeers - 1);
  for (const auto& l : all) {
    EXPECT_EQ(l.bound, kBound);
    // What waited behind the frame being written and the one refused:
    // frames the socket took at once are no backlog.
    EXPECT_GT(l.queued, kBound);
    EXPECT_LE(l.queued, kBound + 64 * 1024);
  }
}

// The stop writes the line still counted for the period's end before the
// close of all connections returns: the process ends right after it.
TEST(ConcurrencyWsSlowConsumerLines, TheStopWritesThePendingLine) {
  gnsstest::ScopedCapture cap;
  constexpr int kPeers = 3;
  WsLimits limits;
  limits.send_queue_max = 256 * 1024;
  limits.write_timeout = 3600 * Second;
  FloodServer s(limits);
  const auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : cap.Records()) {
      if (r.text.find("slow consumer关闭") != std::string::npos) out.push_back(r.text);
    }
    return out;
  };
  WarnPeriod period(3600 * Second);
  std::vector<std::unique_ptr<wstest::StalledWsClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(peers.back()->Open(s.Port(), "/flood", "http://peer.test"));
  }
  ASSERT_TRUE(PollUntil([&] { return s.refused.load() == kPeers; }, 120000)) << s.refused.load();
  ASSERT_EQ(lines().size(), 1u);
  (void)CloseAllWsConns(120 * Second);
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].find("(2 since the last line)"), std::string::npos) << all[1];
  wsReopenAfterCloseAll();
}

}  // namespace
}  // namespace ephgate::net

namespace ephgate::net {
namespace {

// The text of frame i of a stream: its number, then filler up to its size.
std::string numberedFrame(int i, size_t size) {
  std::string t = std::to_string(i) + ":";
  t.resize(size, char('a' + i % 26));
  return t;
}

// Connections closed while frames are being written straight from the
// poster's task (each posted when its reader has nearly caught up, so that
// most find the connection idle and the socket takes only a part of them):
// each peer gets whole frames, in order and without a gap, then the close
// frame with 1001, and nothing after it.
TEST(ConcurrencyWsDirectWrites, CloseWhileWritingCutsNoFrameAndSendsNothingAfter) {
  constexpr int kPeers = 6;
  constexpr size_t kSize = 384 * 1024;
  WsLimits limits;
  limits.write_timeout = 3600 * Second;
  std::array<std::atomic<int>, kPeers> received{}, accepted{};
  std::atomic<bool> stop{false};
  WsEndsServer s(limits, [&](const WsConnPtr& c, const std::string& path) {
    const int k = std::atoi(path.c_str() + 2);
    for (int i = 0; !stop.load(); ++i) {
      // Two frames ahead of the reader at most: the queue never nears its bound.
      while (received[k].load() < i - 2 && !stop.load()) std::this_thread::yield();
      const std::string t = numberedFrame(i, kSize);
      if (c->Post(WsTextMessage, std::make_shared<const Bytes>(t.begin(), t.end()))) return;
      accepted[k].store(i + 1);
    }
  });
  std::vector<std::unique_ptr<wstest::StalledWsClient>> peers;
  std::vector<std::thread> readers;
  std::vector<std::pair<std::vector<std::pair<int, std::string>>, size_t>> got(kPeers);
  for (int k = 0; k < kPeers; ++k) {
    peers.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(peers.back()->Open(s.Port(), "/c" + std::to_string(k), "http://peer.test"));
  }
  for (int k = 0; k < kPeers; ++k) {
    readers.emplace_back([&, k] {
      // Counts the frames as they come, for the poster's pace.
      got[size_t(k)] = peers[size_t(k)]->ReadFramesToEnd([&, k](size_t n) { received[size_t(k)].store(int(n)); });
    });
  }
  // The close comes while frames flow: what is queued then is dropped,
  // what is being written is finished.
  for (int k = 0; k < kPeers; ++k) {
    EXPECT_TRUE(PollUntil([&] { return received[size_t(k)].load() >= 8; }, 60000)) << "peer " << k;
  }
  EXPECT_EQ(CloseAllWsConns(120 * Second), 0);
  stop.store(true);
  for (auto& t : readers) t.join();
  for (int k = 0; k < kPeers; ++k) {
    const auto& [frames, rest] = got[size_t(k)];
    EXPECT_EQ(rest, 0u) << "peer " << k << ": a frame cut short";
    ASSERT_FALSE(frames.empty());
    const auto& last = frames.back();
    ASSERT_EQ(last.first, 8) << "peer " << k << ": data after the close frame";
    ASSERT_GE(last.second.size(), 2u);
    EXPECT_EQ((uint8_t(last.second[0]) << 8) | uint8_t(last.second[1]), 1001);
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      ASSERT_EQ(frames[i].first, 1) << "peer " << k << " frame " << i;
      ASSERT_TRUE(frames[i].second == numberedFrame(int(i), kSize)) << "peer " << k << " frame " << i;
    }
    EXPECT_LE(int(frames.size()) - 1, accepted[size_t(k)].load());
  }
  wsReopenAfterCloseAll();
}

}  // namespace
}  // namespace ephgate::net
