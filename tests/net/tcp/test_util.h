#pragma once
// Peers of the TCP tests: free loopback ports, a socat process, a listener
// that never accepts, and an event log the callbacks write to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp/conn.h"
#include "tasks/poll_until.h"

extern char** environ;

namespace tcptest {

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

inline bool HaveProgram(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A child process in a process group of its own, ended with the test.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    // The stop signals at their default action even when the test runs under
    // nohup or in a script's background job: a service keeps ignored ones
    // ignored.
    sigset_t dfl;
    sigemptyset(&dfl);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&dfl, sig);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  // Sends sig to the child alone.
  bool Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
  // Waits up to timeout_ms for the child to end and reaps it: its wait
  // status, or -1 when it is still running then (the destructor ends it).
  int WaitExit(int timeout_ms) {
    int st = -1;
    if (pid_ <= 0 || !testutil::PollUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout_ms)) return -1;
    pid_ = -1;
    return st;
  }
  // The child has not ended (it is not reaped: the destructor still ends it).
  bool Alive() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A child process whose standard input and output are pipes of the test.
class PipedProcess {
 public:
  explicit PipedProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PipedProcess() {
    CloseIn();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool Running() const { return pid_ > 0; }
  // The child has not ended (it is not reaped: the destructor still ends it).
  bool Alive() const {
    siginfo_t info{};
    return pid_ > 0 && waitid(P_PID, pid_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  void WriteIn(const std::string& s) { [[maybe_unused]] auto r = write(in_, s.data(), s.size()); }
  void CloseIn() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads until n bytes came, the output ended or ms passed.
  std::string ReadOut(size_t n, int ms) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t r = read(out_, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// socat echo peer on 127.0.0.1: every connection gets its bytes back.
class SocatEcho {
 public:
  SocatEcho()
      : port_(FreePort()),
        proc_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}) {
    ready_ = proc_.Running() && testutil::PollUntil(
                                    [&] {
                                      auto [c, e] = ephgate::net::DialTcp("tcp", Addr(), ephgate::Second, nullptr);
                                      return c != nullptr;
                                    },
                                    5000);
  }
  bool Ready() const { return ready_; }
  std::string Addr() const { return Loopback(port_); }

 private:
  int port_;
  Process proc_;
  bool ready_ = false;
};

// A raw socket listening on a free loopback port (socket type flags such as
// SOCK_NONBLOCK in flags); its port goes to port.
inline int ListenLoopback(int backlog, int flags, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback listener with backlog 0 whose queue is filled and never
// accepted: a dial to it hangs until its time-out.
class HangingListener {
 public:
  HangingListener() {
    fd_ = ListenLoopback(0, 0, port_);
    // Fill the queue: dials that complete now, until one hangs.
    for (int i = 0; i < 8; ++i) {
      auto [c, e] = ephgate::net::DialTcp("tcp", Addr(), 300 * ephgate::Millisecond, nullptr);
      if (!c) {
        hangs_ = true;
        break;
      }
      fill_.push_back(c);
    }
  }
  ~HangingListener() { close(fd_); }
  bool Hangs() const { return hangs_; }
  std::string Addr() const { return Loopback(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool hangs_ = false;
  std::vector<ephgate::net::TcpConnPtr> fill_;
};

// A listener of ours on 127.0.0.1 that accepts in the background, keeps
// each connection with its arrival time and may close it at once.
class AcceptingPeer {
 public:
  explicit AcceptingPeer(bool closeAtOnce = false) {
    l_ = ephgate::net::TcpListener::Listen("tcp", "127.0.0.1:0").first;
    t_ = std::thread([this, closeAtOnce] {
      for (;;) {
        auto [c, e] = l_->Accept();
        if (e) return;
        if (closeAtOnce) c->Close();
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(c);
        at_.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  ~AcceptingPeer() {
    l_->Close();
    t_.join();
  }
  std::string Addr() const { return l_->Addr(); }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_.size();
  }
  ephgate::net::TcpConnPtr Conn(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }
  // Milliseconds between the arrivals of connections i and j.
  int64_t GapMs(size_t i, size_t j) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at_.at(j) - at_.at(i)).count();
  }

 private:
  ephgate::net::TcpListenerPtr l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<ephgate::net::TcpConnPtr> conns_;
  std::vector<std::chrono::steady_clock::time_point> at_;
};

// Texts written by callbacks on any task.
class Events {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    ev_.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(mu_);
    return ev_;
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& e : ev_) n += e == s;
    return n;
  }
  // Position of the first event equal to s, -1 when none.
  int Index(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < ev_.size(); ++i)
      if (ev_[i] == s) return int(i);
    return -1;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ev_;
};

// A loopback connection to port, or -1 when refused (or not made within the guard).
inline int DialRaw(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = errno == EINPROGRESS ? 0 : errno;
    socklen_t len = sizeof err;
    if (err == 0 && (poll(&p, 1, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)) err = -1;
    if (err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// DialRaw, then one byte sent. Linux may drop a handshake that completes
// as the listener closes without telling the client; a client that has sent
// is answered with a reset then, so only what the server leaves open keeps
// it from reading end of stream.
inline int DialAndSend(int port) {
  const int fd = DialRaw(port);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = send(fd, "x", 1, MSG_NOSIGNAL);
  }
  return fd;
}

// Reads fd until end of stream (an orderly close or a reset) or the deadline.
inline bool ReadsToEnd(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n > 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int(left.count()));
  }
}

inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tcptest
