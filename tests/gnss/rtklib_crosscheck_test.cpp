// Cross-check with RTKLIB: the same frames of the six standard ephemeris
// messages decoded by `convbin` (Debian package rtklib) must give the values
// of our records and of our RINEX text, to the precision RTKLIB prints.
// Skipped when convbin is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gnss/rtcm_eph.h"
#include "rtcm_test_encoder.h"

using namespace ephgate;
using namespace ephgate::gnss;
using namespace gnsstest;

namespace {

const char* kConvbin = "/usr/bin/convbin";

// One navigation record as printed: satellite, epoch fields, values per line.
struct NavRec {
  std::string prn;
  std::string epoch;  // "yyyy mm dd hh mm ss"
  std::vector<std::vector<double>> lines;
};

double num(std::string s) {
  for (char& c : s)
    if (c == 'D' || c == 'd') c = 'E';
  return std::stod(s);
}

std::vector<double> lineValues(const std::string& l, size_t from) {
  std::vector<double> v;
  for (size_t p = from; p < l.size(); p += 19) {
    std::string f = l.substr(p, 19);
    if (f.find_first_not_of(' ') == std::string::npos) break;
    v.push_back(num(f));
  }
  return v;
}

// Records of a RINEX 3 navigation text (its header, when there is one, skipped).
std::vector<NavRec> parseNav(const std::string& text) {
  std::vector<NavRec> out;
  std::istringstream in(text);
  std::vector<std::string> ls;
  for (std::string l; std::getline(in, l);) ls.push_back(l);
  size_t i = 0;
  for (size_t k = 0; k < ls.size(); k++)
    if (ls[k].find("END OF HEADER") != std::string::npos) i = k + 1;
  while (i < ls.size()) {
    const std::string& head = ls[i];
    if (head.empty() || head[0] == ' ') {
      i++;
      continue;
    }
    NavRec r;
    r.prn = head.substr(0, 3);
    r.epoch = head.substr(4, 19);
    r.lines.push_back(lineValues(head, 23));
    size_t n = head[0] == 'R' || head[0] == 'S' ? 3 : 7;
    for (size_t k = 1; k <= n && i + k < ls.size(); k++) r.lines.push_back(lineValues(ls[i + k], 4));
    i += n + 1;
    out.push_back(r);
  }
  return out;
}

// A record's key: satellite, and for Galileo the data source (F/NAV or I/NAV).
std::string key(const NavRec& r) {
  if (r.prn[0] == 'E' && r.lines.size() > 5 && r.lines[5].size() > 1)
    return r.prn + "/" + std::to_string(int(r.lines[5][1]));
  return r.prn;
}

// Accuracy in metres back to its index (GPS nominal values or the BeiDou table).
int accuracyIndex(double m) {
  for (int i = 0; i < 16; i++)
    if (std::fabs(GpsUra(i) - m) < 1e-9 || std::fabs(BdsUra(i) - m) < 1e-9) return i;
  return -1;
}

// Agreement to the twelve significant digits RTKLIB prints.
bool sameValue(double ours, double theirs) {
  double scale = std::max(std::fabs(ours), std::fabs(theirs));
  return std::fabs(ours - theirs) <= scale * 6e-12;
}

// The record's own values for the clock and orbit lines that every system prints.
std::vector<std::vector<double>> recordLines(const RtcmEph& e) {
  if (e.Sys == NavSys.GLO) {
    return {{-e.Taun, e.Gamn},
            {e.Pos[0] / 1000, e.Vel[0] / 1000, e.Acc[0] / 1000, double(e.Svh)},
            {e.Pos[1] / 1000, e.Vel[1] / 1000, e.Acc[1] / 1000, double(e.Frqsn)},
            {e.Pos[2] / 1000, e.Vel[2] / 1000, e.Acc[2] / 1000, double(e.En)}};
  }
  double iod = e.Sys == NavSys.GAL ? e.IODnav : e.Sys == NavSys.BDS ? e.Aode : e.Iode;
  return {{e.F0, e.F1, e.F2},
          {iod, e.Crs, e.Del_n0, e.M0},
          {e.Cuc, e.E, e.Cus, e.A},
          {e.Toe, e.Cic, e.OMG0, e.Cis},
          {e.I0, e.Crc, e.OmgSmall, e.OMG_Dot}};
}

struct Fixture {
  Layout layout;
  std::vector<int64_t> raw;
};

// GPS week and seconds of week of a time (no leap seconds).
std::pair<int64_t, int64_t> gpsWeekSow(const Time& t) {
  auto [w, s] = Time2GpsT(t);
  return {w, int64_t(s)};
}

// Frames of the six messages: random values, largest and smallest raw values
// in every field except those that place the ephemeris (satellite, week,
// reference times), which are realistic for the reference time.
std::vector<Fixture> fixtures(const Time& ref) {
  auto [gpsWeek, sow] = gpsWeekSow(ref);
  int64_t bdsWeek = gpsWeek - 1356;  // BeiDou week 0 is GPS week 1356
  int64_t toeBase = sow - sow % 3600;
  std::vector<Fixture> out;
  auto add = [&](Layout l, Fill fill, uint32_t seed, std::function<void(const Layout&, std::vector<int64_t>&)> fix) {
    auto raw = RawValues(l, fill, seed);
    fix(l, raw);
    out.push_back({l, raw});
  };
  const Fill fills[] = {Fill::Random, Fill::Random, Fill::Max, Fill::Min};
  for (int k = 0; k < 4; k++) {
    Fill f = fills[k];
    uint32_t seed = uint32_t(11 + k);
    int64_t toe = toeBase + (k - 1) * 3600;  // within hours of the reference
    add(Layout1019(), f, seed, [&](const Layout& l, auto& r) {
      SetRaw(l, r, "Satid", 1 + k * 7);
      SetRaw(l, r, "Week", gpsWeek % 1024);
      SetRaw(l, r, "Iode", 10 + k);
      SetRaw(l, r, "Toe", toe / 16);
      SetRaw(l, r, "Toc", toe / 16);
    });
    add(Layout1044(), f, seed, [&](const Layout& l, auto& r) {
      SetRaw(l, r, "Satid", 1 + k);
      SetRaw(l, r, "Week", gpsWeek % 1024);
      SetRaw(l, r, "Toe", toe / 16);
      SetRaw(l, r, "Toc", toe / 16 - 1);
    });
    add(Layout1020(), f, seed, [&](const Layout& l, auto& r) {
      SetRaw(l, r, "Satid", 2 + k * 6);
      // Frame and ephemeris times away from the half-day edges, where the
      // reference's GPS/UTC offset would matter.
      SetRaw(l, r, "tk_h", 5 + 4 * k);
      SetRaw(l, r, "tk_m", 15 + k);
      SetRaw(l, r, "Iode", 24 + 16 * k);
    });
    add(Layout1042(), f, seed, [&](const Layout& l, auto& r) {
      SetRaw(l, r, "Satid", 3 + k * 8);
      SetRaw(l, r, "Week", bdsWeek);
      SetRaw(l, r, "Toe", toe / 8);
      SetRaw(l, r, "Toc", toe / 8);
    });
    for (Layout l : {Layout1045(), Layout1046()}) {
      add(l, f, seed, [&](const Layout& l, auto& r) {
        SetRaw(l, r, "Satid", 4 + k * 8);
        SetRaw(l, r, "Week", gpsWeek - 1024);
        SetRaw(l, r, "Toe", toe / 60);
        SetRaw(l, r, "Toc", toe / 60);
      });
    }
  }
  return out;
}

class RtklibCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kConvbin, X_OK) != 0) GTEST_SKIP() << "convbin (rtklib) is not installed";
    dir_ = std::filesystem::temp_directory_path() / ("gnss-xcheck-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Decodes the frames here and with convbin (reference time ref) and compares
  // every record RTKLIB prints with ours. Returns our records by key.
  std::map<std::string, RtcmEphPtr> compare(const std::vector<Fixture>& fx, const Time& ref) {
    Bytes stream;
    std::map<std::string, NavRec> ours;
    std::map<std::string, RtcmEphPtr> records;
    for (auto& f : fx) {
      Bytes frame = MakeFrame(Encode(f.layout, f.raw));
      stream.insert(stream.end(), frame.begin(), frame.end());
      auto [e, n] = DecodeRtcmEph(frame, 24);
      EXPECT_NE(e, nullptr);
      if (!e) return {};
      EXPECT_GT(n, 0) << f.layout.msg;
      e->RefUtcTime = ref;
      e->DecodeEphTime();
      auto recs = parseNav(e->GetRinexStr());
      EXPECT_EQ(recs.size(), 1u) << f.layout.msg;
      if (recs.size() != 1) return {};
      ours[key(recs[0])] = recs[0];
      records[key(recs[0])] = e;
    }
    EXPECT_EQ(ours.size(), fx.size());

    std::string in = (dir_ / "eph.rtcm3").string(), out = (dir_ / "eph.nav").string();
    {
      std::ofstream f(in, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    std::filesystem::remove(out);
    std::string cmd = std::string(kConvbin) + " -r rtcm3 -tr " + ref.Format("2006/01/02 15:04:05") + " " + in + " -n " +
                      out + " -d " + dir_.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream nf(out);
    std::string navText((std::istreambuf_iterator<char>(nf)), {});
    std::map<std::string, NavRec> theirs;
    for (auto& r : parseNav(navText)) theirs[key(r)] = r;
    EXPECT_EQ(theirs.size(), ours.size()) << navText;

    for (auto& [k, o] : ours) {
      SCOPED_TRACE(k);
      if (!theirs.count(k)) {
        ADD_FAILURE() << "RTKLIB has no record " << k;
        continue;
      }
      const NavRec& t = theirs[k];
      const RtcmEph& e = *records[k];
      EXPECT_EQ(o.epoch, t.epoch);
      auto rl = recordLines(e);
      for (size_t i = 0; i < rl.size() && i < t.lines.size(); i++)
        for (size_t j = 0; j < rl[i].size() && j < t.lines[i].size(); j++)
          EXPECT_TRUE(sameValue(rl[i][j], t.lines[i][j]))
              << "record line " << i << " value " << j << ": " << rl[i][j] << " vs " << t.lines[i][j];
      EXPECT_EQ(o.lines.size(), t.lines.size());
      char sys = k[0];
      for (size_t i = 0; i < o.lines.size() && i < t.lines.size(); i++) {
        for (size_t j = 0; j < std::min(o.lines[i].size(), t.lines[i].size()); j++) {
          SCOPED_TRACE(testing::Message() << "line " << i << " value " << j);
          double ov = o.lines[i][j], tv = t.lines[i][j];
          if (i == 7 && j == 0 && sys != 'R') continue;  // transmission time: RTCM carries none
          if (i == 6 && j == 0 && (sys == 'G' || sys == 'J' || sys == 'C')) {
            // RTKLIB's table may give the range's bound: compare the index.
            EXPECT_EQ(accuracyIndex(ov), accuracyIndex(tv)) << ov << " vs " << tv;
            EXPECT_GE(accuracyIndex(ov), 0);
            continue;
          }
          if (i == 7 && j == 1 && sys == 'J') {
            // QZSS fit flag: RTKLIB 2.4.3 does not keep it (prints 0).
            EXPECT_EQ(ov, double(e.Fit));
            continue;
          }
          EXPECT_TRUE(sameValue(ov, tv)) << ov << " vs " << tv;
        }
      }
    }
    return records;
  }

  std::filesystem::path dir_;
};

TEST_F(RtklibCrossCheck, SixMessagesAgreeWithConvbin) {
  compare(fixtures(Time::Date(2024, 3, 5, 12, 0, 0, 0, UTC())), Time::Date(2024, 3, 5, 12, 0, 0, 0, UTC()));
}

// Around a week change the sender may give the week of transmission while
// Toe lies in the next week (or the other way round).
TEST_F(RtklibCrossCheck, WeekCrossoverAgreesWithConvbin) {
  Time ref = Time::Date(2024, 3, 9, 23, 30, 0, 0, UTC());  // Saturday, GPS week 2304
  int64_t w = gpsWeekSow(ref).first;
  struct Case {
    int64_t weekOffset;  // transmitted week relative to the reference week
    int64_t toe;         // seconds of week
    int64_t wantOffset;  // completed week relative to the reference week
  } cases[] = {{0, 1800, 1}, {1, 1800, 1}, {0, 597600, 0}};
  std::vector<Fixture> fx;
  int sat = 1;
  for (auto c : cases) {
    for (Layout l : {Layout1019(), Layout1044(), Layout1042(), Layout1046()}) {
      auto raw = RawValues(l, Fill::Random, uint32_t(sat));
      SetRaw(l, raw, "Satid", l.msg == 1044 ? (sat % 7) + 1 : sat);
      int64_t week = w + c.weekOffset, scale = 16;
      if (l.msg == 1042) week -= 1356, scale = 8;
      if (l.msg == 1046) week -= 1024, scale = 60;
      SetRaw(l, raw, "Week", l.msg == 1019 || l.msg == 1044 ? week % 1024 : week);
      SetRaw(l, raw, "Toe", c.toe / scale);
      SetRaw(l, raw, "Toc", c.toe / scale);
      fx.push_back({l, raw});
    }
    sat++;
  }
  auto recs = compare(fx, ref);
  ASSERT_EQ(recs.size(), fx.size());
  for (auto& [k, e] : recs) {
    int idx = (k[0] == 'J' ? 0 : std::stoi(k.substr(1, 2))) - 1;
    if (k[0] == 'J') continue;
    int64_t want = w + cases[idx].wantOffset - (k[0] == 'C' ? 1356 : 0);
    EXPECT_EQ(e->Week, uint32_t(want)) << k;
  }
}

}  // namespace
