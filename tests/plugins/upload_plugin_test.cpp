#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http/go_mux.h"
#include "net/http/test_util.h"
#include "plugin/ctrl_gate.h"
#include "plugin/plugin_lists.h"
#include "plugin/startup_args.h"
#include "plugins/http_plugins_util.h"
#include "plugins/net_plugin_types.h"
#include "plugins/upload_plugin.h"
#include "utils/file_path.h"
#include "utils/service_files.h"

using namespace ephgate;
using namespace ephgate::plugins;
using namespace pluginstest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// One form field: a plain value, or a file part when fileName is set.
struct Field {
  std::string name;
  std::string value;
  std::string fileName;
  bool file = false;
};

std::string FormBody(const std::vector<Field>& fields, const std::string& boundary = "XbOuNdArY42") {
  std::string b;
  for (const auto& f : fields) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.file) b += "; filename=\"" + f.fileName + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + f.value + "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

class UploadPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    StartNetPlugins();
    net::CheckDefaultHttpServeMux();
    outside.Write("keep.txt", "keep");
    outsideBefore = Tree(outside.path);
  }
  // Configures plugin id under pattern with the root text.
  void Configure(const std::string& id, const std::string& pattern, const std::string& root,
                 const std::string& extra = "") {
    ASSERT_EQ(Apply(R"({"id":")" + id + R"(","type":"net.http.fileupload","conf":{"pattern":")" + pattern +
                    R"(","root":")" + root + "\"" + extra + "}}"),
              0);
  }
  void Release(const std::string& id) { Apply(R"({"id":")" + id + R"(","type":"NONE"})"); }
  Answer Post(const std::string& target, const std::string& body, const std::string& type) {
    std::string req = "POST " + target + " HTTP/1.0\r\nHost: a\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return SplitAnswer(net::testing::Exchange(srv.port, req));
  }
  Answer PostForm(const std::string& target, const std::vector<Field>& fields) {
    return Post(target, FormBody(fields), "multipart/form-data; boundary=XbOuNdArY42");
  }
  std::string Url(const std::string& path) { return srv.Url(path); }

  TempDir root, outside;
  std::vector<std::string> outsideBefore;
  net::testing::TestServer srv{nullptr};
};

TEST_F(UploadPlugin, StoresTheFileAndAnswersItsNames) {
  if (!net::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  gnsstest::ScopedCapture cap;
  Configure("up-1", "/up1", root.path + "/pre_");
  root.Write("../src-up1.bin", std::string(70000, 'x') + "end");  // beside the root, not in it
  const std::string src = root.path + "/../src-up1.bin";
  auto r = net::testing::Curl("-F upfile=@" + src + " -F filename=a.txt -F filename=b.txt " + Url("/up1"));
  ::unlink(src.c_str());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string full = root.path + "/pre_a.txt";
  EXPECT_EQ(r.out, R"({"filename":"a.txt","filesize":70003,"fullname":")" + full + R"("})");
  EXPECT_EQ(ReadFileText(full), std::string(70000, 'x') + "end");
  EXPECT_TRUE(Logged(cap, "up-1", "存储文件:" + full + ", 文件大小:70003, filenames:[a.txt b.txt]"));
  EXPECT_EQ(Tree(root.path), std::vector<std::string>{"pre_a.txt"});  // no temporary file left

  // The query name wins; the client's own file name is the last choice, cut
  // to its last element.
  Answer q = PostForm("/up1?filename=q.txt", {{"upfile", "Q", "c.txt", true}, {"filename", "f.txt"}});
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/pre_q.txt"), "Q");
  Answer c = PostForm("/up1", {{"upfile", "C", "../../dir/c.txt", true}});
  EXPECT_THAT(c.body, HasSubstr(R"("filename":"c.txt")"));
  EXPECT_EQ(ReadFileText(root.path + "/pre_c.txt"), "C");
  Release("up-1");
  EXPECT_EQ(net::DefaultHttpHandleMap()->match("/up1"), nullptr);
}

TEST_F(UploadPlugin, FormErrorsAndPartNames) {
  if (!net::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  Configure("up-2", "/up2", root.path + "/");
  Answer notForm = Post("/up2", "abc", "text/plain");
  EXPECT_EQ(notForm.status, 503);
  EXPECT_EQ(notForm.body, "解析MultiPartForm出现异常:request Content-Type isn't multipart/form-data\n");
  EXPECT_THAT(notForm.head, HasSubstr("text/plain; charset=utf-8"));
  Answer broken =
      Post("/up2", "--XbOuNdArY42\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"x\"\r\n\r\nab",
           "multipart/form-data; boundary=XbOuNdArY42");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "解析MultiPartForm出现异常:unexpected EOF\n");
  Answer none = PostForm("/up2", {{"other", "x", "o.txt", true}, {"upfile", "not a file"}});
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "没有指定上传文件(upfile)参数\n");
  EXPECT_EQ(Tree(root.path), std::vector<std::string>{});

  // A part named "file" is taken when there is no "upfile"; "upfile" wins
  // over "file" wherever it stands.
  TempDir src;
  src.Write("f.txt", "from file\n");
  auto r = net::testing::Curl("-F file=@" + src.Sub("f.txt") + " " + Url("/up2"));
  EXPECT_THAT(r.out, HasSubstr(R"("filename":"f.txt")"));
  EXPECT_EQ(ReadFileText(root.path + "/f.txt"), "from file\n");
  Answer both = PostForm("/up2", {{"file", "F", "g.txt", true}, {"upfile", "U", "g.txt", true}});
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/g.txt"), "U");

  // An empty form "filename" gives a random name.
  Answer rnd = PostForm("/up2", {{"filename", ""}, {"upfile", "R", "r.txt", true}});
  EXPECT_THAT(rnd.body, MatchesRegex(R"(\{"filename":"[0-9A-F]{24}\.tmp".*)"));
  EXPECT_EQ(Tree(root.path).size(), 3u);
  Release("up-2");
}

TEST_F(UploadPlugin, ExistingNamesNumberedOrOverwritten) {
  Configure("up-3", "/up3", root.path + "/");
  EXPECT_EQ(PostForm("/up3?filename=d/n.txt", {{"upfile", "one", "x", true}}).status, 200);
  Answer second = PostForm("/up3?filename=d/n.txt&existsflag=0", {{"upfile", "two", "x", true}});
  EXPECT_EQ(second.body, R"({"filename":"d/n.1.txt","filesize":3,"fullname":")" + root.path + R"(/d/n.1.txt"})");
  Answer third = PostForm("/up3?filename=d/n.txt&existsflag=zero", {{"upfile", "three", "x", true}});
  EXPECT_THAT(third.body, HasSubstr(R"("filename":"d/n.2.txt")"));
  Answer over = PostForm("/up3?filename=d/n.txt", {{"upfile", "four", "x", true}});
  EXPECT_THAT(over.body, HasSubstr(R"("filename":"d/n.txt")"));
  Answer over1 = PostForm("/up3?filename=d/n.txt&existsflag=1", {{"upfile", "five", "x", true}});
  EXPECT_EQ(over1.status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/d/n.txt"), "five");
  EXPECT_EQ(ReadFileText(root.path + "/d/n.1.txt"), "two");
  EXPECT_EQ(ReadFileText(root.path + "/d/n.2.txt"), "three");
  EXPECT_EQ(Tree(root.path), (std::vector<std::string>{"d", "d/n.1.txt", "d/n.2.txt", "d/n.txt"}));

  // A copy goes below the root too, with its placeholders filled.
  Answer copy = PostForm("/up3?filename=c.txt", {{"copyfile", "copies/$yyyy$.txt"}, {"upfile", "C", "x", true}});
  EXPECT_EQ(copy.status, 200);
  const std::string year = std::to_string(1900 + [] {
    time_t t = ::time(nullptr);
    struct tm tmv;
    ::localtime_r(&t, &tmv);
    return tmv.tm_year;
  }());
  EXPECT_EQ(ReadFileText(root.path + "/copies/" + year + ".txt"), "C");
  Release("up-3");
}

TEST_F(UploadPlugin, RefusedNamesWriteNothing) {
  ASSERT_EQ(::symlink(outside.path.c_str(), (root.path + "/link").c_str()), 0);
  const std::vector<std::string> rootBefore = Tree(root.path);
  Configure("up-4", "/up4", root.path + "/");
  struct Case {
    std::string what;
    std::string query;
    std::vector<Field> fields;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"query ../a", "?filename=../a", {{"upfile", "x", "f", true}}, 503, "非法的文件名(../a)\n"},
      {"form a/../b", "", {{"filename", "a/../b"}, {"upfile", "x", "f", true}}, 503, "非法的文件名(a/../b)\n"},
      {"backslashes", "", {{"filename", "a\\..\\b"}, {"upfile", "x", "f", true}}, 503, "非法的文件名(a\\..\\b)\n"},
      {"only ..", "?filename=..", {{"upfile", "x", "f", true}}, 503, "非法的文件名(..)\n"},
      {"client name ..", "", {{"upfile", "x", "..", true}}, 503, "非法的文件名(..)\n"},
      {"NUL in the query", "?filename=a%00b", {{"upfile", "x", "f", true}}, 503, "非法的文件名(a?b)\n"},
      {"NUL in the form",
       "",
       {{"filename", std::string("a\0b", 3)}, {"upfile", "x", "f", true}},
       503,
       "非法的文件名(a?b)\n"},
      {"copy ../x",
       "?filename=ok.txt",
       {{"copyfile", "../x"}, {"upfile", "x", "f", true}},
       503,
       "非法的文件名(../x)\n"},
      {"control byte in the query", "?filename=token%02", {{"upfile", "x", "f", true}}, 503, "非法的文件名(token?)\n"},
      {"DEL in the query", "?filename=a%7Fb", {{"upfile", "x", "f", true}}, 503, "非法的文件名(a?b)\n"},
      {"escape in the form", "", {{"filename", "\x1b[2Jx"}, {"upfile", "x", "f", true}}, 503, "非法的文件名(?[2Jx)\n"},
      {"control byte in the client name", "", {{"upfile", "x", "\x0coken", true}}, 503, "非法的文件名(?oken)\n"},
      {"control byte in the copy",
       "?filename=ok.txt",
       {{"copyfile", "plugins.j\x03on"}, {"upfile", "x", "f", true}},
       503,
       "非法的文件名(plugins.j?on)\n"},
      {"line feed in the query", "?filename=a%0Ab", {{"upfile", "x", "f", true}}, 503, "非法的文件名(a?b)\n"},
      {"through a link", "?filename=link/x.txt", {{"upfile", "x", "f", true}}, 503, ""},
  };
  for (const auto& c : cases) {
    Answer a = PostForm("/up4" + c.query, c.fields);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
    EXPECT_EQ(Tree(outside.path), outsideBefore) << c.what;
    EXPECT_EQ(Tree(root.path), rootBefore) << c.what;
  }
  // A copy through a link is not made (copy failures are not answered).
  Answer a = PostForm("/up4?filename=ok.txt", {{"copyfile", "link/y"}, {"upfile", "x", "f", true}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Tree(outside.path), outsideBefore);
  EXPECT_EQ(ReadFileText(root.path + "/ok.txt"), "x");
  Release("up-4");
}

TEST_F(UploadPlugin, AbsoluteNamesNeedARoot) {
  Configure("up-5", "/up5", root.path + "/");
  // With a root the name stays below it.
  Answer a = PostForm("/up5?filename=/abs.txt", {{"upfile", "A", "f", true}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/abs.txt"), "A");
  Release("up-5");
  // Without one the name is refused (and such a plugin does not start).
  EXPECT_EQ(CheckUploadName(outside.path + "/abs.txt", ""), "非法的文件名(" + outside.path + "/abs.txt)");
  EXPECT_EQ(CheckUploadName("abs.txt", ""), "");
}

// Without "root" uploads would land in the working directory beside the
// service's own files: the plugin refuses to start and says why.
TEST_F(UploadPlugin, ARootlessPluginRefusesToStart) {
  gnsstest::ScopedCapture cap;
  const std::string msg = R"(上传插件[up-5b]没有指定root, 拒绝启动(写入工作目录请指定"root":"./"))";
  const int before = plugin::PlugWarningList().Count();
  auto r =
      plugin::PlgCheckReloadFromJSONStr(R"({"id":"up-5b","type":"net.http.fileupload","conf":{"pattern":"/up5b"}})");
  EXPECT_EQ(r.code, plugin::PlgCodeConfRefused);
  EXPECT_EQ(r.err.Text(), msg);
  EXPECT_EQ(net::DefaultHttpHandleMap()->match("/up5b"), nullptr);
  std::vector<std::string> warnings;
  int i = 0;
  plugin::PlugWarningList().Range([&](const AnyList& e) {
    if (i++ >= before && !e.empty() && e[0].IsString()) warnings.push_back(e[0].Str());
    return true;
  });
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\].*)"));
  EXPECT_EQ(warnings[0].substr(warnings[0].find(']') + 1), msg);
  EXPECT_THAT(warnings[1], HasSubstr("加载插件出现异常"));
  EXPECT_TRUE(Logged(cap, "up-5b", msg));
  Answer none = PostForm("/up5b?filename=x.txt", {{"upfile", "A", "f", true}});
  EXPECT_EQ(none.status, 404);

  // Given a root later, the same path starts.
  Configure("up-5b", "/up5b", root.path + "/");
  EXPECT_EQ(PostForm("/up5b?filename=x.txt", {{"upfile", "A", "f", true}}).status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/x.txt"), "A");
  Release("up-5b");
}

// No upload replaces or creates a file the service itself reads: its log
// configuration, a plugin list it loaded, its token file (present or not),
// a file one of them links to; nor a numbered name or a copy that is one.
TEST_F(UploadPlugin, NeverReplacesTheServicesOwnFiles) {
  gnsstest::ScopedCapture cap;
  root.Write("log.xml", "<logging/>");
  root.Write("plugins.json", "[]");
  root.Write("list.json", "[]");
  root.Write("target.conf", "target");
  std::filesystem::create_directory(root.path + "/conf");
  ASSERT_EQ(plugin::CheckReloadPlgFormFile(root.path + "/plugins.json"), Error());
  plugin::CtrlAccessSettings access;
  access.tokenFile = root.path + "/conf/token";
  plugin::ConfigCtrlAccess(access);
  plugin::ConfigCtrlAccess({});
  utils::AddServiceReadFile(root.path + "/log.xml");
  utils::AddServiceReadFile(root.path + "/list.1.json");
  ASSERT_EQ(::symlink((root.path + "/target.conf").c_str(), (outside.path + "/alias.conf").c_str()), 0);
  utils::AddServiceReadFile(outside.path + "/alias.conf");
  const std::vector<std::string> before = Tree(root.path);

  Configure("up-12", "/up12", root.path + "/");
  struct Case {
    std::string query;
    std::vector<Field> fields;
    std::string refused;  // the name answered and logged
  };
  const std::vector<Case> cases = {
      {"?filename=log.xml", {{"upfile", "X", "f", true}}, "log.xml"},
      {"?filename=./log.xml&existsflag=1", {{"upfile", "X", "f", true}}, "./log.xml"},
      {"", {{"upfile", "X", "log.xml", true}}, "log.xml"},
      {"?filename=plugins.json", {{"upfile", "X", "f", true}}, "plugins.json"},
      {"?filename=conf/token", {{"upfile", "X", "f", true}}, "conf/token"},
      {"?filename=target.conf", {{"upfile", "X", "f", true}}, "target.conf"},
      {"?filename=list.json&existsflag=0", {{"upfile", "X", "f", true}}, "list.1.json"},
      {"?filename=ok.txt", {{"copyfile", "log.xml"}, {"upfile", "X", "f", true}}, "log.xml"},
  };
  for (const auto& c : cases) {
    Answer a = PostForm("/up12" + c.query, c.fields);
    const std::string full = root.path + "/" + c.refused;
    EXPECT_EQ(a.status, 403) << c.query << " " << a.body;
    EXPECT_EQ(a.body, "不允许覆盖服务自身读取的文件(" + full + ")\n");
    EXPECT_TRUE(Logged(cap, "up-12", "拒绝覆盖服务自身读取的文件:" + full)) << c.query;
    EXPECT_EQ(ReadFileText(root.path + "/log.xml"), "<logging/>");
    EXPECT_EQ(ReadFileText(root.path + "/target.conf"), "target");
    EXPECT_EQ(Tree(root.path),
              (std::vector<std::string>{"conf", "list.json", "log.xml", "plugins.json", "target.conf"}))
        << c.query;
  }
  EXPECT_EQ(before, (std::vector<std::string>{"conf", "list.json", "log.xml", "plugins.json", "target.conf"}));
  // Other names are stored as ever.
  EXPECT_EQ(PostForm("/up12?filename=conf/other", {{"upfile", "X", "f", true}}).status, 200);
  EXPECT_EQ(ReadFileText(root.path + "/conf/other"), "X");
  Release("up-12");
}

TEST_F(UploadPlugin, SizeCapAndCrossOriginHeaders) {
  if (!net::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  Configure("up-6", "/up6", root.path + "/", R"(,"max-upload-size":1000,"http-allow-cross-access":"是")");
  TempDir src;
  src.Write("1000", std::string(1000, 'a'));
  src.Write("1001", std::string(1001, 'b'));
  auto ok = net::testing::Curl("-i -F upfile=@" + src.Sub("1000") + " " + Url("/up6"));
  EXPECT_THAT(ok.out, HasSubstr("200 OK"));
  EXPECT_THAT(ok.out, HasSubstr("Access-Control-Allow-Origin: *"));
  auto big = net::testing::Curl("-i -F upfile=@" + src.Sub("1001") + " " + Url("/up6"));
  EXPECT_THAT(big.out, HasSubstr("413 Request Entity Too Large"));
  EXPECT_THAT(big.out, HasSubstr("上传文件超过大小限制(1000)"));
  EXPECT_EQ(Tree(root.path), std::vector<std::string>{"1000"});
  // 0 lifts the cap.
  ASSERT_EQ(Apply(R"({"id":"up-6","type":"net.http.fileupload","conf":{"max-upload-size":0}})"), 0);
  auto nocap = net::testing::Curl("-F upfile=@" + src.Sub("1001") + " " + Url("/up6"));
  EXPECT_THAT(nocap.out, HasSubstr(R"("filesize":1001)"));
  Release("up-6");
}

// The body streams from the connection into the file: the listener's body
// limit does not apply, and the form's own allowance bounds unused parts.
TEST_F(UploadPlugin, BodiesStreamPastTheListenersLimit) {
  if (!net::testing::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  net::testing::TestServer small{nullptr, [](net::GoHttpServ& s) { s.MaxBodyBytes = 64 * 1024; }};
  Configure("up-7", "/up7", root.path + "/");
  TempDir src;
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 % 251);
  src.Write("big.bin", data);
  auto r = net::testing::Curl("-F upfile=@" + src.Sub("big.bin") + " " + small.Url("/up7"));
  EXPECT_THAT(r.out, HasSubstr(R"("filesize":3145728)"));
  EXPECT_TRUE(ReadFileText(root.path + "/big.bin") == data);

  // A second "upfile" is not used; above the form's allowance it is the
  // parse error, and nothing stays on disk. The file is sparse, so the test
  // costs no disk space.
  const std::string sparse = src.Sub("sparse.bin");
  src.Write("first.txt", "first");
  {
    FILE* f = std::fopen(sparse.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(::truncate(sparse.c_str(), UploadFormMaxSize + 1), 0);
  auto over =
      net::testing::Curl("-F upfile=@" + src.Sub("first.txt") + " -F upfile=@" + sparse + " " + small.Url("/up7"));
  EXPECT_THAT(over.out, HasSubstr("解析MultiPartForm出现异常:multipart: message too large"));
  EXPECT_EQ(Tree(root.path), std::vector<std::string>{"big.bin"});
  Release("up-7");
}

TEST_F(UploadPlugin, EntriesWithoutConfigurationOrWithATakenPath) {
  gnsstest::ScopedCapture cap;
  ASSERT_EQ(Apply(R"({"id":"up-7","type":"http.cmd.upload"})"), 0);
  auto p = std::dynamic_pointer_cast<NetHttpUploadPlg>(plugin::FindPluginByID("up-7"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Pattern(), "");
  EXPECT_EQ(p->Settings().maxSize, 209715200);
  EXPECT_EQ(p->Settings().defExistsFlag, 1);
  EXPECT_EQ(p->Settings().maxUploadSize, int64_t(1) << 30);
  auto [r, err] = p->OnObjectNotify(Any(), utils::NotifyCodeConfig, Any(1));
  EXPECT_EQ(err.Text(), "非法的JSON配置");

  auto table = net::DefaultHttpHandleMap();
  auto other = net::MakeHandler([](net::ResponseWriter& w, net::Request&) { w.WriteString("other"); });
  ASSERT_TRUE(table->RegisterHandler("/up7", other));
  ASSERT_EQ(Apply(R"({"id":"up-7","type":"http.cmd.upload","conf":{"pattern":"/up7","root":"/tmp/"}})"), 0);
  EXPECT_TRUE(Logged(cap, "up-7", "路径[/up7]已被其他处理器注册, 忽略注册"));
  Release("up-7");
  EXPECT_EQ(table->match("/up7"), other);
  table->UnRegisterHandleFunc("/up7");
}

// Names that would forge log lines, garble them or make them long: the
// stored-name line stays one line, escaped, of bounded size.
TEST_F(UploadPlugin, ForgingNamesStayOneEscapedBoundedLine) {
  Configure("up-13", "/up13", root.path + "/");
  std::string deep;
  for (int i = 0; i < 12; i++) deep += std::string(200, char('a' + i)) + "/";
  // A stored name never holds a control byte (refused), but the form's
  // "filename" values are logged as given, beside the name from the query.
  struct Case {
    std::string query;  // URL-encoded stored name
    std::string form;   // a form "filename" value (the stored name without a query)
    std::string shown;  // what the line shows of them
  };
  const std::vector<Case> cases = {
      {"a.txt", "a\r\n[2026-12-16 02:02:30 UTC] [INFO] [STATE] FORGED-LINE",
       "a\\r\\n[2026-12-16 02:02:30 UTC] [INFO] [STATE] FORGED-LINE"},
      {"b.txt", "b\n[INFO] FORGED\r", "b\\n[INFO] FORGED\\r"},
      {"c.txt", "c\x1b[31mred\ttab", "c\\x1b[31mred\\ttab"},
      {"d%ff%fe.txt", "", "d\\xff\\xfe.txt"},
      {"", deep + "e.txt", "...("},
  };
  for (const auto& c : cases) {
    gnsstest::ScopedCapture cap;
    std::vector<Field> fields = {{"upfile", "X", "f", true}};
    if (!c.form.empty()) fields.insert(fields.begin(), {"filename", c.form});
    Answer a = PostForm("/up13" + (c.query.empty() ? "" : "?filename=" + c.query), fields);
    EXPECT_EQ(a.status, 200) << c.shown << ": " << a.body;
    std::vector<std::string> lines;
    for (const auto& r : cap.Records())
      if (r.type == "up-13") lines.push_back(r.text);
    ASSERT_EQ(lines.size(), 1u) << c.shown;
    const std::string& line = lines[0];
    EXPECT_THAT(line, HasSubstr(c.shown));
    EXPECT_LT(line.size(), 1024u) << line;
    for (unsigned char ch : line) EXPECT_GE(ch, 0x20) << line;
  }
  Release("up-13");
}

// A directory seen through bindfs (FUSE), whose file system has no
// O_TMPFILE: uploads below it keep their data in a private directory.
class BindfsMount {
 public:
  BindfsMount() {
    if (!net::testing::HaveProgram("bindfs") || !net::testing::HaveProgram("fusermount")) {
      why = "bindfs is not installed";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no /dev/fuse";
      return;
    }
    const std::string out = net::testing::RunOutput("bindfs " + backing.path + " " + path + " 2>&1; echo rc=$?");
    if (out.find("rc=0") == std::string::npos) {
      why = "bindfs failed: " + out;
      return;
    }
    mounted = true;
    int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) {
      ::close(fd);
      why = "this bindfs takes O_TMPFILE";
    }
  }
  ~BindfsMount() {
    if (mounted) net::testing::RunOutput("fusermount -u -z " + path + " 2>&1");
  }
  TempDir backing, mountPoint;
  const std::string path = mountPoint.path;
  std::string why;  // empty: mounted, and O_TMPFILE is refused there
  bool mounted = false;
};

// The open descriptor of this process that holds an upload's data below dir
// with at least minSize bytes: its link text, else "".
std::string InFlightData(const std::string& dir, off_t minSize) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    struct stat st;
    if (ec || target.rfind(dir + "/", 0) != 0 || ::stat(e.path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size >= minSize) return target;
  }
  return "";
}

// An upload sent in two steps on one connection: all but the last bytes of
// the body first, the rest when Finish is called.
class SlowUpload {
 public:
  SlowUpload(int port, const std::string& target, const std::string& body, size_t held) {
    fd_ = net::testing::Dial(port);
    const std::string req = "POST " + target +
                            " HTTP/1.0\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=XbOuNdArY42\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    net::testing::SendAll(fd_, req.substr(0, req.size() - held));
    rest_ = req.substr(req.size() - held);
  }
  ~SlowUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  Answer Finish() {
    net::testing::SendAll(fd_, rest_);
    return SplitAnswer(net::testing::ReadAvailable(fd_, 30000));
  }

 private:
  int fd_ = -1;
  std::string rest_;
};

// The swap attempt: while a victim's upload is in flight, an attacker scans
// the directory and the file server's listing for its temporary, then aims
// uploads (overwrite on) at every name found or guessed. Nothing is found
// that can be reached; every such upload is refused; the victim's file holds
// its own bytes, of the size it is told.
class UploadSwap : public UploadPlugin {
 protected:
  void SwapAttempt(const std::string& rootPath, bool privateDir);
};

void UploadSwap::SwapAttempt(const std::string& rootPath, bool privateDir) {
  ASSERT_EQ(
      Apply(R"({"id":"up-10","type":"net.http.fileupload","conf":{"pattern":"/up10","root":")" + rootPath + R"(/"}})"),
      0);
  ASSERT_EQ(Apply(R"({"id":"fs-10","type":"net.http.filesvr","conf":{"pattern":"/fs10/","path":")" + rootPath +
                  R"(","listtype":"json"}})"),
            0);
  testutil::WriteText(rootPath + "/victim.bin", "old victim bytes");
  std::string data(12000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  SlowUpload victim(srv.port, "/up10", FormBody({{"upfile", data, "victim.bin", true}}), 500);
  std::string inFlight;
  ASSERT_TRUE(WaitUntil([&] { return !(inFlight = InFlightData(rootPath, 8000)).empty(); }, 60000));

  std::vector<std::string> names = Tree(rootPath);
  std::vector<std::string> targets = {".upload-" + std::string(24, 'A') + ".part",
                                      ".upload-0123456789abcdef01234567.dir/data",
                                      "sub/.upload-0123456789ABCDEF01234567.part"};
  if (privateDir) {
    ASSERT_EQ(names.size(), 3u) << inFlight;
    EXPECT_TRUE(utils::IsReservedTempName(names[0])) << names[0];
    EXPECT_EQ(names[1], names[0] + "/data");
    EXPECT_EQ(inFlight, rootPath + "/" + names[1]);
    struct stat st;
    ASSERT_EQ(::stat((rootPath + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    targets.push_back(names[0]);
    targets.push_back(names[1]);
  } else {
    EXPECT_EQ(names, std::vector<std::string>{"victim.bin"}) << inFlight;
    EXPECT_THAT(inFlight, HasSubstr("(deleted)"));  // a file without a name
  }
  const std::string listing = SplitAnswer(net::testing::Exchange(srv.port, "GET /fs10/ HTTP/1.0\r\n\r\n")).body;
  EXPECT_THAT(listing, HasSubstr("victim.bin"));
  EXPECT_THAT(listing, Not(HasSubstr(".upload-"))) << listing;
  for (const auto& name : targets) {
    Answer got = SplitAnswer(net::testing::Exchange(srv.port, "GET /fs10/" + name + " HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(got.status, 404) << name;
    Answer a = PostForm("/up10?filename=" + name + "&existsflag=1", {{"upfile", "ATTACKER 17 BYTES", "a", true}});
    EXPECT_EQ(a.status, 503) << name;
    EXPECT_EQ(a.body, "非法的文件名(" + name + ")\n");
    Answer f = PostForm("/up10", {{"filename", name}, {"upfile", "ATTACKER 17 BYTES", "a", true}});
    EXPECT_EQ(f.status, 503) << name;
  }

  Answer done = victim.Finish();
  EXPECT_EQ(done.body, R"({"filename":"victim.bin","filesize":12000,"fullname":")" + rootPath + R"(/victim.bin"})");
  EXPECT_TRUE(ReadFileText(rootPath + "/victim.bin") == data);
  EXPECT_EQ(Tree(rootPath), std::vector<std::string>{"victim.bin"});
  Release("up-10");
  Release("fs-10");
}

TEST_F(UploadSwap, OnAFileWithoutAName) { SwapAttempt(root.path, false); }

TEST_F(UploadSwap, OnAPrivateDirectory) {
  BindfsMount m;
  if (!m.why.empty()) GTEST_SKIP() << m.why;
  SwapAttempt(m.path, true);
  // The other placements and a refused size leave no private directory behind.
  Configure("up-11", "/up11", m.path + "/", R"(,"max-upload-size":10)");
  EXPECT_EQ(PostForm("/up11?filename=n.txt", {{"upfile", "new", "x", true}}).status, 200);
  EXPECT_EQ(PostForm("/up11?filename=n.txt&existsflag=0", {{"upfile", "numbered", "x", true}}).status, 200);
  EXPECT_EQ(PostForm("/up11?filename=big.txt", {{"upfile", "more than ten", "x", true}}).status, 413);
  EXPECT_EQ(ReadFileText(m.path + "/n.1.txt"), "numbered");
  EXPECT_EQ(Tree(m.path), (std::vector<std::string>{"n.1.txt", "n.txt", "victim.bin"}));
  Release("up-11");
}

// Uploads racing for one numbered name, and a reader during overwrites.
class ConcurrencyUpload : public UploadPlugin {};

TEST_F(ConcurrencyUpload, UploadsNeverShareAName) {
  Configure("up-8", "/up8", root.path + "/");
  constexpr int kTasks = 8;
  std::vector<std::thread> ts;
  std::vector<Answer> answers(kTasks);
  for (int i = 0; i < kTasks; i++) {
    ts.emplace_back([&, i] {
      answers[i] =
          PostForm("/up8?filename=same.txt&existsflag=0", {{"upfile", std::string(20000, char('a' + i)), "x", true}});
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kTasks; i++) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    auto v = JSON(answers[i].body);
    names.insert(v.StringByName("filename"));
    EXPECT_EQ(ReadFileText(v.StringByName("fullname")), std::string(20000, char('a' + i)));
  }
  EXPECT_EQ(names.size(), size_t(kTasks));
  Release("up-8");
}

TEST_F(ConcurrencyUpload, ReaderSeesWholeFilesDuringOverwrites) {
  Configure("up-9", "/up9", root.path + "/");
  constexpr size_t kSize = 64 * 1024;
  ASSERT_EQ(PostForm("/up9?filename=f.bin", {{"upfile", std::string(kSize, 'a'), "x", true}}).status, 200);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string s = ReadFileText(root.path + "/f.bin");
      bool whole = s.size() == kSize && (s == std::string(kSize, 'a') || s == std::string(kSize, 'b'));
      if (!whole) bad++;
      reads++;
    }
  });
  for (int i = 0; i < 30; i++) {
    Answer a = PostForm("/up9?filename=f.bin", {{"upfile", std::string(kSize, i % 2 ? 'a' : 'b'), "x", true}});
    EXPECT_EQ(a.status, 200);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(Tree(root.path), std::vector<std::string>{"f.bin"});
  Release("up-9");
}

}  // namespace
