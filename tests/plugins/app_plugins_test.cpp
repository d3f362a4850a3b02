#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gnss/capture_logger.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "plugins/app_plugins.h"
#include "plugins/json_value.h"
#include "plugins/net_plugin_types.h"
#include "tasks/multi_group_task.h"
#include "utils/counters.h"
#include "utils/obj_factory.h"

using namespace ephgate;
using namespace ephgate::plugins;

namespace {

using pluginstest::JSON;

std::vector<std::string> infoLines(gnsstest::ScopedCapture& cap, const std::string& type) {
  std::vector<std::string> out;
  for (auto& r : cap.Records())
    if (r.type == type && r.level == logging::LevelInfo) out.push_back(r.text);
  return out;
}

class AppPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    StartAppPlugins();
    auto& w = *tasks::DefaultWorkers();
    maxBefore = w.config_max_work_num.load();
    minBefore = w.config_min_work_num.load();
    debugBefore = utils::DebugMode.load();
  }
  void TearDown() override {
    tasks::DefaultWorkers()->ConfigMaxWork(maxBefore).ConfigMinWork(minBefore);
    utils::DebugMode.store(debugBefore);
  }
  int32_t maxBefore = 0, minBefore = 0;
  int64_t debugBefore = 0;
};

TEST_F(AppPlugins, AppCtrlSettings) {
  gnsstest::ScopedCapture cap;
  auto r = plugin::PlgCheckReloadFromJSON(JSON(R"({"id":"app-1","type":"utils.app.ctrl","conf":{"debug-mode":1}})"));
  ASSERT_TRUE(r.err.IsNil());
  EXPECT_EQ(utils::DebugMode.load(), 1);
  auto ctrl = std::dynamic_pointer_cast<PlgAppCtrl>(r.result);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(ctrl->GetPlugID(), "app-1");

  auto& w = *tasks::DefaultWorkers();
  const int32_t minNow = w.config_min_work_num.load();
  EXPECT_TRUE(ctrl->ReloadConf(JSON(R"({"workers":{"work-max-n":64}})")).IsNil());
  EXPECT_EQ(w.config_max_work_num.load(), 64);
  EXPECT_EQ(w.config_min_work_num.load(), minNow);
  EXPECT_EQ(utils::DebugMode.load(), 1);  // no key, no change
  EXPECT_TRUE(ctrl->ReloadConf(JSON(R"({"workers":{}})")).IsNil());
  EXPECT_EQ(w.config_max_work_num.load(), 64);
  EXPECT_TRUE(ctrl->ReloadConf(JSON(R"({"workers":{"work-max-n":99999999999,"work-min-n":-99999999999}})")).IsNil());
  EXPECT_EQ(w.config_max_work_num.load(), INT32_MAX);
  EXPECT_EQ(infoLines(cap, "app-1"), (std::vector<std::string>{"debug-mode:1", "work-max-n:64", "work-max-n:2147483647",
                                                               "work-min-n:-2147483648"}));

  EXPECT_EQ(ctrl->OnObjectNotify(Any(), 2, Any("text")).second.Text(), "非法的JSON配置");
  EXPECT_TRUE(ctrl->OnObjectNotify(Any(), 2, JSON(R"({"debug-mode":0})").AsAny()).second.IsNil());
  EXPECT_EQ(utils::DebugMode.load(), 0);
  // Released, the process-wide settings stay.
  plugin::PlgCheckReloadFromJSON(JSON(R"({"id":"app-1","type":"NONE"})"));
  EXPECT_EQ(w.config_max_work_num.load(), INT32_MAX);
}

TEST_F(AppPlugins, SyncMap) {
  auto r = plugin::PlgCheckReloadFromJSON(JSON(R"({"id":"map-1","type":"utils.sync.map","conf":{"x":1}})"));
  ASSERT_TRUE(r.err.IsNil());
  auto m = std::dynamic_pointer_cast<PlgSyncMap>(plugin::FindPluginByID("map-1"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LoadOrStore(Any("k"), Any(1)), std::make_pair(Any(1), false));
  EXPECT_EQ(m->LoadOrStore(Any("k"), Any(2)), std::make_pair(Any(1), true));
  EXPECT_EQ(m->RemoveAndGet(Any("k")), std::make_pair(Any(1), true));
  EXPECT_FALSE(m->RemoveAndGet(Any("k")).second);
  plugin::PlgCheckReloadFromJSON(JSON(R"({"id":"map-1","type":"NONE"})"));
  EXPECT_TRUE(m->IsRelease());  // released through its base's close
  EXPECT_EQ(AppPluginsBuildTimeFunc()(), plugin::GetBuildTime());
}

TEST(NetPluginTypes, NamesInOrderAndTheAddressVariable) {
  StartNetPlugins();
  std::vector<std::string> names;
  for (auto& t : NetPluginTypes()) names.emplace_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"net.wsclt.ex", "net.ws.serv", "net.ws.service", "net.wsclt.test",
                                             "net.http.filesvr", "net.http.fileupload", "http.cmd.upload",
                                             "net.http.plgctrl", "net.http.cmd.clt", "net.http.cache.clt",
                                             "net.http.clt.notify", "net.tcpsvr", "net.tcpclt"}));
  for (auto& t : NetPluginTypes()) {
    EXPECT_EQ(utils::DefaultCreateFactory().IsRegistered(std::string(t.name)), bool(t.create)) << t.name;
  }
  auto [found, v] = utils::InvokeFactoryVarFunc("startup.cmd-addr", Any(), {});
  EXPECT_TRUE(found);
  EXPECT_EQ(v, Any(""));
  EXPECT_TRUE(utils::DefaultCreateFactory().IsRegistered("plg.fileloader"));
}

}  // namespace
