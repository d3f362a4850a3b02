#pragma once
// Ephemeris frames for the service's tests, and the reading of a download.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "gnss/gnss_time.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_test_encoder.h"

namespace apptest {

using ephgate::Bytes;
using gnsstest::Layout;

// A whole frame of the layout: random fields but a real orbit, the given
// satellite, week and Toe.
inline Bytes EphFrame(const Layout& l, int64_t sat, int64_t toe = 100, uint32_t seed = 1, int64_t week = 300) {
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, seed);
  gnsstest::SetPlausibleOrbit(l, raw);
  gnsstest::SetRaw(l, raw, "Satid", sat);
  gnsstest::SetRaw(l, raw, "Week", week);
  gnsstest::SetRaw(l, raw, "Toe", toe);
  gnsstest::SetRaw(l, raw, "Toc", toe);
  return gnsstest::MakeFrame(gnsstest::Encode(l, raw));
}

// A frame with the given fields raw-set on top of a real orbit: with a good
// CRC, but content no satellite broadcasts when those fields say so.
inline Bytes Poison(const Layout& l, int64_t sat, std::vector<std::pair<std::string, int64_t>> set, int64_t week,
                    int64_t toe) {
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, 77);
  gnsstest::SetPlausibleOrbit(l, raw);
  gnsstest::SetRaw(l, raw, "Satid", sat);
  gnsstest::SetRaw(l, raw, "Week", week);
  gnsstest::SetRaw(l, raw, "Toe", toe);
  gnsstest::SetRaw(l, raw, "Toc", toe);
  for (const auto& [name, v] : set) gnsstest::SetRaw(l, raw, name, v);
  return gnsstest::MakeFrame(gnsstest::Encode(l, raw));
}

// A frame of the layout cut to `keep` payload bytes, behind a good CRC.
inline Bytes CutFrame(const Layout& l, int64_t sat, int64_t toe, size_t keep, uint32_t seed = 9) {
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, seed);
  gnsstest::SetRaw(l, raw, "Satid", sat);
  gnsstest::SetRaw(l, raw, "Toe", toe);
  Bytes payload = gnsstest::Encode(l, raw);
  payload.resize(keep);
  return gnsstest::MakeFrame(payload);
}

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The frames of a download, cut by their length fields; false when a frame
// runs past the end or fails the (independent) CRC-24Q.
inline bool SplitFrames(const std::string& blob, std::vector<std::string>& out) {
  size_t p = 0;
  while (p < blob.size()) {
    if (p + 6 > blob.size() || uint8_t(blob[p]) != 0xD3) return false;
    const size_t len = ((uint8_t(blob[p + 1]) & 0x03) << 8) | uint8_t(blob[p + 2]);
    if (p + len + 6 > blob.size()) return false;
    const auto* d = reinterpret_cast<const uint8_t*>(blob.data() + p);
    const uint32_t crc = (uint32_t(d[len + 3]) << 16) | (uint32_t(d[len + 4]) << 8) | d[len + 5];
    if (gnsstest::BitwiseCrc24q(d, len + 3) != crc) return false;
    out.push_back(blob.substr(p, len + 6));
    p += len + 6;
  }
  return true;
}

// The service's key of a frame ("1019-G05"), by our decoder; "" when it
// does not decode.
inline std::string KeyOf(const std::string& frame) {
  auto [eph, end] = ephgate::gnss::DecodeRtcmEph(ephgate::SharedBytes::Copy(frame), 24);
  if (!eph || end < 0) return "";
  return ephgate::Sprintf("%d-%s", eph->MsgId, ephgate::gnss::GetPrnStrCode(eph->Satid, eph->Sys));
}

}  // namespace apptest
