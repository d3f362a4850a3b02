#include "net/http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/http/request.h"

namespace ephgate::net {
namespace {

TEST(HttpHeader, CanonicalKeys) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"}, {"x-real-ip", "X-Real-Ip"},
      {"x-forwarded-for", "X-Forwarded-For"}, {"etag", "Etag"}, {"-a-", "-A-"}, {"a--b", "A--B"},
      {"", ""}, {"bad key", "bad key"}, {"bad:key", "bad:key"}, {"ümlaut", "ümlaut"}, {"www-authenticate", "Www-Authenticate"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HttpHeader, PresentEmptyIsNotAbsent) {
  Header h;
  EXPECT_FALSE(h.Has("X-Empty"));
  h.Set("x-empty", "");
  EXPECT_TRUE(h.Has("X-Empty"));
  EXPECT_EQ(h.Get("X-EMPTY"), "");
  EXPECT_EQ(h.Values("x-empty").size(), 1u);
  h.SetValues("X-None", {});
  EXPECT_TRUE(h.Has("x-none"));
  EXPECT_EQ(h.Get("x-none"), "");
  h.Del("x-empty");
  EXPECT_FALSE(h.Has("X-Empty"));
  EXPECT_TRUE(h.Values("X-Empty").empty());
}

TEST(HttpHeader, MultiValuesKeepOrder) {
  Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  h.Add("ACCEPT", "c");
  EXPECT_EQ(h.Get("accept"), "a");
  EXPECT_EQ(h.Values("Accept"), (Header::ValueList{"a", "b", "c"}));
  h.Set("accept", "z");
  EXPECT_EQ(h.Values("Accept"), (Header::ValueList{"z"}));
  EXPECT_EQ(h.Len(), 1u);
}

TEST(HttpHeader, WireTextNeverSplitsALine) {
  Header h;
  h.Set("B", "2");
  h.Add("A", "1");
  h.Add("A", "x\r\nInjected: yes");
  EXPECT_EQ(h.WireText(), "A: 1\r\nA: x  Injected: yes\r\nB: 2\r\n");
}

TEST(HttpHeader, RawAccessKeepsSpelling) {
  Header h;
  h.RawSet("lower-case", {"v"});
  EXPECT_FALSE(h.Has("Lower-Case"));
  ASSERT_NE(h.RawValues("lower-case"), nullptr);
  EXPECT_EQ(h.RawValues("lower-case")->front(), "v");
}

// A header emptied into spare and filled again from it holds exactly what Add
// gives; spare keeps a few small entries only.
TEST(HttpHeader, RefilledFromSpareAsAdded) {
  const std::string longValue(600, 'v');
  struct Field {
    std::string key, value;
  };
  const std::vector<std::vector<Field>> rounds = {
      {{"host", "a"}, {"user-agent", "curl/8"}, {"accept", "*/*"}, {"x-long", longValue}},
      {{"ACCEPT", "text/html"}, {"accept", "x"}, {"bad key", "v"}, {"content-type", "t"}, {"x-long", longValue}},
      {},
      {{"host", "b"}},
  };
  Header::Spare spare;
  Header h;
  for (const auto& fields : rounds) {
    h.ClearInto(spare);
    EXPECT_TRUE(h.Empty());
    Header want;
    for (const auto& f : fields) {
      want.Add(f.key, f.value);
      h.AddFrom(spare, f.key, f.value);
    }
    EXPECT_EQ(h, want);
    EXPECT_EQ(h.Get("Accept"), want.Get("accept"));
  }
  // The large entry is never kept; the others are, up to the bound.
  h.ClearInto(spare);
  EXPECT_EQ(spare.size(), 3u);
  for (int i = 0; i < 40; i++) h.AddFrom(spare, "x-field-" + std::to_string(i), "v");
  EXPECT_EQ(h.Len(), 40u);
  h.ClearInto(spare);
  EXPECT_EQ(spare.size(), 16u);
}

// Storage the size of a peer's header fields never stays with the spares:
// not that of a long key given again (its spare took the key before the
// key was found), nor that of a long method in a reset request.
TEST(HttpHeader, SparesStaySmallWhateverThePeerSent) {
  const std::string longKey = "X-" + std::string(4000, 'k');
  auto spareBytes = [](const Header::Spare& spare) {
    size_t most = 0;
    for (const auto& n : spare) {
      size_t b = n.key().capacity();
      for (const auto& v : n.mapped()) b += v.capacity();
      most = std::max(most, b);
    }
    return most;
  };
  Header::Spare spare;
  Header h;
  for (int i = 0; i < 20; i++) h.Add("x-field-" + std::to_string(i), "v");
  h.ClearInto(spare);
  ASSERT_EQ(spare.size(), 16u);
  for (int round = 0; round < 20; round++) {
    for (int i = 0; i < 8; i++) h.AddFrom(spare, longKey + std::to_string(i), "v");
    for (int i = 0; i < 8; i++) h.AddFrom(spare, longKey + std::to_string(i), "w");
    EXPECT_EQ(h.Values(longKey + "0"), (Header::ValueList{"v", "w"}));
    h.ClearInto(spare);
    EXPECT_LE(spareBytes(spare), 512u) << "round " << round;
  }

  Request r;
  r.Method = std::string(4000, 'M');
  r.Reset();
  EXPECT_EQ(r.Method, "GET");
  EXPECT_LE(r.Method.capacity(), 512u);
}

}  // namespace
}  // namespace ephgate::net
