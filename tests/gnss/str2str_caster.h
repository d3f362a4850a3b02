#pragma once
// RTKLIB's str2str as a real NTRIP caster for tests: a loopback feeder of the
// test writes frames to str2str's TCP input again and again; str2str serves
// them on a caster port to logged-in clients. str2str listens on every
// interface, so it belongs inside a network namespace of the test's own
// (netns.h).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/any.h"
#include "net/tcp/conn.h"
#include "net/tcp/test_util.h"

namespace gnsstest {

// Accepts str2str's input connection and writes the frames over and over
// (one write per frame, a short pause per round) until it goes; bounded by a
// round limit so it ends by itself.
class FrameFeeder {
 public:
  explicit FrameFeeder(std::vector<ephgate::Bytes> frames, int maxRounds = 3000)
      : frames_(std::move(frames)), maxRounds_(maxRounds) {
    auto [l, err] = ephgate::net::TcpListener::Listen("tcp", "127.0.0.1:0");
    if (err) throw std::runtime_error(err.Text());
    listener_ = l;
    th_ = std::thread([this] { loop(); });
  }
  ~FrameFeeder() {
    stop_ = true;
    listener_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn_) conn_->Close();
    }
    th_.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  int Rounds() const { return rounds_.load(); }

 private:
  void loop() {
    auto [c, err] = listener_->Accept();
    if (err) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      conn_ = c;
    }
    for (int round = 0; round < maxRounds_ && !stop_; ++round) {
      for (const ephgate::Bytes& f : frames_)
        if (c->Write(std::span<const uint8_t>(f)).second) return;
      rounds_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<ephgate::Bytes> frames_;
  int maxRounds_;
  std::shared_ptr<ephgate::net::TcpListener> listener_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::mutex mu_;
  ephgate::net::TcpConnPtr conn_;
};

// str2str serving the feeder's frames as mount point `mount` to the account
// user:pass on the port given, else a free loopback port.
class Str2strCaster {
 public:
  Str2strCaster(std::vector<ephgate::Bytes> frames, const std::string& user, const std::string& pass,
                const std::string& mount, int port = 0)
      : feeder_(std::move(frames)),
        port_(port > 0 ? port : tcptest::FreePort()),
        proc_({"sh", "-c",
               "exec str2str -in tcpcli://" + feeder_.Addr() + " -out ntripc://" + user + ":" + pass +
                   "@:" + std::to_string(port_) + "/" + mount + " -r 200 2>/dev/null"}) {}
  // Killed: str2str does not always end on SIGTERM (seen under load: the
  // signal taken and the process running on), and a caster the tests end has
  // nothing to write out.
  ~Str2strCaster() { proc_.Signal(SIGKILL); }
  Str2strCaster(const Str2strCaster&) = delete;
  Str2strCaster& operator=(const Str2strCaster&) = delete;
  int Port() const { return port_; }
  std::string Addr() const { return tcptest::Loopback(port_); }
  bool Running() const { return proc_.Running(); }
  const FrameFeeder& Feeder() const { return feeder_; }

 private:
  FrameFeeder feeder_;
  int port_;
  tcptest::Process proc_;
};

}  // namespace gnsstest
