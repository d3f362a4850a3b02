// The topic server "net.ws.serv" on its own for bench/ws_fanout_vs_python.sh:
// serves /ws on 127.0.0.1 (a free port, printed as "PORT <n>"), accepts any
// Origin, and on the end of its standard input prints its CPU seconds and
// peak resident size ("CPU <s> MAXRSS <kB>") and exits.
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "ws_bench_server.h"

using namespace ephgate;

int main() {
  auto server = bench::StartTopicServer();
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
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("CPU %.3f MAXRSS %ld\n", cpu, ru.ru_maxrss);
  std::fflush(stdout);
  std::_Exit(0);
}
