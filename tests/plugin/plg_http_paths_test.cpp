#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gnss/capture_logger.h"
#include "net/http/test_util.h"
#include "plugin/plg_http_paths.h"

using namespace ephgate;
using namespace ephgate::plugin;

namespace {

net::HandlerPtr answer(const std::string& text) {
  return net::MakeHandler([text](net::ResponseWriter& w, net::Request&) { w.WriteString(text); });
}

TEST(PlgHttpPaths, OwnsOnlyWhatItRegistered) {
  gnsstest::ScopedCapture cap;
  net::CheckDefaultHttpServeMux();
  auto table = net::DefaultHttpHandleMap();
  auto other = answer("other");
  ASSERT_TRUE(table->RegisterHandler("/pp/taken", other));

  PlgHttpPaths paths("plug-a");
  auto mine = answer("mine");
  EXPECT_TRUE(paths.Register("/pp/mine", mine));
  EXPECT_TRUE(paths.Register("/pp/tree/", answer("tree")));
  EXPECT_FALSE(paths.Register("/pp/taken", answer("x")));
  EXPECT_FALSE(paths.Register("", mine));
  EXPECT_EQ(paths.Owned(), (std::vector<std::string>{"/pp/mine", "/pp/tree/"}));
  bool warned = false;
  for (auto& r : cap.Records())
    if (r.type == "plug-a" && r.text == "路径[/pp/taken]已被其他处理器注册, 忽略注册") warned = true;
  EXPECT_TRUE(warned);

  // A new handler for an owned pattern replaces the old one.
  auto mine2 = answer("mine2");
  EXPECT_TRUE(paths.Register("/pp/mine", mine2));
  EXPECT_EQ(table->match("/pp/mine"), mine2);

  // A real request reaches the owned handler through the table.
  net::testing::TestServer srv(nullptr);
  std::string got = net::testing::Exchange(srv.port, "GET /pp/tree/x HTTP/1.0\r\nHost: a\r\n\r\n");
  EXPECT_THAT(got, ::testing::HasSubstr("tree"));

  // A pattern that another handler took over meanwhile stays with it.
  table->UnRegisterHandleFunc("/pp/tree/");
  auto thief = answer("thief");
  ASSERT_TRUE(table->RegisterHandler("/pp/tree/", thief));
  paths.UnregisterAll();
  EXPECT_TRUE(paths.Owned().empty());
  EXPECT_EQ(table->match("/pp/mine"), nullptr);
  EXPECT_EQ(table->match("/pp/tree/"), thief);
  EXPECT_EQ(table->match("/pp/taken"), other);
  table->UnRegisterHandleFunc("/pp/tree/");
  table->UnRegisterHandleFunc("/pp/taken");
}

}  // namespace
