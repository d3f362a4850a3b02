// The fallback logger on standard error and the process-wide logger.
#include <gtest/gtest.h>

#include <atomic>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "logging/default_logger.h"
#include "tasks/capture_fd.h"

using namespace ephgate;
using namespace ephgate::logging;

// Call sites at fixed lines, made at the end of this file.
std::source_location At7();
std::source_location At45678();

namespace {

// The lines the fallback logger wrote while fn ran.
template <class F>
std::vector<std::string> linesOf(F&& fn) {
  std::string text;
  {
    testutil::CaptureFd err(2);
    fn();
    text = err.Text();
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
  return lines;
}

// The text after "2026/12/14 09:05:03 [default_logger_test.cpp:0042]".
std::string restAfterSource(const std::string& line) {
  const std::string bad = "<no match: " + line + ">";
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return bad;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return bad;
  }
  const std::string src = "[default_logger_test.cpp:";
  if (line.compare(shape.size(), src.size(), src) != 0) return bad;
  size_t p = shape.size() + src.size(), digits = 0;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') ++p, ++digits;
  if (digits < 4 || p >= line.size() || line[p] != ']') return bad;
  return line.substr(p + 1);
}

TEST(DefaultLoggerTest, TagsAndMessages) {
  DefaultLogger l;
  auto lines = linesOf([&] {
    l.Debug("a", 1, 2, "b");
    l.Debugf("d%d", 1);
    l.DebugTypef("STATE", "s%d", 2);
    l.Info("i");
    l.Infof("100%%");
    l.InfoTypef("T", "x");
    l.Warn("w", 3);
    l.Warnf("w%d", 4);
    l.WarnTypef("GNSS-WARN", "w%d", 5);
    l.Err(Error::New("boom"));
    l.Errf("e%s", "!");
    l.ErrTypef("T", "e");
    l.Infof("%d");
    l.Infof("ends\n");
  });
  const std::vector<std::string> want = {"[debug]a1 2b", "[debug]d1", "[debug]s2",          "[info]i",   "[info]100%",
                                         "[info]x",      "[Warn]w3",  "[warn]w4",           "[warn]w5",  "[err]boom",
                                         "[err]e!",      "[err]e",    "[info]%!d(MISSING)", "[info]ends"};
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(restAfterSource(lines[i]), want[i]);
}

TEST(DefaultLoggerTest, SourceCarriesTheCallLine) {
  DefaultLogger l;
  const int line = __LINE__ + 1;
  auto lines = linesOf([&] { l.Info("here"); });
  ASSERT_EQ(lines.size(), 1u);
  char want[64];
  std::snprintf(want, sizeof want, "[default_logger_test.cpp:%04d][info]here", line);
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

TEST(DefaultLoggerTest, SourceText) {
  EXPECT_EQ(SourceText(At7()), "[lines.cpp:0007]");
  EXPECT_EQ(SourceText(At45678()), "[lines.cpp:45678]");
}

TEST(DefaultLoggerTest, ProcessWideLoggerStartsAsFallbackAndIsReplaced) {
  std::shared_ptr<ILogger> first = DefaultILogger();
  ASSERT_TRUE(first);
  SetLogger(nullptr);  // ignored: never empty
  EXPECT_EQ(DefaultILogger().get(), first.get());
  auto mine = std::make_shared<DefaultLogger>();
  SetLogger(mine);
  EXPECT_EQ(DefaultILogger().get(), mine.get());
  SetLogger(first);
  EXPECT_EQ(DefaultILogger().get(), first.get());
  DefaultILogger()->WarnTypef("TAG", "still %s", "usable");
}

// Counts its calls.
class CountLogger : public ILogger {
 public:
  std::atomic<int64_t> n{0};
  void Close() override {}
  void LogCall(LogLevel, std::string_view, bool, std::string_view, const AnyList&,
               const std::source_location&) override {
    ++n;
  }
};

TEST(ConcurrencyDefaultILogger, SwapsWhileLogging) {
  auto prev = DefaultILogger();
  auto a = std::make_shared<CountLogger>();
  auto b = std::make_shared<CountLogger>();
  SetLogger(a);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      while (!stop.load()) {
        DefaultILogger()->InfoTypef("T", "n%d", 1);
        ++calls;
      }
    });
  for (int i = 0; i < 200; ++i) SetLogger(i % 2 ? a : b);
  stop = true;
  for (auto& t : ts) t.join();
  SetLogger(prev);
  EXPECT_EQ(a->n.load() + b->n.load(), calls.load());
}

}  // namespace

// Keep these last: the #line directives renumber what follows.
#line 7 "some/dir/lines.cpp"
std::source_location At7() { return std::source_location::current(); }
#line 45678
std::source_location At45678() { return std::source_location::current(); }
