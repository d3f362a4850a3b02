#pragma once
// A caster on 127.0.0.1 answering each connection by a script, for the NTRIP
// client's and the service's tests.
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp/conn.h"

namespace gnsstest {

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A caster answering each connection by a script: pieces written one after
// the other (a short pause between them, so they arrive as separate reads),
// then a close, or a silent wait until the connection or the caster ends.
struct Script {
  std::vector<std::string> pieces;
  bool keepOpen = false;
};

class FakeCaster {
 public:
  explicit FakeCaster(std::function<Script(int)> script) : script_(std::move(script)) {
    auto [l, err] = ephgate::net::TcpListener::Listen("tcp", "127.0.0.1:0");
    if (err) throw std::runtime_error(err.Text());
    listener_ = l;
    th_ = std::thread([this] { loop(); });
  }
  ~FakeCaster() {
    listener_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& c : conns_) c->Close();
    }
    th_.join();
    for (auto& t : workers_) t.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> Accepts() {
    std::lock_guard<std::mutex> l(mu_);
    return accepts_;
  }

 private:
  void loop() {
    for (int i = 0;; ++i) {
      auto [c, err] = listener_->Accept();
      if (err) return;
      std::lock_guard<std::mutex> l(mu_);
      accepts_.push_back(std::chrono::steady_clock::now());
      conns_.push_back(c);
      workers_.emplace_back([this, c, i] { serve(c, script_(i)); });
    }
  }
  void serve(const ephgate::net::TcpConnPtr& c, const Script& s) {
    std::string req;
    uint8_t buf[512];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto [n, err] = c->Read(buf);
      if (err) break;
      req.append(reinterpret_cast<char*>(buf), n);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    for (size_t k = 0; k < s.pieces.size(); ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      c->Write(bytesOf(s.pieces[k]));
    }
    if (s.keepOpen) {
      while (true) {
        auto [n, err] = c->Read(buf);
        if (err) break;
      }
    }
    c->Close();
  }

  std::function<Script(int)> script_;
  std::shared_ptr<ephgate::net::TcpListener> listener_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<ephgate::net::TcpConnPtr> conns_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
};

}  // namespace gnsstest
