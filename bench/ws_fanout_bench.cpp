// The topic server "net.ws.serv" on its own for bench/ws_fanout_vs_python.sh:
// serves /ws on 127.0.0.1 (a free port, printed as "PORT <n>"), accepts any
// Origin, and on the end of its standard input prints its CPU seconds and
// peak resident size ("CPU <s> MAXRSS <kB>") and exits.
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <mutex>
#include <thread>

#include "net/http_server.h"
#include "net/ws_http_service.h"

using namespace ephgate;

namespace {

// Serves the one path the service registers.
class onePath : public net::Handler {
 public:
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    net::HandlerPtr h;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (r.URL.Path == path) h = handler;
    }
    if (!h) return net::HttpError(w, "404 page not found", 404);
    h->ServeHTTP(w, r);
  }
  std::mutex mu;
  std::string path;
  net::HandlerPtr handler;
};

}  // namespace

int main() {
  auto table = std::make_shared<onePath>();
  auto svc = net::NewWsHttpServiceHandleEx(
      [table](const std::string& p, net::HandlerPtr h) {
        std::lock_guard<std::mutex> lk(table->mu);
        table->path = p;
        table->handler = std::move(h);
      },
      [](const std::string&) {});
  svc->Options.allowed_origins = {"*"};
  svc->ConfigServiceUrl("/ws");
  auto srv = net::NewGoHttpServ("127.0.0.1:0", table);
  if (Error err = srv->Listen("tcp4")) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("PORT %d\n", srv->Port());
  std::fflush(stdout);
  std::thread serve([&] { (void)srv->Serve(); });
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
