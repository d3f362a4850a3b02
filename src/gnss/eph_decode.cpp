// Dispatch of ephemeris frames and the decoders of the RTCM 3 messages 1019,
// 1020, 1042, 1044, 1045 and 1046.
#include <exception>

#include "base/format.h"
#include "base/panic.h"
#include "gnss/eph_decode_common.h"
#include "gnss/rtcm_eph.h"
#include "utils/panic_capture.h"

namespace ephgate::gnss {

namespace {

constexpr const char* kEphLogFormat = "解码rtcm,eph出现了异常:%v\r\n%s";

// GPS/QZSS URA index to metres (nominal values, as RINEX 3 takes them from the
// interface specification): 2^(1 + N/2) rounded to 0.1 m up to index 6, then
// 2^(N - 2); index 15 means "use at own risk".
constexpr double kGpsUraMetres[16] = {2.0,  2.8,   4.0,   5.7,   8.0,    11.3,   16.0,   32.0,
                                      64.0, 128.0, 256.0, 512.0, 1024.0, 2048.0, 4096.0, 8192.0};

double gpsUra(double index) {
  int i = int(index);
  return i >= 0 && i < 16 ? kGpsUraMetres[i] : 0.0;
}

void logDecodeFaultSummary(const FaultLogWindow::Quiet& q, Duration window) {
  if (q.frames == 0) return;
  logging::DefaultILogger()->ErrTypef("GNSS-WARN",
                                      "Decode faults: %d more frames (%d bytes) not logged (%d per %.0f s)", q.frames,
                                      q.bytes, kFaultDumpsPerWindow, window.Seconds());
}

}  // namespace

thread_local FaultLogWindow* detail::decodeFaultLog = nullptr;

int detail::LogDecodeFault(const Error& fault, ByteView frame, const char* format) {
  if (FaultLogWindow* w = decodeFaultLog) {
    FaultLogWindow::Quiet ended;
    const bool dump = w->Admit(frame.size(), ended);
    logDecodeFaultSummary(ended, w->Window);
    if (!dump) return -1;
  }
  logging::DefaultILogger()->ErrTypef("GNSS-WARN", format, fault, BoundedHex(frame, " "));
  return -1;
}

RtcmEphPtr NewRtcmEph(uint8_t sys) {
  auto e = std::make_shared<RtcmEph>();
  e->Sys = sys;
  return e;
}

int RtcmEph::Decode1019(ByteView frame) { return DECODE_ALIGNED(decode1019); }

template <class R>
int RtcmEph::decode1019(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 10));
  Sva = double(r.U(28, 4));  // URA index, converted below
  CodeType = uint8_t(r.U(32, 2));
  Idot = double(r.S(34, 14)) * P2_43 * SC2RAD;
  Iode = uint16_t(r.U(48, 8));
  Toc = double(r.U(56, 16)) * 16;
  F2 = double(r.S(72, 8)) * P2_55;
  F1 = double(r.S(80, 16)) * P2_43;
  F0 = double(r.S(96, 22)) * P2_31;
  Iodc = uint16_t(r.U(118, 10));
  Crs = double(r.S(128, 16)) * P2_5;
  Del_n0 = double(r.S(144, 16)) * P2_43 * SC2RAD;
  M0 = double(r.S(160, 32)) * P2_31 * SC2RAD;
  Cuc = double(r.S(192, 16)) * P2_29;
  E = double(r.U(208, 32)) * P2_33;
  Cus = double(r.S(240, 16)) * P2_29;
  A = double(r.U(256, 32)) * P2_19;
  Toe = double(r.U(288, 16)) * 16;
  Cic = double(r.S(304, 16)) * P2_29;
  OMG0 = double(r.S(320, 32)) * P2_31 * SC2RAD;
  Cis = double(r.S(352, 16)) * P2_29;
  I0 = double(r.S(368, 32)) * P2_31 * SC2RAD;
  Crc = double(r.S(400, 16)) * P2_5;
  OmgSmall = double(r.S(416, 32)) * P2_31 * SC2RAD;
  OMG_Dot = double(r.S(448, 24)) * P2_43 * SC2RAD;
  TGD1 = double(r.S(472, 8)) * P2_31;
  Svh = uint8_t(r.U(480, 6));
  PFlag = uint8_t(r.U(486, 1));
  Fit = uint8_t(r.U(487, 1));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
  Sva = gpsUra(Sva);
  startBitN += 488;
  return 1;
}

int RtcmEph::DecodeQZSS1044(ByteView frame) { return DECODE_ALIGNED(decodeQZSS1044); }

template <class R>
int RtcmEph::decodeQZSS1044(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 4));
  Toc = double(r.U(16, 16)) * 16;
  F2 = double(r.S(32, 8)) * P2_55;
  F1 = double(r.S(40, 16)) * P2_43;
  F0 = double(r.S(56, 22)) * P2_31;
  Iode = uint16_t(r.U(78, 8));
  Crs = double(r.S(86, 16)) * P2_5;
  Del_n0 = double(r.S(102, 16)) * P2_43 * SC2RAD;
  M0 = double(r.S(118, 32)) * P2_31 * SC2RAD;
  Cuc = double(r.S(150, 16)) * P2_29;
  E = double(r.U(166, 32)) * P2_33;
  Cus = double(r.S(198, 16)) * P2_29;
  A = double(r.U(214, 32)) * P2_19;
  Toe = double(r.U(246, 16)) * 16;
  Cic = double(r.S(262, 16)) * P2_29;
  OMG0 = double(r.S(278, 32)) * P2_31 * SC2RAD;
  Cis = double(r.S(310, 16)) * P2_29;
  I0 = double(r.S(326, 32)) * P2_31 * SC2RAD;
  Crc = double(r.S(358, 16)) * P2_5;
  OmgSmall = double(r.S(374, 32)) * P2_31 * SC2RAD;
  OMG_Dot = double(r.S(406, 24)) * P2_43 * SC2RAD;
  Idot = double(r.S(430, 14)) * P2_43 * SC2RAD;
  CodeType = uint8_t(r.U(444, 2));
  Week = uint32_t(r.U(446, 10));
  Sva = double(r.U(456, 4));
  Svh = uint8_t(r.U(460, 6));
  TGD1 = double(r.S(466, 8)) * P2_31;
  Iodc = uint16_t(r.U(474, 10));
  Fit = uint8_t(r.U(484, 1));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
  Sva = gpsUra(Sva);
  startBitN += 485;
  return 1;
}

int RtcmEph::Decode1020(ByteView frame) { return DECODE_ALIGNED(decode1020); }

template <class R>
int RtcmEph::decode1020(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  uint64_t frq = r.U(18, 5);
  if (r.ok()) Frqsn = int8_t(int(frq) - 7);
  // bits 23 … 26: almanac health, its validity flag, P1 (not kept)
  uint64_t tkH = r.U(27, 5);
  uint64_t tkM = r.U(32, 6);
  uint64_t tkS = r.U(38, 1);
  Svh = uint8_t(r.U(39, 1));  // first bit of B_n
  // bit 40: P2
  uint64_t tb = r.U(41, 7);
  Vel[0] = r.G(48, 24) * P2_20 * 1000;
  Pos[0] = r.G(72, 27) * P2_11 * 1000;
  Acc[0] = r.G(99, 5) * P2_30 * 1000;
  Vel[1] = r.G(104, 24) * P2_20 * 1000;
  Pos[1] = r.G(128, 27) * P2_11 * 1000;
  Acc[1] = r.G(155, 5) * P2_30 * 1000;
  Vel[2] = r.G(160, 24) * P2_20 * 1000;
  Pos[2] = r.G(184, 27) * P2_11 * 1000;
  Acc[2] = r.G(211, 5) * P2_30 * 1000;
  // bit 216: P3
  Gamn = r.G(217, 11) * P2_40;
  // bits 228 … 230: P, l_n
  Taun = r.G(231, 22) * P2_30;
  // bits 253 … 257: delta tau_n
  En = uint8_t(r.U(258, 5));
  // The fields after bit 263 are not read, but a message cut inside them is
  // no whole ephemeris.
  r.Require(360);
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
  TK = uint32_t(tkH * 3600 + tkM * 60 + tkS * 30);
  Iode = uint16_t(tb);
  Toe = 900.0 * double(tb) - 10800.0;  // Moscow quarter hours as seconds of the UTC day
  startBitN += 263;
  return 1;
}

int RtcmEph::Decode1042(ByteView frame) { return DECODE_ALIGNED(decode1042); }

template <class R>
int RtcmEph::decode1042(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  if (r.Available() < 511) return -1;
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 13));
  uint64_t ura = r.U(31, 4);
  if (r.ok()) Sva = BdsUraTable[ura & 15];
  Idot = double(r.S(35, 14)) * P2_43 * SC2RAD;
  Aode = double(r.U(49, 5));
  Toc = double(r.U(54, 17)) * 8;
  F2 = double(r.S(71, 11)) * P2_66;
  F1 = double(r.S(82, 22)) * P2_50;
  F0 = double(r.S(104, 24)) * P2_33;
  Aodc = double(r.U(128, 5));
  Crs = double(r.S(133, 18)) * P2_6;
  Del_n0 = double(r.S(151, 16)) * P2_43 * SC2RAD;
  M0 = double(r.S(167, 32)) * P2_31 * SC2RAD;
  Cuc = double(r.S(199, 18)) * P2_31;
  E = double(r.U(217, 32)) * P2_33;
  Cus = double(r.S(249, 18)) * P2_31;
  A = double(r.U(267, 32)) * P2_19;
  Toe = double(r.U(299, 17)) * 8;
  Cic = double(r.S(316, 18)) * P2_31;
  OMG0 = double(r.S(334, 32)) * P2_31 * SC2RAD;
  Cis = double(r.S(366, 18)) * P2_31;
  I0 = double(r.S(384, 32)) * P2_31 * SC2RAD;
  Crc = double(r.S(416, 18)) * P2_6;
  OmgSmall = double(r.S(434, 32)) * P2_31 * SC2RAD;
  OMG_Dot = double(r.S(466, 24)) * P2_43 * SC2RAD;
  TGD1 = double(r.S(490, 10)) * P0_1NS;
  TGD2 = double(r.S(500, 10)) * P0_1NS;
  Svh = uint8_t(r.U(510, 1));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, "Decode1042:解码rtcm 出现了异常:%v\r\n%s");
  startBitN += 511;
  return 1;
}

int RtcmEph::DecodeGAL1045_1046(ByteView frame) { return DECODE_ALIGNED(decodeGAL1045_1046); }

template <class R>
int RtcmEph::decodeGAL1045_1046(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  MsgId = uint16_t(r.U(0, 12));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
  bool fnav = MsgId == 1045;
  if (r.Available() < (fnav ? 496 : 504)) return -1;
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 12));
  IODnav = uint16_t(r.U(30, 10));
  SISMA = uint8_t(r.U(40, 8));
  Idot = double(r.S(48, 14)) * P2_43 * SC2RAD;
  Toc = double(r.U(62, 14)) * 60;
  F2 = double(r.S(76, 6)) * P2_59;
  F1 = double(r.S(82, 21)) * P2_46;
  F0 = double(r.S(103, 31)) * P2_34;
  Crs = double(r.S(134, 16)) * P2_5;
  Del_n0 = double(r.S(150, 16)) * P2_43 * SC2RAD;
  M0 = double(r.S(166, 32)) * P2_31 * SC2RAD;
  Cuc = double(r.S(198, 16)) * P2_29;
  E = double(r.U(214, 32)) * P2_33;
  Cus = double(r.S(246, 16)) * P2_29;
  A = double(r.U(262, 32)) * P2_19;
  Toe = double(r.U(294, 14)) * 60;
  Cic = double(r.S(308, 16)) * P2_29;
  OMG0 = double(r.S(324, 32)) * P2_31 * SC2RAD;
  Cis = double(r.S(356, 16)) * P2_29;
  I0 = double(r.S(372, 32)) * P2_31 * SC2RAD;
  Crc = double(r.S(404, 16)) * P2_5;
  OmgSmall = double(r.S(420, 32)) * P2_31 * SC2RAD;
  OMG_Dot = double(r.S(452, 24)) * P2_43 * SC2RAD;
  TGD1 = double(r.S(476, 10)) * P2_32;  // BGD E5a/E1
  if (fnav) {
    uint64_t hs = r.U(486, 2);   // E5a signal health
    uint64_t dvs = r.U(488, 1);  // E5a data validity
    if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
    Svh = uint8_t(hs * 2 + dvs);
    startBitN += 490;
    return 1;
  }
  TGD2 = double(r.S(486, 10)) * P2_32;  // BGD E5b/E1
  Svh = uint8_t(r.U(496, 2));           // E5b signal health
  Dvs_0 = uint8_t(r.U(498, 1));
  Svh_1 = uint8_t(r.U(499, 2));  // E1-B signal health
  Dvs_1 = uint8_t(r.U(501, 1));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, kEphLogFormat);
  startBitN += 503;
  return 1;
}

namespace {

// A fault no decoder handled: a dump file with the frame, as the framework's
// panic capture writes it.
void dumpFault(Any value, std::string stack, ByteView frame) {
  Recovered r;
  r.panicked = true;
  r.value = std::move(value);
  r.stack = std::move(stack);
  utils::HandlePanicWithDebugBuf(r, "DecodeRtcmEph", frame);
}

std::pair<RtcmEphPtr, int64_t> decodeFrame(ByteView frame, int64_t start, const SharedBytes* shared,
                                           FaultLogWindow* faults) {
  if (faults && faults->HasQuiet()) logDecodeFaultSummary(faults->TakeEnded(), faults->Window);
  struct scope {
    FaultLogWindow* prev = detail::decodeFaultLog;
    explicit scope(FaultLogWindow* w) { detail::decodeFaultLog = w; }
    ~scope() { detail::decodeFaultLog = prev; }
  } inWindow(faults);
  RtcmEphPtr rec;
  try {
    if (start < 0 || start > int64_t(frame.size()) * 8 - 12) {
      // Not even a message number: a caller's fault, kept as a dump file.
      int64_t at = start < 0 ? start >> 3 : (start >> 3) + ((start & 7) + 11) / 8;
      std::string fault = Sprintf("index out of range [%d] with length %d", at, int64_t(frame.size()));
      dumpFault(Any(fault), CurrentStack(), frame);
      return {nullptr, 0};
    }
    // A well-formed frame whose payload is empty or too short (casters send
    // empty frames as keep-alives) carries no message.
    if (start + 12 > MessageEndBit(frame, start)) return {nullptr, 0};
    uint32_t msg = GetBitU(frame, start, 12);
    uint8_t sys;
    switch (msg) {
      case 28:
      case 29:
      case 30:
      case 1042: sys = NavSys.BDS; break;
      case 1019: sys = NavSys.GPS; break;
      case 1020: sys = NavSys.GLO; break;
      case 1044: sys = NavSys.QZS; break;
      case 1045:
      case 1046: sys = NavSys.GAL; break;
      default: return {nullptr, start};
    }
    rec = NewRtcmEph(sys);
    rec->SetDecodeStartBitN(start);
    int ret = -1;
    switch (msg) {
      case 28: ret = rec->Decode28(frame); break;
      case 29:
        // The old layout is exactly 664 message bits long.
        if (MessageEndBit(frame, start) - start == 664) {
          ret = rec->Decode29Old(frame);
        } else {
          ret = rec->Decode29(frame);
        }
        break;
      case 30: ret = rec->Decode30(frame); break;
      case 1019: ret = rec->Decode1019(frame); break;
      case 1020: ret = rec->Decode1020(frame); break;
      case 1042:
        rec->MsgId = 1042;
        ret = rec->Decode1042(frame);
        break;
      case 1044: ret = rec->DecodeQZSS1044(frame); break;
      default: ret = rec->DecodeGAL1045_1046(frame); break;
    }
    if (GnssDebugFlag.load(std::memory_order_relaxed)) {
      rec->debugRawBuf = shared ? *shared : SharedBytes::Copy(frame.data(), frame.size());
    }
    if (ret == -1) return {rec, -1};
    return {rec, rec->startBitN};
  } catch (const PanicError& e) {
    dumpFault(e.Value(), e.Stack(), frame);
  } catch (const std::exception& e) {
    dumpFault(Any(std::string(e.what())), CurrentStack(), frame);
  } catch (...) {
    dumpFault(Any("unknown exception"), CurrentStack(), frame);
  }
  return {nullptr, 0};
}

}  // namespace

std::pair<RtcmEphPtr, int64_t> DecodeRtcmEph(ByteView frame, int64_t start, FaultLogWindow* faults) {
  return decodeFrame(frame, start, nullptr, faults);
}

std::pair<RtcmEphPtr, int64_t> DecodeRtcmEph(const SharedBytes& frame, int64_t start, FaultLogWindow* faults) {
  return decodeFrame(frame.view(), start, &frame, faults);
}

int RtcmEph::CompareLatest(const RtcmEph& other) const {
  if (Satid != other.Satid || Sys != other.Sys) return 0;
  if (Week < other.Week || other.Toe > Toe) return 2;
  return 1;
}

std::string RtcmEph::MakeUUID() const { return Sprintf("%d-%s-%d-%v", MsgId, GetPrnStrCode(), Week, Toe); }

std::string RtcmEph::String() const {
  return Sprintf("RtcmEph{MsgId:%d Sat:%s Week:%d Toe:%v Time:%v}", MsgId, GetPrnStrCode(), Week, Toe, Time);
}

}  // namespace ephgate::gnss
