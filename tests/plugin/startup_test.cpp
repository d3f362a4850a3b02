#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "gnss/capture_logger.h"
#include "logging/temp_dir.h"
#include "plugin/plugin_fakes.h"
#include "plugin/startup_args.h"
#include "utils/obj_factory.h"
#include "utils/program_path.h"
#include "utils/time_text.h"

using namespace ephgate;
using namespace ephgate::plugin;
using plugtest::Journal;
using plugtest::JSON;
using ::testing::HasSubstr;

namespace {

struct ArgsCase {
  std::vector<std::string> argv;
  std::string addr, file, loaderFile;
};

TEST(StartupArgs, CommandLineTable) {
  const std::vector<ArgsCase> cases = {
      {{"svc", "-cmd-addr", ":8080"}, ":8080", "", ""},
      {{"svc", "list.json"}, "", "list.json", ""},
      {{"svc", "-x", "list.json"}, "", "", ""},  // the file is -x's value and ends the parse
      {{"svc", ""}, "", "", ""},
      {{"svc", "-"}, "", "", ""},
      {{"svc", "-config-file=a.json", "--config-file", "b.json"}, "", "b.json", "b.json"},
      {{"svc", "-h"}, "", "", ""},
      {{"svc", "--cmd-addr=127.0.0.1:1", "-config-file", "f.json"}, "127.0.0.1:1", "f.json", "f.json"},
      // The loader defines only config-file: cmd-addr's separate value ends its parse.
      {{"svc", "-cmd-addr", ":1", "-config-file", "f.json"}, ":1", "f.json", ""},
      {{"svc", "-cmd-addr=:1", "-config-file=f.json"}, ":1", "f.json", "f.json"},
      {{"svc", "-config-file", "f.json", "-cmd-addr", ":1"}, ":1", "f.json", "f.json"},
      {{"svc", "--", "-cmd-addr", ":1"}, "", "", ""},
      {{"svc", "---cmd-addr", ":1"}, "", "", ""},
      {{"svc", "-cmd-addr"}, "", "", ""},
      {{"svc", "-config-file", "-cmd-addr"}, "", "-cmd-addr", "-cmd-addr"},
      {{}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    StartupArgs a = ParseStartupArgs(c.argv);
    EXPECT_EQ(a.cmdAddr, c.addr);
    EXPECT_EQ(a.configFile, c.file);
    EXPECT_EQ(ParseLoaderConfigFile(c.argv), c.loaderFile);
  }
}

class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override { plugtest::Setup(); }
  void TearDown() override { ConfigPlgCommandLine(utils::ProgramArgs()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir / name;
    std::ofstream(p) << text;
    return p;
  }
  testutil::TempDir dir;
};

TEST_F(StartupFiles, ControlEntryFromTheAddress) {
  gnsstest::ScopedCapture cap;
  StartupDefaultPlgByArgsEx({"svc", "-cmd-addr", "127.0.0.1:0"});
  EXPECT_EQ(Journal::Get().Take("ctrl"),
            (std::vector<std::string>{"ctrl:new", "addr=127.0.0.1:0;caption=插件框架控制"}));
  ASSERT_NE(FindPluginByID("net.http.plgctrl"), nullptr);
  EXPECT_EQ(PlugIDOf(FindPluginByID("net.http.plgctrl")), "net.http.plgctrl");
  auto [found, v] = utils::InvokeFactoryVarFunc("startup.cmd-addr", Any(), {});
  EXPECT_TRUE(found);
  EXPECT_EQ(v, Any("127.0.0.1:0"));

  // An address with a quote and a backslash still makes a valid entry.
  StartupDefaultPlgByArgsEx({"svc", "-cmd-addr", "a\"b\\c"});
  EXPECT_EQ(Journal::Get().Take("ctrl"), (std::vector<std::string>{"addr=a\"b\\c;caption=插件框架控制"}));

  // A control entry that fails says so.
  StartupDefaultPlgByArgsEx({"svc", "-cmd-addr", "fail"});
  Journal::Get().Take("ctrl");
  bool warned = false;
  for (auto& r : cap.Records()) {
    if (r.type == "STATE" && r.text == "控制插件(fail)创建失败:listen failed") warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(StartupFiles, ListFileForms) {
  gnsstest::ScopedCapture cap;
  std::string arr = write("arr.json", R"([{"id":"file-a","type":"test.rec"}])");
  std::string obj = write("obj.json", R"({"list":[{"id":"file-b","type":"test.rec"}]})");
  std::string nolist = write("nolist.json", R"({"items":[{"id":"file-c","type":"test.rec"}]})");
  std::string bad = write("bad.json", "[{not json");
  EXPECT_TRUE(CheckReloadPlgFormFile(arr).IsNil());
  EXPECT_NE(FindPluginByID("file-a"), nullptr);
  EXPECT_TRUE(CheckReloadPlgFormFile(obj).IsNil());
  EXPECT_NE(FindPluginByID("file-b"), nullptr);
  EXPECT_EQ(CheckReloadPlgFormFile(nolist).Text(), "无法找到列表");
  EXPECT_EQ(FindPluginByID("file-c"), nullptr);
  EXPECT_EQ(CheckReloadPlgFormFile("").Text(), "没有指定配置文件");

  Error err = CheckReloadPlgFormFile(bad);
  ASSERT_FALSE(err.IsNil());
  std::string missing = dir / "missing.json";
  Error err2 = CheckReloadPlgFormFile(missing);
  ASSERT_FALSE(err2.IsNil());
  std::vector<std::string> lines;
  for (auto& r : cap.Records())
    if (r.type == "STATE") lines.push_back(r.text);
  EXPECT_THAT(lines, ::testing::Contains("config file(" + bad + ") parse err:" + err.Text()));
  EXPECT_THAT(lines, ::testing::Contains("config file(" + missing + ") parse err:" + err2.Text()));
  Journal::Get().Take("file-a");
  Journal::Get().Take("file-b");
}

TEST_F(StartupFiles, StartupLoadsTheFileAndRegistersIt) {
  std::string f = write("start.json", R"([{"id":"start-a","type":"test.rec","conf":{"f":"$configfile$"}}])");
  StartupDefaultPlgByArgsEx({"svc", f});
  EXPECT_EQ(GetStartupConfigFile(), f);
  auto j = Journal::Get().Take("start-a");
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j[3], "ReloadConf({\"f\":\"$configfile$\"})");  // the framework does not expand plugin configurations
  EXPECT_EQ(ReplacePlaceholderForFileName("$configfile$"), f);

  // Reloading finds the file again through the variable.
  EXPECT_TRUE(CheckReloadPlugFromJSONFile().IsNil());
  EXPECT_EQ(Journal::Get().Take("start-a").size(), 2u);  // ReloadConf, changed
}

TEST_F(StartupFiles, PlaceholdersAndNoConfigFile) {
  utils::FactoryVarMap().LoadAndDelete(Any("startup.config-file"));
  EXPECT_EQ(ReplacePlaceholderForFileName("[$configfile$]"), "[]");
  EXPECT_EQ(GetStartupConfigFile(), "");
  ConfigPlgCommandLine({"svc"});
  EXPECT_EQ(CheckReloadPlugFromJSONFile().Text(), "没有指定配置文件");
  ConfigPlgCommandLine({"svc", dir / "absent.json"});
  EXPECT_EQ(CheckReloadPlugFromJSONFile().Text(), "没有指定配置文件");

  Time now = Now();
  std::string want = AppName() + "-" + now.Format("20060102") + ".log";
  std::string got = ReplacePlaceholderForFileName("$appname$-$yyyy$$mm$$dd$.log");
  if (got != want) want = AppName() + "-" + Now().Format("20060102") + ".log";  // midnight passed meanwhile
  EXPECT_EQ(got, want);
  EXPECT_EQ(ReplacePlaceholderForFileName("#yyyy#/$approot$/$buildtime$/$appuuid$$appuuid$"),
            now.Format("2006") + "/" + AppRoot() + "/" + GetBuildTime() + "/");
  EXPECT_EQ(AppName(), utils::GetExecuteFileName());
  EXPECT_EQ(GetBuildTime(), "2020-12-23_11:32:01");
  EXPECT_EQ(BuildTimeFunc()(), GetBuildTime());
}

// A list file naming the loader loads once: the loader's load of the same
// file, while it is being loaded, is refused.
TEST_F(StartupFiles, LoaderDoesNotRecurse) {
  std::string f = write("loop.json", R"([{"id":"loop-ldr","type":"plg.fileloader"},
                                         {"id":"loop-rec","type":"test.rec"}])");
  ConfigPlgCommandLine({"svc", "-config-file", f});
  gnsstest::ScopedCapture cap;
  EXPECT_TRUE(CheckReloadPlgFormFile(f).IsNil());
  auto j = Journal::Get().Take("loop-rec");
  EXPECT_EQ(std::count(j.begin(), j.end(), "ReloadConf(none)"), 1);
  bool refused = false;
  for (auto& r : cap.Records())
    if (r.type == "STATE" && r.text == "配置文件(" + f + ")正在加载, 忽略重复加载") refused = true;
  EXPECT_TRUE(refused);

  // Configured from another list, the loader loads the file (once).
  PlgResult r = PlgCheckReloadFromJSON(JSON(R"({"id":"loop-ldr","type":"plg.fileloader"})"));
  EXPECT_TRUE(r.err.IsNil());
  j = Journal::Get().Take("loop-rec");
  EXPECT_EQ(std::count(j.begin(), j.end(), "ReloadConf(none)"), 1);
  EXPECT_EQ(GetStartupConfigFile(), f);

  // Without config-file on the command line the loader loads nothing.
  ConfigPlgCommandLine({"svc", f});
  PlgCheckReloadFromJSON(JSON(R"({"id":"loop-ldr","type":"plg.fileloader"})"));
  EXPECT_TRUE(Journal::Get().Take("loop-rec").empty());
}

}  // namespace
