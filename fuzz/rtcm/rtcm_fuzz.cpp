// The RTCM 3 road of the service on any bytes: the frame assembler, then the
// ephemeris decoders and what the collector does with a record (plausibility,
// ephemeris time, key, RINEX text).
//
// The first byte picks the input's form. Bit 0 clear: the bytes are the
// caster's stream as they are, and every frame the assembler delivers must be
// one it was given whole: a preamble, its length, its bytes as they stood in
// the stream and a right CRC. Bit 0 set: the bytes are payloads (two bytes of
// length, at most 1023, then the payload), each framed with its CRC, and the
// stream of these frames back to back must come out as exactly these frames.
// Bits 1 and 2 pick the segments the stream is fed in.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/time.h"
#include "check.h"
#include "gnss/eph_plausible.h"
#include "gnss/fault_log_window.h"
#include "gnss/rtcm3_frame.h"
#include "gnss/rtcm_eph.h"
#include "utils/crc24q.h"

using namespace ephgate;

namespace {

void decode(const SharedBytes& frame, gnss::FaultLogWindow& faults) {
  auto [eph, end] = gnss::DecodeRtcmEph(frame, 24, &faults);
  if (!eph) return;
  FUZZ_CHECK(end == -1 || (end >= 24 && end <= int64_t(frame.size()) * 8), "end bit %lld of a %zu-byte frame",
             (long long)end, frame.size());
  (void)gnss::CheckEphPlausible(*eph);
  if (end < 0 || !gnss::EphPlausible(*eph)) return;
  eph->RefUtcTime = Time::Unix(1709640000, 0);  // 2024-03-05 12:00 UTC
  eph->DecodeEphTime();
  (void)eph->GetPrnStrCode();
  (void)eph->MakeUUID();
  (void)eph->GetRinexStr();
  (void)eph->String();
}

void frameInto(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  const size_t at = out.size();
  out.push_back(0xD3);
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  const uint32_t crc = utils::CRC24Q(out.data() + at, out.size() - at);
  out.push_back(uint8_t(crc >> 16));
  out.push_back(uint8_t(crc >> 8));
  out.push_back(uint8_t(crc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> sent;  // the frames made, in form 1
  if (mode & 1) {
    while (in.size() >= 2) {
      size_t n = std::min<size_t>(((size_t(in[0]) << 8) | in[1]) & 1023, in.size() - 2);
      auto payload = in.subspan(2, n);
      in = in.subspan(2 + n);
      size_t at = stream.size();
      frameInto(stream, payload);
      sent.emplace_back(stream.begin() + at, stream.end());
    }
  } else {
    stream.assign(in.begin(), in.end());
  }

  gnss::Rtcm3RawBuf buf("fuzz");
  buf.NewBufOnReset = mode & 8;
  std::vector<SharedBytes> got;
  int64_t crcErrors = 0;
  buf.OnRtcmBuf = [&](const SharedBytes& f) { got.push_back(f); };
  buf.OnErr = [&](int, const Error&) { return ++crcErrors, true; };
  // Segments of 1 byte, 7 bytes, 1024 bytes (a receive task's read) or all.
  static const size_t kSegments[] = {1, 7, 1024, SIZE_MAX};
  const size_t seg = kSegments[(mode >> 1) & 3];
  for (size_t i = 0; i < stream.size(); i += seg) {
    const size_t n = std::min(seg, stream.size() - i);
    if (seg == 1) {
      buf.InputBuf(stream[i]);
    } else {
      buf.InputBlockBuf(std::span<const uint8_t>(stream.data() + i, n));
    }
  }

  for (const auto& f : got) {
    const auto v = f.view();
    FUZZ_CHECK(v.size() >= 6 && v[0] == 0xD3 && (v[1] & 0xFC) == 0, "a frame without its header");
    const size_t len = (size_t(v[1] & 3) << 8) | v[2];
    FUZZ_CHECK(v.size() == len + 6, "a frame of %zu bytes with length %zu", v.size(), len);
    const uint32_t crc = utils::CRC24Q(v.data(), len + 3);
    FUZZ_CHECK(crc == ((uint32_t(v[len + 3]) << 16) | (uint32_t(v[len + 4]) << 8) | v[len + 5]), "a wrong CRC");
    FUZZ_CHECK(std::search(stream.begin(), stream.end(), v.begin(), v.end()) != stream.end(),
               "a frame that is not in the stream");
  }
  if (mode & 1) {
    FUZZ_CHECK(got.size() == sent.size(), "%zu frames sent, %zu delivered", sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      FUZZ_CHECK(std::equal(sent[i].begin(), sent[i].end(), got[i].view().begin(), got[i].view().end()),
                 "frame %zu delivered changed", i);
    }
    FUZZ_CHECK(crcErrors == 0, "%lld CRC errors on good frames", (long long)crcErrors);
  }

  gnss::FaultLogWindow faults;
  for (const auto& f : got) decode(f, faults);
  return 0;
}
