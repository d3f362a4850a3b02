#include "net/http/header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/http/request.h"

namespace ephgate::net {
namespace {

TEST(HttpHeader, CanonicalKeys) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-real-ip", "X-Real-Ip"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"-a-", "-A-"},
      {"a--b", "A--B"},
      {"", ""},
      {"bad key", "bad key"},
      {"bad:key", "bad:key"},
      {"ümlaut", "ümlaut"},
      {"www-authenticate", "Www-Authenticate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
    // Stored and looked up by either spelling.
    Header h;
    h.Add(c.in, "v");
    EXPECT_NE(h.RawValues(c.want), nullptr) << c.in;
    EXPECT_EQ(h.Get(c.in), "v") << c.in;
    EXPECT_TRUE(h.Has(c.want)) << c.in;
  }
  // A key longer than a lookup canonicalises in place.
  const std::string lower = "x-" + std::string(100, 'k'), upper = "X-" + std::string(100, 'K');
  Header h;
  h.Add(upper, "v");
  EXPECT_EQ(h.Get(lower), "v");
  EXPECT_EQ(h.Values(upper).size(), 1u);
  h.Del(lower);
  EXPECT_TRUE(h.Empty());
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

// A header that takes its new entries from a spare (an answer's, refilled for
// each answer) holds after Set and Add exactly what a plain header holds:
// nothing of an earlier round's values, whichever entry a key gets.
TEST(HttpHeader, SetAndAddFromSpareAsPlain) {
  struct Op {
    bool set;
    std::string key, value;
  };
  const std::vector<std::vector<Op>> rounds = {
      {{false, "x-multi", "a"}, {false, "X-Multi", "b"}, {true, "content-type", "text/html"}, {true, "etag", "1"}},
      {{true, "X-Other", "o"}, {true, "x-other", "p"}, {false, "x-multi", "c"}, {true, "bad key", "v"}},
      {{true, "Content-Type", "application/json; charset=utf-8, and a long tail"}, {true, "Content-Type", ""}},
      {},
      {{false, "Etag", "2"}, {true, "etag", "3"}, {false, "ETAG", "4"}},
  };
  Header::Spare spare;
  Header h;
  h.TakeEntriesFrom(&spare);
  for (const auto& ops : rounds) {
    h.ClearInto(spare);
    Header want;
    for (const auto& op : ops) {
      if (op.set) {
        want.Set(op.key, op.value);
        h.Set(op.key, op.value);
      } else {
        want.Add(op.key, op.value);
        h.Add(op.key, op.value);
      }
    }
    EXPECT_EQ(h, want) << h.WireText() << "--\n" << want.WireText();
  }
  // A copy is a plain header: its entries come from no spare.
  Header copy = h;
  h.ClearInto(spare);
  const size_t kept = spare.size();
  copy.Set("x-new", "v");
  EXPECT_EQ(spare.size(), kept);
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

// Fields handed over as a server's parsed request: key and value in order.
class Fields final : public Header::Source {
 public:
  explicit Fields(std::vector<std::pair<std::string, std::string>> f) : f_(std::move(f)) {}
  void Fill(AddFn add, void* to) const override {
    fills++;
    for (const auto& [k, v] : f_) add(to, k, v);
  }
  mutable std::atomic<int> fills{0};

 private:
  std::vector<std::pair<std::string, std::string>> f_;
};

// A header filled later holds, whatever its first use, what Add of the same
// fields gives (canonical keys, values in order), filled once; what it held
// before and what was asked of it before its first use are not lost or kept.
TEST(HttpHeader, FilledOnFirstUseAsAdded) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"host", "h"}, {"accept", "1"}, {"ACCEPT", "2"}, {"x-long-field-name-beyond-sso", "v"}, {"bad key", "b"}};
  Header added;
  for (const auto& [k, v] : fields) added.Add(k, v);
  struct Case {
    const char* name;
    std::function<void(Header& h, Header& want)> use;
  };
  const std::vector<Case> cases = {
      {"Get", [](Header& h, Header& want) { EXPECT_EQ(h.Get("accept"), want.Get("Accept")); }},
      {"Values", [](Header& h, Header&) { EXPECT_EQ(h.Values("Accept"), (Header::ValueList{"1", "2"})); }},
      {"Has long key", [](Header& h, Header&) { EXPECT_TRUE(h.Has("X-LONG-field-name-beyond-sso")); }},
      {"Len", [](Header& h, Header& want) { EXPECT_EQ(h.Len(), want.Len()); }},
      {"iterate",
       [](Header& h, Header& want) { EXPECT_TRUE(std::equal(h.begin(), h.end(), want.begin(), want.end())); }},
      {"Set", [](Header& h, Header& want) { h.Set("Host", "new"), want.Set("Host", "new"); }},
      {"Add", [](Header& h, Header& want) { h.Add("accept", "3"), want.Add("accept", "3"); }},
      {"Del", [](Header& h, Header& want) { h.Del("HOST"), want.Del("Host"); }},
      {"copy", [](Header& h, Header& want) { EXPECT_EQ(Header(h), want); }},
      {"move",
       [](Header& h, Header& want) {
         h = Header(std::move(h));
         (void)want;
       }},
      {"assign from",
       [](Header& h, Header& want) {
         Header other;
         other = h;
         EXPECT_EQ(other, want);
       }},
      {"WireText", [](Header& h, Header& want) { EXPECT_EQ(h.WireText(), want.WireText()); }},
  };
  Header::Spare spare;
  for (const auto& c : cases) {
    Fields src(fields);
    Header h;
    h.Set("X-Before", "gone");  // what it held goes
    h.FillLater(&src, &spare);
    Header want = added;
    c.use(h, want);
    EXPECT_EQ(h, want) << c.name;
    EXPECT_EQ(src.fills.load(), 1) << c.name;
  }
  // Emptied or assigned before its first use, it is never filled.
  for (int way = 0; way < 3; way++) {
    Fields src(fields);
    Header h;
    h.FillLater(&src, &spare);
    if (way == 0) h.ClearInto(spare);
    if (way == 1) h.Clear();
    if (way == 2) h = Header();
    EXPECT_TRUE(h.Empty()) << way;
    EXPECT_EQ(src.fills.load(), 0) << way;
  }
}

// Threads that read a header still to be filled all see it whole, filled once.
TEST(ConcurrencyHttpHeader, FirstReadsAtOnceFillOnce) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (int i = 0; i < 50; i++) fields.emplace_back("x-f" + std::to_string(i), std::to_string(i));
  Header::Spare spare;
  for (int round = 0; round < 50; round++) {
    Fields src(fields);
    Header h;
    h.FillLater(&src, &spare);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        const std::string k = "X-F" + std::to_string(t * 10);
        if (h.Get(k) != std::to_string(t * 10) || h.Len() != 50) wrong++;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(src.fills.load(), 1);
    h.ClearInto(spare);
  }
}

}  // namespace
}  // namespace ephgate::net
