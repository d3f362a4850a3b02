// Ingest of a 50 MB/s caster stream through the whole road (socket, NTRIP
// client, frame assembler, collector), CPU per MB beside RTKLIB's str2str
// relaying the same stream to a file, for three streams: real ephemeris
// frames, frames with bad CRCs, and ephemeris frames of random content. For
// the bad CRCs, the bytes our logger is given are counted too.
//
// Traffic stays on 127.0.0.1; each run is bounded in time and stops by itself.
// Usage: bench_ingest_bench [seconds per run, default 3]; BLOCK=n in the
// environment sets the NTRIP client's read block (the service reads 1024 bytes).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/gnss/rtcm_test_encoder.h"
#include "../tests/spawn_quiet.h"
#include "app/eph_collector.h"
#include "app/service.h"
#include "base/format.h"
#include "logging/ilogger.h"
#include "net/tcp/conn.h"

namespace {

using namespace ephgate;
using Clock = std::chrono::steady_clock;

constexpr double kRateBytesPerSec = 50e6;

// Counts the bytes of every record given to the logger.
class CountingLogger : public logging::ILogger {
 public:
  void Close() override {}
  void LogCall(logging::LogLevel, std::string_view type, bool has_format, std::string_view format, const AnyList& args,
               const std::source_location&) override {
    const std::string text =
        has_format ? SprintfV(format, args.data(), args.size()) : SprintV(args.data(), args.size());
    bytes.fetch_add(int64_t(text.size() + type.size()));
    records.fetch_add(1);
  }
  std::atomic<int64_t> bytes{0}, records{0};
};

Bytes frameOf(const gnsstest::Layout& l, uint32_t seed, bool plausible, int64_t sat) {
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, seed);
  if (plausible) {
    gnsstest::SetPlausibleOrbit(l, raw);
    gnsstest::SetRaw(l, raw, "Satid", sat);
    gnsstest::SetRaw(l, raw, "Week", 300);
  }
  return gnsstest::MakeFrame(gnsstest::Encode(l, raw));
}

// One block of the stream, repeated to fill it.
Bytes realFrames() {
  Bytes out;
  uint32_t seed = 1;
  auto add = [&](const gnsstest::Layout& l, int n) {
    for (int s = 1; s <= n; ++s) {
      const Bytes f = frameOf(l, seed++, true, s);
      out.insert(out.end(), f.begin(), f.end());
    }
  };
  add(gnsstest::Layout1019(), 31);
  add(gnsstest::Layout1020(), 24);
  add(gnsstest::Layout1042(), 15);
  add(gnsstest::Layout1045(), 12);
  add(gnsstest::Layout1046(), 12);
  return out;
}

Bytes badCrcFrames() {
  Bytes out;
  const Bytes real = realFrames();
  // The same frames, each with its last CRC byte changed.
  size_t p = 0;
  while (p + 6 <= real.size()) {
    const size_t len = ((real[p + 1] & 3) << 8 | real[p + 2]) + 6;
    Bytes f(real.begin() + long(p), real.begin() + long(p + len));
    f.back() ^= 0x5A;
    out.insert(out.end(), f.begin(), f.end());
    p += len;
  }
  return out;
}

Bytes randomFrames() {
  Bytes out;
  const gnsstest::Layout layouts[] = {gnsstest::Layout1019(), gnsstest::Layout1020(), gnsstest::Layout1042(),
                                      gnsstest::Layout1044(), gnsstest::Layout1045(), gnsstest::Layout1046()};
  for (uint32_t i = 0; i < 3000; ++i) {
    const Bytes f = frameOf(layouts[i % 6], 1000 + i, false, 0);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double pidCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) st = std::atof(field.c_str());
  }
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Accepts one connection, optionally reads a request and answers as a
// caster, then writes the block over and over at the rate for the time.
struct Feeder {
  std::shared_ptr<net::TcpListener> listener;
  std::thread th;
  std::atomic<int64_t> sent{0};
  std::atomic<bool> done{false};
  double cpu = 0;  // the feeding thread's own CPU
  Feeder(const Bytes& block, bool caster, double seconds) {
    auto [l, err] = net::TcpListener::Listen("tcp", "127.0.0.1:0");
    if (err) {
      std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
      std::exit(1);
    }
    listener = l;
    th = std::thread([this, block, caster, seconds] {
      auto [c, aerr] = listener->Accept();
      if (aerr) return;
      const double cpu0 = threadCpu();
      if (caster) {
        std::string req;
        uint8_t buf[512];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
          auto [n, rerr] = c->Read(buf);
          if (rerr) return;
          req.append(reinterpret_cast<char*>(buf), n);
        }
        const std::string icy = "ICY 200 OK\r\n";
        c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(icy.data()), icy.size()));
      }
      // 64 KiB chunks cut from the repeated block.
      Bytes chunk;
      while (chunk.size() < 65536) chunk.insert(chunk.end(), block.begin(), block.end());
      const auto t0 = Clock::now();
      const auto end = t0 + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        if (c->Write(std::span<const uint8_t>(chunk)).second) break;
        sent.fetch_add(int64_t(chunk.size()));
        const auto due = t0 + std::chrono::duration<double>(double(sent.load()) / kRateBytesPerSec);
        std::this_thread::sleep_until(due);
      }
      cpu = threadCpu() - cpu0;
      done.store(true);
      // Leave the connection open until the reader caught up; the owner closes it.
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c->Close();
    });
  }
  std::atomic<bool> stop{false};
  ~Feeder() {
    stop.store(true);
    listener->Close();
    th.join();
  }
  std::string Addr() const { return listener->Addr(); }
};

struct Result {
  double cpuPerMB = -1;  // CPU seconds per MB ingested
  double mb = 0;
  int64_t logBytes = 0;
};

bool waitFor(const std::function<bool()>& f, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

Result runOurs(const Bytes& block, double seconds) {
  auto logger = std::make_shared<CountingLogger>();
  auto prev = logging::DefaultILogger();
  logging::SetLogger(logger);
  Result r;
  {
    app::EphDownloadStats stats;
    app::EphCollector collector(30 * Second, stats);
    Feeder feeder(block, true, seconds);
    std::atomic<int64_t> got{0};
    // The service's road (OpenEphNtripClient), with the bytes counted.
    const auto parts = gnss::ParseNtripClientConnectString(feeder.Addr() + "/RTCM32EPH");
    auto client = gnss::NewNtripClient();
    client->SetRemoteAddress(parts.address);
    client->SetRequestMountPoint(parts.mountPoint);
    client->SetOnRecvBuffer([&](gnss::NtripClient& cl, const SharedBytes& b) {
      if (collector.onNtripRecvBuffer(b.view()) > 0) cl.NoteRtcmFrame();
      got.fetch_add(int64_t(b.size()));
    });
    client->eventOnConnected = [&](gnss::NtripClient&) { collector.onNtripConnected(); };
    client->LogTypeStr = "TEST";
    if (const char* b = std::getenv("BLOCK")) client->TcpClient->RecvBlockSize = uint16_t(std::atoi(b));
    const double cpu0 = processCpu();
    if (Error e = client->Open()) {
      std::fprintf(stderr, "open: %s\n", e.Text().c_str());
      std::exit(1);
    }
    waitFor([&] { return feeder.done.load(); }, seconds + 10);
    // The answer line is 12 bytes more than the stream.
    waitFor([&] { return got.load() >= feeder.sent.load() + 12; }, 10);
    const double cpu = processCpu() - cpu0 - feeder.cpu;
    client->Stop();
    r.mb = double(got.load()) / 1e6;
    r.cpuPerMB = cpu / r.mb;
  }
  logging::SetLogger(prev);
  r.logBytes = logger->bytes.load();
  return r;
}

Result runStr2str(const Bytes& block, double seconds) {
  Result r;
  Feeder feeder(block, false, seconds);
  const std::string out =
      (std::filesystem::temp_directory_path() / ("ingest-str2str-" + std::to_string(getpid()) + ".rtcm3")).string();
  std::remove(out.c_str());
  const std::string in = "tcpcli://" + feeder.Addr();
  const std::string outArg = "file://" + out;
  const pid_t pid = testutil::SpawnQuiet({"str2str", "-in", in, "-out", outArg});
  if (pid < 0) return r;
  waitFor([&] { return feeder.done.load(); }, seconds + 10);
  auto fileSize = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(out, ec);
    return ec ? int64_t(0) : int64_t(n);
  };
  waitFor([&] { return fileSize() >= feeder.sent.load(); }, 10);
  const double cpu = pidCpu(pid);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  r.mb = double(fileSize()) / 1e6;
  r.cpuPerMB = r.mb > 0 ? cpu / r.mb : -1;
  std::remove(out.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  signal(SIGPIPE, SIG_IGN);
  struct Stream {
    const char* name;
    Bytes block;
  };
  const Stream streams[] = {
      {"real frames", realFrames()}, {"bad CRCs", badCrcFrames()}, {"random-content ephemeris frames", randomFrames()}};
  std::printf("ingest at %.0f MB/s for %.1f s per run, CPU ms per MB (user+system)\n", kRateBytesPerSec / 1e6, seconds);
  for (const Stream& s : streams) {
    const Result ours = runOurs(s.block, seconds);
    const Result theirs = runStr2str(s.block, seconds);
    std::printf("%-34s ours %6.2f ms/MB (%.0f MB)   str2str %6.2f ms/MB (%.0f MB)   ratio %.2f", s.name,
                ours.cpuPerMB * 1e3, ours.mb, theirs.cpuPerMB * 1e3, theirs.mb,
                theirs.cpuPerMB > 0 ? ours.cpuPerMB / theirs.cpuPerMB : -1.0);
    std::printf("   log %lld B (%.4f %% of input)\n", static_cast<long long>(ours.logBytes),
                ours.mb > 0 ? 100.0 * double(ours.logBytes) / (ours.mb * 1e6) : 0.0);
  }
  return 0;
}
