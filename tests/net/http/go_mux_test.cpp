#include "net/http/go_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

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

// Per pattern: the change started last (begun) and the one finished last
// (done); change i registers a handler answering i when odd, removes the
// pattern when even.
struct alignas(64) RouteProgress {
  std::atomic<int64_t> begun{0};
  std::atomic<int64_t> done{0};
};

// A request routed after a registration returned is served by the new
// handler; one routed after a removal returned gets 404. Checked for an exact
// path and a prefix while requests are routed on other threads.
TEST(ConcurrencyGoHttpServeMux, RouteChangeSeenByTheNextRequest) {
  auto m = NewGoHttpServeMux("/vis");
  m->RegisterHandler("/other/", tag("other"));
  constexpr int64_t kChanges = 1500;
  const std::string patterns[2] = {"/exact", "/tree/"};
  const std::string targets[2] = {"/vis/exact", "/vis/tree/leaf"};
  RouteProgress progress[2];
  std::atomic<int> writing{2};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      for (int64_t i = 1; i <= kChanges; ++i) {
        progress[k].begun.store(i);
        if (i % 2) {
          EXPECT_TRUE(m->RegisterHandler(patterns[k], tag(std::to_string(i))));
        } else {
          m->UnRegisterHandleFunc(patterns[k]);
        }
        progress[k].done.store(i);
      }
      writing.fetch_sub(1);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int64_t n = r; writing.load() > 0; ++n) {
        const int k = int(n % 2);
        const int64_t done = progress[k].done.load();
        auto [code, body] = serve(DefaultServeMux(), targets[k]);
        const int64_t begun = progress[k].begun.load();
        if (code == 200) {
          const int64_t got = std::stoll(body);
          if (got < done || got > begun) bad.fetch_add(1);
        } else if (code != 404 || (done % 2 == 1 && begun == done)) {
          bad.fetch_add(1);
        }
        if (serve(DefaultServeMux(), "/vis/other/x").first != 200) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const auto& t : targets) EXPECT_EQ(serve(DefaultServeMux(), t).first, 404) << t;
}

// One thread registers a prefix over and over while another removes it:
// whatever the order, after one more removal the prefix is gone from the map
// and from the list alike, and a new registration serves its own handler.
TEST(ConcurrencyGoHttpServeMux, RacingRegisterAndRemoveLeaveNoStaleRoute) {
  auto m = NewGoHttpServeMux("/race");
  constexpr int kRounds = 20000;
  std::barrier start(2);
  std::thread adder([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) m->RegisterHandler("/p/", tag("stale"));
  });
  std::thread remover([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) m->UnRegisterHandleFunc("/p/");
  });
  adder.join();
  remover.join();
  m->UnRegisterHandleFunc("/p/");
  EXPECT_EQ(serve(DefaultServeMux(), "/race/p/x").first, 404);
  ASSERT_TRUE(m->RegisterHandler("/p/", tag("fresh")));
  EXPECT_EQ(serve(DefaultServeMux(), "/race/p/x").second, "fresh /p/x");
}

}  // namespace
}  // namespace ephgate::net
