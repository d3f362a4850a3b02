#pragma once
// The topic server ("net.ws.serv"'s WsHttpService) on 127.0.0.1 for the
// WebSocket benchmarks: /ws on a free port, any Origin accepted.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/http/server.h"
#include "net/ws/topic_service.h"

namespace ephgate::bench {

// Serves the one path the service registers.
class OnePath : public net::Handler {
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

struct TopicServer {
  net::WsHttpServicePtr svc;
  std::shared_ptr<net::GoHttpServ> srv;
  std::thread serving;
  Error err;
};

// Listens and serves on a task of its own; err tells a failed listen.
// sendQueueMax: the bound of each connection's outbound queue in bytes (0:
// the service's default).
inline std::unique_ptr<TopicServer> StartTopicServer(uint64_t sendQueueMax = 0) {
  auto s = std::make_unique<TopicServer>();
  auto table = std::make_shared<OnePath>();
  s->svc = net::NewWsHttpServiceHandleEx(
      [table](const std::string& p, net::HandlerPtr h) {
        std::lock_guard<std::mutex> lk(table->mu);
        table->path = p;
        table->handler = std::move(h);
      },
      [](const std::string&) {});
  s->svc->Options.allowed_origins = {"*"};
  if (sendQueueMax > 0) s->svc->Options.limits.send_queue_max = sendQueueMax;
  s->svc->ConfigServiceUrl("/ws");
  s->srv = net::NewGoHttpServ("127.0.0.1:0", table);
  s->err = s->srv->Listen("tcp4");
  if (!s->err) s->serving = std::thread([srv = s->srv] { (void)srv->Serve(); });
  return s;
}

}  // namespace ephgate::bench
