// The HTTP server answering a precomputed shared buffer, as the ephemeris
// download does. Without arguments: Google Benchmarks of one keep-alive
// request over loopback, through the process's handler table as the service
// routes /eph/get, with the heap allocations per request counted (a counting
// operator new) and the CPU time per request (of server and client
// together): the answer written as a shared buffer and as a prepared answer.
// With --serve <port-file> [--threads N] [--bytes N] [--idle-secs N]
// [--mem-report FILE] [--routed]: serves on 127.0.0.1 with a free port, writes
// the port to the file and runs until killed; with --routed /eph/get is
// served through the process's handler table, as the service routes it,
// instead of by the server's own handler (the wrk comparison in http_vs_nginx.sh
// drives it; idle_conns_vs_nginx.sh holds connections idle for longer than
// the default 10 s). With --mem-report, each SIGUSR1 appends to FILE how the
// heap splits: "MEM <in use KiB> <free in malloc's arenas KiB> <mapped
// KiB> <arenas>" (from mallinfo2 and malloc_info).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <malloc.h>
#include <signal.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "base/buffer.h"
#include "net/http/go_mux.h"
#include "net/http/server.h"

// Every heap allocation of the process, counted.
std::atomic<int64_t> g_allocs{0};

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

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

// User and system time of the process so far (user time alone: userOnly).
double processCpuSeconds(bool userOnly = false) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  if (userOnly) return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Requests on one keep-alive connection to srv, each answer read whole (a
// chunked one up to its last chunk).
void keepAliveRequests(benchmark::State& st, const GoHttpServ& srv, const std::string& path, size_t bytes,
                       const std::string& moreHeaders = "", bool chunked = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: b\r\n" + moreHeaders + "\r\n";
  std::string buf(65536, '\0');
  int64_t allocs0 = 0;
  double cpu0 = 0, user0 = 0;
  int64_t reqs = 0;
  for (auto _ : st) {
    if (reqs++ == 8) {  // after the connection's first requests
      allocs0 = g_allocs.load();
      cpu0 = processCpuSeconds();
      user0 = processCpuSeconds(true);
    }
    ::send(fd, req.data(), req.size(), 0);
    size_t got = 0, want = 0;
    while (want == 0 || got < want) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (chunked) {
        if (std::string_view(buf.data(), got).ends_with("\r\n0\r\n\r\n")) break;
      } else if (want == 0) {
        std::string_view v(buf.data(), got);
        size_t end = v.find("\r\n\r\n");
        if (end != std::string_view::npos) want = end + 4 + bytes;
      }
    }
  }
  // Allocations and CPU time of the whole process (server and this client)
  // per request, and the user-space part of that time (the kernel's work
  // for the loopback is the same whatever the server's code does).
  if (reqs > 8) {
    st.counters["allocs/req"] = static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(reqs - 8);
    st.counters["cpu_us/req"] = (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(reqs - 8);
    st.counters["user_us/req"] = (processCpuSeconds(true) - user0) * 1e6 / static_cast<double>(reqs - 8);
  }
  ::close(fd);
}

void BM_KeepAliveRequest(benchmark::State& st) {
  auto srv = NewGoHttpServ("127.0.0.1:0", sharedHandler(payload(13000)));
  if (srv->Listen("tcp4")) {
    st.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ErrServerClosed at Close; a failed listener shows as failed requests.
  std::thread t([&] { (void)srv->Serve(); });
  keepAliveRequests(st, *srv, "/eph/get", 13000);
  (void)srv->Close();  // nothing is measured after it
  t.join();
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

// Through the default handler table, as the service serves /eph/get.
void BM_KeepAliveRouted(benchmark::State& st) {
  const bool prepared = st.range(0) != 0;
  const std::string path = prepared ? "/bench/prepared" : "/bench/shared";
  static const bool registered = [] {
    CheckDefaultHttpServeMux();
    SharedBytes body = payload(13000);
    Handle("/bench/shared", NonBlockingHandler([body](ResponseWriter& w, Request&) { w.WriteShared(body); }));
    auto answer = std::make_shared<const PreparedAnswer>(200, Header(), body);
    Handle("/bench/prepared", NonBlockingHandler([answer](ResponseWriter& w, Request&) { WritePrepared(w, answer); }));
    return true;
  }();
  (void)registered;
  auto srv = NewGoHttpServ("127.0.0.1:0", nullptr);
  if (srv->Listen("tcp4")) {
    st.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ErrServerClosed at Close; a failed listener shows as failed requests.
  std::thread t([&] { (void)srv->Serve(); });
  keepAliveRequests(st, *srv, path, 13000);
  (void)srv->Close();  // nothing is measured after it
  t.join();
}
BENCHMARK(BM_KeepAliveRouted)->Arg(0)->Arg(1)->ArgName("prepared")->UseRealTime();

// A request with the header fields a browser sends, through a prepared
// answer so that the request's own cost shows: the handler reads no field
// (reads=0), two (reads=2), or two from a handler task (task=1).
void BM_KeepAliveBrowserHeader(benchmark::State& st) {
  const bool task = st.range(0) != 0;
  const int reads = static_cast<int>(st.range(1));
  auto answer = std::make_shared<const PreparedAnswer>(200, Header(), payload(650));
  auto serve = [answer, reads](ResponseWriter& w, Request& r) {
    size_t n = 0;
    if (reads > 0) n += r.Header.Get("User-Agent").size();
    if (reads > 1) n += r.Header.Get("Accept-Encoding").size();
    benchmark::DoNotOptimize(n);
    WritePrepared(w, answer);
  };
  HandlerPtr h = task ? MakeHandler(serve) : NonBlockingHandler(serve);
  auto srv = NewGoHttpServ("127.0.0.1:0", h);
  if (srv->Listen("tcp4")) {
    st.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ErrServerClosed at Close; a failed listener shows as failed requests.
  std::thread t([&] { (void)srv->Serve(); });
  keepAliveRequests(st, *srv, "/eph/get", 650,
                    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
                    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                    "Accept-Language: en-US,en;q=0.5\r\n"
                    "Accept-Encoding: gzip, deflate, br\r\n"
                    "Connection: keep-alive\r\n"
                    "Upgrade-Insecure-Requests: 1\r\n"
                    "Cache-Control: max-age=0\r\n");
  (void)srv->Close();  // nothing is measured after it
  t.join();
}
BENCHMARK(BM_KeepAliveBrowserHeader)
    ->Args({0, 0})
    ->Args({0, 2})
    ->Args({1, 2})
    ->ArgNames({"task", "reads"})
    ->UseRealTime();

// An answer the handler writes itself (not a shared buffer): its length
// declared or not (declared=0: Content-Length of the body written whole),
// from the I/O thread or from a handler task, or flushed from a task in two
// chunks (chunked=1).
void BM_KeepAliveWritten(benchmark::State& st) {
  const bool task = st.range(0) != 0;
  const bool declared = st.range(1) != 0;
  const bool chunked = st.range(2) != 0;
  constexpr size_t kBytes = 650;
  const std::string body(payload(kBytes).str());
  auto serve = [&body, declared, chunked](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    if (declared) w.Headers().Set("Content-Length", std::to_string(body.size()));
    if (chunked) {
      w.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size() / 2);
      w.Flush();
      w.Write(reinterpret_cast<const uint8_t*>(body.data()) + body.size() / 2, body.size() - body.size() / 2);
      return;
    }
    w.Write(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  };
  HandlerPtr h = task || chunked ? MakeHandler(serve) : NonBlockingHandler(serve);
  auto srv = NewGoHttpServ("127.0.0.1:0", h);
  if (srv->Listen("tcp4")) {
    st.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ErrServerClosed at Close; a failed listener shows as failed requests.
  std::thread t([&] { (void)srv->Serve(); });
  keepAliveRequests(st, *srv, "/eph/get", kBytes, "", chunked);
  (void)srv->Close();  // nothing is measured after it
  t.join();
}
BENCHMARK(BM_KeepAliveWritten)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->ArgNames({"task", "declared", "chunked"})
    ->UseRealTime();

// On each SIGUSR1 (blocked in every thread but the one waiting for it),
// appends the heap's split to file: what is in use, what malloc keeps free
// in its arenas, what is mapped on its own, and how many arenas there are.
void reportMemoryOnSignal(const std::string& file) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  std::thread([usr1, file] {
    while (true) {
      int sig = 0;
      if (sigwait(&usr1, &sig) != 0) continue;
      const struct mallinfo2 mi = ::mallinfo2();
      // malloc_info lists one <heap> per arena.
      char* xml = nullptr;
      size_t xmlLen = 0;
      size_t arenas = 0;
      if (FILE* m = ::open_memstream(&xml, &xmlLen)) {
        ::malloc_info(0, m);
        std::fclose(m);
        for (const char* at = xml; (at = std::strstr(at, "<heap nr=")) != nullptr; at++) arenas++;
        std::free(xml);
      }
      if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "MEM %zu %zu %zu %zu\n", (mi.uordblks + mi.hblkhd) / 1024, mi.fordblks / 1024, mi.hblkhd / 1024,
                     arenas);
        std::fclose(f);
      }
    }
  }).detach();
}

int serveMain(int argc, char** argv) {
  std::string portFile;
  std::string memReport;
  int threads = 0;
  size_t bytes = 13000;
  int idleSecs = 0;
  bool routed = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--routed") routed = true;
    if (a == "--serve" && i + 1 < argc) portFile = argv[++i];
    if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    if (a == "--bytes" && i + 1 < argc) bytes = static_cast<size_t>(std::atoll(argv[++i]));
    if (a == "--idle-secs" && i + 1 < argc) idleSecs = std::atoi(argv[++i]);
    if (a == "--mem-report" && i + 1 < argc) memReport = argv[++i];
  }
  if (!memReport.empty()) reportMemoryOnSignal(memReport);
  if (threads > 0) SetHttpIoThreads(threads);
  HandlerPtr h = sharedHandler(payload(bytes));
  if (routed) {
    // The server then has no handler of its own: the platform multiplexer.
    CheckDefaultHttpServeMux();
    Handle("/eph/get", std::move(h));
    h = nullptr;
  }
  auto srv = NewGoHttpServ("127.0.0.1:0", std::move(h));
  if (idleSecs > 0) srv->IdleTimeout = Second * idleSecs;
  Error err = srv->Listen("tcp4");
  if (err) {
    fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::ofstream(portFile) << srv->Port() << "\n";
  // Serves until the process is ended: a return is a failed listener.
  err = srv->Serve();
  fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a peer gone fails with EPIPE (before any thread starts)
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--serve") == 0) return serveMain(argc, argv);
    // --fixed-iterations N: the written answers also as runs of exactly N
    // requests ("Fixed/..."), so that a count of the whole process (perf stat
    // -e instructions:u) divides into requests.
    if (std::strcmp(argv[i], "--fixed-iterations") == 0 && i + 1 < argc) {
      const int64_t n = std::atoll(argv[i + 1]);
      for (int c = 0; c < 5; c++) {
        const int64_t task = c >= 2, declared = c % 2, chunked = c == 4;
        benchmark::RegisterBenchmark("Fixed", BM_KeepAliveWritten)
            ->Args({task, declared, chunked})
            ->ArgNames({"task", "declared", "chunked"})
            ->Iterations(n + 8)
            ->UseRealTime();
      }
      for (int j = i; j + 2 <= argc; j++) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
