// The frame assembler: whole, split and joined input, garbage, bad CRCs,
// header faults and the longest frame.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_logger.h"
#include "gnss/rtcm3_frame.h"
#include "rtcm_test_encoder.h"
#include "utils/crc24q.h"
#include "utils/text.h"

using namespace ephgate;
using namespace ephgate::gnss;
using gnsstest::MakeFrame;

namespace {

struct Collector {
  std::shared_ptr<Rtcm3RawBuf> rb = NewRtcm32RawBuf("t1");
  std::vector<SharedBytes> frames;
  std::vector<std::pair<int, std::string>> errors;
  explicit Collector(bool withOnErr = false) {
    rb->NewBufOnReset = true;
    rb->OnRtcmBuf = [this](const SharedBytes& f) { frames.push_back(f); };
    if (withOnErr) {
      rb->OnErr = [this](int code, const Error& e) {
        errors.push_back({code, e.Text()});
        return true;
      };
    }
  }
  std::vector<int> Feed(const Bytes& b) {
    std::vector<int> r;
    for (uint8_t x : b) r.push_back(rb->InputBuf(x));
    return r;
  }
};

Bytes payload(size_t n, uint8_t seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(seed + i * 7);
  return p;
}

TEST(Rtcm3RawBuf, ZeroLengthFrame) {
  Collector c;
  Bytes f = MakeFrame({});
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(c.Feed(f), (std::vector<int>{0, 0, 0, 0, 0, 1}));
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0], SharedBytes(f));
}

TEST(Rtcm3RawBuf, LongestFrameIsDeliveredWhole) {
  Collector c;
  Bytes f = MakeFrame(payload(1023, 1));
  ASSERT_EQ(f.size(), 1029u);
  auto r = c.Feed(f);
  EXPECT_EQ(r.back(), 1);
  EXPECT_EQ(std::count(r.begin(), r.end(), 0), 1028);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].size(), 1029u);
  EXPECT_EQ(c.frames[0], SharedBytes(f));
}

TEST(Rtcm3RawBuf, HeaderFaults) {
  Collector c;
  // 0xD3 0xD3: the second fails the reserved bits and is dropped; a third starts a frame.
  EXPECT_EQ(c.Feed({0xD3, 0xD3}), (std::vector<int>{0, -1}));
  Bytes f = MakeFrame(payload(5, 9));
  EXPECT_EQ(c.Feed(f).back(), 1);
  // A second byte of 0x04 or more drops both bytes.
  EXPECT_EQ(c.Feed({0xD3, 0x04}), (std::vector<int>{0, -1}));
  EXPECT_EQ(c.Feed({0xD3, 0xFC}), (std::vector<int>{0, -1}));
  EXPECT_EQ(c.Feed(f).back(), 1);
  EXPECT_EQ(c.frames.size(), 2u);
}

TEST(Rtcm3RawBuf, GarbageBetweenFramesIsConsumedSilently) {
  Collector c;
  gnsstest::ScopedCapture log;
  Bytes stream;
  std::string reply = "ICY 200 OK\r\n\r\n";
  stream.insert(stream.end(), reply.begin(), reply.end());
  Bytes f1 = MakeFrame(payload(20, 1)), f2 = MakeFrame(payload(30, 2));
  stream.insert(stream.end(), f1.begin(), f1.end());
  for (uint8_t g : {0x00, 0x11, 0xFF}) stream.push_back(g);
  stream.insert(stream.end(), f2.begin(), f2.end());
  auto r = c.Feed(stream);
  EXPECT_EQ(std::count(r.begin(), r.end(), -1), int64_t(reply.size() + 3));
  ASSERT_EQ(c.frames.size(), 2u);
  EXPECT_EQ(c.frames[0], SharedBytes(f1));
  EXPECT_EQ(c.frames[1], SharedBytes(f2));
  EXPECT_TRUE(log.Records().empty());
}

TEST(Rtcm3RawBuf, BadCrcWarnsOnceAndResumesAfterTheFrame) {
  Collector c;
  c.rb->OutputWarning = true;
  c.rb->LogTypeStr = "RTCM";
  gnsstest::ScopedCapture log;
  Bytes bad = MakeFrame(payload(8, 3));
  bad[5] ^= 0x10;  // one message bit
  // A 0xD3 inside the bad frame is not taken as a preamble either.
  bad[6] = 0xD3;
  Bytes good = MakeFrame(payload(8, 4));
  Bytes stream = bad;
  stream.insert(stream.end(), good.begin(), good.end());
  auto r = c.Feed(stream);
  EXPECT_EQ(r[bad.size() - 1], -2);
  EXPECT_EQ(r.back(), 1);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0], SharedBytes(good));
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, "RTCM");
  EXPECT_EQ(recs[0].level, logging::LevelWarn);
  uint32_t computed = gnsstest::BitwiseCrc24q(bad.data(), bad.size() - 3);
  uint32_t carried = (uint32_t(bad[bad.size() - 3]) << 16) | (uint32_t(bad[bad.size() - 2]) << 8) | bad.back();
  EXPECT_EQ(recs[0].text,
            Sprintf("[t1]CRC校验失败,%.8X!=%.8X, rtcmBuf:%s", computed, carried, utils::BufToHexStr(bad, 0, "")));
}

// A flood of bad frames: the first few are dumped (at most 128 bytes each,
// the whole length said), the others only counted, and once the window is
// over one line gives their count and bytes. Good frames still come through.
TEST(Rtcm3RawBuf, BadCrcFloodWritesABoundedLog) {
  Collector c;
  c.rb->OutputWarning = true;
  c.rb->CrcLogWindow = Second;
  gnsstest::ScopedCapture log;
  Bytes bad = MakeFrame(payload(1023, 5));
  bad.back() ^= 1;
  const Bytes good = MakeFrame(payload(20, 6));
  Bytes flood;
  const int n = 2000;  // about 2 MB
  for (int i = 0; i < n; i++) flood.insert(flood.end(), bad.begin(), bad.end());
  flood.insert(flood.end(), good.begin(), good.end());
  c.rb->InputBlockBuf(flood);
  EXPECT_EQ(c.frames.size(), 1u);
  auto recs = log.Records();
  ASSERT_EQ(recs.size(), size_t(kFaultDumpsPerWindow));
  size_t logged = 0;
  for (const auto& r : recs) {
    logged += r.text.size();
    EXPECT_NE(r.text.find(utils::BufToHexStr(std::span<const uint8_t>(bad).first(128), 0, "") + "...(1029 bytes)"),
              std::string::npos);
    EXPECT_LT(r.text.size(), 2 * 128 + 100u);
  }
  EXPECT_LT(logged * 100, flood.size());  // under 1 % of the input
  // The window passes (never early): the next bad frame gives the count first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  c.rb->InputBlockBuf(bad);
  recs = log.Records();
  ASSERT_EQ(recs.size(), size_t(kFaultDumpsPerWindow + 2));
  EXPECT_EQ(recs[kFaultDumpsPerWindow].text,
            Sprintf("[t1]CRC校验失败: 另有%d帧未记录, 共跳过%d字节(每1秒只记录前%d帧)", n - kFaultDumpsPerWindow,
                    int64_t(n - kFaultDumpsPerWindow) * 1029, kFaultDumpsPerWindow));
  EXPECT_NE(recs.back().text.find("rtcmBuf:"), std::string::npos);  // a new window dumps again
}

TEST(Rtcm3RawBuf, BadCrcGoesToOnErrInstead) {
  Collector c(true);
  c.rb->OutputWarning = true;
  gnsstest::ScopedCapture log;
  Bytes bad = MakeFrame(payload(3, 3));
  bad.back() ^= 1;
  auto r = c.Feed(bad);
  EXPECT_EQ(r.back(), -2);
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].first, -2);
  EXPECT_EQ(c.errors[0].second.rfind("[t1]CRC校验失败,", 0), 0u);
  EXPECT_TRUE(log.Records().empty());
  // Without OnErr and OutputWarning a bad CRC is silent.
  Collector quiet;
  quiet.Feed(bad);
  EXPECT_TRUE(log.Records().empty());
}

TEST(Rtcm3RawBuf, CorruptLengthSwallowsTheSpanIncludingGoodFrames) {
  Collector c;
  Bytes good = MakeFrame(payload(10, 5));
  Bytes stream = {0xD3, 0x01, 0x00};  // claims 256 payload bytes
  for (int i = 0; i < 10; i++) stream.insert(stream.end(), good.begin(), good.end());
  stream.resize(3 + 256 + 3, 0x00);
  stream.insert(stream.end(), good.begin(), good.end());
  auto r = c.Feed(stream);
  EXPECT_EQ(r[3 + 256 + 2], -2);
  EXPECT_EQ(c.frames.size(), 1u);  // only the frame after the swallowed span
}

TEST(Rtcm3RawBuf, SplitAndJoinedInputGiveTheSameFrames) {
  Bytes stream;
  std::vector<Bytes> want;
  for (size_t n : {0, 1, 19, 61, 200, 1023}) {
    want.push_back(MakeFrame(payload(n, uint8_t(n))));
    stream.insert(stream.end(), want.back().begin(), want.back().end());
    stream.push_back(0x55);  // garbage between frames
  }
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(1024), stream.size()}) {
    Collector c;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      size_t n = std::min(chunk, stream.size() - i);
      c.rb->InputBlockBuf(std::span<const uint8_t>(stream.data() + i, n));
    }
    ASSERT_EQ(c.frames.size(), want.size()) << chunk;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(c.frames[i], SharedBytes(want[i])) << chunk;
    // Each delivered frame has its own buffer.
    for (size_t i = 1; i < c.frames.size(); i++) EXPECT_NE(c.frames[i].data(), c.frames[i - 1].data());
  }
}

TEST(Rtcm3RawBuf, DeliveredFramesAreNeverWrittenAgain) {
  for (bool fresh : {true, false}) {
    Collector c;
    c.rb->NewBufOnReset = fresh;
    Bytes f1 = MakeFrame(payload(40, 1)), f2 = MakeFrame(payload(40, 2));
    c.Feed(f1);
    c.Feed({0xD3, 0x00, 0x28, 0x01, 0x02});  // a frame in progress that f2's bytes complete
    c.Feed(f2);                              // (with a bad CRC), written into some buffer
    ASSERT_GE(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], SharedBytes(f1)) << fresh;
  }
}

TEST(Rtcm3RawBuf, RawBufAndHex) {
  auto rb = NewRtcm32RawBuf("x");
  EXPECT_EQ(rb->decode_step(), -1);
  rb->InputBuf(0xD3);
  rb->InputBuf(0x00);
  rb->InputBuf(0x02);
  rb->InputBuf(0xAB);
  EXPECT_EQ(rb->size(), 4);
  EXPECT_EQ(rb->rawlen(), 2);
  EXPECT_EQ(rb->BufAsHexStr(" "), "D3 00 02 AB ");
  EXPECT_EQ(rb->GetRawBuf().size(), 4u);
  rb->Reset();
  EXPECT_EQ(rb->size(), 0);
  EXPECT_EQ(rb->BufAsHexStr(""), "");
}

}  // namespace
