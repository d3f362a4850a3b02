#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http/go_mux.h"
#include "net/http/test_util.h"
#include "plugin/plugin_lists.h"
#include "plugins/file_svr_plugin.h"
#include "plugins/http_plugins_util.h"
#include "plugins/net_plugin_types.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace pluginstest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class FileSvrPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    StartNetPlugins();
    net::CheckDefaultHttpServeMux();
    dir.Write("a.txt", "alpha");
    dir.Write("sub/b.txt", "beta");
    outside.Write("secret.txt", "secret");
  }
  Answer Get(const std::string& target) {
    return SplitAnswer(net::testing::Exchange(srv.port, "GET " + target + " HTTP/1.0\r\nHost: a\r\n\r\n"));
  }
  std::string Entry(const std::string& id, const std::string& conf) {
    return R"({"id":")" + id + R"(","type":"net.http.filesvr","conf":)" + conf + "}";
  }
  void Release(const std::string& id) { Apply(R"({"id":")" + id + R"(","type":"NONE"})"); }

  TempDir dir, outside;
  net::testing::TestServer srv{nullptr};
};

TEST_F(FileSvrPlugin, ServesTheDirectoryWithListingsAndCrossOriginHeaders) {
  gnsstest::ScopedCapture cap;
  ASSERT_EQ(Apply(Entry("fs-1", R"({"pattern":"/fs1/","path":")" + dir.path + R"("})")), 0);
  Answer file = Get("/fs1/a.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "alpha");
  EXPECT_THAT(file.head, HasSubstr("Access-Control-Allow-Origin: *"));
  Answer list = Get("/fs1/");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.head, HasSubstr("text/html"));
  EXPECT_THAT(list.body, HasSubstr("a.txt"));
  EXPECT_THAT(list.head, HasSubstr("Access-Control-Allow-Origin: *"));
  EXPECT_EQ(Get("/fs1/sub/b.txt").body, "beta");
  EXPECT_TRUE(Logged(cap, "fs-1", "pattern:[/fs1/], path:[" + dir.path + "], listtype:html, listfiles:true"));

  // Nothing outside the directory is reachable, however the path is spelled.
  const std::string rel = "../" + outside.path.substr(outside.path.rfind('/') + 1) + "/secret.txt";
  for (const std::string& target : {"/fs1/" + rel, "/fs1/%2e%2e/" + rel.substr(3), "/fs1/..%2f" + rel.substr(3),
                                    "/fs1/sub/../../" + rel.substr(3)}) {
    Answer a = Get(target);
    EXPECT_THAT(a.body, Not(HasSubstr("secret"))) << target;
  }
  Release("fs-1");
  EXPECT_EQ(Get("/fs1/a.txt").status, 404);
  EXPECT_EQ(net::DefaultHttpHandleMap()->match("/fs1/"), nullptr);
}

TEST_F(FileSvrPlugin, ListingFormatAndSwitch) {
  struct Case {
    std::string conf;  // applied after the first configuration
    bool json;
    int dirStatus;
  };
  const std::vector<Case> cases = {
      {R"({"listtype":"JSON"})", true, 200}, {R"({"listtype":"xml"})", false, 200},
      {R"({"listtype":"Json"})", true, 200}, {R"({"listfiles":"no"})", true, 404},
      {R"({"listfiles":"是"})", true, 200},  {R"({"listfiles":"false"})", true, 404},
      {R"({"listfiles":"YES"})", true, 200},
  };
  ASSERT_EQ(Apply(Entry("fs-2", R"({"pattern":"/fs2/","path":")" + dir.path + R"("})")), 0);
  for (const auto& c : cases) {
    ASSERT_EQ(Apply(Entry("fs-2", c.conf)), 0) << c.conf;
    Answer a = Get("/fs2/");
    EXPECT_EQ(a.status, c.dirStatus) << c.conf;
    if (c.dirStatus == 200) {
      EXPECT_THAT(a.head, HasSubstr(c.json ? "application/json" : "text/html")) << c.conf;
    } else {
      EXPECT_THAT(a.body, HasSubstr("404")) << c.conf;
    }
    EXPECT_EQ(Get("/fs2/a.txt").body, "alpha") << c.conf;  // files stay served
  }
  Release("fs-2");
}

TEST_F(FileSvrPlugin, ReconfigurationMovesOrKeepsThePath) {
  gnsstest::ScopedCapture cap;
  auto table = net::DefaultHttpHandleMap();
  ASSERT_EQ(Apply(Entry("fs-3", R"({"pattern":"/fs3/","path":")" + dir.path + R"("})")), 0);
  auto first = table->match("/fs3/");
  ASSERT_NE(first, nullptr);

  // The same configuration again registers nothing anew.
  ASSERT_EQ(Apply(Entry("fs-3", R"({"pattern":"/fs3/","path":")" + dir.path + R"("})")), 0);
  EXPECT_EQ(table->match("/fs3/"), first);

  // Only "listfiles": a new handler under the same path.
  ASSERT_EQ(Apply(Entry("fs-3", R"({"listfiles":"0"})")), 0);
  auto second = table->match("/fs3/");
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, first);

  // Without "pattern" the path stays.
  ASSERT_EQ(Apply(Entry("fs-3", R"({"path":")" + outside.path + R"("})")), 0);
  EXPECT_EQ(Get("/fs3/secret.txt").body, "secret");

  // A new pattern moves the directory and frees the old path.
  ASSERT_EQ(Apply(Entry("fs-3", R"({"pattern":"/fs3b/"})")), 0);
  EXPECT_EQ(table->match("/fs3/"), nullptr);
  EXPECT_EQ(Get("/fs3b/secret.txt").body, "secret");
  EXPECT_EQ(Get("/fs3/secret.txt").status, 404);
  Release("fs-3");
  EXPECT_EQ(table->match("/fs3b/"), nullptr);
}

TEST_F(FileSvrPlugin, APathHeldByAnotherHandlerSurvivesTheRelease) {
  gnsstest::ScopedCapture cap;
  auto table = net::DefaultHttpHandleMap();
  auto other = net::MakeHandler([](net::ResponseWriter& w, net::Request&) { w.WriteString("other"); });
  ASSERT_TRUE(table->RegisterHandler("/fs4", other));
  ASSERT_EQ(Apply(Entry("fs-4", R"({"pattern":"/fs4","path":")" + dir.path + R"("})")), 0);
  EXPECT_TRUE(Logged(cap, "fs-4", "路径[/fs4]已被其他处理器注册, 忽略注册"));
  EXPECT_EQ(Get("/fs4").body, "other");
  Release("fs-4");
  EXPECT_EQ(table->match("/fs4"), other);
  EXPECT_EQ(Get("/fs4").body, "other");
  table->UnRegisterHandleFunc("/fs4");
}

TEST_F(FileSvrPlugin, AnEntryWithoutConfigurationServesNothing) {
  ASSERT_EQ(Apply(R"({"id":"fs-5","type":"net.http.filesvr"})"), 0);
  auto p = std::dynamic_pointer_cast<NetHttpFileSvrPlugin>(plugin::FindPluginByID("fs-5"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Pattern(), "");
  EXPECT_TRUE(p->ListFiles());
  auto [r, err] = p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any("text"));
  EXPECT_EQ(err.Text(), "非法的JSON配置");
  Release("fs-5");
}

}  // namespace
