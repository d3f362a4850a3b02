#include "plugin/plg_http_rec.h"

#include <gtest/gtest.h>

#include "net/http/request.h"
#include "net/http/response_recorder.h"
#include "plugin/capabilities.h"

using namespace ephgate;
using namespace ephgate::plugin;

namespace {

TEST(PlgHttpRec, NewRecordAnswersCompactEscapedJSONWithoutCrossOriginHeaders) {
  auto req = net::NewRequest("GET", "/plug/p1/do?name=a%E5%90%8D");
  net::ResponseRecorder w;
  auto rec = NewPlgHttpRec(&w, req.get());
  ASSERT_TRUE(rec->Resp);
  EXPECT_TRUE(rec->EncodeJSONEscape);
  EXPECT_TRUE(rec->PlugPath.empty());
  EXPECT_TRUE(rec->UriAction.empty());
  EXPECT_FALSE(rec->BeforeResponse);
  EXPECT_FALSE(rec->DAO);
  ASSERT_FALSE(rec->CheckDecodeBody());
  EXPECT_EQ(rec->QryAsString("name", ""), "a名");
  rec->ResponseJSONValues("code", 0, "msg", rec->QryAsString("name", ""));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), R"({"code":0,"msg":"a\u540D"})");
  EXPECT_TRUE(w.Result().Get("Access-Control-Allow-Origin").empty());
  rec->ResponseText("second");  // one answer per record
  EXPECT_EQ(w.Body(), R"({"code":0,"msg":"a\u540D"})");
}

TEST(PlgHttpRec, OwnBeforeResponseSlotIsSeparate) {
  PlgHttpRec rec;
  rec.BeforeResponse = [] { return true; };
  EXPECT_TRUE(rec.BeforeResponse);
  EXPECT_FALSE(rec.net::HttpRec::BeforeResponse);
}

TEST(PlgHttpRec, CloseFreesValuesAndDataAccessOnceAndTwiceIsHarmless) {
  auto req = net::NewRequest("POST", "/plug/p1", R"({"a":1})");
  req->Header.Set("Content-Type", "application/json");
  net::ResponseRecorder w;
  PlgHttpRec rec(&w, req.get());
  ASSERT_FALSE(rec.CheckDecodeBody());
  ASSERT_TRUE(rec.Req);
  rec.Resp.SetKeyValues("k", 1);
  value::SuperValue kept = rec.Resp;  // a handle a hook kept
  int dropped = 0;
  rec.DAO = std::shared_ptr<db::DAOHelper>(static_cast<db::DAOHelper*>(nullptr), [&](db::DAOHelper*) { ++dropped; });
  rec.Close();
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(rec.DAO);
  EXPECT_FALSE(rec.Req);
  EXPECT_FALSE(rec.Resp);
  rec.Close();
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(rec.Req);
  EXPECT_FALSE(rec.Resp);
  // Answering after Close writes null rather than failing.
  rec.ResponseAsJSON();
  EXPECT_EQ(w.Body(), "null");
  (void)kept;
}

// A hook receives the record the handler made, path fields included.
struct DoHook : IHttpDo {
  std::string seen;
  HttpHookResult OnHttpDo(PlgHttpRec& rec) override {
    seen = rec.PlugPath + "|" + rec.UriAction + "|" + rec.QryAsString("x", "");
    return {};
  }
};

TEST(PlgHttpRec, HooksSeeThePathFields) {
  auto req = net::NewRequest("GET", "/plug/p1/Do/more?x=1");
  net::ResponseRecorder w;
  auto rec = NewPlgHttpRec(&w, req.get());
  rec->PlugPath = "/Do/more";
  rec->UriAction = "Do";
  ASSERT_FALSE(rec->CheckDecodeBody());
  DoHook hook;
  IHttpDo& cap = hook;
  cap.OnHttpDo(*rec);
  EXPECT_EQ(hook.seen, "/Do/more|Do|1");
  rec->Close();
}

}  // namespace
