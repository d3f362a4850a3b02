#include "net/http/go_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/panic.h"
#include "net/http/response_recorder.h"
#include "utils/panic_capture.h"

namespace ephgate::net {
namespace {

HandlerPtr tag(const std::string& name) {
  return MakeHandler([name](ResponseWriter& w, Request& r) { w.WriteString(name + " " + r.URL.Path); });
}

std::pair<int, std::string> serve(Handler& h, const std::string& target) {
  auto r = NewRequest("GET", target);
  ResponseRecorder rec;
  h.ServeHTTP(rec, *r);
  return {rec.Code(), rec.Body()};
}

TEST(GoHttpServeMux, RoutesExactThenLongestPrefix) {
  auto m = NewGoHttpServeMux("/routes");
  ASSERT_TRUE(m->RegisterHandler("/plug/", tag("plug/")));
  ASSERT_TRUE(m->RegisterHandler("/plug/status", tag("status")));
  ASSERT_TRUE(m->RegisterHandler("/a/", tag("a/")));
  ASSERT_TRUE(m->RegisterHandler("/a/b/", tag("a/b/")));
  struct {
    const char* target;
    int code;
    const char* body;
  } cases[] = {
      {"/routes/plug/status", 200, "status /plug/status"},
      {"/routes/plug/abc", 200, "plug/ /plug/abc"},
      {"/routes/plug/", 200, "plug/ /plug/"},
      {"/routes/plug", 404, "404 page not found\n"},
      {"/routes/a/b/c", 200, "a/b/ /a/b/c"},
      {"/routes/a/c", 200, "a/ /a/c"},
      {"/routes/zzz", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto [code, body] = serve(DefaultServeMux(), c.target);
    EXPECT_EQ(code, c.code) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
}

TEST(GoHttpServeMux, RegistrationRules) {
  auto m = NewGoHttpServeMux("/reg/");
  EXPECT_EQ(m->PrefixPattern(), "/reg");
  EXPECT_FALSE(m->RegisterHandler("", tag("x")));
  EXPECT_TRUE(m->RegisterHandler("/p", tag("first")));
  EXPECT_FALSE(m->RegisterHandler("/p", tag("second")));
  EXPECT_EQ(serve(DefaultServeMux(), "/reg/p").second, "first /p");
  m->UnRegisterHandleFunc("/p");
  EXPECT_EQ(serve(DefaultServeMux(), "/reg/p").first, 404);
  EXPECT_TRUE(m->RegisterHandler("/p", tag("again")));
  EXPECT_EQ(serve(DefaultServeMux(), "/reg/p").second, "again /p");
  m->UnRegisterHandleFunc("/unknown");
  m->UnRegisterHandleFunc("");
  // Prefix removal keeps the others.
  ASSERT_TRUE(m->RegisterHandler("/x/", tag("x/")));
  ASSERT_TRUE(m->RegisterHandler("/y/", tag("y/")));
  m->UnRegisterHandleFunc("/x/");
  EXPECT_EQ(serve(DefaultServeMux(), "/reg/x/1").first, 404);
  EXPECT_EQ(serve(DefaultServeMux(), "/reg/y/1").second, "y/ /y/1");
}

TEST(GoHttpServeMux, PanicAnswers500) {
  std::vector<std::string> dumped;
  utils::SetPanicHook([&](const Any& v, const AnyList& extras) {
    dumped.push_back(Sprintf("%v|%v", v, extras));
    return true;
  });
  AtExit unhook{[] { utils::SetPanicHook({}); }};
  auto m = NewGoHttpServeMux("/boom");
  m->RegisterHandleFunc("/p", [](ResponseWriter&, Request&) { Panic(Any("boom")); });
  auto [code, body] = serve(DefaultServeMux(), "/boom/p");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(body, "500 Internal Server Error\n");
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0], "boom|[/p]");
}

TEST(GoHttpServeMux, DefaultMapMadeOnce) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([] { CheckDefaultHttpServeMux(); });
  for (auto& t : ts) t.join();
  auto m = DefaultHttpHandleMap();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsRootPattern());
  HandleFunc("/default-made-once", [](ResponseWriter& w, Request&) { w.WriteString("ok"); });
  EXPECT_EQ(serve(DefaultServeMux(), "/default-made-once").second, "ok");
  UnHandle("/default-made-once");
  EXPECT_EQ(serve(DefaultServeMux(), "/default-made-once").first, 404);
}

TEST(ConcurrencyGoHttpServeMux, RegisterWhileServing) {
  auto m = NewGoHttpServeMux("/conc");
  m->RegisterHandler("/stable/", tag("stable"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; i++) {
      std::string p = "/dyn" + std::to_string(i % 7) + "/";
      m->RegisterHandler(p, tag(p));
      m->UnRegisterHandleFunc(p);
    }
    stop = true;
  });
  int n = 0;
  while (!stop && n < 100000) {
    auto [code, body] = serve(DefaultServeMux(), "/conc/stable/x");
    ASSERT_EQ(code, 200);
    n++;
  }
  writer.join();
}

}  // namespace
}  // namespace ephgate::net
