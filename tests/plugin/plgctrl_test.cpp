// The control plugin: its listener, the control endpoints and the access gate,
// over real sockets on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/panic.h"
#include "gnss/capture_logger.h"
#include "gnss/netns.h"
#include "logging/temp_dir.h"
#include "net/http/go_mux.h"
#include "net/http/json_table.h"
#include "net/http/response_recorder.h"
#include "plugin/ctrl_gate.h"
#include "plugin/ctrl_test_util.h"
#include "plugin/net_http_plgctrl.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_fakes.h"
#include "plugin/startup_args.h"
#include "port_holder.h"
#include "tasks/multi_group_task.h"
#include "utils/base64.h"
#include "utils/convert.h"
#include "utils/obj_factory.h"
#include "utils/panic_capture.h"
#include "utils/program_path.h"
#include "value/bind/native_to_tree.h"

using namespace ephgate;
using namespace ephgate::plugin;
using ctrltest::Get;
using ctrltest::PostJSON;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A plugin with a chosen set of HTTP hooks; each hook records the path fields
// and answers by its "mode" query parameter.
template <bool Index, bool Do, bool Status, bool Reload>
class HookPlug : public PlgBase {};

std::string g_lastHook;
std::mutex g_hookMu;

HttpHookResult hookAnswer(const char* name, PlgHttpRec& rec) {
  {
    std::lock_guard lk(g_hookMu);
    g_lastHook = Sprintf("%s|%s|%s", name, rec.PlugPath, rec.UriAction);
  }
  std::string mode = rec.QryAsString("mode", "");
  if (mode == "err") return {Any(), 42, Error::New("hook refused")};
  if (mode == "value") {
    auto v = value::NewSVObject();
    v.SetKeyValues("hook", name, "名", 1);
    return {v.AsAny(), 0, Error()};
  }
  if (mode == "self") {
    rec.ResponseText(std::string("self:") + name);
    return {Any(), 7, Error::New("after the answer")};  // the record answered already
  }
  if (mode == "panic") Panic(Any("hook panicked"));
  if (mode == "page") {
    net::JSON2TableRec(rec.RespW, "", R"({"plugin":"page-plug","note":"</script><b>x</b>","count":3})");
    return {};
  }
  return {};
}

struct IndexCap : IHttpIndex {
  HttpHookResult OnHttpIndex(PlgHttpRec& rec) override { return hookAnswer("index", rec); }
};
struct DoCap : IHttpDo {
  HttpHookResult OnHttpDo(PlgHttpRec& rec) override { return hookAnswer("do", rec); }
};
struct StatusCap : IHttpStatus {
  HttpHookResult OnHttpStatus(PlgHttpRec& rec) override { return hookAnswer("status", rec); }
};
struct ReloadCap : IHttpReload {
  HttpHookResult OnHttpReload(PlgHttpRec& rec) override { return hookAnswer("reload", rec); }
};
class AllHooks : public PlgBase, public IndexCap, public DoCap, public StatusCap, public ReloadCap {};
class IndexOnly : public PlgBase, public IndexCap {};
class DoStatus : public PlgBase, public DoCap, public StatusCap {};
class NoHooks : public PlgBase {};
// Refuses its configuration with an error that quotes it, as a client that
// cannot reach its peer does.
class EchoErr : public PlgBase, public IReloadConf {
 public:
  Error ReloadConf(const value::SuperValue& conf) override {
    return Error::New("dial " + conf.StringByName("caster") + " for " + conf.StringByName("addr") + ": refused");
  }
};

std::string lastHook() {
  std::lock_guard lk(g_hookMu);
  std::string s = g_lastHook;
  g_lastHook.clear();
  return s;
}

void registerTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    plugtest::Setup();
    auto reg = [](const std::string& name, utils::t_createfun fn) { (void)utils::RegisterCreate(name, std::move(fn)); };
    reg("ctrltest.plgctrl", CreateNetHttpPlgCtrlFunc);
    reg("ctrltest.all",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<AllHooks>(), Error()); });
    reg("ctrltest.index",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<IndexOnly>(), Error()); });
    reg("ctrltest.dostatus",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<DoStatus>(), Error()); });
    reg("ctrltest.none",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<NoHooks>(), Error()); });
    reg("ctrltest.echoerr",
        [](const AnyList&) { return std::pair<ObjectRef, Error>(std::make_shared<EchoErr>(), Error()); });
  });
}

std::shared_ptr<NetHttpPlgCtrl> ctrlOf(const std::string& id) {
  return std::dynamic_pointer_cast<NetHttpPlgCtrl>(FindPluginByID(id));
}

// Waits until the control plugin listens; its port, 0 on time-out.
int waitPort(const std::shared_ptr<NetHttpPlgCtrl>& c, int oldPort = 0) {
  for (int i = 0; i < 1000 && c; ++i) {
    int p = c->ListenPort();
    if (p != 0 && p != oldPort) {
      // Listening once the port is known; a request proves it.
      if (ctrltest::Get(p, "/plug/status/cron").status == 200) return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool logged(gnsstest::ScopedCapture& cap, const std::string& type, const std::string& text) {
  for (auto& r : cap.Records())
    if (r.type == type && r.text.find(text) != std::string::npos) return true;
  return false;
}

// One control plugin on a free port of 127.0.0.1 for a test; stopped and
// released at the end.
class CtrlService : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTypes();
    ConfigCtrlAccess({});
    SetCtrlRefusalLogInterval(Second * 10);
    NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
    id = "ctrl-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto r = PlgCheckReloadFromJSONStr(
        Sprintf(R"({"id":"%s","type":"ctrltest.plgctrl","conf":{"addr":"127.0.0.1:0","caption":"测试控制"}})", id));
    ASSERT_FALSE(r.err) << r.err.Text();
    ctrl = ctrlOf(id);
    ASSERT_NE(ctrl, nullptr);
    port = waitPort(ctrl);
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (ctrl) {
      EXPECT_TRUE(ctrl->StopListener(Second * 10));
    }
    PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"NONE"})", id));
    ConfigCtrlAccess({});
    ConfigPlgCommandLine(utils::ProgramArgs());
  }
  std::string id;
  std::shared_ptr<NetHttpPlgCtrl> ctrl;
  int port = 0;
};

TEST_F(CtrlService, PlugPathsTable) {
  for (auto [pid, type] : {std::pair{"hp-all", "ctrltest.all"},
                           {"hp-index", "ctrltest.index"},
                           {"hp-ds", "ctrltest.dostatus"},
                           {"hp-none", "ctrltest.none"}}) {
    ASSERT_FALSE(PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"%s"})", pid, type)).err);
  }
  struct Case {
    std::string method, target;
    int status;
    std::string body, hook;
  };
  const std::vector<Case> cases = {
      {"GET", "/plug/", 503, "invalid url()!\n", ""},
      {"GET", "/plug/nobody", 404, "plug:nobody not found!\n", ""},
      {"GET", "/plug/nobody/x", 404, "plug:nobody not found!\n", ""},
      {"GET", "/plug/hp-all", 200, "", "index||"},
      {"GET", "/plug/hp-all/", 200, "", "index|/|"},
      {"GET", "/plug/hp-all/STATUS", 200, "", "status|/STATUS|STATUS"},
      {"GET", "/plug/hp-all/other/x", 200, "", "index|/other/x|other"},
      {"POST", "/plug/hp-all/do/more/x", 200, "", "do|/do/more/x|do"},
      {"POST", "/plug/hp-all/Reload", 200, "", "reload|/Reload|Reload"},
      {"GET", "/plug/hp-all//status", 301, "", ""},  // the server cleans the path first
      {"GET", "/plug/hp-all?mode=value", 200, R"({"hook":"index","\u540D":1})", "index||"},
      {"GET", "/plug/hp-all?mode=err", 200, R"({"code":-1,"errcode":42,"msg":"hook refused"})", "index||"},
      {"GET", "/plug/hp-all?mode=self", 200, "self:index", "index||"},
      {"GET", "/plug/hp-index/status", 200, "", "index|/status|status"},
      {"GET", "/plug/hp-ds/status", 200, "", "status|/status|status"},
      {"GET", "/plug/hp-ds", 503, "plug:hp-ds not support IHttpIndex\n", ""},
      {"GET", "/plug/hp-ds/other", 503, "plug:hp-ds not support IHttpIndex\n", ""},
      {"GET", "/plug/hp-none/status", 503, "plug:hp-none not support IHttpIndex\n", ""},
      {"GET", "/plug/status?id=nobody", 503, "plug:nobody not found!\n", ""},
      {"GET", "/plug/status?id=hp-index", 503, "plug:hp-index not support IHttpStatus\n", ""},
      {"GET", "/plug/status?id=hp-ds&mode=value", 200, R"({"hook":"status","\u540D":1})", "status||"},
      {"POST", "/plug/do?id=nobody", 503, "plug:nobody not found!\n", ""},
      {"POST", "/plug/do?id=hp-index", 503, "plug:hp-index not support IHttpDo\n", ""},
      {"POST", "/plug/do?id=hp-ds&mode=err", 200, R"({"code":-1,"errcode":42,"msg":"hook refused"})", "do||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = c.method == "POST" ? PostJSON(port, c.target, "{}") : Get(port, c.target);
    EXPECT_EQ(a.status, c.status) << a.head;
    if (c.status != 301) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(lastHook(), c.hook);
    if (c.status != 200 && c.status != 301) {
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Two slashes reach the handler only from inside the process: the action
  // then begins with "/", which is no action, so only the index hook runs.
  {
    auto r = net::NewRequest("GET", "/plug/hp-all//status");
    net::ResponseRecorder w;
    ctrl->OnHttPlugService(w, *r);
    EXPECT_EQ(lastHook(), "index|//status|/status");
  }
  // The id may come from the JSON body as well.
  auto a = PostJSON(port, "/plug/do?mode=value", R"({"id":"hp-ds"})");
  EXPECT_EQ(a.body, R"({"hook":"do","\u540D":1})");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  for (auto pid : {"hp-all", "hp-index", "hp-ds", "hp-none"})
    PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"NONE"})", pid));
}

TEST_F(CtrlService, HookPanicAnswers500AndTheListenerGoesOn) {
  ASSERT_FALSE(PlgCheckReloadFromJSONStr(R"({"id":"hp-panic","type":"ctrltest.all"})").err);
  // The dump handler is asked with the panic and the path (the hook keeps the
  // dump file out of the test's directory).
  std::mutex m;
  std::string dumped;
  utils::SetPanicHook([&](const Any& v, const AnyList& extras) {
    std::lock_guard lk(m);
    dumped = utils::GetStrValue(v, "?") + "|" + (extras.empty() ? std::string() : utils::GetStrValue(extras[0], "?"));
    return true;
  });
  auto a = Get(port, "/plug/hp-panic?mode=panic");
  utils::SetPanicHook({});
  EXPECT_EQ(a.status, 500);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(dumped, "hook panicked|/plug/hp-panic");
  }
  // Bad requests do not stop the listener either.
  EXPECT_THAT(net::testing::Exchange(port, "GARBAGE\r\n\r\n", 3000), HasSubstr("400"));
  EXPECT_THAT(net::testing::Exchange(
                  port, "GET /plug/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n", 3000),
              HasSubstr("413"));
  EXPECT_EQ(Get(port, "/plug/hp-panic").status, 200);
  PlgCheckReloadFromJSONStr(R"({"id":"hp-panic","type":"NONE"})");
}

TEST_F(CtrlService, ProcessStatusKeysInOrder) {
  auto a = Get(port, "/plug/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_THAT(a.body, HasSubstr("{\r\n  \"runsecs\":0,\r\n  \"duration\":\"\",\r\n"));
  auto [v, err] = value::NewSVFromBuf(a.body);
  ASSERT_FALSE(err) << a.body;
  std::vector<std::string> keys;
  v.Range([&](const std::string& k, const value::SuperValue&) {
    keys.push_back(k);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"runsecs", "duration", "buildtime", "uuid", "debugmode", "tqsvalue-cache",
                                            "addr", "timeunixsecs", "meminfo", "time"}));
  EXPECT_EQ(v.AsString("duration", "x"), "");
  EXPECT_EQ(v.AsString("buildtime"), GetBuildTime());
  EXPECT_THAT(v.AsString("addr"), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NEAR(static_cast<double>(v.AsInt64("timeunixsecs", 0)), static_cast<double>(Now().UnixSec()), 5);
  EXPECT_THAT(v.AsString("meminfo"),
              ::testing::MatchesRegex("内存占用:.*, 存活对象:-?[0-9]+, HeapAlloc:.*, HeapObjects:-?[0-9]+\r\n"));
  v.Clear();
}

TEST(CtrlMemInfo, FiguresGrowWithAnAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  CtrlMemStats before = ReadCtrlMemStats();
  auto block = std::make_unique<char[]>(10 * 1024 * 1024);
  for (size_t i = 0; i < 10u * 1024 * 1024; i += 4096) block[i] = 1;
  std::vector<std::unique_ptr<int> > objs;
  for (int i = 0; i < 1000; ++i) objs.push_back(std::make_unique<int>(i));
  CtrlMemStats after = ReadCtrlMemStats();
  EXPECT_GE(after.sys, before.sys + 10u * 1024 * 1024 - 4096);
  EXPECT_GE(after.heapAlloc, before.heapAlloc + 10u * 1024 * 1024);
  EXPECT_GE(after.liveAllocs, before.liveAllocs + 1000);
  EXPECT_EQ(after.liveAllocs, after.heapObjects);
  EXPECT_EQ(CtrlMemInfoText({1536, 3, 2048, 4}),
            "内存占用:1.50 KB , 存活对象:3, HeapAlloc:2.00 KB , HeapObjects:4\r\n");
#endif
}

TEST_F(CtrlService, WorkersCronAndWarnings) {
  auto full = Get(port, "/plug/status/workers");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.Header("Content-Type"), "text/plain; charset=utf-8");
  auto detailTrue = Get(port, "/plug/status/workers?detail=true");
  EXPECT_EQ(detailTrue.status, 200);
  auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  EXPECT_EQ(firstLine(detailTrue.body), firstLine(tasks::DefaultWorkers()->StatusString()));
  EXPECT_EQ(Get(port, "/plug/status/workers?detail=1").status, 200);
  auto cron = Get(port, "/plug/status/cron");
  EXPECT_EQ(cron.status, 200);
  EXPECT_EQ(cron.body, "");

  PlugWarningList().Push(std::string("<script>alert(1)</script> newest"));
  auto w = Get(port, "/plug/warning");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(w.body, ::testing::StartsWith("<script>alert(1)</script> newest"));

  // An entry that fails shows in the list with its secrets masked.
  auto a = PostJSON(port, "/sys/cmd",
                    R"({"id":"warn-1","type":"test.setcfg","conf":{"fail":"true","password":"pw-secret-9"}})");
  EXPECT_THAT(a.body, HasSubstr("refused"));
  w = Get(port, "/plug/warning");
  EXPECT_THAT(w.body, ::testing::StartsWith("["));
  EXPECT_THAT(w.body, HasSubstr("warn-1"));
  EXPECT_THAT(w.body, HasSubstr("****"));
  EXPECT_THAT(w.body, Not(HasSubstr("pw-secret-9")));
  PlgCheckReloadFromJSONStr(R"({"id":"warn-1","type":"NONE"})");
}

TEST_F(CtrlService, SysCmdAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"id":"cmd-one","type":"ctrltest.none"})", 200, ""},                 // the plugin object: nothing written
      {R"([{"id":"cmd-one","type":"ctrltest.none"}])", 200, R"({"code":0})"},  // a list: no result
      {R"({})", 200, R"({"code":0})"},                                         // ignored entry
      {R"({"id":"cmd-bad","type":"test.setcfg","conf":{"fail":"true"}})", 200,
       R"({"code":-1,"errcode":503,"msg":"refused"})"},
      {R"({"id":"cmd-one","type":"NONE"})", 200, R"({"code":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = PostJSON(port, "/sys/cmd", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.want);
  }
  PlgCheckReloadFromJSONStr(R"({"id":"cmd-bad","type":"NONE"})");
}

// The control paths take the handler tasks kept in reserve: with every other
// task held by ordinary handlers, the operator's /sys/cmd is still served.
TEST_F(CtrlService, SysCmdServedWhileOrdinaryHandlersFillThePool) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  net::HandleFunc("/ctrltest/hold", [&](net::ResponseWriter& w, net::Request&) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
    cv.notify_all();
    lk.unlock();
    w.WriteString("held");
  });
  net::HttpHandlerBounds b;
  b.reserve = 1;
  net::SetHttpHandlerTasks(4, 0);
  net::SetHttpHandlerBounds(b);
  struct Restore {
    ~Restore() {
      net::SetHttpHandlerTasks(256, 1024);
      net::SetHttpHandlerBounds(net::HttpHandlerBounds{});
      net::UnHandle("/ctrltest/hold");
    }
  } restore;
  std::vector<int> fds;
  for (int i = 0; i < 3; i++) {
    int fd = net::testing::Dial(port);
    ASSERT_GE(fd, 0);
    net::testing::SendAll(fd, "GET /ctrltest/hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    fds.push_back(fd);
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::minutes(1), [&] { return inside == 3; }));
  }
  EXPECT_THAT(Get(port, "/ctrltest/hold").body, HasSubstr("the server is busy"));
  auto a = PostJSON(port, "/sys/cmd", R"({})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"code":0})");
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  for (int fd : fds) ::close(fd);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::minutes(1), [&] { return inside == 0; }));
}

TEST_F(CtrlService, SysReloadWithAndWithoutAListFile) {
  ConfigPlgCommandLine({"svc"});
  utils::RegisterFactoryVarFunc("startup.config-file", [](const Any&, const AnyList&) { return Any(std::string()); });
  int got = 0;
  tasks::CheckDefaultSubscribeCenter();
  tasks::DefaultSubscribeCenter()->SubscribeChannel(
      "/plug/reload", Any("ctrltest"),
      [&](const Any&, const std::string&, const Any&, const Any& data, const Any&, bool&) {
        if (data == Any("reload")) ++got;
        return true;
      });
  auto a = PostJSON(port, "/sys/reload", "");
  EXPECT_EQ(
      a.body,
      R"({"code":-1,"errcode":503,"msg":"\u6CA1\u6709\u6307\u5B9A\u914D\u7F6E\u6587\u4EF6"})");  // 没有指定配置文件
  testutil::TempDir dir;
  std::string file = dir / "list.json";
  std::ofstream(file) << R"([{"id":"reload-one","type":"ctrltest.none"}])";
  RegisterStartupVar("startup.config-file", file);
  a = PostJSON(port, "/sys/reload", "{}");
  EXPECT_EQ(a.body, R"({"code":0})");
  EXPECT_NE(FindPluginByID("reload-one"), nullptr);
  EXPECT_EQ(got, 2);
  tasks::DefaultSubscribeCenter()->UnsubscribeChannel("/plug/reload", Any("ctrltest"));
  RegisterStartupVar("startup.config-file", "");
  PlgCheckReloadFromJSONStr(R"({"id":"reload-one","type":"NONE"})");
}

// The token file is read again on /sys/reload: a new token takes over at
// once, and a file then gone refuses every control request.
TEST_F(CtrlService, SysReloadReadsTheTokenFileAgain) {
  testutil::TempDir dir;
  std::string file = dir / "token";
  std::ofstream(file) << "first-Tok\n";
  ConfigCtrlAccess({file, "", ""});
  auto auth = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
  EXPECT_EQ(Get(port, "/plug/status", auth("first-Tok")).status, 200);
  std::ofstream(file) << "second-Tok\n";
  EXPECT_EQ(Get(port, "/plug/status", auth("second-Tok")).status, 401);  // not before a reload
  PostJSON(port, "/sys/reload", "{}", auth("first-Tok"));
  EXPECT_EQ(Get(port, "/plug/status", auth("first-Tok")).status, 401);
  EXPECT_EQ(Get(port, "/plug/status", auth("second-Tok")).status, 200);
  ASSERT_EQ(std::remove(file.c_str()), 0);
  gnsstest::ScopedCapture cap;
  PostJSON(port, "/sys/reload", "{}", auth("second-Tok"));
  EXPECT_EQ(CtrlAccessMode(), "closed");
  EXPECT_EQ(Get(port, "/plug/status", auth("second-Tok")).status, 401);
  EXPECT_TRUE(logged(cap, "STATE", "拒绝所有控制请求"));
}

TEST_F(CtrlService, ChangedPageMasksSecretsAndEscapesMarkup) {
  ASSERT_FALSE(
      PlgCheckReloadFromJSONStr(
          R"({"id":"chg-1","type":"ctrltest.none","conf":{"password":"hunter2-secret","note":"</script><b>x</b>"}})")
          .err);
  auto a = Get(port, "/plug/changed?searchval=chg-1");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.Header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(a.body, HasSubstr("chg-1"));
  EXPECT_THAT(a.body, Not(HasSubstr("hunter2-secret")));
  EXPECT_THAT(a.body, HasSubstr("****"));
  EXPECT_THAT(a.body, Not(HasSubstr("<b>x</b>")));
  PlgCheckReloadFromJSONStr(R"({"id":"chg-1","type":"NONE"})");
}

// Caster and address settings whose passwords hold "/", "@", ":", "=", ",",
// ";", "(", "[" or a blank, with a scheme or without, and URLs with one in a
// query value, plain or percent-encoded, in entries that are taken and in
// entries that fail with an error quoting them: no password shows in any log file, answer or /plug/*
// page, nor the account as Base64. Every fragment of the passwords holds "Sx7".
TEST_F(CtrlService, SecretsOfCasterSettingsNeverShown) {
  struct Case {
    std::string key, value, account;
  };
  const std::vector<Case> cases = {
      {"caster", "alice:Sx7a/Sx7b@Sx7c:Sx7d@127.0.0.1:2101/MNT", "alice:Sx7a/Sx7b@Sx7c:Sx7d"},
      {"caster", "ntripclt://u:12/Slash9Sx7@127.0.0.1:2101/MNT", "u:12/Slash9Sx7"},
      {"addr", "bob:Sx7e@[::1]:2101/M", "bob:Sx7e"},
      {"addr", "ntrip://carol:Sx7f@Sx7g:Sx7h@caster.example:2101/M", "carol:Sx7f@Sx7g:Sx7h"},
      {"note", "see dave:Sx7i/Sx7j@host-1.example:8080/path", "dave:Sx7i/Sx7j"},
      {"caster", "user:Sx7l=Sx7m@caster.example:2101/M", "user:Sx7l=Sx7m"},
      {"addr", "alice:Sx7n==@c.example:2101/M", "alice:Sx7n=="},
      {"caster", "ntripclt://user:Sx7o Sx7p@127.0.0.1:2101/M", "user:Sx7o Sx7p"},
      {"note", "u:Sx7q,Sx7r;Sx7s(Sx7t[Sx7u@h:2101/M", "u:Sx7q,Sx7r;Sx7s(Sx7t[Sx7u"},
      {"url", "http://h/p?src=ntrip://bob:Sx7v@c.example:2101/M", "bob:Sx7v"},
      {"url", "http://h/p?src=ntrip%3A%2F%2Fbob%3ASx7w%40c.example%3A2101%2FM&a=1", "bob:Sx7w"},
  };
  const bool showConf = ShowChangedConf.exchange(true);
  std::string shown;
  std::string logText;
  {
    gnsstest::ScopedFileLog log;
    for (size_t i = 0; i < cases.size(); i++) {
      const auto& c = cases[i];
      const std::string conf = Sprintf(R"({"%s":"%s","caster":"%s","addr":"%s"})", c.key, c.value, c.value, c.value);
      const std::string ok = Sprintf(R"({"id":"sec-ok-%d","type":"ctrltest.none","conf":%s})", i, conf);
      const std::string bad = Sprintf(R"({"id":"sec-bad-%d","type":"ctrltest.echoerr","conf":%s})", i, conf);
      shown += PostJSON(port, "/sys/cmd", ok).body;
      shown += PostJSON(port, "/sys/cmd", bad).body;
      shown += PostJSON(port, "/sys/cmd", "[" + bad + "]").body;
      shown += PostJSON(port, "/sys/cmd", Sprintf(R"({"type":"ctrltest.none","conf":%s})", conf)).body;  // no id
    }
    for (const char* page : {"/plug/changed", "/plug/changed?searchval=sec-", "/plug/warning", "/plug/status"})
      shown += Get(port, page).body;
    for (size_t i = 0; i < cases.size(); i++) {
      PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"sec-ok-%d","type":"NONE"})", i));
      PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"sec-bad-%d","type":"NONE"})", i));
    }
    logText = log.Text();
  }
  ShowChangedConf.store(showConf);
  EXPECT_THAT(shown, HasSubstr("****@127.0.0.1:2101/MNT"));
  EXPECT_THAT(shown, HasSubstr("dial ****@"));
  EXPECT_THAT(logText, HasSubstr("****@"));
  for (const std::string& text : {shown, logText}) {
    EXPECT_EQ(text.find("Sx7"), std::string::npos) << text;
    for (const auto& c : cases) EXPECT_EQ(text.find(utils::Base64Encode(c.account)), std::string::npos) << c.account;
  }
}

TEST_F(CtrlService, CloseKeepsTheListenerAndTheStatelessPaths) {
  net::HandleFunc("/ctrltest/app", [](net::ResponseWriter& w, net::Request&) { w.WriteString("app"); });
  ASSERT_FALSE(ctrl->Close());
  EXPECT_EQ(Get(port, "/plug/status").status, 404);
  EXPECT_EQ(Get(port, "/sys/cmd").status, 404);
  EXPECT_EQ(Get(port, "/plug/status/workers").status, 200);
  EXPECT_EQ(Get(port, "/plug/warning").status, 200);
  EXPECT_EQ(Get(port, "/ctrltest/app").body, "app");
  net::UnHandle("/ctrltest/app");
  // Register again for the next tests (the paths are process-wide).
  ctrl->OnCreate();
  EXPECT_EQ(Get(port, "/plug/status").status, 200);
}

TEST_F(CtrlService, SecondControlPluginLeavesTheFirstOnesPaths) {
  gnsstest::ScopedCapture cap;
  ASSERT_FALSE(
      PlgCheckReloadFromJSONStr(R"({"id":"ctrl-second","type":"ctrltest.plgctrl","conf":{"addr":"127.0.0.1:0"}})").err);
  auto second = ctrlOf("ctrl-second");
  ASSERT_NE(second, nullptr);
  int port2 = waitPort(second);
  EXPECT_NE(port2, 0);
  EXPECT_TRUE(logged(cap, "ctrl-second", "路径[/plug/status]已被其他处理器注册, 忽略注册"));
  EXPECT_TRUE(second->StopListener(Second * 10));
  PlgCheckReloadFromJSONStr(R"({"id":"ctrl-second","type":"NONE"})");
  EXPECT_EQ(Get(port, "/plug/status").status, 200);
  EXPECT_EQ(PostJSON(port, "/sys/cmd", "{}").body, R"({"code":0})");
}

TEST_F(CtrlService, WebRootChanges) {
  testutil::TempDir a, b;
  std::ofstream(a / "f.txt") << "from a";
  std::ofstream(b / "f.txt") << "from b";
  auto conf = [&](const std::string& extra) {
    auto r = PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"ctrltest.plgctrl","conf":{%s}})", id, extra));
    ASSERT_FALSE(r.err) << r.err.Text();
  };
  EXPECT_EQ(Get(port, "/f.txt").status, 404);
  EXPECT_EQ(Get(port, "/f.txt").body, "404 page not found\n");
  conf(Sprintf(R"("webrootpath":"%s")", a.Path()));
  EXPECT_EQ(ctrl->WebRootPath(), a.Path());
  EXPECT_EQ(Get(port, "/f.txt").body, "from a");
  EXPECT_EQ(Get(port, "/missing").body, "404 page not found\n");  // the file handler's answer
  EXPECT_EQ(Get(port, "/").status, 404);                          // no listing
  conf(Sprintf(R"("webrootpath":"%s")", b.Path()));
  EXPECT_EQ(Get(port, "/f.txt").body, "from b");
  conf("");  // absent: unchanged
  EXPECT_EQ(Get(port, "/f.txt").body, "from b");
  EXPECT_EQ(Get(port, "/plug/status/cron").status, 200);  // exact paths win
  conf(R"("webrootpath":"")");
  EXPECT_EQ(Get(port, "/f.txt").status, 404);
  EXPECT_EQ(ctrl->WebRootPath(), "");
}

TEST_F(CtrlService, AddressChangeAnswersTheMovingRequestAndServesTheNewAddress) {
  gnsstest::ScopedCapture cap;
  utils::RegisterFactoryVarFunc("ctrltest.host",
                                [](const Any&, const AnyList&) { return Any(std::string("localhost")); });
  int64_t starts = ctrl->ServerStarts();
  auto a = PostJSON(port, "/sys/cmd",
                    Sprintf(R"({"id":"%s","type":"ctrltest.plgctrl","conf":{"addr":"$$ctrltest.host$$:0"}})", id));
  EXPECT_EQ(a.status, 200);  // the request that moved the server got its answer
  EXPECT_EQ(ctrl->Addr(), "localhost:0");
  int port2 = waitPort(ctrl, port);
  ASSERT_NE(port2, 0);
  EXPECT_EQ(ctrl->ServerStarts(), starts + 1);
  EXPECT_TRUE(logged(cap, id, "[测试控制]服务启动失败, 10秒后重试!:http: Server closed"));
  EXPECT_TRUE(logged(cap, id, "[测试控制]准备启动:localhost:0"));
  EXPECT_EQ(Get(port2, "/plug/status").status, 200);
}

}  // namespace

// Tests with a control plugin of their own configuration.
namespace {

struct OwnCtrl {
  explicit OwnCtrl(const std::string& id, const std::string& conf) : id(id) {
    registerTypes();
    auto r = PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"ctrltest.plgctrl"%s})", id, conf));
    EXPECT_FALSE(r.err) << r.err.Text();
    ctrl = ctrlOf(id);
  }
  ~OwnCtrl() {
    if (ctrl) {
      EXPECT_TRUE(ctrl->StopListener(Second * 10));
    }
    PlgCheckReloadFromJSONStr(Sprintf(R"({"id":"%s","type":"NONE"})", id));
  }
  std::string id;
  std::shared_ptr<NetHttpPlgCtrl> ctrl;
};

TEST(CtrlListener, NoAddressWarnsAndWaitsUntilOneIsConfigured) {
  registerTypes();
  ConfigCtrlAccess({});
  ConfigPlgCommandLine({"svc"});
  NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
  gnsstest::ScopedCapture cap;
  {
    OwnCtrl c("ctrl-noaddr", "");  // no "conf" at all
    ASSERT_NE(c.ctrl, nullptr);
    EXPECT_TRUE(logged(cap, "ctrl-noaddr", "[]缺少addr配置, 无法启动服务"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.ctrl->ServerStarts(), 0);
    PlgCheckReloadFromJSONStr(R"({"id":"ctrl-noaddr","type":"ctrltest.plgctrl","conf":{"addr":"127.0.0.1:0"}})");
    EXPECT_NE(waitPort(c.ctrl), 0);
  }
  // The command-line address when the configuration gives none.
  ConfigPlgCommandLine({"svc", "-cmd-addr=127.0.0.1:0"});
  {
    OwnCtrl c("ctrl-argaddr", R"(,"conf":{"caption":"c"})");
    ASSERT_NE(c.ctrl, nullptr);
    EXPECT_EQ(c.ctrl->Addr(), "127.0.0.1:0");
    EXPECT_NE(waitPort(c.ctrl), 0);
    auto [found, v] = utils::InvokeFactoryVarFunc("startup.cmd-addr", Any(), {});
    EXPECT_EQ(v, Any("127.0.0.1:0"));
  }
  ConfigPlgCommandLine(utils::ProgramArgs());
  RegisterStartupVar("startup.cmd-addr", "");
}

TEST(CtrlListener, LongRunningServerRestartsAtOnceAfterAnAddressChange) {
  registerTypes();
  ConfigCtrlAccess({});
  // Runs count as long after 50 ms; the retry pause would be seen as a stall.
  NetHttpPlgCtrl::SetDefaultPauses(Second * 30, Millisecond * 20, Millisecond * 50);
  gnsstest::ScopedCapture cap;
  OwnCtrl c("ctrl-long", R"(,"conf":{"addr":"127.0.0.1:0","caption":"长"})");
  ASSERT_NE(c.ctrl, nullptr);
  int p1 = waitPort(c.ctrl);
  ASSERT_NE(p1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PlgCheckReloadFromJSONStr(R"({"id":"ctrl-long","type":"ctrltest.plgctrl","conf":{"addr":"127.0.0.1:00"}})");
  EXPECT_NE(waitPort(c.ctrl, p1), 0);
  EXPECT_TRUE(logged(cap, "ctrl-long", "[长][127.0.0.1:0]服务关闭:http: Server closed"));
  // A taken address: the failure warning and retries.
  NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
  OwnCtrl d("ctrl-taken", Sprintf(R"(,"conf":{"addr":"127.0.0.1:%d","caption":"占"})", c.ctrl->ListenPort()));
  for (int i = 0; i < 500 && !logged(cap, "ctrl-taken", "[占]服务启动失败, 10秒后重试!"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(logged(cap, "ctrl-taken", "[占]服务启动失败, 10秒后重试!"));
  NetHttpPlgCtrl::SetDefaultPauses(Second * 10, Second * 1, Second * 10);
}

// A service started on a port another process holds is refused it ("address
// already in use"), never shares it, and tries again after each pause (10 s
// in service; short here) until the port is let go, then binds it.
TEST(CtrlListener, PortAnotherProcessHoldsIsRetriedUntilLetGo) {
  testutil::PortHolder holder;
  if (holder.Port() <= 0) GTEST_SKIP() << "python3 could not hold a port here";
  registerTypes();
  ConfigCtrlAccess({});
  NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
  gnsstest::ScopedCapture cap;
  auto refusals = [&] {
    int n = 0;
    for (auto& r : cap.Records()) {
      if (r.type == "ctrl-held" && r.text.find("[占用]服务启动失败, 10秒后重试!:") != std::string::npos &&
          r.text.find("address already in use") != std::string::npos) {
        n++;
      }
    }
    return n;
  };
  {
    OwnCtrl c("ctrl-held", Sprintf(R"(,"conf":{"addr":"127.0.0.1:%d","caption":"占用"})", holder.Port()));
    ASSERT_NE(c.ctrl, nullptr);
    // Refused, and refused again on the retry (a failure guard, not a time).
    for (int i = 0; i < 6000 && refusals() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(refusals(), 2);
    EXPECT_GE(c.ctrl->ServerStarts(), 2);
    EXPECT_EQ(c.ctrl->ListenPort(), 0) << "the port is shared with the process that holds it";
    holder.Release();
    EXPECT_EQ(waitPort(c.ctrl), holder.Port());
    EXPECT_EQ(ctrltest::Get(holder.Port(), "/plug/status").status, 200);
  }
  NetHttpPlgCtrl::SetDefaultPauses(Second * 10, Second * 1, Second * 10);
}

// ---- the access gate ----

struct GateCase {
  std::string mode;  // "none", "token"
  std::string peer, host, method, path, ctype, auth;
  int64_t bodySize;
  int want;
};

TEST(CtrlGate, Table) {
  const std::string tok = "s3cr3t-Tok";
  const std::string basicGood = "Basic " + std::string("dXNlcjpzM2NyM3QtVG9r");  // user:s3cr3t-Tok
  const std::string basicBad = "Basic dXNlcjp3cm9uZw==";                         // user:wrong
  const std::vector<GateCase> cases = {
      {"none", "127.0.0.1:5000", "127.0.0.1:8080", "GET", "/plug/status", "", "", 0, 0},
      {"none", "127.8.9.10:5000", "localhost", "GET", "/plug/status", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "LOCALHOST:1", "GET", "/plug/status", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "[::1]:80", "GET", "/plug/status", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "-", "GET", "/plug/status", "", "", 0, 0},  // no Host header
      {"none", "192.0.2.1:5000", "127.0.0.1", "GET", "/plug/status", "", "", 0, 403},
      {"none", "10.0.0.1:1", "localhost", "GET", "/plug/warning", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "evil.example", "GET", "/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "127.0.0.1.evil.example", "GET", "/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "localhost:x", "GET", "/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "", "GET", "/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "[::1]a80", "GET", "/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "[::1]:", "GET", "/plug/status", "", "", 0, 403},
      // The authority of an absolute-form target is the host asked for.
      {"none", "127.0.0.1:5000", "localhost", "GET", "http://evil.example/plug/status", "", "", 0, 403},
      {"none", "127.0.0.1:5000", "-", "GET", "http://127.0.0.1:8080/plug/status", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/sys/cmd", "", "", 0, 405},
      {"none", "127.0.0.1:5000", "localhost", "POST", "/sys/cmd", "text/plain", "", 0, 415},
      {"none", "127.0.0.1:5000", "localhost", "POST", "/sys/cmd", "application/x-www-form-urlencoded", "", 0, 415},
      {"none", "127.0.0.1:5000", "localhost", "POST", "/sys/cmd", "Application/JSON; charset=utf-8", "", 0, 0},
      {"none", "127.0.0.1:5000", "localhost", "POST", "/sys/cmd", "application/json", "", 1024 * 1024, 0},
      {"none", "127.0.0.1:5000", "localhost", "POST", "/sys/cmd", "application/json", "", 1024 * 1024 + 1, 413},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/plug/x/do", "", "", 0, 405},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/plug/x/RELOAD/y", "", "", 0, 405},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/plug/x/status", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/plug/x//do", "", "", 0, 0},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/sys/reload", "", "", 0, 405},
      {"none", "127.0.0.1:5000", "localhost", "GET", "/plug/do", "", "", 0, 405},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", "", 0, 401},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", "Bearer wrong", 0, 401},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", "Bearer " + tok, 0, 0},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", "bearer " + tok, 0, 0},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", basicGood, 0, 0},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", basicBad, 0, 401},
      {"token", "127.0.0.1:5000", "localhost", "GET", "/plug/status", "", "Basic !!!", 0, 401},
      {"token", "192.0.2.1:5000", "ctl.example", "GET", "/plug/status", "", "Bearer " + tok, 0, 0},
      {"token", "192.0.2.1:5000", "ctl.example", "GET", "/sys/cmd", "", "Bearer " + tok, 0, 405},
      {"token", "192.0.2.1:5000", "ctl.example", "GET", "/sys/cmd", "", "", 0, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.peer + " " + c.host + " " + c.method + " " + c.path + " " + c.ctype + " " + c.auth);
    ConfigCtrlAccess(c.mode == "token" ? CtrlAccessSettings{"", tok, ""} : CtrlAccessSettings{});
    auto r = net::NewRequest(c.method, c.path);
    r->RemoteAddr = c.peer;
    if (c.host != "-") r->Header.Set("Host", c.host);
    if (!c.ctype.empty()) r->Header.Set("Content-Type", c.ctype);
    if (!c.auth.empty()) r->Header.Set("Authorization", c.auth);
    r->ContentLength = c.bodySize;
    CtrlPathKind kind = c.path == "/sys/cmd" || c.path == "/sys/reload" || c.path == "/plug/do" ? CtrlPathKind::Change
                        : c.path.rfind("/plug/x", 0) == 0 ? CtrlPathKind::PlugService
                                                          : CtrlPathKind::Read;
    EXPECT_EQ(CheckCtrlAccess(*r, kind).status, c.want);
  }
  ConfigCtrlAccess({});
}

TEST(CtrlGate, TokenSourcesAndFailingClosed) {
  testutil::TempDir dir;
  std::ofstream(dir / "tok") << "  from-file \nsecond line\n";
  std::ofstream(dir / "empty") << "\n";
  struct Case {
    CtrlAccessSettings s;
    std::string mode, good;
  };
  const std::vector<Case> cases = {
      {{dir / "tok", "from-option", "from-env"}, "token", "from-file"},
      {{"", "from-option", "from-env"}, "token", "from-option"},
      {{"", "", "from-env"}, "token", "from-env"},
      {{"", "", ""}, "none", ""},
      {{dir / "empty", "from-option", ""}, "closed", ""},
      {{dir / "missing", "", "from-env"}, "closed", ""},
      // Option and environment are trimmed as the presented token is; blanks only fail closed.
      {{"", " padded\t", ""}, "token", "padded"},
      {{"", "", "  env-padded "}, "token", "env-padded"},
      {{"", "   ", "from-env"}, "closed", ""},
      {{"", "", " \t "}, "closed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.tokenFile + "|" + c.s.token + "|" + c.s.envToken);
    gnsstest::ScopedCapture cap;
    ConfigCtrlAccess(c.s);
    EXPECT_EQ(CtrlAccessMode(), c.mode);
    auto r = net::NewRequest("GET", "/plug/status");
    r->RemoteAddr = "127.0.0.1:1";
    if (!c.good.empty()) {
      r->Header.Set("Authorization", "Bearer " + c.good);
      EXPECT_EQ(CheckCtrlAccess(*r, CtrlPathKind::Read).status, 0);
    }
    if (c.mode == "closed") {
      EXPECT_EQ(CheckCtrlAccess(*r, CtrlPathKind::Read).status, 401);
      r->Header.Set("Authorization", "Bearer from-option");
      EXPECT_EQ(CheckCtrlAccess(*r, CtrlPathKind::Read).status, 401);
      bool err = false;
      for (auto& rec : cap.Records()) err |= rec.type == "STATE" && rec.level == logging::LevelError;
      EXPECT_TRUE(err);
    }
  }
  // The start-up options in the "=" form.
  auto s = CtrlAccessSettingsFromArgs({"svc", "-cmd-addr=:1", "-cmd-token-file=/a/b", "-cmd-token=xyz"});
  EXPECT_EQ(s.tokenFile, "/a/b");
  EXPECT_EQ(s.token, "xyz");
  ConfigCtrlAccess({});
}

TEST_F(CtrlService, GateOverTheWireWithCurl) {
  if (!net::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  net::HandleFunc("/ctrltest/public", [](net::ResponseWriter& w, net::Request&) { w.WriteString("public"); });
  const std::string tok = "wire-token-Zq9";
  ConfigCtrlAccess({"", tok, ""});
  gnsstest::ScopedCapture cap;
  std::string base = Sprintf("http://127.0.0.1:%d", port);
  auto curl = [&](const std::string& args) { return net::testing::Curl("-o /dev/null -w '%{http_code}' " + args).out; };
  EXPECT_EQ(curl(base + "/plug/status"), "401");
  EXPECT_EQ(curl("-H 'Authorization: Bearer nope' " + base + "/plug/status"), "401");
  EXPECT_EQ(curl("-H 'Authorization: Bearer " + tok + "' " + base + "/plug/status"), "200");
  EXPECT_EQ(curl("-u 'anyone:" + tok + "' " + base + "/plug/status"), "200");
  EXPECT_EQ(curl("-u 'anyone:" + tok + "' -d 'a=1' " + base + "/sys/cmd"), "415");  // a form post
  EXPECT_EQ(curl("-u 'anyone:" + tok + "' -H 'Content-Type: application/json' -d '{}' " + base + "/sys/cmd"), "200");
  EXPECT_EQ(curl(base + "/ctrltest/public"), "200");  // not a control path
  auto head = net::testing::Curl("-s -D - -o /dev/null " + base + "/sys/cmd").out;
  EXPECT_THAT(head, HasSubstr("Www-Authenticate: Basic realm=\"ephgate\""));
  head = net::testing::Curl("-s -D - -o /dev/null -u 'x:" + tok + "' " + base + "/sys/cmd").out;
  EXPECT_THAT(head, HasSubstr("405"));
  EXPECT_THAT(head, HasSubstr("Allow: POST"));
  // Over 1 MiB: refused, nothing applied.
  std::string big(1024 * 1024 + 10, ' ');
  auto a = ctrltest::Request(port, "POST", "/sys/cmd",
                             "Content-Type: application/json\r\nAuthorization: Bearer " + tok + "\r\n",
                             R"({"id":"big-one","type":"ctrltest.none"})" + big);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(FindPluginByID("big-one"), nullptr);
  // Refusals are logged once per interval and peer, never with a credential.
  int lines = 0;
  for (auto& r : cap.Records()) {
    EXPECT_THAT(r.text, Not(HasSubstr(tok)));
    EXPECT_THAT(r.text, Not(HasSubstr("nope")));
    if (r.text.find("控制请求被拒绝") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  net::UnHandle("/ctrltest/public");
}

// The gate decides on the headers: a refused control request is answered
// before one body byte is sent, and so is an authorised one declared above
// 1 MiB; a chunked one is cut once it passes 1 MiB.
TEST_F(CtrlService, GateDecidesBeforeTheBody) {
  ConfigCtrlAccess({"", "body-Tok", ""});
  const std::string auth = "Authorization: Bearer body-Tok\r\n";
  auto headOnly = [&](const std::string& extra) {
    int fd = net::testing::Dial(port);
    EXPECT_GE(fd, 0);
    net::testing::SendAll(
        fd, "POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra + "\r\n");
    std::string a = net::testing::ReadAvailable(fd, 10000);  // until the server closes
    ::close(fd);
    return a;
  };
  std::string a = headOnly("Content-Length: 32505856\r\nExpect: 100-continue\r\n");
  EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(a, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(a, Not(HasSubstr("100 Continue")));
  a = headOnly(auth + "Content-Length: 1048577\r\n");
  EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 413 "));
  // Chunked: read up to the bound, then refused; nothing is applied.
  std::string entry = R"({"id":"chunked-big","type":"ctrltest.none"})";
  std::string chunk = entry + std::string(1024 * 1024, ' ');
  char size[16];
  snprintf(size, sizeof size, "%zx", chunk.size());
  a = net::testing::Exchange(port,
                             "POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + auth +
                                 "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n",
                             10000);
  EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 413 "));
  EXPECT_EQ(FindPluginByID("chunked-big"), nullptr);
  // Within the bound, chunked or not, the body reaches the handler whole.
  std::string small = R"({"id":"chunked-small","type":"ctrltest.none"})";
  snprintf(size, sizeof size, "%zx", small.size());
  a = net::testing::Exchange(port,
                             "POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + auth +
                                 "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + small +
                                 "\r\n0\r\n\r\n",
                             10000);
  EXPECT_THAT(a, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_NE(FindPluginByID("chunked-small"), nullptr);
  PlgCheckReloadFromJSONStr(R"({"id":"chunked-small","type":"NONE"})");
}

// A refused path is logged as one escaped, bounded line: a peer cannot write
// a line of its own into the log, nor choose how long the line gets.
TEST_F(CtrlService, RefusalLineIsOneEscapedBoundedLine) {
  ConfigCtrlAccess({"", "line-Tok", ""});
  SetCtrlRefusalLogInterval(Duration(0));
  gnsstest::ScopedCapture cap;
  const std::string forged = "/plug/x%0d%0a%5B2026-12-16%2002:02:30%20UTC%5D%20%5BINFO%5D%20%5BSTATE%5D%20FORGED-LINE";
  EXPECT_EQ(Get(port, forged).status, 401);
  EXPECT_EQ(Get(port, "/plug/" + std::string(5000, 'L') + "%09%1b").status, 401);
  std::vector<std::string> lines;
  for (auto& r : cap.Records())
    if (r.text.find("控制请求被拒绝") != std::string::npos) lines.push_back(r.text);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of("\r\n\t\x1b"), std::string::npos) << l;
    EXPECT_LT(l.size(), 400u);
  }
  EXPECT_THAT(lines[0], HasSubstr("/plug/x\\r\\n[2026-12-16 02:02:30 UTC] [INFO] [STATE] FORGED-LINE"));
  EXPECT_THAT(lines[1], HasSubstr("...(5008 bytes)"));
}

TEST_F(CtrlService, CrossSiteAndRebindingRefusedWithoutAToken) {
  EXPECT_EQ(ctrltest::Request(port, "GET", "/plug/status", "", "", "evil.example:80").status, 403);
  EXPECT_EQ(ctrltest::Request(port, "POST", "/sys/cmd", "Content-Type: text/plain\r\n", "{}").status, 415);
  EXPECT_EQ(Get(port, "/sys/cmd").Header("Allow"), "POST");
  EXPECT_EQ(ctrltest::Request(port, "GET", "/plug/status", "", "", "").status, 200);  // HTTP/1.0, no Host
  EXPECT_EQ(Get(port, "/plug/status", "X-Forwarded-For: 192.0.2.7\r\n").status, 200);
}

}  // namespace

namespace {

// Requests on several connections while the plugin is reconfigured and the
// web root changes: every answer is complete and the listener stays.
TEST(ConcurrencyCtrlService, RequestsWhileReconfiguring) {
  registerTypes();
  ConfigCtrlAccess({});
  NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
  testutil::TempDir root;
  std::ofstream(root / "f.txt") << "file";
  OwnCtrl c("ctrl-conc", R"(,"conf":{"addr":"127.0.0.1:0"})");
  ASSERT_NE(c.ctrl, nullptr);
  int port = waitPort(c.ctrl);
  ASSERT_NE(port, 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string pid = Sprintf("conc-%d-%d", t, i);
        auto a = PostJSON(port, "/sys/cmd", Sprintf(R"({"id":"%s","type":"ctrltest.all"})", pid));
        if (a.status != 200) bad++;
        if (Get(port, "/plug/" + pid + "?mode=value").body != R"({"hook":"index","\u540D":1})") bad++;
        if (Get(port, "/plug/status").status != 200) bad++;
        if (PostJSON(port, "/sys/cmd", Sprintf(R"({"id":"%s","type":"NONE"})", pid)).body != R"({"code":0})") bad++;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    PlgCheckReloadFromJSONStr(
        Sprintf(R"({"id":"ctrl-conc","type":"ctrltest.plgctrl","conf":{"caption":"c%d","webrootpath":"%s"}})", i,
                i % 2 ? root.Path() : std::string()));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  PlgCheckReloadFromJSONStr(R"({"id":"ctrl-conc","type":"ctrltest.plgctrl","conf":{"webrootpath":""}})");
  EXPECT_EQ(c.ctrl->Caption(), "c19");
}

}  // namespace

namespace {

// Whether a PNG file has more than one colour in its first rows: the pixel
// rows are inflated with python3's zlib (filter bytes included).
bool pngNotBlank(const std::string& file) {
  std::string cmd = "python3 - '" + file + R"(' <<'PY'
import sys, struct, zlib
d = open(sys.argv[1], 'rb').read()
p, idat = 8, b''
while p < len(d):
    n, t = struct.unpack('>I4s', d[p:p + 8])
    if t == b'IDAT':
        idat += d[p + 8:p + 8 + n]
    p += 12 + n
raw = zlib.decompress(idat)
print('varied' if len(set(raw[:400000])) > 3 else 'blank')
PY
)";
  return net::testing::RunOutput(cmd).find("varied") != std::string::npos;
}

std::string runChromium(const std::string& args) {
  std::string cmd =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
      "--no-first-run --disable-extensions " +
      args + " 2>/dev/null";
  return net::testing::RunOutput(cmd);
}

TEST_F(CtrlService, PagesInAHeadlessBrowser) {
  if (!net::testing::HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_FALSE(
      PlgCheckReloadFromJSONStr(
          R"({"id":"page-plug","type":"ctrltest.all","conf":{"token":"tok-in-conf","note":"</script><b>x</b>"}})")
          .err);
  testutil::TempDir profile;
  std::string base = Sprintf("http://127.0.0.1:%d", port);
  std::string common = "--user-data-dir=" + profile.Path() + " --virtual-time-budget=3000 ";
  for (std::string target :
       {std::string("/plug/changed?searchval=page-plug"), std::string("/plug/page-plug/status?mode=page")}) {
    SCOPED_TRACE(target);
    std::string dom = runChromium(common + "--dump-dom '" + base + target + "'");
    if (dom.empty()) GTEST_SKIP() << "chromium did not run here";
    EXPECT_THAT(dom, HasSubstr("<table"));
    EXPECT_THAT(dom, HasSubstr("page-plug"));
    EXPECT_THAT(dom, HasSubstr("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;"));  // shown as text
    EXPECT_THAT(dom, Not(HasSubstr("<b>x</b>")));
    EXPECT_THAT(dom, Not(HasSubstr("tok-in-conf")));
    std::string png = profile / "shot.png";
    runChromium(common + "--window-size=800,600 --screenshot=" + png + " '" + base + target + "'");
    EXPECT_TRUE(pngNotBlank(png));
  }
  PlgCheckReloadFromJSONStr(R"({"id":"page-plug","type":"NONE"})");
}

}  // namespace

namespace {

std::string exchangeWith(const char* ip, int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "<socket failed>";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  net::testing::SendAll(fd, req);
  std::string out = net::testing::ReadAvailable(fd, 10000);
  ::close(fd);
  return out;
}

// A peer that is not on 127.0.0.0/8 is refused when no token is set. Runs in
// a network namespace of its own (192.0.2.1 on its loopback device), where
// the control plugin may listen on every address.
TEST(CtrlGateNamespace, NonLoopbackPeerRefused) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  auto [addOut, addRc] = gnsstest::RunShell("ip addr add 192.0.2.1/32 dev lo");
  if (addRc != 0) GTEST_SKIP() << "cannot give the namespace the address 192.0.2.1: " << addOut;
  registerTypes();
  ConfigCtrlAccess({});
  NetHttpPlgCtrl::SetDefaultPauses(Millisecond * 20, Millisecond * 20, Second * 10);
  // Every address of this test's own namespace: its loopback and 192.0.2.1.
  OwnCtrl c("ctrl-netns", R"(,"conf":{"addr":"0.0.0.0:0"})");
  ASSERT_NE(c.ctrl, nullptr);
  int port = waitPort(c.ctrl);
  ASSERT_NE(port, 0);
  const std::string req = "GET /plug/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_THAT(exchangeWith("127.0.0.1", port, req), ::testing::StartsWith("HTTP/1.1 200"));
  std::string far = exchangeWith("192.0.2.1", port, req);
  EXPECT_THAT(far, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(far, HasSubstr("control paths answer local peers only"));
}

}  // namespace
