#include "app/eph_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "eph_frames.h"
#include "gnss/capture_logger.h"
#include "gnss/rtcm_test_encoder.h"
#include "net/http/go_mux.h"
#include "net/http/response_recorder.h"
#include "net/http/test_util.h"
#include "utils/panic_capture.h"

namespace ephgate::app {
namespace {

using gnsstest::Layout;

using apptest::EphFrame;
using apptest::Poison;

void Feed(EphCollector& c, const Bytes& frame) { c.onNtripRecvBuffer(frame); }

using apptest::Str;

// The stored frame under the key ("" when absent).
std::string Kept(EphCollector& c, const std::string& key) {
  auto rec = c.ephMap().Get(key).ObjAs<GnssRtcmEphInfo>();
  return rec ? std::string(rec->rawBuf.str()) : std::string();
}

// The body of the published download answer ("<none>" before the first rebuild).
std::string Blob(const EphCollector& c) {
  auto answer = c.ephAnswer();
  return answer ? std::string(answer->Body().str()) : std::string("<none>");
}

// Quiet collector: decoder warnings go to a capture logger.
struct CollectorTest : ::testing::Test {
  gnsstest::ScopedCapture quiet;
  EphDownloadStats stats;
  EphCollector c{Duration(int64_t(1000000)), stats};
};

TEST_F(CollectorTest, NothingReceived) {
  EXPECT_EQ(c.ephAnswer(), nullptr);
  EXPECT_EQ(c.ephStatLine(), nullptr);
  c.rebuildEphBlob();
  ASSERT_NE(c.ephStatLine(), nullptr);
  EXPECT_EQ(*c.ephStatLine(), "GPS:0(0), BDS:0(0), GLO:0(0), GAL:0(0), sum:0(0), double:0");
  ASSERT_NE(c.ephAnswer(), nullptr);
  EXPECT_EQ(Blob(c), "");
}

TEST_F(CollectorTest, GpsAndGalileoServedTwice) {
  Bytes gps = EphFrame(gnsstest::Layout1019(), 5);
  Bytes gal = EphFrame(gnsstest::Layout1045(), 11);
  ASSERT_EQ(gps.size(), 67u);
  ASSERT_EQ(gal.size(), 68u);
  Feed(c, gps);
  Feed(c, gal);
  c.rebuildEphBlob();
  EXPECT_EQ(*c.ephStatLine(), "GPS:1(67), BDS:0(0), GLO:0(0), GAL:1(68), sum:2(135), double:270");
  std::string blob = Blob(c);
  ASSERT_EQ(blob.size(), 270u);
  std::string half = blob.substr(0, 135);
  EXPECT_EQ(blob.substr(135), half);
  EXPECT_TRUE(half == Str(gps) + Str(gal) || half == Str(gal) + Str(gps));
  EXPECT_EQ(Kept(c, "1019-G05"), Str(gps));
  EXPECT_EQ(Kept(c, "1045-E11"), Str(gal));
}

TEST_F(CollectorTest, NewestPerKey) {
  struct Case {
    const char* name;
    int64_t secondToe;
    bool secondKept;
  };
  const Case cases[] = {{"equal time keeps the first", 100, false},
                        {"later time replaces", 101, true},
                        {"earlier time is ignored", 99, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EphDownloadStats s;
    EphCollector col(Duration(int64_t(1000000)), s);
    Bytes first = EphFrame(gnsstest::Layout1019(), 7, 100, 1);
    Bytes second = EphFrame(gnsstest::Layout1019(), 7, tc.secondToe, 2);
    ASSERT_NE(first, second);
    Feed(col, first);
    Feed(col, second);
    EXPECT_EQ(Kept(col, "1019-G07"), Str(tc.secondKept ? second : first));
    EXPECT_EQ(col.ephMap().Count(), 1);
    col.rebuildEphBlob();
    EXPECT_EQ(*col.ephStatLine(), "GPS:1(67), BDS:0(0), GLO:0(0), GAL:0(0), sum:1(67), double:134");
  }
}

TEST_F(CollectorTest, KeysAndSystems) {
  Feed(c, EphFrame(gnsstest::Layout1045(), 11));
  Feed(c, EphFrame(gnsstest::Layout1046(), 11));
  Feed(c, EphFrame(gnsstest::Layout1044(), 2));
  Feed(c, EphFrame(gnsstest::Layout1042(), 12));
  Feed(c, EphFrame(gnsstest::Layout29or30(29), 5));
  Feed(c, EphFrame(gnsstest::Layout29or30(30), 6));
  Feed(c, EphFrame(gnsstest::Layout28(), 7));
  EXPECT_NE(Kept(c, "1045-E11"), "");
  EXPECT_NE(Kept(c, "1046-E11"), "");
  EXPECT_NE(Kept(c, "1044-J02"), "");  // kept, but neither counted nor served
  EXPECT_NE(Kept(c, "1042-C12"), "");
  EXPECT_EQ(c.ephMap().Count(), 4);  // no BeiDou 28, 29 or 30
  c.rebuildEphBlob();
  auto gal = Kept(c, "1045-E11").size() + Kept(c, "1046-E11").size();
  auto bds = Kept(c, "1042-C12").size();
  EXPECT_EQ(*c.ephStatLine(), Sprintf("GPS:0(0), BDS:1(%d), GLO:0(0), GAL:2(%d), sum:3(%d), double:%d", bds, gal,
                                      bds + gal, 2 * (bds + gal)));
}

TEST_F(CollectorTest, OnlyQzssGivesEmptyBlob) {
  Feed(c, EphFrame(gnsstest::Layout1044(), 2));
  c.rebuildEphBlob();
  EXPECT_EQ(*c.ephStatLine(), "GPS:0(0), BDS:0(0), GLO:0(0), GAL:0(0), sum:0(0), double:0");
  EXPECT_EQ(Blob(c), "");
}

TEST_F(CollectorTest, CutShortFrameIsDropped) {
  Bytes good = EphFrame(gnsstest::Layout1019(), 5, 100);
  Feed(c, good);
  // A later 1019 for the same satellite, cut short but with a good CRC.
  auto l = gnsstest::Layout1019();
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, 9);
  gnsstest::SetRaw(l, raw, "Satid", 5);
  gnsstest::SetRaw(l, raw, "Toe", 200);
  Bytes payload = gnsstest::Encode(l, raw);
  payload.resize(20);
  Feed(c, gnsstest::MakeFrame(payload));
  EXPECT_EQ(Kept(c, "1019-G05"), Str(good));
  // Only a cut frame for a new satellite: nothing kept.
  gnsstest::SetRaw(l, raw, "Satid", 9);
  payload = gnsstest::Encode(l, raw);
  payload.resize(20);
  Feed(c, gnsstest::MakeFrame(payload));
  EXPECT_EQ(c.ephMap().Count(), 1);
}

TEST_F(CollectorTest, BadCrcAndSplitInput) {
  Bytes gps = EphFrame(gnsstest::Layout1019(), 5);
  Bytes bad = EphFrame(gnsstest::Layout1019(), 6);
  bad[10] ^= 0x40;
  Bytes stream = bad;
  stream.insert(stream.end(), gps.begin(), gps.end());
  for (uint8_t b : stream) c.onNtripRecvBuffer(std::span<const uint8_t>(&b, 1));
  EXPECT_EQ(Kept(c, "1019-G05"), Str(gps));
  EXPECT_EQ(Kept(c, "1019-G06"), "");
}

TEST_F(CollectorTest, FaultInOneFrameEndsOnlyThatFrame) {
  std::atomic<int> caught{0};
  utils::SetPanicHook([&](const Any&, const AnyList&) {
    caught++;
    return true;  // no dump file
  });
  int calls = 0;
  c.OnKept = [&](const std::string&, const GnssRtcmEphInfoPtr&) {
    if (++calls == 1) throw std::runtime_error("boom");
  };
  Feed(c, EphFrame(gnsstest::Layout1019(), 5));
  Feed(c, EphFrame(gnsstest::Layout1045(), 11));
  utils::SetPanicHook(nullptr);
  EXPECT_EQ(caught.load(), 1);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(Kept(c, "1045-E11"), "");
}

// GPS week 2400 (2026-01-04) plus 3.5 days: the reference of the tests below.
const Time kRef = Time::Unix(315964800 + 2400 * 604800 + 302400, 0);
constexpr int64_t kWeek = 2400 % 1024;     // as 1019 sends it
constexpr int64_t kToe = 302400 / 16;      // Toe and Toc at the reference, in units of 16 s
constexpr int64_t kRadius = 25510 * 2048;  // GLONASS orbit radius in units of 2^-11 km

// Frames with a right CRC and content no satellite broadcasts: none is kept,
// none displaces the real record of its key, and each key is warned about
// once however often its poison comes.
TEST_F(CollectorTest, PoisonFramesNeitherKeptNorDisplacing) {
  c.SetRefTime(kRef);
  const Bytes g02 = EphFrame(gnsstest::Layout1019(), 2, kToe, 1, kWeek);
  const Bytes r03 = EphFrame(gnsstest::Layout1020(), 3, 100, 2);
  const Bytes c12 = EphFrame(gnsstest::Layout1042(), 12, kToe, 3, 2400 - 1356);
  for (const Bytes& f : {g02, r03, c12}) Feed(c, f);
  ASSERT_EQ(c.ephMap().Count(), 3);
  struct Case {
    std::string name, key;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"GPS satellite 0", "1019-GNN", Poison(gnsstest::Layout1019(), 0, {}, kWeek, kToe)},
      {"GPS satellite 33", "1019-G33", Poison(gnsstest::Layout1019(), 33, {}, kWeek, kToe)},
      {"GLONASS satellite 25", "1020-R25", Poison(gnsstest::Layout1020(), 25, {}, 0, 100)},
      {"Galileo satellite 37", "1045-E37", Poison(gnsstest::Layout1045(), 37, {}, kWeek, kToe)},
      {"BeiDou satellite 0", "1042-CNN", Poison(gnsstest::Layout1042(), 0, {}, 1044, kToe)},
      {"QZSS satellite 0", "1044-JNN", Poison(gnsstest::Layout1044(), 0, {}, kWeek, kToe)},
      {"50 weeks ahead", "1019-G02", Poison(gnsstest::Layout1019(), 2, {}, (2400 + 50) % 1024, kToe)},
      {"8 days ahead", "1019-G02", Poison(gnsstest::Layout1019(), 2, {}, kWeek + 1, kToe + 86400 / 16)},
      {"sqrt(A) 987", "1019-G02", Poison(gnsstest::Layout1019(), 2, {{"A", 987 << 19}}, kWeek, kToe + 10)},
      {"GPS e 0.25", "1019-G02", Poison(gnsstest::Layout1019(), 2, {{"E", int64_t(1) << 31}}, kWeek, kToe + 10)},
      {"GLONASS at 1000 km", "1020-R03",
       Poison(gnsstest::Layout1020(), 3, {{"Pos0", 1000 * 2048}, {"Pos1", 0}}, 0, 101)},
      {"GLONASS at 30000 km", "1020-R03",
       Poison(gnsstest::Layout1020(), 3, {{"Pos0", 30000 * 2048}, {"Pos1", 0}}, 0, 101)},
      {"BeiDou between the bands", "1042-C12",
       Poison(gnsstest::Layout1042(), 12, {{"A", int64_t(6000) << 19}}, 1044, kToe + 10)},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& cs : cases) Feed(c, cs.frame);
  EXPECT_EQ(c.ephMap().Count(), 3);
  EXPECT_EQ(Kept(c, "1019-G02"), Str(g02));
  EXPECT_EQ(Kept(c, "1020-R03"), Str(r03));
  EXPECT_EQ(Kept(c, "1042-C12"), Str(c12));
  std::map<std::string, int> warned;
  for (const auto& r : quiet.Records()) {
    const size_t p = r.text.find("]星历不采用: ");
    if (p == std::string::npos) continue;
    EXPECT_EQ(r.level, logging::LevelWarn);
    warned[r.text.substr(1, r.text.find(']') - 1)]++;
  }
  for (const auto& cs : cases) EXPECT_EQ(warned[cs.key], 1) << cs.name;
  EXPECT_EQ(warned.size(), 9u);
}

// One frame dated far ahead does not hold its key: the real record of the
// next week still replaces this week's, and the warning names the times.
TEST_F(CollectorTest, FutureFrameDoesNotHoldItsKey) {
  c.SetRefTime(kRef);
  const Bytes now = EphFrame(gnsstest::Layout1019(), 2, kToe, 1, kWeek);
  Feed(c, now);
  Feed(c, Poison(gnsstest::Layout1019(), 2, {}, (2400 + 50) % 1024, kToe));
  EXPECT_EQ(Kept(c, "1019-G02"), Str(now));
  c.SetRefTime(kRef.Add(7 * 24 * Hour));  // a week later
  const Bytes next = EphFrame(gnsstest::Layout1019(), 2, kToe, 2, kWeek + 1);
  Feed(c, next);
  EXPECT_EQ(Kept(c, "1019-G02"), Str(next));
  bool named = false;
  for (const auto& r : quiet.Records())
    named =
        named || r.text == "[1019-G02]星历不采用: 星历时间2026-12-23 12:00:00晚于参考时间2026-01-07 12:00:00七天以上";
  EXPECT_TRUE(named);
}

// A repeated frame leaves the record in place and only marks it as seen; an
// older frame repeated after a newer one came marks the newer one.
TEST_F(CollectorTest, RepeatedFrameMarksTheHeldRecord) {
  const Bytes older = EphFrame(gnsstest::Layout1044(), 2, 100, 1);
  const Bytes newer = EphFrame(gnsstest::Layout1044(), 2, 200, 2);
  auto held = [&] { return c.ephMap().Get("1044-J02").ObjAs<GnssRtcmEphInfo>(); };
  Feed(c, older);
  auto first = held();
  ASSERT_TRUE(first);
  const Time seen = first->lastuptime;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Feed(c, older);
  EXPECT_EQ(held(), first);
  EXPECT_TRUE(first->lastuptime.After(seen));
  Feed(c, newer);
  auto second = held();
  ASSERT_NE(second, first);
  EXPECT_EQ(Kept(c, "1044-J02"), Str(newer));
  const Time seen2 = second->lastuptime, firstSeen = first->lastuptime;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Feed(c, older);
  EXPECT_EQ(held(), second);
  EXPECT_TRUE(second->lastuptime.After(seen2));
  EXPECT_EQ(first->lastuptime, firstSeen);
}

TEST_F(CollectorTest, RebuildLoopLogsAndStops) {
  Feed(c, EphFrame(gnsstest::Layout1019(), 5));
  std::thread t([&] { c.RunRebuildLoop(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c.ephStatLine() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  c.Stop();
  t.join();
  ASSERT_NE(c.ephStatLine(), nullptr);
  EXPECT_EQ(*c.ephStatLine(), "GPS:1(67), BDS:0(0), GLO:0(0), GAL:0(0), sum:1(67), double:134");
  bool sawLine = false;
  for (auto& r : quiet.Records())
    if (r.type == "STATE" && r.text == *c.ephStatLine()) sawLine = true;
  EXPECT_TRUE(sawLine);
}

// ---- endpoints ----------------------------------------------------------

struct Answer {
  int code;
  std::string type;
  std::string body;
};

template <class F>
Answer Call(F handler, EphCollector& c, const char* method, const char* target) {
  net::ResponseRecorder w;
  auto r = net::NewRequest(method, target, "ignored");
  handler(c, w, *r);
  return {w.Code(), w.Result().Get("Content-Type"), w.Body()};
}

// The whole seconds at the end of a statistics answer ("…, 3 s\n\n"): only
// moments have passed since the reset, a few seconds on a busy machine.
std::string secondsSinceReset(const std::string& body) {
  const size_t end = body.rfind(" s\n\n");
  const size_t from = body.rfind(", ", end);
  if (end == std::string::npos || from == std::string::npos) return "<none>";
  const std::string n = body.substr(from + 2, end - from - 2);
  EXPECT_TRUE(n == "0" || n == "1" || n == "2" || n == "3" || n == "4") << body;
  return n;
}

TEST_F(CollectorTest, GetBeforeFirstRebuildWaits) {
  Feed(c, EphFrame(gnsstest::Layout1019(), 5));
  Answer a = Call(onHttpEphGet, c, "GET", "/eph/get");
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.body, "503 wait!\n");
  EXPECT_EQ(a.type, "text/plain; charset=utf-8");
  EXPECT_EQ(stats.ephDownloadMonitor->CurrN.load(), 0);
}

TEST_F(CollectorTest, DownloadsCountAndReset) {
  Bytes gps = EphFrame(gnsstest::Layout1019(), 5);
  Bytes gal = EphFrame(gnsstest::Layout1045(), 11);
  Feed(c, gps);
  Feed(c, gal);
  c.rebuildEphBlob();
  for (const char* target : {"/eph/get", "/eph/get?x=1"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      Answer a = Call(onHttpEphGet, c, method, target);
      EXPECT_EQ(a.code, 200);
      EXPECT_EQ(a.type, "application/octet-stream");
      EXPECT_EQ(a.body, Blob(c));
    }
  }
  stats.Reset();
  Call(onHttpEphGet, c, "GET", "/eph/get");
  Call(onHttpEphGet, c, "GET", "/eph/get");
  EXPECT_EQ(stats.ephDownloadMonitor->CurrSize.load(), 540);
  Answer info = Call(onHttpEphStatInfo, c, "GET", "/eph/stat/info");
  EXPECT_EQ(info.code, 200);
  std::string line = "GPS:1(67), BDS:0(0), GLO:0(0), GAL:1(68), sum:2(135), double:270\r\n";
  ASSERT_EQ(info.body.substr(0, line.size()), line);
  std::string mon = stats.ephDownloadMonitor->Info();
  EXPECT_NE(mon.find("540 B"), std::string::npos) << mon;
  EXPECT_EQ(mon.substr(mon.size() - 2), " 2") << mon;
  EXPECT_EQ(info.body, line + mon + ", " + secondsSinceReset(info.body) + " s\n\n");

  const Time beforeReset = Now();
  for (const char* method : {"GET", "POST"}) {
    Answer r = Call(onHttpEphStatReset, c, method, "/eph/stat/reset");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "OK");
  }
  mon = stats.ephDownloadMonitor->Info();
  EXPECT_NE(mon.find("0 B"), std::string::npos) << mon;
  EXPECT_EQ(mon.substr(mon.size() - 2), " 0") << mon;
  // The start moved to the reset: the statistics are no older than the time
  // since just before it (the fixture started them earlier).
  const double sinceStart = stats.SecondsSinceStart();
  EXPECT_LE(sinceStart, double(Now().Sub(beforeReset).Nanoseconds()) / 1e9);
  const std::string after = Call(onHttpEphStatInfo, c, "GET", "/eph/stat/info").body;
  EXPECT_EQ(after, line + mon + ", " + secondsSinceReset(after) + " s\n\n");
}

TEST_F(CollectorTest, EmptyMapAfterRebuildStillWaits) {
  c.rebuildEphBlob();
  EXPECT_EQ(Call(onHttpEphGet, c, "GET", "/eph/get").code, 503);
}

TEST_F(CollectorTest, RegisteredInDefaultMap) {
  RegisterEphHandlers(c);
  auto mux = net::DefaultHttpHandleMap();
  ASSERT_NE(mux, nullptr);
  auto get = net::NewRequest("GET", "/eph/get?x=1");
  auto h = mux->match(get->URL.Path);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->NonBlocking(*get));
  net::ResponseRecorder w;
  mux->innerHttpHandleMap(get->URL.Path, w, *get);
  EXPECT_EQ(w.Code(), 503);
  net::ResponseRecorder w2;
  auto reset = net::NewRequest("POST", "/eph/stat/reset", "x");
  EXPECT_TRUE(mux->match("/eph/stat/reset")->NonBlocking(*reset));
  EXPECT_TRUE(mux->match("/eph/stat/info")->NonBlocking(*net::NewRequest("GET", "/eph/stat/info")));
  mux->innerHttpHandleMap(reset->URL.Path, w2, *reset);
  EXPECT_EQ(w2.Body(), "OK");
  net::UnHandle("/eph/get");
  net::UnHandle("/eph/stat/info");
  net::UnHandle("/eph/stat/reset");
}

// Over a real connection, /eph/get is the buffer of the last rebuild with the
// server's headers, on one kept-alive connection across rebuilds.
TEST_F(CollectorTest, DownloadFollowsEachRebuild) {
  RegisterEphHandlers(c);
  net::testing::TestServer s(nullptr);
  int fd = net::testing::Dial(s.port);
  ASSERT_GE(fd, 0);
  std::string got;
  // One answer: its head, then the body of its Content-Length.
  auto get = [&] {
    EXPECT_TRUE(net::testing::SendAll(fd, "GET /eph/get HTTP/1.1\r\nHost: x\r\n\r\n"));
    got.clear();
    char buf[65536];
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n"), cl = got.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos) want = end + 4 + std::stoul(got.substr(cl + 16));
    }
    const size_t end = got.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : got.substr(end + 4);
  };
  auto expectAnswer = [&](const std::string& blob) {
    EXPECT_EQ(get(), blob);
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
    const std::string date = head.substr(head.find("Date: ") + 6, 29);
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob.size()) +
                        "\r\nContent-Type: application/octet-stream\r\nDate: " + date + "\r\n\r\n");
  };
  EXPECT_EQ(get(), "503 wait!\n");
  Feed(c, EphFrame(gnsstest::Layout1019(), 5));
  c.rebuildEphBlob();
  const std::string first = Blob(c);
  ASSERT_EQ(first.size(), 134u);
  expectAnswer(first);
  expectAnswer(first);
  Feed(c, EphFrame(gnsstest::Layout1045(), 11));
  c.rebuildEphBlob();
  const std::string second = Blob(c);
  ASSERT_EQ(second.size(), 270u);
  expectAnswer(second);
  ::close(fd);
  net::UnHandle("/eph/get");
  net::UnHandle("/eph/stat/info");
  net::UnHandle("/eph/stat/reset");
}

// The receive task stores while the collector rebuilds and readers download.
TEST(ConcurrencyEphCollector, FeedRebuildAndRead) {
  gnsstest::ScopedCapture quiet;
  EphDownloadStats stats;
  EphCollector c(Duration(int64_t(1000000)), stats);
  std::vector<Bytes> frames;
  for (int sat = 1; sat <= 8; sat++)
    for (int toe = 100; toe < 106; toe++)
      frames.push_back(EphFrame(gnsstest::Layout1019(), sat, toe, uint32_t(sat * 100 + toe)));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (auto& f : frames) Feed(c, f);
    done = true;
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000 && !done; i++) {
      net::ResponseRecorder w;
      auto r = net::NewRequest("GET", "/eph/get");
      onHttpEphGet(c, w, *r);
      if (w.Code() == 200) {
        const std::string& b = w.Body();
        EXPECT_EQ(b.size() % 134, 0u);  // whole 67-byte frames, twice
        EXPECT_EQ(b.substr(0, b.size() / 2), b.substr(b.size() / 2));
      }
    }
  });
  for (int i = 0; i < 200 && !done; i++) c.rebuildEphBlob();
  feeder.join();
  reader.join();
  c.rebuildEphBlob();
  EXPECT_EQ(*c.ephStatLine(), "GPS:8(536), BDS:0(0), GLO:0(0), GAL:0(0), sum:8(536), double:1072");
}

}  // namespace
}  // namespace ephgate::app
