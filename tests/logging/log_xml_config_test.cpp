// Logger set-up from log.xml: filters, levels, properties, sizes, load errors,
// where CreateAppLogger looks, and the start and shutdown hooks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "logging/app_logger.h"
#include "logging/log_xml_config.h"
#include "logging/temp_dir.h"
#include "tasks/capture_fd.h"
#include "utils/service_files.h"

using namespace ephgate;
using namespace ephgate::logging;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// "<logging>" + body + "</logging>".
std::string doc(const std::string& body) { return "<logging>" + body + "</logging>"; }

// A console filter printing the message only.
std::string console(const std::string& inner) {
  return "<filter enabled=\"true\"><tag>stdout</tag><type>console</type>" + inner +
         "<property name=\"format\">%M</property></filter>";
}

// The lines that the messages give ("46" -> "4\r\n6\r\n").
std::string lines(const std::string& digits) {
  std::string s;
  for (char d : digits) s += std::string(1, d) + "\r\n";
  return s;
}

struct Output {
  std::string out, err;
  int64_t queued = 0;  // of the eight records
};

// Loads the xml (written to dir/log.xml; @DIR@ stands for dir) into a new
// logger, logs the messages "0" to "7" at levels 0 to 7 under the tag T and
// closes the logger. @PATH@ in the error output stands for the file.
Output loadAndLog(const TempDir& dir, const std::string& xml) {
  const std::string path = dir / "log.xml";
  WriteText(path, replaceAll(xml, "@DIR@", dir.Path()));
  Output o;
  {
    testutil::CaptureFd out(1), err(2);
    auto logger = NewSafeLogger(0);
    EXPECT_FALSE(SafeLoggerLoadXmlConfiguration(*logger, path));
    for (int lv = 0; lv < 8; ++lv) logger->LogTypef("T", lv, "%d", lv);
    o.queued = logger->QueuedTotal();
    logger->Close();
    o.out = out.Text();
    o.err = replaceAll(err.Text(), path, "@PATH@");
  }
  return o;
}

}  // namespace

struct XmlCase {
  const char* name;
  std::string xml;
  std::string out;
  std::string err;
};

void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

class XmlFilterTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlFilterTest, WritersAndMessages) {
  TempDir dir;
  const XmlCase& c = GetParam();
  const Output o = loadAndLog(dir, c.xml);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
}

const char* const kUnknownLevel =
    "LoadConfiguration: Error: Required child <level> for filter has unknown value in @PATH@: ";

INSTANTIATE_TEST_SUITE_P(
    Filters, XmlFilterTest,
    ::testing::Values(
        XmlCase{"levelmatch_missing_means_at_least", doc(console("<level>INFO</level>")), lines("4567"), ""},
        XmlCase{"levelmatch_GE_means_at_least", doc(console("<level>INFO</level><levelmatch>GE</levelmatch>")),
                lines("4567"), ""},
        XmlCase{"levelmatch_LT_means_at_most", doc(console("<level>WARNING</level><levelmatch>LT</levelmatch>")),
                lines("012345"), ""},
        XmlCase{"levelmatch_EQ", doc(console("<level>DEBUG</level><levelmatch>EQ</levelmatch>")), lines("2"), ""},
        XmlCase{"FINEST", doc(console("<level>FINEST</level>")), lines("01234567"), ""},
        XmlCase{"FINE", doc(console("<level>FINE</level>")), lines("1234567"), ""},
        XmlCase{"TRACE", doc(console("<level>TRACE</level>")), lines("34567"), ""},
        XmlCase{"ERROR", doc(console("<level>ERROR</level>")), lines("67"), ""},
        XmlCase{"CRITICAL_is_ERROR", doc(console("<level>CRITICAL</level><levelmatch>EQ</levelmatch>")), lines("6"),
                ""},
        XmlCase{"level_names_are_upper_case", doc(console("<level>Info</level>")), lines("4567"),
                std::string(kUnknownLevel) + "Info\n"},
        XmlCase{"level_text_is_not_trimmed", doc(console("<level> INFO</level>")), lines("4567"),
                std::string(kUnknownLevel) + " INFO\n"},
        XmlCase{"level_missing", doc(console("")), lines("4567"), std::string(kUnknownLevel) + "\n"},
        XmlCase{"enabled_false_skips", doc(replaceAll(console("<level>INFO</level>"), "true", "false")), "", ""},
        XmlCase{"enabled_other_text_keeps",
                doc(replaceAll(console("<level>ERROR</level>"), "enabled=\"true\"", "enabled=\"no\"")), lines("67"),
                ""},
        XmlCase{"enabled_missing_keeps", doc(replaceAll(console("<level>ERROR</level>"), " enabled=\"true\"", "")),
                lines("67"), ""},
        XmlCase{"unknown_type", doc("<filter><level>INFO</level><type>syslog</type></filter>"), "",
                "LoadConfiguration: Error: Could not load XML configuration in @PATH@: unknown filter type "
                "\"syslog\"\n"},
        XmlCase{"writers_in_file_order",
                doc("<filter><level>ERROR</level><type>console</type>"
                    "<property name=\"format\">A%M</property></filter>"
                    "<filter><level>ERROR</level><type>console</type>"
                    "<property name=\"format\">B%M</property></filter>"),
                "A6\r\nB6\r\nA7\r\nB7\r\n", ""},
        XmlCase{"format_trimmed_then_CRLF",
                doc("<filter><level>INFO</level><type>console</type>"
                    "<property name=\"format\"> \r\n[%P] %M\t \r\n</property></filter>"),
                "[T] 4\t\r\n[T] 5\t\r\n[T] 6\t\r\n[T] 7\t\r\n", ""},
        XmlCase{"later_property_replaces_earlier",
                doc("<filter><level>ERROR</level><type>console</type><property name=\"format\">A%M</property>"
                    "<property name=\"format\">B%M</property></filter>"),
                "B6\r\nB7\r\n", ""},
        XmlCase{"unknown_console_property",
                doc("<filter><level>ERROR</level><type>console</type><property name=\"Format\">x</property>"
                    "<property name=\"format\">%M</property></filter>"),
                lines("67"), "LoadConfiguration: Warning: Unknown property \"Format\" for console filter in @PATH@\n"},
        XmlCase{"root_name_free_other_children_ignored",
                "<?xml version=\"1.0\"?><cfg><comment>x</comment>" + console("<level>ERROR</level>") + "</cfg>",
                lines("67"), ""},
        XmlCase{"file_filter_without_filename",
                doc("<filter><level>INFO</level><type>file</type><property name=\"maxsize\">1k</property>"
                    "</filter>"),
                "", "LoadConfiguration: Error: Required property \"filename\" for file filter missing in @PATH@\n"},
        XmlCase{"unknown_file_property",
                doc("<filter><level>CRITICAL</level><type>file</type><property name=\"filename\">@DIR@/a.log</property>"
                    "<property name=\"rotate\">true</property></filter>"),
                "", "LoadConfiguration: Warning: Unknown property \"rotate\" for file filter in @PATH@\n"}));

// Two file filters: two writers with their own names; a record passing both
// is written twice.
TEST(XmlFileFilterTest, FileWritersWithTheirFilters) {
  TempDir dir;
  const Output o = loadAndLog(
      dir, doc("<filter><level>WARNING</level><type>file</type>"
               "<property name=\"filename\">\r\n @DIR@/logs/all-%E.log \r\n</property>"
               "<property name=\"format\">[%D %T] %M</property>"
               "<property name=\"maxsize\"> 10M \r\n</property><property name=\"cachesize\">4k</property></filter>"
               "<filter><level>ERROR</level><levelmatch>EQ</levelmatch><type>file</type>"
               "<property name=\"filename\">@DIR@/logs/err.log</property></filter>"));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.queued, 3);  // below WARNING no filter takes a record, so none is queued
  const std::string day = Now().Format("20060102");
  const std::vector<std::string> files = testutil::ListFiles(dir / "logs");
  ASSERT_EQ(files, (std::vector<std::string>{"all-" + day + "-T.log", "err-T.log"}));
  const std::string all = ReadText(dir / ("logs/" + files[0]));
  EXPECT_EQ(testutil::CountOf(all, "\r\n"), 3) << all;
  EXPECT_NE(all.find("] 5\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(0, 1), "[");
  const std::string err = ReadText(dir / "logs/err-T.log");
  EXPECT_NE(err.find("[EROR] 6 ("), std::string::npos) << err;  // the set-up's default line format
  EXPECT_EQ(testutil::CountOf(err, "\r\n"), 1) << err;
}

TEST(XmlFileFilterTest, PropertiesSetTheWriter) {
  const auto w = xmlToFileLogWriter(
      "log.xml", {{"filename", " log/app.log\r\n"}, {"maxsize", " 10M \r\n"}, {"cachesize", "64k"}, {"format", "%M"}});
  ASSERT_TRUE(w);
  const auto s = w->CurrentSettings();
  EXPECT_EQ(s->filenamefmt, "log/app");
  EXPECT_EQ(s->fileext, ".log");
  EXPECT_EQ(s->max_file_size, 10 * 1024 * 1024);
  EXPECT_EQ(s->cache_size, 64 * 1024);
  EXPECT_EQ(s->format, "%M\r\n");
  w->Close();

  const auto d = xmlToFileLogWriter("log.xml", {{"filename", "x.log"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->CurrentSettings()->format, "[%d %t] [%L] %M (%s)\r\n");
  EXPECT_EQ(d->CurrentSettings()->max_file_size, 0);
  EXPECT_EQ(d->CurrentSettings()->cache_size, 0);
  d->Close();
  EXPECT_EQ(xmlToConsoleLogWriter("log.xml", {})->MsgFormat(), "[%d %t] [%L] %M (%s)\r\n");
}

TEST(StrToNumSuffixTest, Sizes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {" 10M \r\n", 10 * 1024 * 1024},
      {"512k", 512 * 1024},
      {"2K", 2048},
      {"3m", 3 * 1024 * 1024},
      {"1G", 1LL << 30},
      {"1g", 1LL << 30},
      {"4096", 4096},
      {"K", 0},
      {"", 0},
      {"abc", 0},
      {"12x", 0},
      {"1.5M", 0},
      {"-2k", -2048},
      {"+3", 3},
      {"k5", 0},
      {"99999999999999999999", 0},
      {"9223372036854775807", kMax},
      {"9999999999999G", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want) << c.text;
}

// Other units: a product beyond the range saturates to the product's own
// sign, that of the number times the unit's to the power.
TEST(StrToNumSuffixTest, SaturatesToTheProductsSign) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    int64_t unit, want;
  } cases[] = {
      {"1M", -4294967296, kMax},  // +2^64
      {"1G", -4294967296, kMin},
      {"-1M", -4294967296, kMin},
      {"-1G", -4294967296, kMax},
      {"1M", kMin, kMax},
      {"1G", kMin, kMin},
      {"0G", kMin, 0},
      {"-0M", -4294967296, 0},
      {"2K", -3, -6},
      {"-2M", -3, -18},
      {"-2G", -3, 54},
      {"3G", 0, 0},
      {"-5k", 1, -5},
      // Exactly -2^63, once through +2^63 on the way; one step beyond it.
      {"4611686018427387904k", -2, kMin},
      {"-9223372036854775808M", -1, kMin},
      {"-9223372036854775808G", -1, kMax},
      {"-4611686018427387904M", -2, kMin},
      {"-4611686018427387904G", -2, kMax},
      {"-4611686018427387904G", 2, kMin},
      {"4611686018427387904k", 2, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(strToNumSuffix(c.text, c.unit), c.want) << c.text << " unit " << c.unit;
}

TEST(XmlLoadErrorTest, UnusableFilesAddNothing) {
  TempDir dir;
  WriteText(dir / "broken.xml", "<logging><filter><type>console</type></logging>");
  WriteText(dir / "empty.xml", "");
  struct Case {
    std::string path;
    std::string want_prefix;
  };
  const Case cases[] = {
      {dir / "missing.xml", "LoadConfiguration: Error: Could not open \"" + (dir / "missing.xml") +
                                "\" for reading: open " + (dir / "missing.xml") + ": no such file or directory\n"},
      {dir.Path(), "LoadConfiguration: Error: Could not read \"" + dir.Path() + "\": "},
      {dir / "broken.xml",
       "LoadConfiguration: Error: Could not parse XML configuration in \"" + (dir / "broken.xml") + "\": "},
      {dir / "empty.xml",
       "LoadConfiguration: Error: Could not parse XML configuration in \"" + (dir / "empty.xml") + "\": "},
  };
  for (const Case& c : cases) {
    testutil::CaptureFd out(1);
    auto logger = NewSafeLogger(0);
    const Error err = SafeLoggerLoadXmlConfiguration(*logger, c.path);
    logger->Info("x");
    logger->Close();
    EXPECT_EQ(err.Text().substr(0, c.want_prefix.size()), c.want_prefix) << err.Text();
    EXPECT_EQ(err.Text().back(), '\n');
    EXPECT_EQ(out.Text(), "") << c.path;  // no writer was added
  }
}

TEST(XmlSampleTest, TheShippedSampleLoadsCleanly) {
  // The repository's conf/ beside tests/.
  std::string root = EPHGATE_TEST_DATA;
  root.resize(root.rfind("/tests/"));
  const std::string sample = root + "/conf/log.xml";
  auto [cfg, perr] = parseXmlLoggerConfig(ReadText(sample));
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_GE(cfg.Filter.size(), 2u);
  testutil::CaptureFd err(2);
  auto logger = NewSafeLogger(0);
  EXPECT_FALSE(SafeLoggerLoadXmlConfiguration(*logger, sample));
  // Its writers take no debug records: those are not even built.
  EXPECT_FALSE(logger->Takes(LevelDebug));
  EXPECT_TRUE(logger->Takes(LevelInfo));
  logger->Close();
  EXPECT_EQ(err.Text(), "");
}

// ---- CreateAppLogger ----------------------------------------------------------------

namespace {

// Runs in a working directory of its own, then restores the process-wide
// logger and the working directory.
class AppLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = DefaultILogger();
    char buf[4096];
    ASSERT_TRUE(::getcwd(buf, sizeof buf));
    saved_cwd_ = buf;
    ASSERT_EQ(::chdir(cwd_.Path().c_str()), 0);
  }
  void TearDown() override {
    SetLogger(saved_logger_);
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
  }
  // A log.xml with one console filter for every record printing prefix%M.
  static std::string xmlPrinting(const std::string& prefix) {
    return doc("<filter><level>FINEST</level><type>console</type><property name=\"format\">" + prefix +
               "%M</property></filter>");
  }
  // Logs "m" through the process-wide logger and closes the logger.
  static Output logThrough(const std::function<std::shared_ptr<SafeLogger>()>& make) {
    Output o;
    testutil::CaptureFd out(1), err(2);
    auto logger = make();
    EXPECT_EQ(DefaultILogger().get(), logger.get());
    DefaultILogger()->Warn("m");
    logger->Close();
    o.out = out.Text();
    o.err = err.Text();
    return o;
  }

  TempDir program_, cwd_;
  std::shared_ptr<ILogger> saved_logger_;
  std::string saved_cwd_;
};

}  // namespace

TEST_F(AppLoggerTest, BesideTheProgramWinsOverTheWorkingDirectory) {
  WriteText(program_ / "log.xml", xmlPrinting("program "));
  WriteText(cwd_ / "log.xml", xmlPrinting("cwd "));
  EXPECT_EQ(logThrough([&] { return createAppLoggerIn(program_.Path()); }).out, "program m\r\n");
  std::remove((program_ / "log.xml").c_str());
  EXPECT_EQ(logThrough([&] { return createAppLoggerIn(program_.Path()); }).out, "cwd m\r\n");
  // Both places are the service's own files, the one now missing too.
  for (const std::string& dir : {program_.Path(), cwd_.Path()}) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(utils::IsServiceReadFile(fd, "log.xml")) << dir;
    EXPECT_FALSE(utils::IsServiceReadFile(fd, "log.xml.1")) << dir;
    ::close(fd);
  }
}

TEST_F(AppLoggerTest, WithoutLogXmlEveryRecordGoesToTheConsole) {
  const Output o = logThrough([&] { return createAppLoggerIn(program_.Path()); });
  EXPECT_EQ(o.err, "");
  // "[2026-12-14 09:05:03 CET] [WARN] m (logging/log_xml_config_test.…:NN)\r\n"
  ASSERT_GE(o.out.size(), 30u) << o.out;
  EXPECT_EQ(o.out[0], '[');
  EXPECT_EQ(o.out.substr(5, 1), "-");
  EXPECT_NE(o.out.find("] [WARN] m (log_xml_config_test."), std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 3), ")\r\n");
}

TEST_F(AppLoggerTest, BrokenLogXmlIsReportedAndTheConsoleIsUsed) {
  WriteText(cwd_ / "log.xml", "<logging><filter>");
  const Output o = logThrough([&] { return createAppLoggerIn(program_.Path()); });
  EXPECT_EQ(o.err.rfind("LoadConfiguration: Error: Could not parse XML configuration in \"log.xml\": ", 0), 0u)
      << o.err;
  EXPECT_NE(o.out.find("] [WARN] m ("), std::string::npos) << o.out;
}

TEST_F(AppLoggerTest, DeferProjClosesTheKeptLogger) {
  WriteText(cwd_ / "log.xml", doc("<filter><level>INFO</level><type>file</type>"
                                  "<property name=\"filename\">logs/app.log</property>"
                                  "<property name=\"format\">%P %M</property>"
                                  "<property name=\"cachesize\">1M</property></filter>"));
  StartProjWithoutFataLog();
  ASSERT_TRUE(AppLogger());
  EXPECT_EQ(DefaultILogger().get(), AppLogger().get());
  DefaultILogger()->InfoTypef("STATE", "up %d", 1);
  DeferProj();
  EXPECT_EQ(ReadText(cwd_ / "logs/app-STATE.log"), "STATE up 1\r\n");
}
