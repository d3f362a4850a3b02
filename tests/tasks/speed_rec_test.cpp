#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tasks/speed_rec.h"

using namespace ephgate;
using namespace ephgate::tasks;

namespace {

TEST(SpeedRecTest, SizeRecordCalculation) {
  auto r = NewMonitorSpeedSizeRec();
  r->CurrN = 10;
  r->CurrSize = 5000;
  r->LastN = 4;
  r->LastSize = 1000;
  r->Calcu(2);
  EXPECT_EQ(r->LastSpeedN.load(), 3);
  EXPECT_EQ(r->LastSpeedSize.load(), 2000);
  EXPECT_EQ(r->LastSpeedCalcuInfo(), "n 6, size:4000 sec: 2.00");
  EXPECT_EQ(r->LastN.load(), 10);
  EXPECT_EQ(r->LastSize.load(), 5000);
  // No new events: both speeds 0 even though bytes were added, and the info stays.
  r->CurrSize += 100;
  r->Calcu(1);
  EXPECT_EQ(r->LastSpeedN.load(), 0);
  EXPECT_EQ(r->LastSpeedSize.load(), 0);
  EXPECT_EQ(r->LastSpeedCalcuInfo(), "n 6, size:4000 sec: 2.00");
}

TEST(SpeedRecTest, CountRecordTruncatesAndZeroSecondsTakesTheBaseline) {
  auto r = NewMonitorSpeedNTimeRec();
  r->Delta(4);
  r->Calcu(2.5);
  EXPECT_EQ(r->LastSpeed.load(), 1);
  r->Delta(-10);
  r->Calcu(4);
  EXPECT_EQ(r->LastSpeed.load(), -2);  // toward zero
  r->Delta(7);
  r->Calcu(0);
  EXPECT_EQ(r->LastN.load(), r->CurrN.load());
  EXPECT_EQ(r->LastSpeed.load(), -2);  // unchanged
  EXPECT_EQ(r->SpeedIO(), "-2(s) 1");
  EXPECT_EQ(r->Info(), "-2(s) 1");
  r->Reset();
  EXPECT_EQ(r->SpeedIO(), "0(s) 0");
}

TEST(SpeedRecTest, ExtremeIntervalsSaturate) {
  EXPECT_EQ(SpeedPerSecond(5, 0.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SpeedPerSecond(-5, 0.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SpeedPerSecond(5, std::nan("")), 0);
  EXPECT_EQ(SpeedPerSecond(std::numeric_limits<int64_t>::max(), 1e-300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SpeedPerSecond(7, -2), -3);
}

TEST(SpeedRecTest, Texts) {
  auto r = NewMonitorSpeedSizeRec();
  r->Reset();
  EXPECT_EQ(r->Info(), "size: 0 B(s) 0 B, io:0(s) 0");
  r->LastSpeedSize = 1536;
  r->CurrSize = 3 * 1024 * 1024;
  r->LastSpeedN = 2;
  r->CurrN = 100;
  EXPECT_EQ(r->Info(), "size: 1.50 KB (s) 3.00 MB , io:2(s) 100");
  EXPECT_EQ(r->SpeedInfo(), "size: 1.50 KB  /s 3.00 MB , io:2(s) 100");
  EXPECT_EQ(r->SpeedSize(), "1.50 KB (s) 3.00 MB ");
  EXPECT_EQ(r->SpeedIO(), "2(s) 100");
  EXPECT_EQ(r->SizeInfo(), "100(n) 3.00 MB ");
  r->DeltaBuf(std::vector<uint8_t>(10));
  EXPECT_EQ(r->CurrN.load(), 101);
  EXPECT_EQ(r->CurrSize.load(), 3 * 1024 * 1024 + 10);
}

TEST(SpeedRecTest, GetInfoReportsEachKind) {
  auto n = NewMonitorSpeedNTimeRec();
  n->Id = "push";
  auto s = NewMonitorSpeedSizeRec();
  s->Id = "dl";
  std::vector<std::string> seen;
  auto cb = [&](const Any& rec, const std::string& id, const std::string& kind, const Any& value) {
    EXPECT_FALSE(rec.IsNil());
    seen.push_back(id + "/" + kind + "/" + value.Str());
  };
  n->GetInfo(cb);
  s->GetInfo(cb);
  EXPECT_EQ(seen, (std::vector<std::string>{"push/io/0(s) 0", "dl/io/0(s) 0", "dl/size/0 B(s) 0 B"}));
}

}  // namespace
