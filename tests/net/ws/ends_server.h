#pragma once
// A WebSocket test server on 127.0.0.1 whose connections read until their
// end and keep why their reads ended.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/test_util.h"
#include "net/ws/conn.h"
#include "net/ws/handler.h"

namespace ephgate::net {

class WsEndsServer {
 public:
  // Runs on each connection before it reads (with its request's path).
  using Before = std::function<void(const WsConnPtr& c, const std::string& path)>;
  // Runs for each message read.
  using OnMessage = std::function<void(const WsConnPtr& c, const WsConn::Frame& f)>;

  explicit WsEndsServer(const WsLimits& limits, Before before = {}, OnMessage onMessage = {})
      : http(handler(state_, limits, std::move(before), std::move(onMessage))) {}
  ~WsEndsServer() { http.Stop(); }
  std::vector<std::string> Ends() {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->ends;
  }
  int Port() const { return http.port; }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> ends;
  };
  static HandlerPtr handler(const std::shared_ptr<State>& st, const WsLimits& limits, Before before,
                            OnMessage onMessage) {
    return NewWsHandler([=] {
      WsHandlerPlan plan;
      plan.limits = limits;
      plan.allowed_origins = {"*"};
      plan.run = [=](const WsConnPtr& c, const std::string&, std::shared_ptr<const Request> req) {
        if (before) before(c, req->URL.Path);
        while (true) {
          WsConn::Frame f = c->Read();
          if (f.err) {
            std::lock_guard<std::mutex> lk(st->mu);
            st->ends.push_back(f.err.Text());
            return;
          }
          if (onMessage) onMessage(c, f);
        }
      };
      return plan;
    });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  testing::TestServer http;
};

}  // namespace ephgate::net
