// The outbound HTTP client against real peers on 127.0.0.1: the service's own
// HTTP server, a python HTTP server of the tests, python's own http.server, openssl s_server with a CA
// made by the test, and listeners that never answer.
#include "net/httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "logging/temp_dir.h"
#include "net/http/handler.h"
#include "net/http/server.h"
#include "net/http/test_util.h"
#include "net/httpclient/peers.h"

namespace ephgate::net {
namespace {

using testutil::PeerProcess;

const std::string kPeerScript = std::string(EPHGATE_TEST_DATA) + "/net/http_client_peer.py";

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

HttpClientPtr newClient(HttpClientSettings s = {}) {
  auto [c, err] = HttpClient::New(std::move(s));
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// One python peer for the whole suite.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::HaveProgram("python3")) return;
    peer_ = new PeerProcess({"python3", "-u", kPeerScript}, "PORT ([0-9]+)");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_ || peer_->Port() == 0) GTEST_SKIP() << "the python3 HTTP peer cannot run here";
  }
  static std::string base() { return Sprintf("http://127.0.0.1:%d", peer_->Port()); }
  static std::string answerURL(int status, const std::string& body, const std::string& reason = "") {
    std::string u = Sprintf("%s/answer?status=%d&body=%s", base(), status, urlEncode(body));
    if (!reason.empty()) u += "&reason=" + urlEncode(reason);
    return u;
  }

  static PeerProcess* peer_;
};
PeerProcess* HttpClientTest::peer_ = nullptr;

// GetUrlAsJSON's cases: an answer of the server and what must come back.
struct JsonCase {
  const char* name;
  int status;
  std::string body;
  bool value;           // a value comes back
  bool err;             // an error comes back
  std::string errText;  // checked when not "*"
};

const std::vector<JsonCase>& jsonCases() {
  static const std::vector<JsonCase> cases = {
      {"503 with JSON: status text, body not parsed", 503, R"({"code":0})", false, true, "503 Service Unavailable"},
      {"404 with JSON", 404, R"({"code":0})", false, true, "404 Not Found"},
      {"500 with code 0: the value", 500, R"({"code":0,"a":1})", true, false, ""},
      {"code -1 with msg", 200, R"({"code":-1,"msg":"服务暂停"})", true, true, "服务暂停"},
      {"code text -1 without msg", 200, R"({"code":"-1"})", true, true, ""},
      {"code 1: success", 200, R"({"code":1,"msg":"x"})", true, false, ""},
      {"no code: success", 200, R"({"list":[1,2]})", true, false, ""},
      {"an array", 200, "[1,2,3]", true, false, ""},
      {"400 with a value goes on", 400, R"({"code":2})", true, false, ""},
      {"not JSON: the reader's error", 200, "<html>", false, true, "*"},
      {"empty body: an error", 200, "", false, true, "*"},
  };
  return cases;
}

void checkJsonCase(const JsonCase& c, const std::string& url) {
  SCOPED_TRACE(c.name);
  auto [v, err] = GetUrlAsJSON(url);
  EXPECT_EQ(static_cast<bool>(v), c.value);
  EXPECT_EQ(static_cast<bool>(err), c.err);
  if (c.err && c.errText != "*") {
    EXPECT_EQ(err.Text(), c.errText);
  }
  if (c.value) {
    auto [want, perr] = value::NewSVFromBuf(c.body);
    ASSERT_FALSE(perr);
    EXPECT_EQ(v.AsJSONString(true), want.AsJSONString(true));
  }
  if (!c.value && c.errText == "*") {
    // The JSON reader's own error (or ours when it gives none).
    auto [want, perr] = value::NewSVFromBuf(c.body);
    EXPECT_FALSE(want);
    if (perr) {
      EXPECT_EQ(err.Text(), perr.Text());
    } else {
      EXPECT_EQ(err.Text(), Sprintf("非法的响应数据:%s", c.body));
    }
  }
}

TEST_F(HttpClientTest, GetUrlAsJSONCases) {
  for (const auto& c : jsonCases()) checkJsonCase(c, answerURL(c.status, c.body));
}

TEST_F(HttpClientTest, RefusedConnectionIsTheTransportError) {
  const std::string url = Sprintf("http://127.0.0.1:%d/x", testutil::RefusingPort());
  auto [v, err] = GetUrlAsJSON(url);
  EXPECT_FALSE(v);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Get \"" + url + "\": "), std::string::npos) << err.Text();
  auto [resp, err2] = DefaultHttpGet(url);
  EXPECT_FALSE(resp);
  EXPECT_TRUE(err2);
}

TEST_F(HttpClientTest, StatusTextAndHeaders) {
  auto [r, err] = DefaultHttpGet(answerURL(418, "tea", "I'm a teapot"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->StatusCode, 418);
  EXPECT_EQ(r->Status, "418 I'm a teapot");
  EXPECT_EQ(r->Proto, "HTTP/1.1");
  EXPECT_EQ(r->Body, "tea");
  EXPECT_EQ(r->Header.Get("Content-Type"), "application/json");

  // A redirect's status line and headers do not leak into the final answer.
  auto [r2, err2] = DefaultHttpGet(base() + "/chain/1");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(r2->Status, "200 OK");
  EXPECT_FALSE(r2->Header.Has("Location"));
  EXPECT_EQ(r2->Body, "end");
  EXPECT_EQ(r2->URL, base() + "/chain/0");

  // Repeated names keep every value in order; names come canonical, values trimmed.
  auto [r3, err3] = DefaultHttpGet(base() + "/headers");
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(r3->Header.Values("X-Multi"), (std::vector<std::string>{"one", "two"}));
  ASSERT_NE(r3->Header.RawValues("X-Lower-Case"), nullptr);
  EXPECT_EQ(r3->Header.Get("X-Lower-Case"), "padded");
  EXPECT_TRUE(r3->Body.empty());
}

TEST_F(HttpClientTest, PostSendsTypeAndBodyUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", R"({"a":"中文","b":[1,2]})"},
      {"application/x-ephgate; charset=gbk", std::string("\0\r\n\xff\x01 end", 10)},
      {"text/plain", ""},
      {"application/octet-stream", std::string(300000, 'z') + "!"},  // large enough for "100-continue"
  };
  for (const auto& [ctype, body] : cases) {
    SCOPED_TRACE(ctype);
    auto [r, err] = DefaultHttpPost(base() + "/echo", ctype, body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Header.Get("X-Method"), "POST");
    EXPECT_EQ(r->Header.Get("X-Content-Type"), ctype);
    EXPECT_EQ(r->Body, body);
  }
}

TEST_F(HttpClientTest, BadRequestsAreRefusedWithAClearError) {
  auto c = newClient();
  struct Case {
    const char* name;
    HttpRequest req;
  };
  std::vector<Case> cases;
  for (const char* url :
       {"", "file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/", "no url", "http://"}) {
    HttpRequest r;
    r.URL = url;
    cases.push_back({url, r});
  }
  HttpRequest inject;
  inject.URL = base() + "/echo";
  inject.Header.Add("X-Evil", "a\r\nX-Injected: 1");
  cases.push_back({"header value with CR LF", inject});
  HttpRequest badName = inject;
  badName.Header = {};
  badName.Header.Add("Bad Name", "v");
  cases.push_back({"header name with a blank", badName});
  HttpRequest badMethod;
  badMethod.URL = base() + "/echo";
  badMethod.Method = "GET /x HTTP/1.1\r\n";
  cases.push_back({"method with a line break", badMethod});
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto [r, err] = c->Do(cs.req);
    EXPECT_FALSE(r);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
  }
  // The client is unharmed.
  auto [r, err] = c->Get(base() + "/hello?i=1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->Body, "hello 1");
}

TEST_F(HttpClientTest, RedirectChains) {
  auto [r10, err10] = DefaultHttpGet(base() + "/chain/10");
  ASSERT_FALSE(err10) << err10.Text();
  EXPECT_EQ(r10->Body, "end");
  auto [r11, err11] = DefaultHttpGet(base() + "/chain/11");
  EXPECT_FALSE(r11);
  ASSERT_TRUE(err11);
  auto [v, jerr] = GetUrlAsJSON(base() + "/chain/11");
  EXPECT_FALSE(v);
  EXPECT_TRUE(jerr);
  // Only http and https along redirects.
  for (const char* loc : {"file:///etc/hostname", "ftp://127.0.0.1:1/", "dict://127.0.0.1:1/"}) {
    SCOPED_TRACE(loc);
    auto [r, err] = DefaultHttpGet(base() + "/goto?code=302&loc=" + urlEncode(loc));
    EXPECT_FALSE(r);
    EXPECT_TRUE(err);
  }
}

TEST_F(HttpClientTest, PostAlongRedirects) {
  struct Case {
    int code;
    const char* method;
    bool bodyKept;
  };
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    SCOPED_TRACE(c.code);
    auto [r, err] = DefaultHttpPost(Sprintf("%s/goto?code=%d&loc=/echo", base(), c.code), "text/plain", "payload");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r->Header.Get("X-Method"), c.method);
    EXPECT_EQ(r->Body, c.bodyKept ? "payload" : "");
  }
}

TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  const std::string withAuth = Sprintf("http://user:secret@127.0.0.1:%d", peer_->Port());
  auto [r, err] = DefaultHttpGet(withAuth + "/echo");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->Header.Get("X-Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  HttpRequest req;
  req.URL = base() + "/goto?code=302&loc=" + urlEncode(Sprintf("http://localhost:%d/echo", peer_->Port()));
  req.Header.Set("Authorization", "Bearer token");
  for (const std::string& url :
       {withAuth + "/goto?code=302&loc=" + urlEncode(Sprintf("http://localhost:%d/echo", peer_->Port())), req.URL}) {
    SCOPED_TRACE(url);
    req.URL = url;
    auto [r2, err2] = DefaultHttpClient().Do(req);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(r2->Header.Get("X-Path"), "/echo");
    EXPECT_EQ(r2->Header.Get("X-Authorization"), "<none>");
  }
}

TEST_F(HttpClientTest, BodyCap) {
  HttpClientSettings s;
  s.MaxBodySize = 1000;
  auto c = newClient(s);
  struct Case {
    int n;
    bool withLength;
    bool fits;
  };
  for (const Case& cs : {Case{1000, true, true}, Case{1000, false, true}, Case{1001, true, false},
                         Case{5000, false, false}, Case{200000, true, false}}) {
    SCOPED_TRACE(Sprintf("%d bytes, length %v", cs.n, cs.withLength));
    const std::string url = Sprintf("%s/big?n=%d&len=%d", base(), cs.n, cs.withLength ? 1 : 0);
    auto [r, err] = c->Get(url);
    ASSERT_FALSE(err) << err.Text();  // the answer came; its body is the failure
    EXPECT_EQ(r->StatusCode, 200);
    if (cs.fits) {
      EXPECT_FALSE(r->BodyErr);
      EXPECT_EQ(r->Body.size(), static_cast<size_t>(cs.n));
    } else {
      ASSERT_TRUE(r->BodyErr);
      EXPECT_NE(r->BodyErr.Text().find("response body larger than 1000 bytes"), std::string::npos) << r->BodyErr.Text();
      EXPECT_TRUE(r->Body.empty());
      auto [v, jerr] = GetUrlAsJSONWith(*c, url);
      EXPECT_FALSE(v);
      EXPECT_EQ(jerr.Text(), r->BodyErr.Text());
    }
  }
}

TEST_F(HttpClientTest, WholeRequestTimeOut) {
  HttpClientSettings s;
  s.Timeout = 300 * Millisecond;
  auto c = newClient(s);

  // Accepted and never answered: a transport error.
  testutil::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto [r, err] = c->Get(Sprintf("http://127.0.0.1:%d/", silent.Port()));
  EXPECT_FALSE(r);
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto [v, jerr] = GetUrlAsJSONWith(*c, Sprintf("http://127.0.0.1:%d/", silent.Port()));
  EXPECT_FALSE(v);
  EXPECT_TRUE(jerr);

  // Headers came, the body trickles: the answer with the time-out as its body error.
  // (A little longer, so that the headers surely come in time on a busy machine.)
  HttpRequest trickle;
  trickle.URL = base() + "/trickle";
  trickle.Timeout = 1500 * Millisecond;
  t0 = std::chrono::steady_clock::now();
  auto [r2, err2] = c->Do(trickle);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(r2->StatusCode, 200);
  EXPECT_TRUE(r2->BodyErr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // A request's own time-out replaces the client's.
  HttpRequest req;
  req.URL = base() + "/hello?i=t";
  req.Timeout = 5 * Second;
  auto [r3, err3] = c->Do(req);
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_EQ(r3->Body, "hello t");
}

TEST_F(HttpClientTest, CancelAndClose) {
  auto c = newClient();
  auto call = c->Submit(HttpRequest{"GET", base() + "/trickle", {}, "", {}});
  EXPECT_FALSE(call->WaitFor(50 * Millisecond));
  call->Cancel();
  auto [r, err] = call->Wait();
  EXPECT_FALSE(r);
  EXPECT_EQ(err, ErrHttpCanceled);
  call->Cancel();  // no effect once ended
  EXPECT_EQ(call->Wait().second, ErrHttpCanceled);

  // The client goes on working.
  auto done = c->Submit(HttpRequest{"GET", base() + "/hello?i=2", {}, "", {}});
  auto [r2, err2] = done->Wait();
  ASSERT_FALSE(err2) << err2.Text();
  done->Cancel();  // an ended call keeps its result
  EXPECT_EQ(done->Wait().first->Body, "hello 2");

  // Close ends what runs and refuses what comes.
  auto running = c->Submit(HttpRequest{"GET", base() + "/trickle", {}, "", {}});
  c->Close();
  EXPECT_EQ(running->Wait().second, ErrHttpClientClosed);
  EXPECT_EQ(c->Get(base() + "/hello").second, ErrHttpClientClosed);
}

TEST(HttpClientForeignTest, PythonHttpServer404StatusText) {
  if (!testutil::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  testutil::TempDir dir;
  {
    std::ofstream(dir / "list.json") << R"({"code":0,"plugs":[{"id":"a"}]})";
  }
  PeerProcess srv({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.Path(), "0"},
                  "port ([0-9]+)");
  if (srv.Port() == 0) GTEST_SKIP() << "python3 -m http.server did not start: " << srv.Output();
  const std::string base = Sprintf("http://127.0.0.1:%d", srv.Port());
  auto [v, err] = GetUrlAsJSON(base + "/list.json");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.ValueByName("plugs").Count(), 1);
  auto [v2, err2] = GetUrlAsJSON(base + "/missing.json");
  EXPECT_FALSE(v2);
  EXPECT_EQ(err2.Text(), "404 File not found");
}

// Answers of a raw peer: a line break or NUL left inside a header line makes
// the answer malformed (libcurl refuses some of them itself); plain LF line
// ends and tabs are fine.
TEST(HttpClientRawPeerTest, LineBreaksInsideHeaderLines) {
  const std::string ours = "malformed response header line";
  struct Case {
    const char* name;
    std::string head;   // status line and header lines, each with its line end
    std::string why;    // the error after the URL ("*": libcurl's; empty: accepted)
    std::string value;  // X-A of an accepted answer
  } cases[] = {
      {"bare CR inside a value", "HTTP/1.1 200 OK\r\nX-A: one\rInjected: yes\r\n", ours, ""},
      {"CR before the line end", "HTTP/1.1 200 OK\r\nX-A: one\r\r\n", ours, ""},
      {"bare CR in the status line", "HTTP/1.1 200 OK\rX-A: one\r\n", ours, ""},
      {"NUL inside a value", std::string("HTTP/1.1 200 OK\r\nX-A: o\0ne\r\n", 28), "*", ""},
      {"bare CR in a name", "HTTP/1.1 200 OK\r\nX-A\rInjected: one\r\n", "*", ""},
      {"CRLF line ends", "HTTP/1.1 200 OK\r\nX-A: one\r\n", "", "one"},
      {"LF line ends", "HTTP/1.1 200 OK\nX-A: one\n", "", "one"},
      {"a tab inside a value", "HTTP/1.1 200 OK\r\nX-A: one\ttwo\r\n", "", "one\ttwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eol = c.head.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    testutil::RawAnswerPeer peer(c.head + "Content-Length: 2" + eol + eol + "ok");
    ASSERT_NE(peer.Port(), 0);
    const std::string url = Sprintf("http://127.0.0.1:%d/x", peer.Port());
    auto [r, err] = DefaultHttpGet(url);
    if (!c.why.empty()) {
      EXPECT_FALSE(r);
      const std::string prefix = Sprintf("Get %q: ", url);
      EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
      if (c.why != "*") {
        EXPECT_EQ(err.Text(), prefix + c.why);
      }
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Header.Get("X-A"), c.value);
    EXPECT_EQ(r->Body, "ok");
  }
}

// openssl s_server -www with certificates of a CA made here.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::HaveProgram("openssl")) return;
    dir_ = new testutil::TempDir();
    const std::string d = dir_->Path();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    {
      std::ofstream(*dir_ / "ip.ext") << "subjectAltName=IP:127.0.0.1\n";
      std::ofstream(*dir_ / "other.ext") << "subjectAltName=DNS:other.example\n";
    }
    const std::string cmds =
        "cd " + d + " && " + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=ephgate-test-ca && " + "openssl req " + key +
        " -keyout ip.key -out ip.csr -subj /CN=127.0.0.1 && " +
        "openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ip.pem -days 2 -extfile ip.ext "
        "&& " +
        "openssl req " + key + " -keyout other.key -out other.csr -subj /CN=other.example && " +
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
        "-extfile other.ext && " +
        "openssl req -x509 " + key +
        " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1";
    ok_ = std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl cannot make the test certificates here";
  }
  // A TLS server on 127.0.0.1 presenting the named certificate.
  static std::unique_ptr<PeerProcess> serve(const std::string& name) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert",
                                 *dir_ / (name + ".pem"), "-key", *dir_ / (name + ".key")},
        "ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
  }
  static HttpClientSettings trusting() {
    HttpClientSettings s;
    s.CAFile = *dir_ / "ca.pem";
    s.Timeout = 20 * Second;
    return s;
  }

  static testutil::TempDir* dir_;
  static bool ok_;
};
testutil::TempDir* HttpClientTlsTest::dir_ = nullptr;
bool HttpClientTlsTest::ok_ = false;

TEST_F(HttpClientTlsTest, VerifiedAgainstTheConfiguredCA) {
  auto srv = serve("ip");
  if (srv->Port() == 0) GTEST_SKIP() << "openssl s_server did not start: " << srv->Output();
  const std::string url = Sprintf("https://127.0.0.1:%d/", srv->Port());

  auto trusted = newClient(trusting());
  auto [r, err] = trusted->Get(url);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_NE(r->Body.find("s_server"), std::string::npos);

  // The system store does not know the test CA.
  auto [r2, err2] = DefaultHttpGet(url);
  EXPECT_FALSE(r2);
  EXPECT_TRUE(err2);
  auto [v, jerr] = GetUrlAsJSON(url);
  EXPECT_FALSE(v);
  EXPECT_TRUE(jerr);
}

TEST_F(HttpClientTlsTest, UntrustedOrWrongNameFails) {
  for (const char* name : {"self", "other"}) {
    SCOPED_TRACE(name);
    auto srv = serve(name);
    if (srv->Port() == 0) GTEST_SKIP() << "openssl s_server did not start: " << srv->Output();
    auto c = newClient(trusting());
    auto [r, err] = c->Get(Sprintf("https://127.0.0.1:%d/", srv->Port()));
    EXPECT_FALSE(r);
    ASSERT_TRUE(err);
  }
}

TEST(HttpClientSettingsTest, CAFileMustBeReadable) {
  HttpClientSettings s;
  s.CAFile = "/nonexistent/ca.pem";
  auto [c, err] = HttpClient::New(s);
  EXPECT_FALSE(c);
  EXPECT_TRUE(err);
  EXPECT_TRUE(SetDefaultHttpClientSettings(s));
}

// The threaded cases (also run under ThreadSanitizer).
class ConcurrencyHttpClientTest : public HttpClientTest {};

// Many tasks share one client: every answer matches its request, and the
// pool keeps the connections far fewer than the requests.
TEST_F(ConcurrencyHttpClientTest, KeepAlivePool) {
  auto c = newClient();
  auto [before, berr] = c->Get(base() + "/stats");
  ASSERT_FALSE(berr) << berr.Text();
  auto [bv, bperr] = value::NewSVFromBuf(before->Body);
  ASSERT_FALSE(bperr);
  const int64_t conns0 = bv.IntByName("connections", 0);

  constexpr int kTasks = 8, kRequests = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = Sprintf("%d-%d", t, i);
        auto [r, err] = c->Get(base() + "/hello?i=" + id);
        if (!err && r->StatusCode == 200 && r->Body == "hello " + id) good.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(good.load(), kTasks * kRequests);

  auto [after, aerr] = c->Get(base() + "/stats");
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [av, aperr] = value::NewSVFromBuf(after->Body);
  ASSERT_FALSE(aperr);
  const int64_t used = av.IntByName("connections", 0) - conns0;
  EXPECT_LE(used, 4 * kTasks) << "connections for " << kTasks * kRequests << " requests";
}

// Cancels racing the transfers they end: every call ends once, with its
// answer or the cancel error.
TEST_F(ConcurrencyHttpClientTest, CancelRace) {
  auto c = newClient();
  constexpr int kTasks = 4, kRequests = 40;
  std::atomic<int> ended{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        auto call = c->Submit(HttpRequest{"GET", Sprintf("%s/hello?i=%d", base(), i), {}, "", {}});
        if ((i + t) % 2 == 0) call->Cancel();
        auto [r, err] = call->Wait();
        if ((r && r->Body == Sprintf("hello %d", i)) || err == ErrHttpCanceled) ended.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ended.load(), kTasks * kRequests);
  c->Close();
}

// Against the service's own HTTP server, one handler per case.
class HttpClientOwnServerTest : public ::testing::Test {
 protected:
  void SetUp() override { mux_ = std::make_shared<ServeMux>(); }
  void serve() {
    srv_ = std::make_unique<testing::TestServer>(mux_);
    ASSERT_NE(srv_->port, 0);
  }
  std::shared_ptr<ServeMux> mux_;
  std::unique_ptr<testing::TestServer> srv_;
};

TEST_F(HttpClientOwnServerTest, GetUrlAsJSONCases) {
  const auto& cases = jsonCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const JsonCase c = cases[i];
    mux_->HandleFunc(Sprintf("/case/%d", i), [c](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(c.status);
      w.WriteString(c.body);
    });
  }
  serve();
  for (size_t i = 0; i < cases.size(); ++i) checkJsonCase(cases[i], srv_->Url(Sprintf("/case/%d", i)));
}

TEST_F(HttpClientOwnServerTest, PostArrivesByteForByte) {
  const std::string ctype = "application/x-ephgate; charset=gbk";
  const std::string body = std::string("{\"k\":\"\xe4\xb8\xad\"}\0\r\n\xff", 14) + std::string(70000, 'b');
  mux_->HandleFunc("/post", [&](ResponseWriter& w, Request& r) {
    auto [got, err] = ReadAll(r.Body());
    const bool same = !err && r.Method == "POST" && r.Header.Get("Content-Type") == ctype &&
                      std::string(got.begin(), got.end()) == body;
    w.WriteHeader(same ? 200 : 400);
    w.WriteString(same ? "same" : "different");
  });
  serve();
  auto [r, err] = DefaultHttpPost(srv_->Url("/post"), ctype, body);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(r->Body, "same");
}

// Many tasks share one client against our server: every answer matches its
// request, and the server sees far fewer connections than requests.
class ConcurrencyHttpClientOwnServerTest : public HttpClientOwnServerTest {};

TEST_F(ConcurrencyHttpClientOwnServerTest, KeepAlivePool) {
  std::mutex mu;
  std::set<std::string> peers;
  mux_->HandleFunc("/hello", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      peers.insert(r.RemoteAddr);
    }
    w.WriteString("hello " + r.Query().Get("i"));
  });
  serve();
  auto c = newClient();
  constexpr int kTasks = 8, kRequests = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = Sprintf("%d-%d", t, i);
        auto [r, err] = c->Get(srv_->Url("/hello?i=" + id));
        if (!err && r->StatusCode == 200 && r->Body == "hello " + id) good.fetch_add(1);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(good.load(), kTasks * kRequests);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_LE(peers.size(), static_cast<size_t>(4 * kTasks)) << "connections for " << kTasks * kRequests << " requests";
  EXPECT_GE(peers.size(), 1u);
}

}  // namespace
}  // namespace ephgate::net
