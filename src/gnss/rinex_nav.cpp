// RINEX 3 navigation records of decoded ephemerides: an epoch line with the
// satellite, its epoch and three clock values, then broadcast-orbit lines of
// four values, every value "%.12E" right-aligned in 19 characters (the first
// of an orbit line in 23, four blanks of indent).
#include <array>
#include <initializer_list>

#include "base/format.h"
#include "gnss/rtcm_eph.h"
#include "utils/text.h"

namespace ephgate::gnss {

namespace {

void appendValue(std::string& out, double v, int64_t width) {
  out += utils::AddPrefixForWidth(Sprintf("%.12E", v), width, " ");
}

void epochLine(std::string& out, const std::string& prn, const ephgate::Time& t, double a, double b, double c) {
  ephgate::Time u = t.In(UTC());
  out += prn;
  out += Sprintf(" %.4d %.2d %.2d %.2d %.2d %.2d", u.Year(), u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second());
  appendValue(out, a, 19);
  appendValue(out, b, 19);
  appendValue(out, c, 19);
  out += "\n";
}

void orbitLine(std::string& out, std::initializer_list<double> values) {
  int64_t width = 23;
  for (double v : values) {
    appendValue(out, v, width);
    width = 19;
  }
  out += "\n";
}

// The out-of-range satellite codes; such records print nothing.
bool outOfRange(const std::string& prn) {
  return prn == "GNN" || prn == "JNN" || prn == "ENN" || prn == "RNN" || prn == "CNN";
}

std::string debugHead(const RtcmEph& e) {
  if (!GnssDebugFlag.load(std::memory_order_relaxed)) return {};
  return Sprintf("DEBUGHEAD:msgid:%d, buf:%s\n", e.MsgId, utils::BufToHexStr(e.debugRawBuf.view(), 0, " "));
}

// Galileo signal-in-space accuracy index to metres (Galileo OS SIS ICD);
// -1.0 for the spare indices and NAPA (no accuracy prediction available).
double galSisaMetres(uint8_t i) {
  if (i <= 49) return i * 0.01;
  if (i <= 74) return 0.5 + (i - 50) * 0.02;
  if (i <= 99) return 1.0 + (i - 75) * 0.04;
  if (i <= 125) return 2.0 + (i - 100) * 0.16;
  return -1.0;
}

// The RINEX 3 Galileo health word: bit 0 E1-B data validity, bits 1-2 E1-B
// signal health, bit 3 E5a data validity, bits 4-5 E5a signal health, bit 6
// E5b data validity, bits 7-8 E5b signal health.
double galHealthWord(const RtcmEph& e) {
  if (e.MsgId == 1045) return double(((e.Svh >> 1) & 3) << 4 | (e.Svh & 1) << 3);
  if (e.MsgId == 1046) return double((e.Svh & 3) << 7 | (e.Dvs_0 & 1) << 6 | (e.Svh_1 & 3) << 1 | (e.Dvs_1 & 1));
  return double(e.Svh);
}

// The data sources in a 10-bit field, most significant bit first.
double galDataSource(uint16_t msgId) {
  std::array<uint8_t, 2> f{};
  if (msgId == 1045) {  // F/NAV E5a-I, clock for E5a/E1
    SetBitU8(f, 1, 1, 1);
    SetBitU8(f, 8, 1, 1);
  } else if (msgId == 1046) {  // I/NAV E1-B and E5b, clock for E5b/E1
    SetBitU8(f, 0, 1, 1);
    SetBitU8(f, 7, 1, 1);
    SetBitU8(f, 9, 1, 1);
  }
  return double(GetBitU16(f, 0, 10));
}

// SISMA, SISAIoe, Top, SISAIocb, SISAIoc1 and SISAIoc2 packed into 31 bits.
double bdsAccuracyWord(const RtcmEph& e) {
  std::array<uint8_t, 4> f{};
  SetBitU8(f, 0, 4, e.SISMA);
  SetBitI8(f, 4, 5, e.SISAIoe);
  SetBitU64(f, 9, 11, e.Top);
  SetBitI8(f, 20, 5, e.SISAIocb);
  SetBitU8(f, 25, 3, e.SISAIoc1);
  SetBitU8(f, 28, 3, e.SISAIoc2);
  return double(GetBitU(f, 0, 31));
}

}  // namespace

std::string RtcmEph::GetRinexGPSFmtStr() const {
  std::string prn = GetPrnStrCode();
  if (outOfRange(prn)) return {};
  std::string out;
  epochLine(out, prn, Time, F0, F1, F2);
  orbitLine(out, {double(Iode), Crs, Del_n0, M0});
  orbitLine(out, {Cuc, E, Cus, A});
  orbitLine(out, {Toe, Cic, OMG0, Cis});
  orbitLine(out, {I0, Crc, OmgSmall, OMG_Dot});
  orbitLine(out, {Idot, double(CodeType), double(Week), double(PFlag)});
  orbitLine(out, {Sva, double(Svh), TGD1, double(Iodc)});
  // Fit interval in hours: 4 for flag 0; for flag 1 it is longer and not
  // known from the flag alone (0: not known).
  orbitLine(out, {Toe, Fit == 0 ? 4.0 : 0.0});
  return out;
}

std::string RtcmEph::GetRinexQZSSFmtStr() const {
  std::string prn = GetPrnStrCode();
  if (outOfRange(prn)) return {};
  std::string out;
  epochLine(out, prn, Time, F0, F1, F2);
  orbitLine(out, {double(Iode), Crs, Del_n0, M0});
  orbitLine(out, {Cuc, E, Cus, A});
  orbitLine(out, {Toe, Cic, OMG0, Cis});
  orbitLine(out, {I0, Crc, OmgSmall, OMG_Dot});
  orbitLine(out, {Idot, double(CodeType), double(Week), 1.0});  // L2P flag: 1, QZSS has no L2P
  orbitLine(out, {Sva, double(Svh), TGD1, double(Iodc)});
  orbitLine(out, {Toe, double(Fit)});  // QZSS carries the fit interval flag itself
  return out;
}

std::string RtcmEph::GetRinexGALFmtStr() const {
  std::string prn = GetPrnStrCode();
  if (outOfRange(prn)) return {};
  std::string out = debugHead(*this);
  epochLine(out, prn, Time, F0, F1, F2);
  orbitLine(out, {double(IODnav), Crs, Del_n0, M0});
  orbitLine(out, {Cuc, E, Cus, A});
  orbitLine(out, {Toe, Cic, OMG0, Cis});
  orbitLine(out, {I0, Crc, OmgSmall, OMG_Dot});
  orbitLine(out, {Idot, galDataSource(MsgId), double(Week), 0.0});
  orbitLine(out, {galSisaMetres(SISMA), galHealthWord(*this), TGD1, TGD2});
  orbitLine(out, {Toe, 0.0});
  return out;
}

std::string RtcmEph::GetRinexGLOFmtStr() const {
  std::string prn = GetPrnStrCode();
  if (outOfRange(prn)) return {};
  std::string out = debugHead(*this);
  double frameTime = ToGPSTime(GPSTime2UTC(TimeTof)).second;
  epochLine(out, prn, GPSTime2UTC(Time), -Taun, Gamn, frameTime);
  orbitLine(out, {Pos[0] / 1000, Vel[0] / 1000, Acc[0] / 1000, double(Svh)});
  orbitLine(out, {Pos[1] / 1000, Vel[1] / 1000, Acc[1] / 1000, double(Frqsn)});
  orbitLine(out, {Pos[2] / 1000, Vel[2] / 1000, Acc[2] / 1000, double(En)});
  return out;
}

std::string RtcmEph::GetRinexBDFmtStr(int variant) const {
  std::string prn = GetPrnStrCode();
  if (outOfRange(prn)) return {};
  bool newSet = variant >= 1 && variant <= 4;
  double signal = 0.0;
  switch (variant) {
    case 1: signal = 1.0; break;
    case 2: signal = 4.0; break;
    case 3: signal = 2.0; break;
    case 4: signal = 8.0; break;
    default: break;
  }
  double gd1 = TGD1, gd2 = TGD2;
  if (MsgId == 29 && msgver == 0) {
    gd1 = TGD1, gd2 = Isc_0;
  } else if (MsgId == 30) {
    gd1 = TGD2, gd2 = Isc_0;
  } else if (variant == 1) {
    gd1 = 0.0, gd2 = Isc_0;
  } else if (variant == 2) {
    gd1 = TGD1, gd2 = Isc_1;
  } else if (variant == 3) {
    gd1 = TGD1, gd2 = Isc_3;
  } else if (variant == 4) {
    gd1 = TGD2, gd2 = Isc_4;
  }
  std::string out;
  epochLine(out, prn, Time, F0, F1, F2);
  if (!newSet) {
    orbitLine(out, {Aode, Crs, Del_n0, M0});
    orbitLine(out, {Cuc, E, Cus, A});
    orbitLine(out, {Toe, Cic, OMG0, Cis});
    orbitLine(out, {I0, Crc, OmgSmall, OMG_Dot});
    orbitLine(out, {Idot, 0.0, double(Week), 0.0});
    orbitLine(out, {Sva, double(Svh), gd1, gd2});
    orbitLine(out, {Toe, Aodc, 0.0, 0.0});
    return out;
  }
  orbitLine(out, {double(Iode), Crs, Del_n0, M0});
  orbitLine(out, {Cuc, E, Cus, DelA});
  orbitLine(out, {Toe, Cic, OMG0, Cis});
  orbitLine(out, {I0, Crc, OmgSmall, OMG_Dot});
  orbitLine(out, {Idot, signal, double(Week), Adot});
  orbitLine(out, {bdsAccuracyWord(*this), double(Svh), gd1, gd2});
  orbitLine(out, {Toe, double(Iodc), Del_n0_dot, variant == 3 ? Isc_2 : 0.0});
  return out;
}

std::string RtcmEph::GetRinexStr() const {
  if (Sys == NavSys.BDS) {
    if (MsgId == 30) return GetRinexBDFmtStr(2);
    if (MsgId != 29) return GetRinexBDFmtStr(0);
    if (msgver == 0) return GetRinexBDFmtStr(1);
    std::string out = GetRinexBDFmtStr(1);
    if (Isc_3 != 0) out += GetRinexBDFmtStr(3);
    if (Isc_1 != 0) out += GetRinexBDFmtStr(2);
    return out;
  }
  if (Sys == NavSys.GPS) return GetRinexGPSFmtStr();
  if (Sys == NavSys.GAL) return GetRinexGALFmtStr();
  if (Sys == NavSys.GLO) return GetRinexGLOFmtStr();
  if (Sys == NavSys.QZS) return GetRinexQZSSFmtStr();
  return {};
}

}  // namespace ephgate::gnss
