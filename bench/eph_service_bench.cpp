// The ephemeris service's own timings.
//
// Without arguments: caster bytes to answer, as two latencies with p50 and
// p99: a frame's last byte written by a loopback caster until the collector
// has kept it (through the NTRIP client and the frame assembler), and a full
// rebuild of the download (every system, about 13 kB doubled) until it is
// published.
//
// With --caster <port-file>: a loopback NTRIP caster on 127.0.0.1 with a free
// port (written to the file) that accepts any login and sends the full set
// once a second; http_vs_nginx.sh --service points the service at it. With
// --caster <port-file> --small it sends a set as small as a real mount often
// brings at a time (GPS 2, GLONASS, BeiDou and Galileo 1 each: a download of
// 640 bytes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/gnss/rtcm_test_encoder.h"
#include "app/eph_collector.h"
#include "app/service.h"
#include "logging/ilogger.h"
#include "net/tcp/conn.h"

namespace {

using namespace ephgate;
using Clock = std::chrono::steady_clock;

Bytes ephFrame(const gnsstest::Layout& l, int64_t sat, int64_t toe, uint32_t seed) {
  auto raw = gnsstest::RawValues(l, gnsstest::Fill::Random, seed);
  gnsstest::SetPlausibleOrbit(l, raw);
  gnsstest::SetRaw(l, raw, "Satid", sat);
  gnsstest::SetRaw(l, raw, "Week", 300);
  gnsstest::SetRaw(l, raw, "Toe", toe);
  gnsstest::SetRaw(l, raw, "Toc", toe);
  return gnsstest::MakeFrame(gnsstest::Encode(l, raw));
}

// A full set: GPS 31, GLONASS 24, BeiDou 15, Galileo 12 × (1045, 1046).
std::vector<Bytes> fullSet() {
  std::vector<Bytes> out;
  uint32_t seed = 1;
  for (int s = 1; s <= 31; ++s) out.push_back(ephFrame(gnsstest::Layout1019(), s, 100, seed++));
  for (int s = 1; s <= 24; ++s) out.push_back(ephFrame(gnsstest::Layout1020(), s, 100, seed++));
  for (int s = 1; s <= 15; ++s) out.push_back(ephFrame(gnsstest::Layout1042(), s, 100, seed++));
  for (int s = 1; s <= 12; ++s) {
    out.push_back(ephFrame(gnsstest::Layout1045(), s, 100, seed++));
    out.push_back(ephFrame(gnsstest::Layout1046(), s, 100, seed++));
  }
  return out;
}

std::string readRequest(const net::TcpConnPtr& c) {
  std::string req;
  uint8_t buf[512];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
    auto [n, err] = c->Read(buf);
    if (err) break;
    req.append(reinterpret_cast<char*>(buf), n);
  }
  return req;
}

bool writeAll(const net::TcpConnPtr& c, const Bytes& b) { return !c->Write(std::span<const uint8_t>(b)).second; }

const Bytes kIcy = [] {
  const std::string s = "ICY 200 OK\r\n";
  return Bytes(s.begin(), s.end());
}();

// The set as a real mount often brings it at a time: a few satellites.
std::vector<Bytes> smallSet() {
  return {ephFrame(gnsstest::Layout1019(), 1, 100, 1), ephFrame(gnsstest::Layout1019(), 2, 100, 2),
          ephFrame(gnsstest::Layout1020(), 1, 100, 3), ephFrame(gnsstest::Layout1042(), 1, 100, 4),
          ephFrame(gnsstest::Layout1045(), 1, 100, 5)};
}

int serveCaster(const std::string& portFile, bool small) {
  auto [l, err] = net::TcpListener::Listen("tcp", "127.0.0.1:0");
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  {
    const std::string addr = l->Addr();
    std::ofstream(portFile) << addr.substr(addr.rfind(':') + 1);
  }
  const std::vector<Bytes> set = small ? smallSet() : fullSet();
  for (;;) {
    auto [c, aerr] = l->Accept();
    if (aerr) return 0;
    std::thread([c, &set] {
      readRequest(c);
      if (!writeAll(c, kIcy)) return;
      for (;;) {
        for (const Bytes& f : set)
          if (!writeAll(c, f)) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
  }
}

struct Pct {
  double p50, p99;
};
Pct percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Frame written by the caster -> kept by the collector.
Pct feedLatency(int n) {
  auto [l, err] = net::TcpListener::Listen("tcp", "127.0.0.1:0");
  if (err) return {-1, -1};
  app::EphDownloadStats stats;
  app::EphCollector c(30 * Second, stats);
  std::atomic<int64_t> keptNs{0};
  std::atomic<int> kept{0};
  c.OnKept = [&](const std::string&, const app::GnssRtcmEphInfoPtr&) {
    keptNs.store(Clock::now().time_since_epoch().count());
    kept.fetch_add(1);
  };
  auto [client, oerr] = app::OpenEphNtripClient(c, l->Addr() + "/RTCM32EPH");
  if (oerr) return {-1, -1};
  auto [conn, aerr] = l->Accept();
  if (aerr) return {-1, -1};
  readRequest(conn);
  writeAll(conn, kIcy);
  std::vector<Bytes> frames;
  for (int i = 0; i < n; ++i) frames.push_back(ephFrame(gnsstest::Layout1019(), 1 + i % 32, 1 + i, uint32_t(i)));
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const int before = kept.load();
    const auto t0 = Clock::now();
    writeAll(conn, frames[size_t(i)]);
    const auto end = t0 + std::chrono::seconds(2);
    while (kept.load() == before && Clock::now() < end) {
    }
    if (kept.load() == before) continue;  // lost: not counted (reported below)
    us.push_back(double(keptNs.load() - t0.time_since_epoch().count()) / 1000.0);
  }
  client->Stop();
  if (int(us.size()) != n) std::printf("warning: %d of %d frames not kept within 2 s\n", n - int(us.size()), n);
  return percentiles(us);
}

// A full rebuild -> published.
Pct rebuildLatency(int n, size_t* blobSize) {
  app::EphDownloadStats stats;
  app::EphCollector c(30 * Second, stats);
  for (const Bytes& f : fullSet()) c.onNtripRecvBuffer(f);
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    c.rebuildEphBlob();
    us.push_back(double((Clock::now() - t0).count()) / 1000.0);
  }
  *blobSize = c.ephAnswer()->Body().size();
  return percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a peer gone fails with EPIPE (before any thread starts)
  if (argc >= 3 && std::strcmp(argv[1], "--caster") == 0)
    return serveCaster(argv[2], argc >= 4 && std::strcmp(argv[3], "--small") == 0);
  const Pct feed = feedLatency(2000);
  size_t size = 0;
  const Pct rebuild = rebuildLatency(2000, &size);
  std::printf("frame written -> kept:      p50 %.1f us, p99 %.1f us (goal < 1000 us)\n", feed.p50, feed.p99);
  std::printf("rebuild (%zu B) -> published: p50 %.1f us, p99 %.1f us (goal < 1000 us)\n", size, rebuild.p50,
              rebuild.p99);
  return 0;
}
