// RINEX navigation text of decoded records.
#include <gtest/gtest.h>

#include <sstream>

#include "gnss/rtcm_eph.h"
#include "gnss_times.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

using gnsstest::utc;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The values of one line (after the 23-character epoch head for the first line).
std::vector<double> values(const std::string& line, bool epoch) {
  std::vector<double> v;
  size_t pos = epoch ? 23 : 4;
  for (; pos + 19 <= line.size(); pos += 19) v.push_back(std::stod(line.substr(pos, 19)));
  return v;
}

RtcmEphPtr gpsRecord() {
  auto e = NewRtcmEph(NavSys.GPS);
  e->MsgId = 1019;
  e->Satid = 5;
  e->Time = utc(2022, 6, 26, 2, 0, 0);
  e->F0 = 1.234567890123e-05;
  e->F1 = -2.5e-12;
  e->F2 = 0;
  e->Iode = 77;
  e->Crs = -12.5;
  e->Week = 2216;
  e->Toe = 7200;
  e->CodeType = 1;
  e->PFlag = 1;
  e->Sva = 2.8;
  e->Iodc = 333;
  e->A = 5153.7;
  return e;
}

TEST(RinexNav, GpsRecordLayout) {
  auto e = gpsRecord();
  std::string text = e->GetRinexStr();
  auto ls = lines(text);
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(ls[0], "G05 2022 06 26 02 00 00 1.234567890123E-05-2.500000000000E-12 0.000000000000E+00");
  EXPECT_EQ(ls[1], "     7.700000000000E+01-1.250000000000E+01 0.000000000000E+00 0.000000000000E+00");
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(ls[i].size(), 80u) << i;
  EXPECT_EQ(values(ls[2], false)[3], 5153.7);
  // Orbit 5: codes on L2, week, L2 P flag.
  EXPECT_EQ(values(ls[5], false), (std::vector<double>{0, 1, 2216, 1}));
  EXPECT_EQ(values(ls[6], false), (std::vector<double>{2.8, 0, 0, 333}));
  // Orbit 7: Toe and the fit interval in hours: 4 for flag 0, unknown (0) for flag 1.
  EXPECT_EQ(ls[7], "     7.200000000000E+03 4.000000000000E+00");
  e->Fit = 1;
  EXPECT_EQ(lines(e->GetRinexStr())[7], "     7.200000000000E+03 0.000000000000E+00");
}

TEST(RinexNav, QzssOrbit5) {
  auto e = gpsRecord();
  e->Sys = NavSys.QZS;
  e->Satid = 2;
  auto ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(ls[0].substr(0, 3), "J02");
  // Codes on L2, week, L2P flag 1 (QZSS has no L2P).
  EXPECT_EQ(values(ls[5], false), (std::vector<double>{0, 1, 2216, 1}));
  // QZSS carries the fit interval flag itself.
  EXPECT_EQ(values(ls[7], false), (std::vector<double>{7200, 0}));
  e->Fit = 1;
  EXPECT_EQ(values(lines(e->GetRinexStr())[7], false), (std::vector<double>{7200, 1}));
}

TEST(RinexNav, GalileoDataSourceHealthAndAccuracy) {
  auto e = NewRtcmEph(NavSys.GAL);
  e->Satid = 11;
  e->Time = utc(2022, 6, 26, 2, 0, 0);
  e->MsgId = 1045;
  e->SISMA = 107;      // 2.0 + 7 * 0.16 m
  e->Svh = 2 * 2 + 1;  // E5a health 2, data validity 1
  e->TGD1 = 1e-9;
  auto ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(ls[0].substr(0, 3), "E11");
  EXPECT_EQ(ls[5].substr(23, 19), " 2.580000000000E+02");
  auto o6 = values(ls[6], false);
  EXPECT_DOUBLE_EQ(o6[0], 3.12);
  EXPECT_EQ(o6[1], (2 << 4) | (1 << 3));  // E5a bits of the RINEX health word
  EXPECT_EQ(o6[2], 1e-9);
  EXPECT_EQ(ls[7], "     0.000000000000E+00 0.000000000000E+00");

  e->MsgId = 1046;
  e->Svh = 1;    // E5b health
  e->Dvs_0 = 1;  // E5b data validity
  e->Svh_1 = 3;  // E1-B health
  e->Dvs_1 = 0;
  e->SISMA = 255;  // no accuracy prediction available
  ls = lines(e->GetRinexStr());
  EXPECT_EQ(ls[5].substr(23, 19), " 5.170000000000E+02");
  o6 = values(ls[6], false);
  EXPECT_EQ(o6[0], -1.0);
  EXPECT_EQ(o6[1], (1 << 7) | (1 << 6) | (3 << 1));
  // SISA index ranges.
  for (auto [idx, m] : std::vector<std::pair<int, double>>{
           {0, 0}, {49, 0.49}, {50, 0.5}, {74, 0.98}, {75, 1.0}, {99, 1.96}, {100, 2.0}, {125, 6.0}, {126, -1}}) {
    e->SISMA = uint8_t(idx);
    EXPECT_NEAR(values(lines(e->GetRinexStr())[6], false)[0], m, 1e-12) << idx;
  }
}

TEST(RinexNav, GlonassRecord) {
  auto e = NewRtcmEph(NavSys.GLO);
  e->Satid = 7;
  e->Time = utc(2022, 6, 27, 21, 30, 18);     // GPS scale
  e->TimeTof = utc(2022, 6, 27, 21, 29, 48);  // GPS scale
  e->Taun = 1e-5;
  e->Gamn = 9.094947017729e-13;
  e->Pos = {1000, -2000, 3000.5};
  e->Vel = {1.5, 0, -1};
  e->Acc = {0, 9.313225746155e-07, 0};
  e->Svh = 1;
  e->Frqsn = -7;
  e->En = 3;
  auto ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0].substr(0, 23), "R07 2022 06 27 21 30 00");
  auto ep = values(ls[0], true);
  EXPECT_EQ(ls[0].substr(23, 19), "-1.000000000000E-05");
  EXPECT_EQ(ep[1], 9.094947017729e-13);
  EXPECT_EQ(ep[2], 86400 + 21 * 3600 + 29 * 60 + 30);  // UTC seconds of the GPS week (Monday)
  EXPECT_EQ(values(ls[1], false), (std::vector<double>{1.0, 0.0015, 0, 1}));
  EXPECT_EQ(values(ls[2], false)[3], -7);
  EXPECT_EQ(values(ls[3], false), (std::vector<double>{3.0005, -0.001, 0, 3}));
}

TEST(RinexNav, BeiDouVariants) {
  auto e = NewRtcmEph(NavSys.BDS);
  e->Satid = 12;
  e->Time = utc(2022, 6, 26, 2, 0, 0);
  e->MsgId = 1042;
  e->Aode = 5;
  e->Aodc = 6;
  e->Sva = 2.4;
  e->TGD1 = 1e-9;
  e->TGD2 = -2e-9;
  e->Week = 860;
  auto ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(ls[0].substr(0, 3), "C12");
  EXPECT_EQ(values(ls[1], false)[0], 5);
  EXPECT_EQ(values(ls[5], false), (std::vector<double>{0, 0, 860, 0}));
  EXPECT_EQ(values(ls[6], false), (std::vector<double>{2.4, 0, 1e-9, -2e-9}));
  EXPECT_EQ(values(ls[7], false), (std::vector<double>{0, 6, 0, 0}));

  // Old layout of 29 with Isc_3 zero and Isc_1 set: variant 1, then variant 2.
  e->MsgId = 29;
  e->msgver = 1;
  e->Iode = 9;
  e->Iodc = 10;
  e->Isc_0 = 1e-10;
  e->Isc_1 = 2e-10;
  e->DelA = 12.5;
  e->Adot = 0.25;
  e->Del_n0_dot = 3e-13;
  ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 16u);
  EXPECT_EQ(values(ls[1], false)[0], 9);
  EXPECT_EQ(values(ls[2], false)[3], 12.5);
  EXPECT_EQ(values(ls[5], false), (std::vector<double>{0, 1, 860, 0.25}));
  EXPECT_EQ(values(ls[6], false)[2], 0);  // variant 1: 0.0, Isc_0
  EXPECT_EQ(values(ls[6], false)[3], 1e-10);
  EXPECT_EQ(values(ls[7], false), (std::vector<double>{0, 10, 3e-13, 0}));
  EXPECT_EQ(values(ls[8 + 5], false)[1], 4);  // variant 2 signal code
  EXPECT_EQ(values(ls[8 + 6], false)[2], 1e-9);
  EXPECT_EQ(values(ls[8 + 6], false)[3], 2e-10);
  // With Isc_3 set as well: variants 1, 3, 2.
  e->Isc_3 = 5e-10;
  e->Isc_2 = 4e-10;
  ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 24u);
  EXPECT_EQ(values(ls[8 + 5], false)[1], 2);
  EXPECT_EQ(values(ls[8 + 6], false)[3], 5e-10);
  EXPECT_EQ(values(ls[8 + 7], false)[3], 4e-10);

  // 30 is variant 2 with TGD2 and Isc_0; 29 of the current layout variant 1 with TGD1 and Isc_0.
  e->MsgId = 30;
  e->msgver = 0;
  ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(values(ls[5], false)[1], 4);
  EXPECT_EQ(values(ls[6], false)[2], -2e-9);
  EXPECT_EQ(values(ls[6], false)[3], 1e-10);
  e->MsgId = 29;
  ls = lines(e->GetRinexStr());
  ASSERT_EQ(ls.size(), 8u);
  EXPECT_EQ(values(ls[5], false)[1], 1);
  EXPECT_EQ(values(ls[6], false)[2], 1e-9);
}

TEST(RinexNav, BeiDouAccuracyWord) {
  auto e = NewRtcmEph(NavSys.BDS);
  e->Satid = 1;
  e->MsgId = 30;
  auto word = [&] { return values(lines(e->GetRinexStr())[6], false)[0]; };
  e->SISMA = 1;
  EXPECT_EQ(word(), double(1 << 27));
  e->SISMA = 0;
  e->SISAIoc2 = 1;
  EXPECT_EQ(word(), 1);
  e->SISAIoc2 = 0;
  e->SISAIoe = -1;
  e->Top = 2048 + 3;  // its low 11 bits
  EXPECT_EQ(word(), double(31 << 22 | 3 << 11));
}

TEST(RinexNav, NoTextForOutOfRangeSatellitesAndSbas) {
  for (uint8_t sys : {NavSys.GPS, NavSys.QZS, NavSys.GAL, NavSys.GLO, NavSys.BDS}) {
    auto e = NewRtcmEph(sys);
    e->MsgId = 1019;
    EXPECT_EQ(e->GetRinexStr(), "") << int(sys);
  }
  auto s = NewRtcmEph(NavSys.SBS);
  s->Satid = 120;
  EXPECT_EQ(s->GetRinexStr(), "");
}

TEST(RinexNav, DebugHead) {
  auto e = NewRtcmEph(NavSys.GAL);
  e->Satid = 1;
  e->MsgId = 1046;
  e->debugRawBuf = SharedBytes(Bytes{0xD3, 0x00});
  GnssDebugFlag = true;
  std::string t = e->GetRinexStr();
  GnssDebugFlag = false;
  EXPECT_EQ(t.rfind("DEBUGHEAD:msgid:1046, buf:D3 00 \nE01 ", 0), 0u) << t;
  EXPECT_EQ(e->GetRinexStr().rfind("E01 ", 0), 0u);
}

TEST(RinexNav, ZeroTimePrintsYearOne) {
  auto e = gpsRecord();
  e->Time = Time();
  EXPECT_EQ(e->GetRinexStr().substr(0, 23), "G05 0001 01 01 00 00 00");
}

}  // namespace
