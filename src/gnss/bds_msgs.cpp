// Decoders of the BeiDou messages 28 (the classic ephemeris set) and 29 and 30
// (the newer set with orbit type, accuracy indices and integrity flags); the
// layouts are the system's own. Message 29 also comes in an older, longer layout.
#include "gnss/eph_decode_common.h"
#include "gnss/rtcm_eph.h"

namespace ephgate::gnss {

int RtcmEph::Decode28(ByteView frame) { return DECODE_ALIGNED(decode28); }

template <class R>
int RtcmEph::decode28(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 13));
  Svh = uint8_t(r.U(31, 1));
  uint64_t ura = r.U(32, 4);
  if (r.ok()) Sva = BdsUraTable[ura & 15];
  Idot = double(r.S(36, 14)) * P2_43 * SC2RAD;
  Aode = double(r.U(50, 5)) * 2048.0;
  Toe = double(r.U(55, 17)) * 8;
  F2 = double(r.S(72, 11)) * P2_66;
  Aodc = double(r.U(83, 5));
  F1 = double(r.S(88, 22)) * P2_50;
  Crs = double(r.S(110, 18)) * P2_6;
  F0 = double(r.S(128, 24)) * P2_33;
  Del_n0 = double(r.S(152, 16)) * P2_43 * SC2RAD;
  M0 = double(r.S(168, 32)) * P2_31 * SC2RAD;
  OMG_Dot = double(r.S(200, 24)) * P2_43 * SC2RAD;
  E = double(r.U(224, 32)) * P2_33;
  A = double(r.U(256, 32)) * P2_19;
  OMG0 = double(r.S(288, 32)) * P2_31 * SC2RAD;
  I0 = double(r.S(320, 32)) * P2_31 * SC2RAD;
  OmgSmall = double(r.S(352, 32)) * P2_31 * SC2RAD;
  Cuc = double(r.S(384, 18)) * P2_31;
  Cus = double(r.S(402, 18)) * P2_31;
  Toc = double(r.U(420, 17)) * 8;
  Cic = double(r.S(437, 18)) * P2_31;
  Cis = double(r.S(455, 18)) * P2_31;
  Crc = double(r.S(473, 18)) * P2_6;
  TGD1 = double(r.S(491, 10)) * P0_1NS;
  TGD2 = double(r.S(501, 10)) * P0_1NS;
  // bit 511: not read, but part of the message
  r.Require(512);
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, "Decode28:解码rtcm 出现了异常:%v\r\n%s");
  startBitN += 512;
  return 1;
}

template <class R>
int RtcmEph::decode29_30(ByteView frame, const char* logFormat) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  if (r.Available() < 615) return -1;
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 13));
  SatType = uint8_t(r.U(31, 2));
  Iode = uint16_t(r.U(33, 8));
  Top = uint32_t(r.U(41, 11));  // the raw count
  SISAIoe = int8_t(r.S(52, 5));
  SISAIocb = int8_t(r.S(57, 5));
  SISAIoc1 = uint8_t(r.U(62, 3));
  SISAIoc2 = uint8_t(r.U(65, 3));
  Idot = double(r.S(68, 15)) * P2_44 * SC2RAD;
  Toc = double(r.U(83, 11)) * 300;
  F2 = double(r.S(94, 11)) * P2_66;
  F1 = double(r.S(105, 22)) * P2_50;
  F0 = double(r.S(127, 25)) * P2_34;
  Iodc = uint16_t(r.U(152, 10));
  Crs = double(r.S(162, 24)) * P2_8;
  Del_n0 = double(r.S(186, 17)) * P2_44 * SC2RAD;
  Del_n0_dot = double(r.S(203, 23)) * P2_57 * SC2RAD;
  M0 = double(r.S(226, 33)) * P2_32 * SC2RAD;
  Cuc = double(r.S(259, 21)) * P2_30;
  E = double(r.U(280, 33)) * P2_34;
  Cus = double(r.S(313, 21)) * P2_30;
  DelA = double(r.S(334, 26)) * P2_9;
  Adot = double(r.S(360, 25)) * P2_21;
  Toe = double(r.U(385, 11)) * 300;
  Cic = double(r.S(396, 16)) * P2_30;
  OMG0 = double(r.S(412, 33)) * P2_32 * SC2RAD;
  Cis = double(r.S(445, 16)) * P2_30;
  I0 = double(r.S(461, 33)) * P2_32 * SC2RAD;
  Crc = double(r.S(494, 24)) * P2_8;
  OmgSmall = double(r.S(518, 33)) * P2_32 * SC2RAD;
  OMG_Dot = double(r.S(551, 19)) * P2_44 * SC2RAD;
  TGD1 = double(r.S(570, 12)) * P2_34;
  TGD2 = double(r.S(582, 12)) * P2_34;
  Isc_0 = double(r.S(594, 12)) * P2_34;
  Svh = uint8_t(r.U(606, 2));
  DIF = uint8_t(r.U(608, 1));
  SIF = uint8_t(r.U(609, 1));
  AIF = uint8_t(r.U(610, 1));
  SISMA = uint8_t(r.U(611, 4));
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, logFormat);
  startBitN += 615;
  return 1;
}

int RtcmEph::Decode29(ByteView frame) {
  const char* f = "Decode29:解码rtcm,eph出现了异常:%v\r\n%s";
  return (startBitN & 7) == 0 ? decode29_30<FieldReaderT<true>>(frame, f) : decode29_30<FieldReaderT<false>>(frame, f);
}

int RtcmEph::Decode30(ByteView frame) {
  const char* f = "Decode30:解码rtcm,eph出现了异常:%v\r\n%s";
  return (startBitN & 7) == 0 ? decode29_30<FieldReaderT<true>>(frame, f) : decode29_30<FieldReaderT<false>>(frame, f);
}

int RtcmEph::Decode29Old(ByteView frame) { return DECODE_ALIGNED(decode29Old); }

template <class R>
int RtcmEph::decode29Old(ByteView frame) {
  R r(frame, startBitN, MessageEndBit(frame, startBitN));
  if (r.Available() < 664) return -1;
  msgver = 1;
  MsgId = uint16_t(r.U(0, 12));
  Satid = uint8_t(r.U(12, 6));
  Week = uint32_t(r.U(18, 13));
  SISAIoe = int8_t(r.S(31, 5));
  SISAIocb = int8_t(r.S(36, 5));
  SISAIoc1 = uint8_t(r.U(41, 3));
  SISAIoc2 = uint8_t(r.U(44, 3));
  Idot = double(r.S(47, 15)) * P2_44 * SC2RAD;
  Iode = uint16_t(r.U(62, 8));
  Toc = double(r.U(70, 11)) * 300;
  F2 = double(r.S(81, 11)) * P2_66;
  F1 = double(r.S(92, 22)) * P2_50;
  F0 = double(r.S(114, 25)) * P2_34;
  Iodc = uint16_t(r.U(139, 10));
  Crs = double(r.S(149, 24)) * P2_8;
  Del_n0 = double(r.S(173, 17)) * P2_44 * SC2RAD;
  Del_n0_dot = double(r.S(190, 23)) * P2_57 * SC2RAD;
  M0 = double(r.S(213, 33)) * P2_32 * SC2RAD;
  Cuc = double(r.S(246, 21)) * P2_30;
  E = double(r.U(267, 33)) * P2_34;
  Cus = double(r.S(300, 21)) * P2_30;
  DelA = double(r.S(321, 26)) * P2_9;
  Adot = double(r.S(347, 25)) * P2_21;
  Toe = double(r.U(372, 11)) * 300;
  Cic = double(r.S(383, 16)) * P2_30;
  OMG0 = double(r.S(399, 33)) * P2_32 * SC2RAD;
  Cis = double(r.S(432, 16)) * P2_30;
  I0 = double(r.S(448, 33)) * P2_32 * SC2RAD;
  Crc = double(r.S(481, 24)) * P2_8;
  OmgSmall = double(r.S(505, 33)) * P2_32 * SC2RAD;
  OMG_Dot = double(r.S(538, 19)) * P2_44 * SC2RAD;
  TGD1 = double(r.S(557, 12)) * P2_34;
  TGD2 = double(r.S(569, 12)) * P2_34;
  Isc_0 = double(r.S(581, 12)) * P2_34;
  Isc_1 = double(r.S(593, 12)) * P2_34;
  Isc_2 = double(r.S(605, 12)) * P2_34;
  Isc_3 = double(r.S(617, 12)) * P2_34;
  Isc_4 = double(r.S(629, 12)) * P2_34;
  Svh = uint8_t(r.U(641, 5));
  SISMA = uint8_t(r.U(646, 4));
  Top = uint32_t(r.U(650, 11)) * 300;  // seconds
  // bits 661 … 663: not read
  if (!r.ok()) return detail::LogDecodeFault(r.Fault(), frame, "Decode29Old:解码rtcm,eph出现了异常:%v\r\n%s");
  startBitN += 664;
  return 1;
}

}  // namespace ephgate::gnss
