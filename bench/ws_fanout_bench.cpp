// The topic server "net.ws.serv" on its own for bench/ws_fanout_vs_python.sh:
// serves /ws on 127.0.0.1 (a free port, printed as "PORT <n>"), accepts any
// Origin, and on the end of its standard input prints its CPU seconds and
// peak resident size ("CPU <s> MAXRSS <kB>") and exits.
//
// usage: bench_ws_fanout_bench [--send-queue-max BYTES] [--marks FILE]
//   --send-queue-max  each connection's outbound queue bound (default: the
//                     service's); a driver that reads all subscribers in one
//                     process falls a whole run behind on large messages
//   --marks           each SIGUSR1 appends "MARK <cpu s> <allocs> <frees>" to
//                     FILE: the process's CPU seconds and its heap counts
//                     (operator new and delete so far), so that a driver can
//                     take what one stretch of the run cost
#include <signal.h>
#include <sys/resource.h>
#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "ws_bench_server.h"

namespace ephgate::plugin {
void HeapCounts(int64_t& allocs, int64_t& frees);
}

using namespace ephgate;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a peer gone fails with EPIPE (before any thread starts)
  uint64_t sendQueueMax = 0;
  std::string marks;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--send-queue-max") == 0 && i + 1 < argc)
      sendQueueMax = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--marks") == 0 && i + 1 < argc) marks = argv[++i];
  }
  // SIGUSR1 is taken by one thread of its own; every thread made after this
  // inherits the mask.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (!marks.empty()) {
    std::thread([usr1, marks] {
      while (true) {
        int sig = 0;
        if (sigwait(&usr1, &sig) != 0) continue;
        int64_t allocs = 0, frees = 0;
        plugin::HeapCounts(allocs, frees);
        if (FILE* f = std::fopen(marks.c_str(), "a")) {
          std::fprintf(f, "MARK %.3f %lld %lld\n", cpuSeconds(), (long long)allocs, (long long)frees);
          std::fclose(f);
        }
      }
    }).detach();
  }
  auto server = bench::StartTopicServer(sendQueueMax);
  if (server->err) {
    std::fprintf(stderr, "listen: %s\n", server->err.Text().c_str());
    return 1;
  }
  std::printf("PORT %d\n", server->srv->Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("CPU %.3f MAXRSS %ld\n", cpuSeconds(), ru.ru_maxrss);
  std::fflush(stdout);
  std::_Exit(0);
}
