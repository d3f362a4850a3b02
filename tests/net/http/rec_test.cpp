#include "net/http/rec.h"

#include <gtest/gtest.h>

#include "base/panic.h"

#include "net/http/response_recorder.h"

namespace ephgate::net {
namespace {

using namespace ephgate::value;

struct Fixture {
  explicit Fixture(const std::string& target, const std::string& body = "", const std::string& ctype = "") {
    req = NewRequest(body.empty() ? "GET" : "POST", target, body);
    if (!ctype.empty()) req->Header.Set("Content-Type", ctype);
    rec = std::make_unique<HttpRec>(&w, req.get());
    rec->Resp = NewSVObject();
  }
  std::unique_ptr<Request> req;
  ResponseRecorder w;
  std::unique_ptr<HttpRec> rec;
};

TEST(HttpRec, ParameterPrecedence) {
  Fixture f("/x?id=7&n=7&s=abc&big=2147483648&blank=+5&hex=0x10&neg=-2147483648",
            R"({"id":"","n":5,"only":"b","d":{"e":3}})", "APPLICATION/JSON; charset=utf-8");
  ASSERT_FALSE(f.rec->CheckDecodeBody());
  EXPECT_EQ(f.rec->QryAsString("id", "def"), "");  // a body member, even empty, wins for texts
  EXPECT_EQ(f.rec->QryAsString("s", "def"), "abc");
  EXPECT_EQ(f.rec->QryAsString("only", "def"), "b");
  EXPECT_EQ(f.rec->QryAsString("none", "def"), "def");
  EXPECT_EQ(f.rec->QryAsInt("n", 0), 7);  // the URL wins for numbers
  EXPECT_EQ(f.rec->QryAsInt("d.e", 0), 3);
  EXPECT_EQ(f.rec->QryAsInt("big", -1), -1);
  EXPECT_EQ(f.rec->QryAsInt("blank", -1), -1);  // " 5"
  EXPECT_EQ(f.rec->QryAsInt("neg", 0), INT32_MIN);
  EXPECT_EQ(f.rec->QryAsInt64("hex", 0), 16);
  EXPECT_EQ(f.rec->QryAsInt64("big", 0), 2147483648LL);
  EXPECT_DOUBLE_EQ(f.rec->QryAsFloat64("d.e", 0), 3.0);
  Fixture g("/x?id=7");
  ASSERT_FALSE(g.rec->CheckDecodeBody());
  EXPECT_EQ(g.rec->QryAsString("id", ""), "7");
}

TEST(HttpRec, BoolTexts) {
  Fixture f("/?a=%E6%98%AF&b=True&c=yes&d=1&e=TRUE&f=no");
  struct {
    const char* key;
    bool want;
  } cases[] = {{"a", true}, {"b", false}, {"c", true}, {"d", true}, {"e", true}, {"f", false}};
  for (const auto& c : cases) EXPECT_EQ(f.rec->QryAsBool(c.key, !c.want ? true : false), c.want) << c.key;
  EXPECT_TRUE(f.rec->QryAsBool("absent", true));
  EXPECT_FALSE(f.rec->QryAsBool("absent", false));
}

TEST(HttpRec, RemoveAndDates) {
  Fixture f("/?t=2021-03-04%2005:06:07", R"({"k":"v","a.b":"x"})", "application/json");
  EXPECT_FALSE(f.rec->CheckDecodeBody());
  EXPECT_EQ(f.rec->QryAsStringEx("k", "", true), "v");
  EXPECT_FALSE(f.rec->Req.Exists("k"));
  Time t = f.rec->QryAsDateTime("t", Time());
  EXPECT_EQ(t.Year(), 2021);
  EXPECT_EQ(t.Hour(), 5);
}

TEST(HttpRec, FormBodyStaysUndecoded) {
  Fixture f("/", "a=1&b=2", "application/x-www-form-urlencoded");
  EXPECT_FALSE(f.rec->CheckDecodeBody());
  EXPECT_TRUE(f.rec->Req.IsObject());
  EXPECT_EQ(f.rec->Req.Count(), 0);
  EXPECT_TRUE(f.rec->BodyBuf.empty());
}

TEST(HttpRec, OneShotAnswers) {
  Fixture f("/");
  int after = 0;
  f.rec->AfterResponse = [&] { after++; };
  f.rec->ResponseCodeAndMsg(0, "ok");
  f.rec->ResponseCodeAndMsg(1, "again");
  f.rec->ResponseText("more");
  f.rec->ResponseAsJSON();
  EXPECT_EQ(f.w.Result().Get("Content-Type"), "application/json");
  EXPECT_EQ(f.w.Body(), "{\r\n  \"code\":0,\r\n  \"msg\":\"ok\"\r\n}");
  EXPECT_EQ(after, 1);

  Fixture g("/");
  g.rec->ResponseJSONValues(5);  // one value of another kind: an empty answer
  g.rec->ResponseText("refused");
  EXPECT_EQ(g.w.Body(), "");

  Fixture h("/");
  h.rec->EncodeJSONEscape = true;
  int hAfter = 0;
  h.rec->AfterResponse = [&] { hAfter++; };
  h.rec->OnBeforeResponseFunc = [](HttpRec&) { return false; };
  h.rec->ResponseJSONValues();
  EXPECT_EQ(h.w.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(h.w.Body(), "");
  EXPECT_EQ(hAfter, 1);

  Fixture k("/");
  int kAfter = 0;
  k.rec->AfterResponse = [&] { kAfter++; };
  k.rec->OnBeforeResponseFunc = [](HttpRec&) { return false; };
  const uint8_t b[] = {'x'};
  k.rec->ResponseBuf(b);
  EXPECT_EQ(k.w.Body(), "");
  EXPECT_EQ(kAfter, 0);

  Fixture m("/");
  m.rec->WriteText("a");
  m.rec->WriteText("b");
  m.rec->ResponseText("c");
  m.rec->WriteText("d");
  EXPECT_EQ(m.w.Body(), "abc");

  HttpRec empty;
  empty.ResponseCodeAndMsg(1, "x");
  EXPECT_EQ(empty.RespFlag.load(), 0);
  int emptyAfter = 0;
  empty.AfterResponse = [&] { emptyAfter++; };
  empty.ResponseAsJSON();
  EXPECT_EQ(empty.RespFlag.load(), 1);
  EXPECT_EQ(emptyAfter, 1);
}

TEST(HttpRec, OddPairsStop) {
  Fixture f("/");
  EXPECT_THROW(f.rec->ResponseJSONValues("a", 1, "b"), PanicError);
}

TEST(HttpRec, CycleListLimits) {
  utils::SyncCycleList list;
  for (const char* s : {"one", "", "two <script>", "three", "four"}) list.Push(std::string(s));
  struct {
    int limit;
    const char* filter;
    const char* want;
  } cases[] = {
      {0, "", "four\nthree\ntwo <script>\none\n"},
      {3, "", "four\nthree\ntwo <script>\n"},
      {-1, "", "four\n"},
      {0, "t", "three\ntwo <script>\n"},
      {0, "zz", ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    ResponseCycleList(&w, list, c.filter, c.limit);
    EXPECT_EQ(w.Body(), c.want) << c.limit << c.filter;
    // The type is sniffed from the lines; "Context-Type" is the deliberate extra header.
    EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Result().Get("Context-Type"), "text/html; charset=utf-8");
  }
}

TEST(HttpRec, ClientAddress) {
  auto r = NewRequest("GET", "/");
  r->RemoteAddr = "10.0.0.5:4000";
  r->Header.Set("X-Forwarded-For", "1.2.3.4, 5.6.7.8");
  r->Header.Set("X-Real-Ip", " 9.9.9.9 ");
  EXPECT_EQ(GetHttpClientAddr(*r), "10.0.0.5:4000");  // not a trusted proxy
  SetTrustedProxies({"10.0.0.5"});
  EXPECT_EQ(GetHttpClientAddr(*r), "1.2.3.4");
  r->Header.Set("X-Forwarded-For", ",1.2.3.4");
  EXPECT_EQ(GetHttpClientAddr(*r), "9.9.9.9");
  r->Header.Del("X-Forwarded-For");
  r->Header.Del("X-Real-Ip");
  EXPECT_EQ(GetHttpClientAddr(*r), "10.0.0.5:4000");
  SetTrustedProxies({});
}

TEST(HttpRec, FreeHelpers) {
  ResponseRecorder w;
  AllowCrossAccessSet(&w);
  ResponseJSONValues(&w, "a", 1, "b", "x");
  EXPECT_EQ(w.Body(), "{\"a\":1,\"b\":\"x\"}");
  EXPECT_EQ(w.Result().Get("Access-Control-Allow-Origin"), "*");
  Header h;
  h.Set("A", "1");
  h.Add("b", "2");
  h.Add("b", "3");
  EXPECT_EQ(GetRequestHeaderAsString(h, ":", "\r\n"), "A:[1]\r\nB:[2 3]\r\n");
  AllowCrossAccessSet(nullptr);
  ResponseJSON2(nullptr, NewSVObject());
}

}  // namespace
}  // namespace ephgate::net
