#pragma once
// RtcmEph: one decoded ephemeris message (GPS 1019, GLONASS 1020, BeiDou 1042,
// QZSS 1044, Galileo 1045/1046 and the BeiDou layouts 28, 29 and 30), its
// ephemeris time and its RINEX navigation text.
//
// A record is made by DecodeRtcmEph for one frame, filled by one decoder, given
// its time by DecodeEphTime and then only read. Angles are in radians, times
// in seconds, lengths in metres; fields a message does not carry stay zero.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/buffer.h"
#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "gnss/fault_log_window.h"
#include "gnss/gnss_time.h"
#include "gnss/rtcm_bits.h"

namespace ephgate::gnss {

class RtcmEph : public Object {
 public:
  uint8_t Sys = 0;           // system code (NavSys)
  int64_t startBitN = 0;     // where decoding starts; after a decode, where it ended
  ephgate::Time RefUtcTime;  // reference for weeks and days; zero = now
  ephgate::Time Time;        // ephemeris time (DecodeEphTime)
  ephgate::Time TimeTof;     // GLONASS message frame time (DecodeEphTime)
  uint16_t MsgId = 0;
  uint8_t Satid = 0;     // satellite number as transmitted
  int8_t SISAIoe = 0;    // BeiDou SISA index, orbit along/cross-track (29, 30)
  int8_t SISAIocb = 0;   // BeiDou SISA index, orbit radial and clock bias
  uint8_t SISAIoc1 = 0;  // BeiDou SISA index, clock drift
  uint8_t SISAIoc2 = 0;  // BeiDou SISA index, clock drift rate
  uint32_t Week = 0;     // as transmitted; completed by DecodeEphTime
  uint8_t SatType = 0;   // BeiDou orbit type (29, 30)
  uint16_t IODnav = 0;   // Galileo issue of data
  uint16_t Iode = 0;     // issue of data, ephemeris; GLONASS t_b
  double Sva = 0;        // user range accuracy, m
  uint8_t CodeType = 0;  // GPS and QZSS codes on L2
  double Aode = 0;       // BeiDou age of data, ephemeris
  double Aodc = 0;       // BeiDou age of data, clock
  double Idot = 0;       // rate of inclination, rad/s
  double Toc = 0;        // clock reference time, s of week
  double F2 = 0;         // clock drift rate, s/s²
  double F1 = 0;         // clock drift, s/s
  double F0 = 0;         // clock bias, s
  uint16_t Iodc = 0;     // issue of data, clock
  double Crs = 0;
  double Del_n0 = 0;      // mean motion difference, rad/s
  double Del_n0_dot = 0;  // its rate, rad/s² (BeiDou 29, 30)
  double M0 = 0;
  double Cuc = 0;
  double E = 0;  // eccentricity
  double Cus = 0;
  double DelA = 0;  // semi-major axis difference, m (BeiDou 29, 30)
  double A = 0;     // square root of the semi-major axis, m^1/2
  double Adot = 0;  // change rate of the semi-major axis, m/s (BeiDou 29, 30)
  double Toe = 0;   // ephemeris reference time, s of week; GLONASS: s of the UTC day
  double Cic = 0;
  double OMG0 = 0;
  double Cis = 0;
  double I0 = 0;
  double I0_DOT = 0;  // not filled by any decoder
  double Crc = 0;
  double OmgSmall = 0;  // argument of perigee
  double Omg = 0;       // not filled by any decoder
  double OMG_Dot = 0;
  double TGD1 = 0;
  double TGD2 = 0;
  double Isc_0 = 0, Isc_1 = 0, Isc_2 = 0, Isc_3 = 0, Isc_4 = 0;
  uint8_t Svh = 0;                    // health as the message carries it
  uint8_t Svh_1 = 0;                  // Galileo E1-B signal health (1046)
  uint8_t Dvs_0 = 0;                  // Galileo E5b data validity (1046)
  uint8_t Dvs_1 = 0;                  // Galileo E1-B data validity (1046)
  uint8_t DIF = 0, SIF = 0, AIF = 0;  // BeiDou integrity flags (29, 30)
  uint8_t SISMA = 0;                  // Galileo SISA index; BeiDou SISMAI (29, 30)
  uint32_t Top = 0;                   // BeiDou time of prediction: count (29, 30), seconds (old 29)
  uint8_t PFlag = 0;                  // GPS L2 P data flag
  uint8_t Fit = 0;                    // GPS and QZSS fit interval flag
  int8_t Frqsn = 0;                   // GLONASS frequency channel
  uint32_t TK = 0;                    // GLONASS t_k, seconds of the Moscow day
  std::array<double, 3> Vel{};        // GLONASS velocity, m/s
  std::array<double, 3> Pos{};        // GLONASS position, m
  std::array<double, 3> Acc{};        // GLONASS acceleration, m/s²
  double Gamn = 0;                    // GLONASS relative frequency bias
  double Taun = 0;                    // GLONASS clock bias, s
  uint8_t En = 0;                     // GLONASS age of operational information, days
  uint8_t msgver = 0;                 // 1 for the old layout of message 29
  SharedBytes debugRawBuf;            // the decoded frame while GnssDebugFlag is on

  void SetDecodeStartBitN(int64_t n) { startBitN = n; }
  std::string GetPrnStrCode() const { return gnss::GetPrnStrCode(Satid, Sys); }
  Error CheckSatIdInvalid() const { return gnss::CheckSatIdInvalid(Satid, Sys); }
  // 0 for another satellite or system; 2 when the other record is newer (a
  // later week, or a greater Toe whatever the weeks); else 1.
  int CompareLatest(const RtcmEph& other) const;
  // "%d-%s-%d-%v" of MsgId, satellite code, Week and Toe (1019-G05-216-7200).
  std::string MakeUUID() const;

  // Decoders: read the message at startBitN, fill the record, move startBitN to
  // the end of the layout; 1 on success, -1 on failure (a too short message,
  // logged when a field leaves the message). Length tests count the payload
  // only, never the CRC of a whole frame.
  int Decode1019(ByteView frame);
  int Decode1020(ByteView frame);
  int Decode1042(ByteView frame);
  int DecodeQZSS1044(ByteView frame);
  int DecodeGAL1045_1046(ByteView frame);
  int Decode28(ByteView frame);
  int Decode29(ByteView frame);
  int Decode29Old(ByteView frame);
  int Decode30(ByteView frame);

  // Completes the week and sets Time (and TimeTof and the day of Toe for GLONASS).
  void DecodeEphTime();

  // RINEX 3 navigation records of this ephemeris (no file header).
  std::string GetRinexStr() const;
  std::string GetRinexGPSFmtStr() const;
  std::string GetRinexQZSSFmtStr() const;
  std::string GetRinexGALFmtStr() const;
  std::string GetRinexGLOFmtStr() const;
  std::string GetRinexBDFmtStr(int variant) const;

  std::string String() const override;
  std::string TypeName() const override { return "*gnss.RtcmEph"; }

 private:
  void decodeGPSTime();
  void decodeGALTime();
  void decodeBDTime();
  void decodeGLOTime();
  template <class R>
  int decode1019(ByteView frame);
  template <class R>
  int decode1020(ByteView frame);
  template <class R>
  int decode1042(ByteView frame);
  template <class R>
  int decodeQZSS1044(ByteView frame);
  template <class R>
  int decodeGAL1045_1046(ByteView frame);
  template <class R>
  int decode28(ByteView frame);
  template <class R>
  int decode29Old(ByteView frame);
  template <class R>
  int decode29_30(ByteView frame, const char* logFormat);
};

using RtcmEphPtr = std::shared_ptr<RtcmEph>;

// A new record with every field zero and Sys set.
RtcmEphPtr NewRtcmEph(uint8_t sys);

// Decodes one frame (start 24: a whole frame as the assembler delivers it;
// start 0: a bare payload). Returns (record, end bit) for a decoded ephemeris,
// (record, -1) when its decoder failed (the record holds what was read),
// (null, start) for another message number and (null, 0) when no message
// number fits (a frame too short for one is also written to a dump file).
// With faults (the caller's, used on its task only), the decoders' fault
// lines are bounded by that window; without, each fault is logged.
std::pair<RtcmEphPtr, int64_t> DecodeRtcmEph(ByteView frame, int64_t start, FaultLogWindow* faults = nullptr);
// The same; with GnssDebugFlag on the record keeps this buffer without a copy.
std::pair<RtcmEphPtr, int64_t> DecodeRtcmEph(const SharedBytes& frame, int64_t start, FaultLogWindow* faults = nullptr);

// Offset of GPS time from UTC used by the GLONASS times (fixed, no leap-second table).
inline constexpr int64_t GpsUtcLeapSeconds = 18;
ephgate::Time UTC2GPSTime(const ephgate::Time& t);
ephgate::Time GPSTime2UTC(const ephgate::Time& t);

}  // namespace ephgate::gnss
