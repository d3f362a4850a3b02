// Fan-out of the "net.tcpsvr" plugin under a bursty feed: 100 readers and
// one client that never reads, fed 200 KB/s on average in 128 KB bursts for
// the given seconds (default 60). Counts the readers that got every byte in
// order and were never dropped, and when the stalled client went.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_dial.h"
#include "net/tcp/conn.h"
#include "plugin/plugin_lists.h"
#include "plugins/net_plugin_types.h"
#include "plugins/tcp_svr_plugin.h"
#include "serving_bench_main.h"

namespace {

using namespace ephgate;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 100;
constexpr size_t kBurst = 128 * 1024;
constexpr auto kBurstGap = std::chrono::milliseconds(640);  // 128 KB / 0.64 s = 200 KB/s

// The feed's byte at a stream offset, so a reader checks order without a copy.
uint8_t feedByte(uint64_t off) { return uint8_t((off * 2654435761u) >> 13); }

struct ReaderState {
  std::atomic<uint64_t> got{0};
  std::atomic<bool> bad{false};    // a byte differed from the feed
  std::atomic<bool> ended{false};  // the connection ended
};

void readLoop(net::TcpConnPtr c, ReaderState* st) {
  std::vector<uint8_t> buf(65536);
  uint64_t off = 0;
  for (;;) {
    auto [n, err] = c->Read(buf);
    if (err) break;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != feedByte(off + i)) st->bad.store(true);
    }
    off += n;
    st->got.store(off);
  }
  st->ended.store(true);
}

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_BurstFeedHundredReaders(benchmark::State& st) {
  const int seconds = int(st.range(0));
  plugins::StartNetPlugins();
  static int round = 0;
  const std::string id = "bench-fanout-" + std::to_string(round++);
  auto made = plugin::PlgCheckReloadFromJSONStr(
      R"({"id":")" + id + R"(","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:0","monitor-flag":0}})");
  auto p = std::dynamic_pointer_cast<plugins::PlgNetTCPSvr>(made.result);
  if (!p) {
    st.SkipWithError("the plugin was not made");
    return;
  }
  auto svr = p->Server();
  std::string addr;
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    addr = svr->ListenAddr();
    if (addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (addr.empty()) {
    st.SkipWithError("the plugin does not listen");
    return;
  }
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  std::vector<std::unique_ptr<ReaderState>> states;
  std::vector<net::TcpConnPtr> conns;
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    auto c = net::DialTcp("tcp", addr, 5 * Second, nullptr).first;
    if (!c) {
      st.SkipWithError("a reader could not connect");
      return;
    }
    states.push_back(std::make_unique<ReaderState>());
    conns.push_back(c);
  }
  const int stalled = bench::DialLoopback(port, 4096);
  while (svr->GetOnlineCnt() < uint32_t(kReaders + (stalled >= 0 ? 1 : 0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(readLoop, conns[size_t(i)], states[size_t(i)].get());

  uint64_t fed = 0;
  double stalledGoneAt = -1;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (auto _ : st) {
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      Bytes b(kBurst);
      for (size_t i = 0; i < kBurst; ++i) b[i] = feedByte(fed + i);
      fed += kBurst;
      (void)p->DispatchData("", Any(), Any(std::move(b)), Any());  // never fails: the server queues or drops
      next += kBurstGap;
      while (Clock::now() < next) {
        if (stalledGoneAt < 0 && svr->GetOnlineCnt() <= uint32_t(kReaders)) {
          stalledGoneAt = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Let the readers take what is still on its way.
  const auto drainEnd = Clock::now() + std::chrono::seconds(30);
  auto allIn = [&] {
    for (auto& s : states)
      if (!s->ended.load() && s->got.load() < fed) return false;
    return true;
  };
  while (!allIn() && Clock::now() < drainEnd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;

  int whole = 0, dropped = 0;
  for (auto& s : states) {
    if (s->ended.load()) ++dropped;
    if (!s->ended.load() && !s->bad.load() && s->got.load() == fed) ++whole;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  st.counters["readers_whole"] = whole;
  st.counters["readers_dropped"] = dropped;
  st.counters["stalled_dropped_s"] = stalledGoneAt;
  st.counters["fed_MB"] = double(fed) / 1e6;
  st.counters["cpu_s"] = cpu;
  st.counters["wall_s"] = wall;
  st.counters["maxrss_MB"] = double(ru.ru_maxrss) / 1024.0;

  (void)plugin::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":"NONE"})");
  for (auto& c : conns) c->Close();
  for (auto& t : threads) t.join();
  if (stalled >= 0) ::close(stalled);
}
BENCHMARK(BM_BurstFeedHundredReaders)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return RunServingBenchmarks(argc, argv); }
