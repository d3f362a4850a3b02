// The topic server "net.ws.serv" on its own for bench/ws_fanout_vs_python.sh:
// serves /ws on 127.0.0.1 (a free port, printed as "PORT <n>"), accepts any
// Origin, and on the end of its standard input prints its CPU seconds and
// peak resident size ("CPU <s> MAXRSS <kB>") and exits.
//
// usage: bench_ws_fanout_bench [--send-queue-max BYTES]
//   --send-queue-max  each connection's outbound queue bound (default: the
//                     service's); a driver that reads all subscribers in one
//                     process falls a whole run behind on large messages
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ws_bench_server.h"

using namespace ephgate;

int main(int argc, char** argv) {
  uint64_t sendQueueMax = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--send-queue-max") == 0 && i + 1 < argc) sendQueueMax = std::strtoull(argv[++i], nullptr, 10);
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
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("CPU %.3f MAXRSS %ld\n", cpu, ru.ru_maxrss);
  std::fflush(stdout);
  std::_Exit(0);
}
