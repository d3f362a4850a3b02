// Decoding of ephemeris frames built by the tests' own encoder: every field of
// every layout with random, largest and smallest raw values, the failure
// points of short frames, and the dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_logger.h"
#include "gnss/rtcm_eph.h"
#include "rtcm_test_encoder.h"
#include "utils/text.h"

using namespace ephgate;
using namespace ephgate::gnss;
using namespace gnsstest;

namespace {

struct LayoutCase {
  const char* name;
  std::function<Layout()> layout;
  uint8_t sys;
  int64_t nextBit;  // where the decoder says the message ends
  int64_t bits;     // the whole layout: a shorter payload is refused
  bool logsShort;   // a payload short of the layout logs a line (else the minimum test refuses it quietly)
};

const LayoutCase kLayouts[] = {
    {"1019", Layout1019, NavSys.GPS, 488, 488, true},
    {"1020", Layout1020, NavSys.GLO, 263, 360, true},
    {"1042", Layout1042, NavSys.BDS, 511, 511, false},
    {"1044", Layout1044, NavSys.QZS, 485, 485, true},
    {"1045", Layout1045, NavSys.GAL, 490, 496, false},
    {"1046", Layout1046, NavSys.GAL, 503, 504, false},
    {"28", Layout28, NavSys.BDS, 512, 512, true},
    {"29", [] { return Layout29or30(29); }, NavSys.BDS, 615, 615, false},
    {"30", [] { return Layout29or30(30); }, NavSys.BDS, 615, 615, false},
    {"29old", Layout29Old, NavSys.BDS, 664, 664, false},
};

// Relative comparison at the level of the few units in the last place that
// the decoders' scale constants differ from exact powers of two.
void expectNear(double want, double got, const std::string& what) {
  if (want == got) return;
  EXPECT_NEAR(got, want, std::fabs(want) * 1e-14) << what;
}

class DecodeLayout : public ::testing::TestWithParam<std::tuple<size_t, Fill>> {};

TEST_P(DecodeLayout, EveryFieldHasItsValue) {
  const LayoutCase& c = kLayouts[std::get<0>(GetParam())];
  Fill fill = std::get<1>(GetParam());
  Layout l = c.layout();
  for (uint32_t seed = 1; seed <= (fill == Fill::Random ? 20u : 1u); seed++) {
    std::vector<int64_t> raw = RawValues(l, fill, seed);
    Bytes frame = MakeFrame(Encode(l, raw));
    ScopedCapture log;
    auto [e, n] = DecodeRtcmEph(frame, 24);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(n, 24 + c.nextBit) << c.name;
    EXPECT_EQ(e->Sys, c.sys);
    EXPECT_TRUE(log.Records().empty());
    for (size_t i = 0; i < l.fields.size(); i++) {
      const FieldSpec& f = l.fields[i];
      if (!f.get) continue;
      expectNear(f.expect(raw[i]), f.get(*e), std::string(c.name) + " " + f.name + " raw " + std::to_string(raw[i]));
    }
    if (l.msg == 1045) {
      EXPECT_EQ(e->Svh, RawOf(l, raw, "E5a hs") * 2 + RawOf(l, raw, "E5a dvs"));
    }
    if (l.msg == 1020) {
      EXPECT_EQ(e->TK, RawOf(l, raw, "tk_h") * 3600 + RawOf(l, raw, "tk_m") * 60 + RawOf(l, raw, "tk_s") * 30);
      EXPECT_EQ(e->Toe, 900.0 * double(RawOf(l, raw, "Iode")) - 10800);
    }
    EXPECT_EQ(e->msgver, std::string(c.name) == "29old" ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, DecodeLayout,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kLayouts)),
                                            ::testing::Values(Fill::Random, Fill::Max, Fill::Min)),
                         [](const auto& info) {
                           Fill f = std::get<1>(info.param);
                           return std::string("m") + kLayouts[std::get<0>(info.param)].name +
                                  (f == Fill::Random ? "_random"
                                   : f == Fill::Max  ? "_max"
                                                     : "_min");
                         });

TEST(DecodeRtcmEph, BarePayloadFromBitZero) {
  Layout l = Layout1019();
  Bytes payload = Encode(l, RawValues(l, Fill::Random));
  auto [e, n] = DecodeRtcmEph(payload, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(n, 488);
}

// A message that does not start on a byte boundary decodes to the same record.
TEST(DecodeRtcmEph, MessageAtAnyBitOffset) {
  for (const LayoutCase& c : kLayouts) {
    // (The old 29 is chosen by an exact length, which a shifted copy padded to
    // whole bytes does not have.)
    if (std::string(c.name) == "29old") continue;
    Layout l = c.layout();
    auto raw = RawValues(l, Fill::Random, 5);
    Bytes aligned = Encode(l, raw);
    for (uint32_t shift : {1u, 3u, 7u, 13u}) {
      BitWriter w;
      w.Put(shift, 0x5555);
      for (size_t i = 0; i < l.fields.size(); i++) {
        if (l.fields[i].kind == gnsstest::Kind::SM) {
          w.PutSM(l.fields[i].width, raw[i]);
        } else {
          w.Put(l.fields[i].width, raw[i]);
        }
      }
      Bytes shifted = w.Finish();
      auto [a, na] = DecodeRtcmEph(aligned, 0);
      auto [b, nb] = DecodeRtcmEph(shifted, shift);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr) << c.name << " " << shift;
      EXPECT_EQ(nb, na + shift) << c.name;
      EXPECT_EQ(a->GetRinexStr(), b->GetRinexStr()) << c.name << " " << shift;
      EXPECT_EQ(a->Svh, b->Svh);
      EXPECT_EQ(a->Top, b->Top);
    }
  }
}

TEST(DecodeRtcmEph, UraIndexToMetres) {
  Layout l = Layout1019();
  struct {
    int64_t index;
    double metres;
  } cases[] = {{0, 2.0}, {1, 2.8}, {5, 11.3}, {6, 16.0}, {7, 32.0}, {14, 4096.0}, {15, 8192.0}};
  for (auto c : cases) {
    auto raw = RawValues(l, Fill::Random);
    SetRaw(l, raw, "Sva", c.index);
    auto [e, n] = DecodeRtcmEph(MakeFrame(Encode(l, raw)), 24);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Sva, c.metres) << c.index;
  }
}

TEST(DecodeRtcmEph, GlonassDerivedFields) {
  Layout l = Layout1020();
  auto raw = RawValues(l, Fill::Random);
  SetRaw(l, raw, "tk_h", 10);
  SetRaw(l, raw, "tk_m", 30);
  SetRaw(l, raw, "tk_s", 1);
  SetRaw(l, raw, "Iode", 40);
  SetRaw(l, raw, "Frqsn", 0);
  auto [e, n] = DecodeRtcmEph(MakeFrame(Encode(l, raw)), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->TK, 37830u);
  EXPECT_EQ(e->Iode, 40);
  EXPECT_EQ(e->Toe, 25200);
  EXPECT_EQ(e->Frqsn, -7);

  SetRaw(l, raw, "Iode", 0);
  SetRaw(l, raw, "Frqsn", 31);
  std::tie(e, n) = DecodeRtcmEph(MakeFrame(Encode(l, raw)), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Toe, -10800);
  EXPECT_EQ(e->Frqsn, 24);
}

TEST(DecodeRtcmEph, BdsAgeAndAccuracyIndices) {
  Layout l = Layout28();
  auto raw = RawValues(l, Fill::Random);
  SetRaw(l, raw, "Aode", 3);
  SetRaw(l, raw, "Sva", 15);
  auto [e, n] = DecodeRtcmEph(MakeFrame(Encode(l, raw)), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Aode, 6144.0);
  EXPECT_EQ(e->Sva, 8192.0);

  Layout l30 = Layout29or30(30);
  auto r30 = RawValues(l30, Fill::Random);
  SetRaw(l30, r30, "SISAIoe", -1);   // 1 1 1 1 1
  SetRaw(l30, r30, "SISAIocb", 15);  // 0 1 1 1 1
  SetRaw(l30, r30, "Top", 10);
  std::tie(e, n) = DecodeRtcmEph(MakeFrame(Encode(l30, r30)), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->SISAIoe, -1);
  EXPECT_EQ(e->SISAIocb, 15);
  EXPECT_EQ(e->Top, 10u);

  Layout old = Layout29Old();
  auto rOld = RawValues(old, Fill::Random);
  SetRaw(old, rOld, "Top", 10);
  std::tie(e, n) = DecodeRtcmEph(MakeFrame(Encode(old, rOld)), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Top, 3000u);
}

TEST(DecodeRtcmEph, Message29LayoutByPayloadLength) {
  // The current layout in 77 payload bytes (and in 80: a longer payload is
  // still the current layout); the old layout is exactly 83 payload bytes.
  Layout cur = Layout29or30(29);
  Bytes p = Encode(cur, RawValues(cur, Fill::Random));
  ASSERT_EQ(p.size(), 77u);
  for (size_t len : {77, 80, 84}) {
    Bytes q = p;
    q.resize(len, 0);
    auto [e, n] = DecodeRtcmEph(MakeFrame(q), 24);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n, 24 + 615) << len;
    EXPECT_EQ(e->msgver, 0) << len;
  }
  Layout old = Layout29Old();
  auto rawOld = RawValues(old, Fill::Random);
  Bytes po = Encode(old, rawOld);
  ASSERT_EQ(po.size(), 83u);
  auto [e, n] = DecodeRtcmEph(MakeFrame(po), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(n, 24 + 664);
  EXPECT_EQ(e->msgver, 1);
  // The fields at the end come from the payload, not from the CRC.
  EXPECT_EQ(e->Svh, RawOf(old, rawOld, "Svh"));
  EXPECT_EQ(e->SISMA, RawOf(old, rawOld, "SISMA"));
}

TEST(DecodeRtcmEph, ShortFrameFailsWhereTheMessageEnds) {
  // A 1019 payload ending inside Cic (bits 304 … 319).
  Layout l = Layout1019();
  auto raw = RawValues(l, Fill::Max);
  Bytes p = Encode(l, raw);
  p.resize(39);  // 312 bits
  Bytes frame = MakeFrame(p);
  ScopedCapture log;
  auto [e, n] = DecodeRtcmEph(frame, 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(e->Toe, RawOf(l, raw, "Toe") * 16.0);
  EXPECT_EQ(e->Sva, 15);  // still the raw index
  EXPECT_EQ(e->Cic, 0);
  EXPECT_EQ(e->OMG0, 0);
  EXPECT_EQ(e->Fit, 0);
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, "GNSS-WARN");
  EXPECT_EQ(recs[0].level, logging::LevelError);
  EXPECT_EQ(recs[0].format, "解码rtcm,eph出现了异常:%v\r\n%s");
  EXPECT_NE(recs[0].text.find("at 328 "), std::string::npos) << recs[0].text;  // 24 + 304
  // The whole frame in hexadecimal, blank-separated.
  EXPECT_NE(recs[0].text.find("\r\nD3 00 27 "), std::string::npos) << recs[0].text;
}

TEST(DecodeRtcmEph, CrcIsNeverReadAsMessageBits) {
  // One payload byte short of a 1019: the CRC bytes would cover Svh, PFlag and Fit.
  Layout l = Layout1019();
  Bytes p = Encode(l, RawValues(l, Fill::Random));
  p.pop_back();
  ScopedCapture log;
  auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST(DecodeRtcmEph, MinimumLengthsFailWithoutLog) {
  struct {
    Layout layout;
    size_t shortBy;
    uint16_t msgId;
  } cases[] = {{Layout1045(), 1, 1045},
               {Layout1046(), 1, 1046},
               {Layout1042(), 1, 1042},
               {Layout29or30(30), 1, 0},
               {Layout29or30(29), 3, 0}};
  for (auto& c : cases) {
    Bytes p = Encode(c.layout, RawValues(c.layout, Fill::Random));
    p.resize(p.size() - c.shortBy);
    ScopedCapture log;
    auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
    ASSERT_NE(e, nullptr) << c.layout.msg;
    EXPECT_EQ(n, -1) << c.layout.msg;
    EXPECT_EQ(e->MsgId, c.msgId) << c.layout.msg;
    EXPECT_EQ(e->Satid, 0) << c.layout.msg;
    EXPECT_TRUE(log.Records().empty()) << c.layout.msg;
  }
}

TEST(DecodeRtcmEph, Message28ShortLogsItsOwnLine) {
  Layout l = Layout28();
  auto raw = RawValues(l, Fill::Random);
  Bytes p = Encode(l, raw);
  p.resize(51);  // 408 bits: ends inside Cus (402 … 419)
  ScopedCapture log;
  auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_NE(e->Cuc, 0);
  EXPECT_EQ(e->Cus, 0);
  EXPECT_EQ(e->Toc, 0);
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].format, "Decode28:解码rtcm 出现了异常:%v\r\n%s");
}

// A payload of the layout's whole bytes decodes; one byte less is refused with
// the failure result, whether or not the fields read lie inside it (1020 reads
// only 263 of its 360 bits, 28 leaves its last bit unread).
TEST(DecodeRtcmEph, PayloadShortOfTheLayoutIsRefused) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    Layout l = c.layout();
    ASSERT_EQ(l.Bits(), c.bits);
    Bytes p = Encode(l, RawValues(l, Fill::Random));
    ASSERT_EQ(p.size(), size_t(c.bits + 7) / 8);
    {
      ScopedCapture log;
      auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(n, 24 + c.nextBit);
      EXPECT_TRUE(log.Records().empty());
    }
    p.pop_back();
    ScopedCapture log;
    auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
    ASSERT_NE(e, nullptr);
    if (std::string(c.name) == "29old") {
      // No longer exactly the old length: read as the current layout, which fits.
      EXPECT_EQ(n, 24 + 615);
      EXPECT_EQ(e->msgver, 0);
      continue;
    }
    EXPECT_EQ(n, -1);
    auto recs = log.Records();
    ASSERT_EQ(recs.size(), c.logsShort ? 1u : 0u);
    if (c.logsShort) {
      EXPECT_EQ(recs[0].type, "GNSS-WARN");
      EXPECT_NE(recs[0].text.find("frame length " + std::to_string(p.size() + 6) + " bytes"), std::string::npos)
          << recs[0].text;
    }
  }
}

// Start positions far beyond the frame reach no field: a decoder called
// directly fails with its result and one log line.
TEST(DecodeRtcmEph, HugeStartPositionsFailInTheDecoder) {
  Layout l = Layout1019();
  Bytes frame = MakeFrame(Encode(l, RawValues(l, Fill::Random)));
  for (int64_t start : {INT64_MAX, INT64_MAX - 11, INT64_MAX - 12, int64_t(frame.size()) * 8 - 11, INT64_MIN}) {
    SCOPED_TRACE(start);
    RtcmEph rec;
    rec.Sys = NavSys.GPS;
    rec.SetDecodeStartBitN(start);
    ScopedCapture log;
    EXPECT_EQ(rec.Decode1019(frame), -1);
    EXPECT_EQ(rec.MsgId, 0);
    EXPECT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(rec.Decode1042(frame), -1);
    EXPECT_EQ(rec.Decode29Old(frame), -1);
  }
}

// A frame that fails to decode, as a peer may send it over and over (a 1019
// with a 2-byte payload behind a good CRC): with the caller's window the
// first few faults are logged, the others counted, and their count is
// logged with the first frame after the window; without one each is logged.
TEST(DecodeRtcmEph, FaultFloodIsBoundedByTheCallersWindow) {
  const Bytes bad = {0xD3, 0x00, 0x02, 0x3F, 0xB0, 0xD7, 0x1D, 0x73};
  const Bytes good = MakeFrame(Encode(Layout1019(), RawValues(Layout1019(), Fill::Random)));
  FaultLogWindow window(Second);
  ScopedCapture log;
  const int n = 2000;
  for (int i = 0; i < n; i++) {
    auto [e, end] = DecodeRtcmEph(SharedBytes(bad), 24, &window);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(end, -1);
  }
  EXPECT_EQ(DecodeRtcmEph(SharedBytes(good), 24, &window).second, 24 + 488);
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), size_t(kFaultDumpsPerWindow));
  for (const auto& r : recs) {
    EXPECT_EQ(r.format, "解码rtcm,eph出现了异常:%v\r\n%s");
    EXPECT_EQ(r.level, logging::LevelError);
    EXPECT_TRUE(r.text.ends_with("\r\nD3 00 02 3F B0 D7 1D 73 ")) << r.text;
  }
  // The window passes (never early): the next frame gives the count first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(DecodeRtcmEph(SharedBytes(good), 24, &window).second, 24 + 488);
  recs = log.Records();
  ASSERT_EQ(recs.size(), size_t(kFaultDumpsPerWindow + 1));
  EXPECT_EQ(recs.back().type, "GNSS-WARN");
  EXPECT_EQ(recs.back().level, logging::LevelError);
  EXPECT_EQ(recs.back().text, Sprintf("Decode faults: %d more frames (%d bytes) not logged (%d per 1 s)",
                                      n - kFaultDumpsPerWindow, (n - kFaultDumpsPerWindow) * 8, kFaultDumpsPerWindow));
  DecodeRtcmEph(SharedBytes(bad), 24, &window);  // a new window logs again
  EXPECT_EQ(log.Records().size(), size_t(kFaultDumpsPerWindow + 2));

  ScopedCapture each;
  for (int i = 0; i < 20; i++) DecodeRtcmEph(bad, 24);
  EXPECT_EQ(each.Records().size(), 20u);
}

// A fault line shows at most 128 bytes of the frame, and says how long it is.
TEST(DecodeRtcmEph, FaultLineCutsTheFrameAt128Bytes) {
  Bytes frame(1029, 0x5A);
  RtcmEph rec;
  rec.SetDecodeStartBitN(int64_t(frame.size()) * 8 - 100);
  ScopedCapture log;
  EXPECT_EQ(rec.Decode1019(frame), -1);
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), 1u);
  std::string hex;
  for (int i = 0; i < 128; i++) hex += "5A ";
  EXPECT_TRUE(recs[0].text.ends_with("\r\n" + hex + "...(1029 bytes)")) << recs[0].text;
}

// Every truncation of every layout fails cleanly: a record with -1 (or no
// record when not even the message number fits), never a crash.
TEST(DecodeRtcmEph, EveryTruncationFailsCleanly) {
  for (const LayoutCase& c : kLayouts) {
    Layout l = c.layout();
    Bytes full = Encode(l, RawValues(l, Fill::Max));
    for (size_t len = 0; len < size_t(l.Bits() + 7) / 8; len++) {
      Bytes p(full.begin(), full.begin() + ptrdiff_t(len));
      ScopedCapture log;
      auto [e, n] = DecodeRtcmEph(MakeFrame(p), 24);
      if (len < 2) {
        EXPECT_EQ(e, nullptr) << c.name << " " << len;
        EXPECT_EQ(n, 0);
        continue;
      }
      ASSERT_NE(e, nullptr) << c.name << " " << len;
      // A cut old 29 of 77 bytes or more is a complete message 29 of the
      // current layout.
      bool complete = int64_t(len) * 8 >= c.bits || (std::string(c.name) == "29old" && len >= 77);
      if (complete) continue;
      EXPECT_EQ(n, -1) << c.name << " " << len;
      EXPECT_LE(log.Records().size(), 1u);
    }
  }
}

TEST(DecodeRtcmEph, OtherMessagesAndEmptyFrames) {
  BitWriter w;
  w.Put(12, 1005);
  w.Put(140, 0);
  auto [e, n] = DecodeRtcmEph(MakeFrame(w.Finish()), 24);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(n, 24);

  // An empty frame (a caster's keep-alive) carries no message: no dump, no log.
  ScopedCapture log;
  std::tie(e, n) = DecodeRtcmEph(MakeFrame({}), 24);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(log.Records().empty());
}

TEST(DecodeRtcmEph, TooShortForAMessageNumberWritesADump) {
  Bytes four = {0xD3, 0x00, 0x3E, 0x3F};
  Layout l = Layout1019();
  Bytes whole = MakeFrame(Encode(l, RawValues(l, Fill::Random)));
  // Start positions anywhere up to INT64_MAX are the same failure as a frame
  // one bit too short.
  struct {
    const Bytes& frame;
    int64_t start;
  } cases[] = {{four, 24},
               {whole, INT64_MAX},
               {whole, INT64_MAX - 11},
               {whole, INT64_MIN},
               {whole, int64_t(whole.size()) * 8 - 11}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.start);
    testing::internal::CaptureStdout();
    auto [e, n] = DecodeRtcmEph(c.frame, c.start);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(n, 0);
    const std::string prefix = "存储异常到文件: ";
    auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    std::string path = out.substr(at + prefix.size());
    path = path.substr(0, path.find('\n'));
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
    while (!path.empty() && path.front() == ' ') path.erase(0, 1);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::string text;
    {
      std::ifstream f(path);
      text.assign(std::istreambuf_iterator<char>(f), {});
    }
    EXPECT_NE(text.find("\n信息:DecodeRtcmEph"), std::string::npos);
    EXPECT_NE(text.find("\n数据:" + ephgate::utils::BufToHexStr(ByteView(c.frame).first(4), 0, " ")),
              std::string::npos);
    std::filesystem::remove(path);
  }
}

TEST(DecodeRtcmEph, DebugFlagKeepsTheFrame) {
  Layout l = Layout1045();
  SharedBytes frame(MakeFrame(Encode(l, RawValues(l, Fill::Random))));
  GnssDebugFlag = true;
  auto [e, n] = DecodeRtcmEph(frame, 24);
  GnssDebugFlag = false;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->debugRawBuf.data(), frame.data());  // shared, not copied
  auto [e2, n2] = DecodeRtcmEph(frame, 24);
  EXPECT_TRUE(e2->debugRawBuf.empty());
}

TEST(RtcmEph, CompareLatestAndUUID) {
  auto a = NewRtcmEph(NavSys.GPS);
  auto b = NewRtcmEph(NavSys.GPS);
  a->Satid = b->Satid = 5;
  a->Week = 2000;
  a->Toe = 100;
  b->Week = 1999;
  b->Toe = 500000;
  EXPECT_EQ(a->CompareLatest(*b), 2);  // the greater Toe wins whatever the weeks
  EXPECT_EQ(b->CompareLatest(*a), 2);  // and so does the later week
  b->Week = 2000;
  b->Toe = 100;
  EXPECT_EQ(a->CompareLatest(*b), 1);
  b->Toe = NAN;
  EXPECT_EQ(a->CompareLatest(*b), 1);
  b->Satid = 6;
  EXPECT_EQ(a->CompareLatest(*b), 0);
  b->Satid = 5;
  b->Sys = NavSys.GAL;
  EXPECT_EQ(a->CompareLatest(*b), 0);

  a->MsgId = 1019;
  a->Week = 216;
  a->Toe = 7200;
  EXPECT_EQ(a->MakeUUID(), "1019-G05-216-7200");
  a->Toe = 0;
  EXPECT_EQ(a->MakeUUID(), "1019-G05-216-0");
  a->Toe = 1e6;
  EXPECT_EQ(a->MakeUUID(), "1019-G05-216-1e+06");
  a->Toe = 7200.5;
  EXPECT_EQ(a->MakeUUID(), "1019-G05-216-7200.5");
}

TEST(RtcmEph, SatelliteCodeAndCheck) {
  auto e = NewRtcmEph(NavSys.BDS);
  e->Satid = 12;
  EXPECT_EQ(e->GetPrnStrCode(), "C12");
  EXPECT_TRUE(e->CheckSatIdInvalid().IsNil());
  e->Satid = 68;
  EXPECT_EQ(e->GetPrnStrCode(), "CNN");
  EXPECT_EQ(e->CheckSatIdInvalid().Text(), "错误的BD卫星号:68");
}

}  // namespace
