// MaskSecrets on texts of nested percent-encoded URLs, as an untrusted peer
// may send them, and on log lines of plugin entries, beside a plain text of
// the same size.
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>

#include "utils/mask_secrets.h"

namespace {

std::string percentEncoded(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// About 3 KB of URLs, each holding in a query value the URL of the level
// below it, percent-encoded once more at every level.
std::string nestedText(const std::string& inner) {
  std::string text;
  while (text.size() < 3000) {
    std::string u = inner;
    for (int level = 0; level < 4; ++level)
      u = "http://h" + std::to_string(level) + "/p?a=1&src=" + percentEncoded(u) + "&b=2";
    text += u + " ";
  }
  return text;
}

void BM_MaskNestedEncodedURLs(benchmark::State& st) {
  const std::string text = nestedText("ntrip://bob:S3cretPW@c.example:2101/M");
  for (auto _ : st) benchmark::DoNotOptimize(ephgate::utils::MaskSecrets(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MaskNestedEncodedURLs);

void BM_MaskNestedEncodedURLsNoSecret(benchmark::State& st) {
  const std::string text = nestedText("ntrip://c.example:2101/M?x=1&y=2");
  for (auto _ : st) benchmark::DoNotOptimize(ephgate::utils::MaskSecrets(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MaskNestedEncodedURLsNoSecret);

void BM_MaskPlainText(benchmark::State& st) {
  std::string text;
  while (text.size() < 3000) text += "dial c.example:2101 refused, retry in 5 s; ";
  for (auto _ : st) benchmark::DoNotOptimize(ephgate::utils::MaskSecrets(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MaskPlainText);

// Log lines of plugin entries: JSON with secrets under keys, an object under
// a secret key, and URLs and "user:pw@host:port" with blanks in the password.
void BM_MaskPluginEntries(benchmark::State& st) {
  std::string text;
  while (text.size() < 3000) {
    text += R"({"id":"e1","url":"ntrip://bob:pa ss@c.example:2101/MP?token=abc&a=1","password":"x1",)"
            R"("conf":{"apikey":[1,2],"list":["u:pw@h:1/M"]}} dial u:pa ss@127.0.0.1:2101/M refused; )";
  }
  for (auto _ : st) benchmark::DoNotOptimize(ephgate::utils::MaskSecrets(text));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MaskPluginEntries);

}  // namespace

BENCHMARK_MAIN();
