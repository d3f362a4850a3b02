#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http/response_recorder.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_lists.h"
#include "plugins/app_plugins.h"
#include "plugins/http_clt_plugins.h"
#include "plugins/http_plugins_util.h"
#include "plugins/net_plugin_types.h"
#include "utils/base64.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace pluginstest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class HttpClts : public ::testing::Test {
 protected:
  void SetUp() override {
    StartNetPlugins();
    StartAppPlugins();
  }
  template <class T>
  std::shared_ptr<T> Make(const std::string& type, const std::string& id, const std::string& conf) {
    EXPECT_EQ(Apply(R"({"id":")" + id + R"(","type":")" + type + R"(","conf":)" + conf + "}"), 0);
    return std::dynamic_pointer_cast<T>(plugin::FindPluginByID(id));
  }
  void Release(const std::string& id) { Apply(R"({"id":")" + id + R"(","type":"NONE"})"); }
  std::string Conf(const std::string& path) { return R"({"url":")" + peer.Url(path) + R"("})"; }

  ScriptedPeer peer;
};

TEST_F(HttpClts, RemoteListFormsAreAppliedAlike) {
  struct Case {
    std::string what, body, child;
  };
  const std::vector<Case> cases = {
      {"array", R"([{"id":"rl-a1","type":"utils.sync.map"}])", "rl-a1"},
      {"list", R"({"list":[{"id":"rl-a2","type":"utils.sync.map"}]})", "rl-a2"},
      {"cmd-list", R"({"cmd-list":[{"id":"rl-a3","type":"utils.sync.map"}]})", "rl-a3"},
      {"list of members", R"({"list":{"m":{"id":"rl-a4","type":"utils.sync.map"}}})", "rl-a4"},
  };
  for (const auto& c : cases) {
    gnsstest::ScopedCapture cap;
    peer.Set("/list", {200, c.body});
    auto p = Make<PlgCmdHttpClt>("net.http.cmd.clt", "rl-1", Conf("/list") + "");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Apply(R"({"id":"rl-1","type":"net.http.cmd.clt","conf":{"url":")" + peer.Url("/list") +
                    R"(","force-reload":1}})"),
              0);
    p->RunOnce();
    EXPECT_NE(plugin::FindPluginByID(c.child), nullptr) << c.what;
    EXPECT_EQ(p->Snapshot().request_succ_n, 1) << c.what;
    EXPECT_EQ(p->Snapshot().lastRequestURL, peer.Url("/list")) << c.what;
    EXPECT_TRUE(Logged(cap, "rl-1", "加载成功插件:1")) << c.what;
    // Warned once for the URL, not again for the same one.
    EXPECT_EQ(LoggedPrefix(cap, "rl-1", "插件列表经由未加密的http获取, 来源未经认证:" + peer.Url("/list")),
              c.what == "array")
        << c.what;
    // Satisfied: the next run asks nothing.
    size_t before = peer.Count("/list");
    p->RunOnce();
    EXPECT_EQ(peer.Count("/list"), before) << c.what;
    Release(c.child);
  }
  Release("rl-1");
}

TEST_F(HttpClts, RemoteListFailuresStayDue) {
  struct Case {
    std::string what;
    ScriptedPeer::Reply reply;
    std::string logPrefix;
    bool kept;  // the answer is shown as indented JSON
  };
  const std::vector<Case> cases = {
      {"empty object", {200, "{}"}, R"(缺少命令数据:{\r\n\r\n})", true},
      {"empty list", {200, R"({"list":[]})"}, "缺少命令数据:", true},
      {"code -1", {200, R"({"code":-1,"msg":"不行"})"}, "获取命令数据异常:不行, url:", false},
      {"503", {503, "busy"}, "获取命令数据异常:503 Service Unavailable, url:", false},
      {"500 with text", {500, "oops"}, "获取命令数据异常:", false},
      {"first entry fails",
       {200, R"([{"id":"rl-x","type":"no.such.type"},{"id":"rl-y","type":"utils.sync.map"}])"},
       "处理命令异常:(",
       true},
  };
  for (const auto& c : cases) {
    gnsstest::ScopedCapture cap;
    peer.Set("/bad", c.reply);
    auto p = Make<PlgCmdHttpClt>("net.http.cmd.clt", "rl-2", Conf("/bad"));
    ASSERT_NE(p, nullptr);
    p->RunOnce();
    EXPECT_EQ(p->Snapshot().request_succ_n, 0) << c.what;
    EXPECT_TRUE(LoggedPrefix(cap, "rl-2", c.logPrefix)) << c.what;
    EXPECT_EQ(p->Snapshot().last_resp, c.kept ? JSON(c.reply.body).AsJSONStringEx(false, true) : "") << c.what;
    size_t before = peer.Count("/bad");
    p->RunOnce();  // still due
    EXPECT_EQ(peer.Count("/bad"), before + 1) << c.what;
    EXPECT_EQ(plugin::FindPluginByID("rl-y"), nullptr) << c.what;
    Release("rl-2");
  }

  // One good entry then a failing one: success, no further request.
  gnsstest::ScopedCapture cap;
  peer.Set("/half", {200, R"([{"id":"rl-z","type":"utils.sync.map"},{"id":"rl-w","type":"no.such.type"}])"});
  auto p = Make<PlgCmdHttpClt>("net.http.cmd.clt", "rl-3", Conf("/half"));
  p->RunOnce();
  EXPECT_EQ(p->Snapshot().request_succ_n, 1);
  EXPECT_TRUE(LoggedPrefix(cap, "rl-3", "处理命令异常:("));
  p->RunOnce();
  EXPECT_EQ(peer.Count("/half"), 1u);
  // "force-reload" 1 makes it due again; a new URL too.
  ASSERT_EQ(Apply(R"({"id":"rl-3","type":"net.http.cmd.clt","conf":{"force-reload":1,"check-list":7}})"), 0);
  EXPECT_EQ(p->Snapshot().check_list_flag, 7);
  p->RunOnce();
  EXPECT_EQ(peer.Count("/half"), 2u);
  Release("rl-z");
  Release("rl-3");
}

// The account of a URL reaches no log file and no status page: not in the
// URL, not in the error texts of the client that quote it, not as Base64.
TEST_F(HttpClts, TheAccountOfAUrlIsNeverLoggedNorShown) {
  const std::string hostPort = peer.Url("").substr(std::string("http://").size());
  peer.Set("/busy", {503, "busy"});
  struct Case {
    std::string account, url;
  };
  const std::vector<Case> cases = {
      {"u2:PwLeak9", "http://u2:PwLeak9@127.0.0.1:1/x"},  // nobody listens there
      {"u3:PwLeak9a", "http://u3:PwLeak9a@" + hostPort + "/busy"},
      {"u4:PwLeak9/b@c:d", "http://u4:PwLeak9/b@c:d@" + hostPort + "/busy"},
  };
  std::string pages;
  std::string logText;
  {
    gnsstest::ScopedFileLog log;
    for (const auto& c : cases) {
      const std::string conf = R"({"url":")" + c.url + R"("})";
      auto cmd = Make<PlgCmdHttpClt>("net.http.cmd.clt", "sec-cmd", conf);
      auto notify = Make<PlgHttpCltNotify>("net.http.clt.notify", "sec-nt", conf);
      ASSERT_TRUE(cmd && notify);
      cmd->RunOnce();
      notify->RunOnce();
      pages += cmd->StatusJSON() + notify->StatusJSON();
      Release("sec-cmd");
      Release("sec-nt");
    }
    logText = log.Text();
  }
  EXPECT_THAT(logText, HasSubstr("[sec-cmd] 获取命令数据异常:"));
  EXPECT_THAT(logText, HasSubstr("[sec-nt] 请求异常:"));
  EXPECT_THAT(logText, HasSubstr("****@127.0.0.1:1/x"));
  for (const std::string& text : {logText, pages}) {
    EXPECT_EQ(text.find("PwLeak9"), std::string::npos) << text;
    for (const auto& c : cases) EXPECT_EQ(text.find(utils::Base64Encode(c.account)), std::string::npos) << c.account;
  }
}

// An answer of many MiB reaches the log and the status page as a masked
// beginning of the text kept and its length: the account in it never shows,
// nor what runs on past the cut.
TEST_F(HttpClts, ALargeAnswerIsLoggedMaskedAndCut) {
  gnsstest::ScopedCapture cap;
  const std::string body =
      R"({"caster":"u5:PwLeak9@127.0.0.1:2101/M","list":[],"pad":")" + std::string(8 << 20, 'p') + "\"}";
  peer.Set("/big", {200, body});
  auto p = Make<PlgCmdHttpClt>("net.http.cmd.clt", "rl-big", Conf("/big"));
  ASSERT_NE(p, nullptr);
  p->RunOnce();
  const std::string kept = p->Snapshot().last_resp;
  EXPECT_EQ(kept, JSON(body).AsJSONStringEx(false, true));
  std::string line;
  for (auto& r : cap.Records())
    if (r.type == "rl-big" && r.text.starts_with("缺少命令数据:{\\r\\n")) line = r.text;
  EXPECT_THAT(line, HasSubstr(R"("caster":"****@127.0.0.1:2101/M",\r\n)")) << line;
  EXPECT_TRUE(line.ends_with(R"("pad":"****...()" + std::to_string(kept.size()) + " bytes)")) << line;
  EXPECT_EQ(line.find("PwLeak9"), std::string::npos) << line;
  EXPECT_LT(line.size(), 1024u) << line;
  // The status page shows a masked beginning of it and its length.
  const std::string shown = JSON(p->StatusJSON()).StringByName("last_resp");
  EXPECT_TRUE(shown.starts_with("{\r\n  \"caster\":\"****@127.0.0.1:2101/M\",\r\n")) << shown.substr(0, 80);
  EXPECT_TRUE(shown.ends_with("****...(" + std::to_string(kept.size()) + " bytes)")) << shown.substr(shown.size() - 80);
  EXPECT_LT(shown.size(), size_t(128 << 10));
  Release("rl-big");
}

TEST_F(HttpClts, NotifyClientUntilSuccessAndItsStatusPage) {
  gnsstest::ScopedCapture cap;
  peer.Set("/n", {200, R"({"code":-1,"msg":"未就绪"})"});
  auto p = Make<PlgHttpCltNotify>("net.http.clt.notify", "nt-1", R"({"url":")" + peer.Url("/n") + R"(?token=s3cret"})");
  ASSERT_NE(p, nullptr);
  p->RunOnce();
  p->RunOnce();
  EXPECT_EQ(peer.Count("/n"), 2u);
  const std::string u = peer.Url("/n") + "?token=s3cret";
  EXPECT_EQ(p->Snapshot().last_resp, "接口访问异常:未就绪, url:" + u);
  EXPECT_EQ(p->Snapshot().request_succ_n, 0);
  EXPECT_TRUE(LoggedPrefix(cap, "nt-1", "请求异常:未就绪, url:" + peer.Url("/n") + "?token=****"));

  // The status page: keys in order, URLs masked.
  net::ResponseRecorder w;
  auto req = net::NewRequest("GET", "/plug/nt-1/status");
  plugin::PlgHttpRec rec(&w, req.get());
  p->OnHttpStatus(rec);
  const std::string page = w.Body();
  EXPECT_THAT(page, HasSubstr("request_succ_n"));
  EXPECT_THAT(page, HasSubstr("last-url"));
  EXPECT_THAT(page, HasSubstr("token=****"));
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
  const auto json = JSON(p->StatusJSON());
  std::vector<std::string> keys;
  json.Range([&](const std::string& k, const value::SuperValue&) {
    keys.push_back(k);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"request_succ_n", "startflag", "last_request_task_t", "last_resp",
                                            "last-resp-t", "last-url"}));
  EXPECT_EQ(json.IntByName("startflag"), 1);

  // The first answer without code -1 ends the requests.
  peer.Set("/n", {200, R"({"code":0,"msg":"好"})"});
  p->RunOnce();
  p->RunOnce();
  EXPECT_EQ(peer.Count("/n"), 3u);
  EXPECT_EQ(p->Snapshot().request_succ_n, 1);
  EXPECT_EQ(p->Snapshot().last_resp, "{\r\n  \"code\":0,\r\n  \"msg\":\"好\"\r\n}");
  EXPECT_EQ(JSON(p->StatusJSON()).StringByName("last-url"), peer.Url("/n") + "?token=****");
  Release("nt-1");
}

TEST_F(HttpClts, ConfigurationWithoutUrlAndBadNotifications) {
  gnsstest::ScopedCapture cap;
  ASSERT_EQ(Apply(R"({"id":"nt-2","type":"net.http.clt.notify"})"), 0);
  auto p = std::dynamic_pointer_cast<PlgHttpCltNotify>(plugin::FindPluginByID("nt-2"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Snapshot().startflag, 1u);  // the task runs anyway
  p->RunOnce();
  EXPECT_TRUE(LoggedPrefix(cap, "nt-2", "请求异常:"));
  EXPECT_THAT(p->Snapshot().last_resp, StartsWith("接口访问异常:"));
  EXPECT_EQ(p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any("x")).second.Text(), "非法的JSON配置");
  Release("nt-2");
  EXPECT_EQ(p->Snapshot().startflag, 0u);
}

// The real polling task on a shortened grid.
class ConcurrencyHttpCltPolling : public HttpClts {
 protected:
  void SetUp() override {
    HttpClts::SetUp();
    SetHttpCltPollInterval(Second);
  }
  void TearDown() override { SetHttpCltPollInterval(10 * Second); }
};

TEST_F(ConcurrencyHttpCltPolling, PollsUntilAnswerAndEndsAfterRelease) {
  peer.Set("/p", {200, "{}"});
  auto p = Make<PlgCmdHttpClt>("net.http.cmd.clt", "rl-p", Conf("/p"));
  ASSERT_NE(p, nullptr);
  // {} is fetched again at the next runs.
  ASSERT_TRUE(peer.WaitFor([](auto& seen) { return seen.size() >= 2; }));
  peer.Set("/p", {200, R"([{"id":"rl-p1","type":"utils.sync.map"}])"});
  ASSERT_TRUE(WaitUntil([] { return plugin::FindPluginByID("rl-p1") != nullptr; }));
  // Satisfied: no request in the following runs.
  const size_t n = peer.Count("/p");
  Sleep(1200 * Millisecond);
  EXPECT_EQ(peer.Count("/p"), n);
  // A URL whose placeholders give a new text each second is due at every run.
  ASSERT_EQ(Apply(R"({"id":"rl-p","type":"net.http.cmd.clt","conf":{"url":")" + peer.Url("/p") + R"(?s=$ss$"}})"), 0);
  ASSERT_TRUE(peer.WaitFor([&](auto& seen) { return seen.size() >= n + 2; }));
  Release("rl-p");
  Release("rl-p1");
  Sleep(1200 * Millisecond);  // the run after the release ends the task
  const size_t after = peer.Requests().size();
  Sleep(1200 * Millisecond);
  EXPECT_EQ(peer.Requests().size(), after);
  EXPECT_EQ(p->Snapshot().startflag, 0u);
}

}  // namespace
