// Sprintf against snprintf for the same texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/format.h"

namespace {

using ephgate::Sprintf;

void BM_SprintfInt(benchmark::State& st) {
  int64_t v = 1234567;
  for (auto _ : st) {
    std::string s = Sprintf("count=%d", v);
    benchmark::DoNotOptimize(s);
    v++;
  }
}
BENCHMARK(BM_SprintfInt);

void BM_SnprintfInt(benchmark::State& st) {
  long v = 1234567;
  char buf[64];
  for (auto _ : st) {
    int n = std::snprintf(buf, sizeof buf, "count=%ld", v);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    benchmark::DoNotOptimize(s);
    v++;
  }
}
BENCHMARK(BM_SnprintfInt);

void BM_SprintfFloatShortest(benchmark::State& st) {
  double v = 3.14159265358979;
  for (auto _ : st) {
    std::string s = Sprintf("%v", v);
    benchmark::DoNotOptimize(s);
    v += 0.001;
  }
}
BENCHMARK(BM_SprintfFloatShortest);

void BM_SnprintfFloatG17(benchmark::State& st) {
  double v = 3.14159265358979;
  char buf[64];
  for (auto _ : st) {
    int n = std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    benchmark::DoNotOptimize(s);
    v += 0.001;
  }
}
BENCHMARK(BM_SnprintfFloatG17);

void BM_SprintfFloatFixed(benchmark::State& st) {
  double v = 3.14159265358979;
  for (auto _ : st) {
    std::string s = Sprintf("%.2f", v);
    benchmark::DoNotOptimize(s);
    v += 0.001;
  }
}
BENCHMARK(BM_SprintfFloatFixed);

void BM_SnprintfFloatFixed(benchmark::State& st) {
  double v = 3.14159265358979;
  char buf[64];
  for (auto _ : st) {
    int n = std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    benchmark::DoNotOptimize(s);
    v += 0.001;
  }
}
BENCHMARK(BM_SnprintfFloatFixed);

void BM_SprintfTextWidth(benchmark::State& st) {
  const char* name = "ntrip-caster";
  for (auto _ : st) {
    std::string s = Sprintf("[%-20s]", name);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfTextWidth);

void BM_SnprintfTextWidth(benchmark::State& st) {
  const char* name = "ntrip-caster";
  char buf[64];
  for (auto _ : st) {
    int n = std::snprintf(buf, sizeof buf, "[%-20s]", name);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfTextWidth);

// A log line: a tag, a text, a number, a float and a hexadecimal value.
void BM_SprintfLogLine(benchmark::State& st) {
  std::string id = "1019-G05";
  int64_t n = 0;
  for (auto _ : st) {
    std::string s = Sprintf("[%s]frame %s len:%d toe:%.1f crc:%.8X", "GNSS", id, n, 7200.5, uint32_t(0xABCDEF));
    benchmark::DoNotOptimize(s);
    n++;
  }
}
BENCHMARK(BM_SprintfLogLine);

void BM_SnprintfLogLine(benchmark::State& st) {
  std::string id = "1019-G05";
  long n = 0;
  char buf[256];
  for (auto _ : st) {
    int k = std::snprintf(buf, sizeof buf, "[%s]frame %s len:%ld toe:%.1f crc:%.8X", "GNSS", id.c_str(), n, 7200.5,
                          0xABCDEFu);
    std::string s(buf, k > 0 ? size_t(k) : 0);
    benchmark::DoNotOptimize(s);
    n++;
  }
}
BENCHMARK(BM_SnprintfLogLine);

}  // namespace

BENCHMARK_MAIN();
