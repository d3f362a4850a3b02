// Line patterns, level names and filters, call-site names and the console writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/console_writer.h"
#include "logging/log_record.h"
#include "tasks/capture_fd.h"

using namespace ephgate;
using namespace ephgate::logging;

namespace {

// 14 December 2026, 09:05:03 CST, level 4, source plg/plgbase.Reload:88.
std::shared_ptr<LogRecord> sample() {
  auto r = std::make_shared<LogRecord>();
  r->Level = LevelInfo;
  r->Created = Time::Date(2026, 12, 14, 9, 5, 3, 0, FixedZone("CST", 8 * 3600));
  r->Source = "plg/plgbase.Reload:88";
  r->Typestr = "STATE";
  r->Msg = "ok";
  return r;
}

std::string render(std::string_view pattern, const LogRecord* r) {
  Bytes b = FormatLogRecord(pattern, r);
  return std::string(b.begin(), b.end());
}

struct PatternCase {
  const char* pattern;
  const char* want;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.pattern); }

class PatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, Renders) {
  auto r = sample();
  EXPECT_EQ(render(GetParam().pattern, r.get()), GetParam().want) << GetParam().pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, PatternTest,
    ::testing::Values(PatternCase{"[%D %T] [%L] %M (%s)\r\n",
                                  "[2026-12-14 09:05:03 CST] [INFO] ok (plgbase.Reload:88)\r\n"},
                      PatternCase{"[%d %t] [%L] %M (%S)", "[26-12-14 09:05] [INFO] ok (plg/plgbase.Reload:88)"},
                      PatternCase{"%D", "2026-12-14"}, PatternCase{"%E", "20261214"}, PatternCase{"%d", "26-12-14"},
                      PatternCase{"%e", "261214"}, PatternCase{"%T", "09:05:03 CST"}, PatternCase{"%t", "09:05"},
                      PatternCase{"%L", "INFO"}, PatternCase{"%M", "ok"}, PatternCase{"%P", "STATE"},
                      PatternCase{"%S", "plg/plgbase.Reload:88"}, PatternCase{"%s", "plgbase.Reload:88"},
                      // "%%" writes nothing, and the blank after it is the next piece's verb.
                      PatternCase{"100%% %x", "100"},
                      // Verbs are case-sensitive; an unknown one writes nothing but keeps what follows.
                      PatternCase{"a%Qrest", "arest"}, PatternCase{"%m|%l", "|"}, PatternCase{"trailing%", "trailing"},
                      PatternCase{"%", ""}, PatternCase{"no verbs", "no verbs"}, PatternCase{"%Mx%P.", "okxSTATE."},
                      PatternCase{"%E-%e/%t", "20261214-261214/09:05"}));

TEST(FormatLogRecordTest, EmptyPatternOrNoRecordGiveNothing) {
  auto r = sample();
  EXPECT_TRUE(FormatLogRecord("", r.get()).empty());
  EXPECT_TRUE(FormatLogRecord("[%L] %M", static_cast<const LogRecord*>(nullptr)).empty());
}

TEST(FormatLogRecordTest, SourceWithoutSlashPrintsWhole) {
  auto r = sample();
  r->Source = "main.run:3";
  EXPECT_EQ(render("(%s)", r.get()), "(main.run:3)");
  r->Source.clear();
  EXPECT_EQ(render("(%s|%S)", r.get()), "(|)");
}

TEST(FormatLogRecordTest, LocalZoneAbbreviationFollowsTheDate) {
  auto r = sample();
  r->Created = Time::Date(2026, 12, 14, 9, 5, 3, 0, Local());
  EXPECT_EQ(render("%T", r.get()), "09:05:03 CET");
  r->Created = Time::Date(2026, 7, 1, 23, 59, 59, 0, Local());
  EXPECT_EQ(render("%D %T", r.get()), "2026-07-01 23:59:59 CEST");
}

TEST(FormatLogRecordTest, DateFunctions) {
  const Time t = Time::Date(2005, 1, 2, 3, 4, 5, 0, FixedZone("CST", 8 * 3600));
  EXPECT_EQ(FmtLongDate(t), "2005-01-02");
  EXPECT_EQ(FmtELongDate(t), "20050102");
  EXPECT_EQ(FmtShortDate(t), "05-01-02");
  EXPECT_EQ(FmtEShortDate(t), "050102");
  EXPECT_EQ(FmtLongTime(t), "03:04:05 CST");
  EXPECT_EQ(FmtShortTime(t), "03:04");
}

TEST(LevelNameTest, EightNamesAndOthers) {
  const char* want[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), want[i]);
  EXPECT_EQ(LevelName(9), "LV9");
  EXPECT_EQ(LevelName(-1), "LV-1");
}

struct FilterCase {
  LogLevel level;
  LogOp op;
  std::vector<LogLevel> pass;  // of levels 0..7
};

TEST(IsFilterTest, Operations) {
  const FilterCase cases[] = {
      {5, 2, {5, 6, 7}},
      {4, 3, {0, 1, 2, 3, 4}},
      {6, 1, {6}},
      {3, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {3, 9, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    std::vector<LogLevel> got;
    for (LogLevel l = 0; l < 8; ++l)
      if (IsFilter(c.level, c.op, l)) got.push_back(l);
    EXPECT_EQ(got, c.pass) << "level " << c.level << " op " << int(c.op);
  }
}

// A console writer whose output is kept.
class KeptConsole : public LoggerConsoleWriter {
 public:
  std::vector<std::string> lines;

 protected:
  void output(const std::string& line) override { lines.push_back(line); }
};

TEST(ConsoleWriterTest, FilterDecidesWhatIsPrinted) {
  KeptConsole w;
  w.SetMsgFormat("%L;");
  w.SetLvlFilter(5, 2);
  for (LogLevel l = 0; l < 8; ++l) {
    auto r = sample();
    r->Level = l;
    w.LogWrite(r);
  }
  EXPECT_EQ(w.lines, (std::vector<std::string>{"WARN;", "EROR;", "LogLV7;"}));
}

TEST(ConsoleWriterTest, EmptyPatternWritesNothing) {
  KeptConsole w;
  w.SetMsgFormat("");
  w.LogWrite(sample());
  w.LogWrite(nullptr);
  EXPECT_TRUE(w.lines.empty());
}

TEST(ConsoleWriterTest, DefaultsAndStandardOutput) {
  auto w = NewLoggerConsoleWriter();
  EXPECT_EQ(w->MsgFormat(), "[%d %t] [%L] %M (%s)\r\n");
  testutil::CaptureFd out(1);
  w->LogWrite(sample());
  EXPECT_EQ(out.Text(), "[26-12-14 09:05] [INFO] ok (plgbase.Reload:88)\r\n");
}

struct SiteCase {
  const char* path;
  const char* function;
  const char* want;
};

TEST(CallSiteNameTest, ComponentPathThenFunction) {
  const SiteCase cases[] = {
      {"/work/main/src/gnss/rtcm3_frame.cpp", "void ephgate::gnss::Rtcm3Frame::Decode(const Bytes&) const",
       "gnss/rtcm3_frame.Rtcm3Frame::Decode"},
      {"/a/src/utils/x.h", "std::pair<int, int> ephgate::utils::Pair(int)", "utils/x.Pair"},
      {"/a/src/net/h.cpp", "ephgate::net::{anonymous}::helper()::<lambda(int)>", "net/h.helper"},
      {"/a/src/net/h.cpp", "bool ephgate::net::Conn::operator()(int)", "net/h.Conn::operator()"},
      {"/a/src/net/h.cpp", "bool ephgate::net::Conn::operator<(const Conn&) const", "net/h.Conn::operator<"},
      {"../../src/net/tcp/conn.cpp", "void ephgate::net::TcpConn::Close()", "tcp/conn.TcpConn::Close"},
      {"/a/src/value/v.cpp", "T ephgate::value::Get(const Any&) [with T = int]", "value/v.Get"},
      {"/a/src/gnss/f.cpp", "ephgate::gnss::Frame::Frame()", "gnss/f.Frame::Frame"},
      {"/a/src/plugin/p.cpp", "virtual void ephgate::gnss::X::f()", "plugin/p.gnss::X::f"},
      {"/a/src/gnss/f.cpp", "", "gnss/f"},
      {"main.cpp", "int main()", "main.main"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallSiteName(c.path, c.function), c.want) << c.function;
}

TEST(CallSiteNameTest, OfThisCall) {
  const auto here = std::source_location::current();
  const std::string src = CallSiteSource(here);
  EXPECT_EQ(src, "logging/log_format_test.CallSiteNameTest_OfThisCall_Test::TestBody:" + std::to_string(here.line()));
}

}  // namespace
