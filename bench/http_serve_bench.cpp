// The HTTP server answering a precomputed shared buffer, as the ephemeris
// download does. Without arguments: a Google Benchmark of one keep-alive
// request over loopback. With --serve <port-file> [--threads N] [--bytes N]:
// serves on 127.0.0.1 with a free port, writes the port to the file and runs
// until killed (the wrk comparison in http_vs_nginx.sh drives it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/buffer.h"
#include "net/http_server.h"

namespace {

using namespace ephgate;
using namespace ephgate::net;

SharedBytes payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>('A' + i % 26);
  return SharedBytes(std::move(b));
}

HandlerPtr sharedHandler(SharedBytes body) {
  return NonBlockingHandler([body](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.WriteShared(body);
  });
}

void BM_KeepAliveRequest(benchmark::State& st) {
  auto srv = NewGoHttpServ("127.0.0.1:0", sharedHandler(payload(13000)));
  if (srv->Listen("tcp4")) {
    st.SkipWithError("listen failed");
    return;
  }
  std::thread t([&] { srv->Serve(); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET /eph/get HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string buf(65536, '\0');
  for (auto _ : st) {
    ::send(fd, req.data(), req.size(), 0);
    size_t got = 0, want = 0;
    while (want == 0 || got < want) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (want == 0) {
        std::string_view v(buf.data(), got);
        size_t end = v.find("\r\n\r\n");
        if (end != std::string_view::npos) want = end + 4 + 13000;
      }
    }
  }
  ::close(fd);
  srv->Close();
  t.join();
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

int serveMain(int argc, char** argv) {
  std::string portFile;
  int threads = 0;
  size_t bytes = 13000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--serve" && i + 1 < argc) portFile = argv[++i];
    if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    if (a == "--bytes" && i + 1 < argc) bytes = static_cast<size_t>(std::atoll(argv[++i]));
  }
  if (threads > 0) SetHttpIoThreads(threads);
  auto srv = NewGoHttpServ("127.0.0.1:0", sharedHandler(payload(bytes)));
  Error err = srv->Listen("tcp4");
  if (err) {
    fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::ofstream(portFile) << srv->Port() << "\n";
  srv->Serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--serve") == 0) return serveMain(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
