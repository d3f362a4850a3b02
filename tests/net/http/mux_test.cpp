#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "net/http/response_recorder.h"
#include "net/http/server.h"

namespace ephgate::net {
namespace {

HandlerPtr muxTag(const std::string& name) {
  return MakeHandler([name](ResponseWriter& w, Request&) { w.WriteString(name); });
}

std::pair<int, std::string> muxServe(ServeMux& m, const std::string& target) {
  auto r = NewRequest("GET", target);
  ResponseRecorder rec;
  m.ServeHTTP(rec, *r);
  return {rec.Code(), rec.Body()};
}

// The longest subtree wins whatever the order of registration; an exact
// pattern wins over every subtree.
TEST(ServeMux, LongestSubtreeWinsInAnyRegistrationOrder) {
  ServeMux m;
  m.Handle("/a/", muxTag("a/"));
  m.Handle("/a/b/c/", muxTag("a/b/c/"));
  m.Handle("/", muxTag("root"));
  m.Handle("/a/b/", muxTag("a/b/"));
  m.Handle("/a/b/x", muxTag("exact"));
  m.Handle("/z/", muxTag("z/"));
  struct {
    const char* target;
    const char* body;
  } cases[] = {
      {"/a/b/c/d", "a/b/c/"}, {"/a/b/c/", "a/b/c/"}, {"/a/b/y", "a/b/"}, {"/a/b/x", "exact"},
      {"/a/q", "a/"},         {"/q", "root"},        {"/z/1", "z/"},
  };
  for (const auto& c : cases) EXPECT_EQ(muxServe(m, c.target).second, c.body) << c.target;
  EXPECT_EQ(muxServe(m, "/a/b/c").first, 301);  // only the subtree: redirected
  EXPECT_ANY_THROW(m.Handle("/a/b/", muxTag("again")));
  EXPECT_ANY_THROW(m.Handle("/a/b/x", muxTag("again")));
}

// Patterns registered while requests are routed: each is served by every
// request routed after its Handle returned, and the earlier ones stay served.
TEST(ConcurrencyServeMux, PatternServedOnceHandleReturned) {
  ServeMux m;
  m.Handle("/", muxTag("root"));
  constexpr int kPatterns = 300;
  std::atomic<int> done{0};
  std::atomic<int64_t> bad{0};
  std::thread writer([&] {
    for (int i = 1; i <= kPatterns; ++i) {
      // Subtrees of growing and falling lengths, so that entries go in at
      // the front, the middle and the end of the list.
      const std::string pad(size_t(i % 17), 'x');
      m.Handle("/t" + pad + std::to_string(i) + "/", muxTag("t" + std::to_string(i)));
      m.Handle("/e" + std::to_string(i), muxTag("e" + std::to_string(i)));
      done.store(i);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int64_t n = r; done.load() < kPatterns; ++n) {
        const int upto = done.load();
        if (upto == 0) continue;
        const int i = int(n % upto) + 1;
        const std::string pad(size_t(i % 17), 'x');
        if (muxServe(m, "/t" + pad + std::to_string(i) + "/leaf").second != "t" + std::to_string(i)) bad.fetch_add(1);
        if (muxServe(m, "/e" + std::to_string(i)).second != "e" + std::to_string(i)) bad.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ephgate::net
