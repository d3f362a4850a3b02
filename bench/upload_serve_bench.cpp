// The upload plugin behind our HTTP server, for the upload comparison with
// nginx (upload_vs_nginx.sh). With --serve <port-file> --root <dir>: serves
// "net.http.fileupload" at /up on 127.0.0.1 with a free port, writes the port to the file and runs until killed.
// Without arguments: a Google Benchmark of one 8 MiB upload over loopback.
#include <benchmark/benchmark.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/service.h"
#include "net/http/go_mux.h"
#include "net/http/server.h"
#include "plugin/plugin_lists.h"
#include "plugins/net_plugin_types.h"

namespace {

using namespace ephgate;

std::shared_ptr<net::GoHttpServ> startUpload(const std::string& root) {
  plugins::StartNetPlugins();
  net::CheckDefaultHttpServeMux();
  plugin::PlgCheckReloadFromJSONStr(
      R"({"id":"bench-up","type":"net.http.fileupload","conf":{"pattern":"/up","root":")" + root +
      R"(/","max-upload-size":0}})");
  auto srv = net::NewGoHttpServ("127.0.0.1:0", nullptr);
  if (srv->Listen("tcp4")) return nullptr;
  return srv;
}

int serveMain(int argc, char** argv) {
  std::string portFile, root = "/tmp";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--serve" && i + 1 < argc) portFile = argv[++i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
  }
  auto srv = startUpload(root);
  if (!srv) return 1;
  std::ofstream(portFile) << srv->Port() << "\n";
  // Serves until the process is ended: a return is a failed listener.
  const Error err = srv->Serve();
  fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

void BM_Upload8MiB(benchmark::State& st) {
  char tmpl[] = "/tmp/ephgate-upbench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) {
    st.SkipWithError("no temporary directory");
    return;
  }
  auto srv = startUpload(dir);
  if (!srv) {
    st.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ErrServerClosed at Close; a failed listener shows as failed uploads.
  std::thread t([&] { (void)srv->Serve(); });
  const std::string src = std::string(dir) + "/../ephgate-upbench-src";
  {
    std::ofstream f(src, std::ios::binary);
    std::string chunk(1 << 20, 'u');
    for (int i = 0; i < 8; i++) f << chunk;
  }
  const std::string cmd = "curl -sS -o /dev/null -F upfile=@" + src +
                          " -F filename=f.bin http://127.0.0.1:" + std::to_string(srv->Port()) + "/up";
  for (auto _ : st) {
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("curl failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * (8 << 20));
  (void)srv->Close();  // nothing is measured after it
  t.join();
  std::remove(src.c_str());
  std::system(("rm -rf " + std::string(dir)).c_str());
}
BENCHMARK(BM_Upload8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a peer gone fails with EPIPE (before any thread starts)
  // The memory figures are those of the service, with its allocator settings.
  app::ConfigureProcessMemory();
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--serve") == 0) return serveMain(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
