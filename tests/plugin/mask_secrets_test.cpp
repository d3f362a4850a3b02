// The masking of secrets on texts of any size, and the masked log excerpt of
// a long text: the same line as the whole text gives, and nothing of a
// secret that the excerpt's cut goes through.
#include "plugin/mask_secrets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

namespace ephgate::plugin {
namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string repeated(const std::string& unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// Texts whose every "@", "[" or "://" once sent the masker back over what it
// had read: 4 MiB of each is masked in a second or so where each step
// looks at a bounded stretch, and in hours where it looked back or ahead to
// the end. The bound leaves room for a loaded machine and the sanitizers.
TEST(MaskSecrets, LongTextsInLinearTime) {
  const std::vector<std::string> units = {
      "@h:1/", "@[", "a@", "u:p@h:1/", "x://@h:1/", "@[::1]:2101/", "\"k\":\"v@h:1\",", "{\"pass\":[", "?token=a&",
  };
  for (const auto& u : units) {
    const std::string text = repeated(u, 4 << 20);
    const double t0 = threadCpuSeconds();
    const std::string out = MaskSecrets(text);
    const double spent = threadCpuSeconds() - t0;
    EXPECT_LT(spent, 20.0) << u;
    EXPECT_FALSE(out.empty()) << u;
  }
}

TEST(MaskedLogText, ShortTextsAsTheWholeTextGives) {
  for (const std::string text : {std::string("ntrip://user:pw@caster:2101/MP"), std::string(R"({"password":"x1"})"),
                                 std::string("plain\r\ntext"), std::string(4000, 'a') + " u:pw@h:1/"}) {
    EXPECT_EQ(MaskedLogText(text), utils::LogText(MaskSecrets(text))) << text.substr(0, 40);
  }
  EXPECT_EQ(MaskedLogText("u:pw@h:1/x", 4), "****...(10 bytes)");
}

// What the line shows of a long text is what the whole text masked shows,
// and the line gives the whole text's length; a text that runs on past the
// cut is hidden whole, as it may be a secret.
TEST(MaskedLogText, LongTextsShowTheirMaskedBeginning) {
  const std::string head =
      R"({"url":"ntrip://user:pw@caster:2101/MP","password":"x1","caster":"a:b@127.0.0.1:2101/M","list":")";
  const std::string shown =
      R"({"url":"ntrip://****@caster:2101/MP","password":"****","caster":"****@127.0.0.1:2101/M","list":")";
  const std::string text = head + repeated("u:p@h:1/ ", 8 << 20) + "\"}";
  const std::string whole = utils::LogText(MaskSecrets(text));
  const std::string line = MaskedLogText(text);
  EXPECT_TRUE(line.starts_with(shown)) << line;
  EXPECT_EQ(line.substr(0, line.find("...(")), whole.substr(0, whole.find("...(")));
  EXPECT_TRUE(line.ends_with("...(" + std::to_string(text.size()) + " bytes)")) << line;

  const std::string one = head + std::string(8 << 20, 'f') + "\"}";
  EXPECT_EQ(MaskedLogText(one), shown + "****...(" + std::to_string(one.size()) + " bytes)");
}

// A secret longer than the margin, from the start of the line past the cut:
// wherever the cut falls in it or in what follows it, nothing of it shows.
TEST(MaskedLogText, NothingOfASecretTheCutGoesThrough) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"u:", "@h:2101/M"},            {"u:", "@[::1]:2101/M"},        {"u:", "@[fe80::1%25eth0]:80/"},
      {"ntrip://u:", "@h:2101/M"},    {"http://u:", "@h/p?a=1 x"},        {"u:", "@x@h:1/"},
      {"{\"password\":\"", "\"}"},    {"http://h/p?token=", "&a=1"}, {"(u:", "@h:1)"},
  };
  constexpr size_t kLimit = 256;
  const std::string before = "see ";
  for (const auto& [open, close] : forms) {
    // The cut lies a margin past the line; secrets of lengths around it put
    // it on every byte of the form's end and in the secret itself.
    for (size_t n = 4000; n < 4400; ++n) {
      const std::string text = before + open + std::string(n, 'Q') + close + " and on " + std::string(6000, 'z');
      const std::string line = MaskedLogText(text, kLimit);
      ASSERT_EQ(line.find('Q'), std::string::npos) << open << " n=" << n << ": " << line;
      ASSERT_TRUE(line.starts_with(before)) << line;
      ASSERT_TRUE(line.ends_with("...(" + std::to_string(text.size()) + " bytes)")) << line;
    }
  }
}

}  // namespace
}  // namespace ephgate::plugin
