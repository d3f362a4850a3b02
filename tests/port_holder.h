#pragma once
// PortHolder: a process of its own (python3) holding a listening socket on a
// free port of 127.0.0.1, with SO_REUSEPORT set, so that a listener that set
// it too would share the port with it. Made and let go on the test's thread.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testutil {

class PortHolder {
 public:
  PortHolder() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("python3", "python3", "-c",
               "import socket, time\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
               "s.bind(('127.0.0.1', 0)); s.listen(16)\n"
               "print(s.getsockname()[1], flush=True)\n"
               "time.sleep(3600)\n",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
      const ssize_t n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    ::close(fds[0]);
    port_ = std::atoi(buf);
  }
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // The port, or 0 when python3 cannot run here.
  int Port() const { return port_; }
  // The process ends, and with it its hold on the port.
  void Release() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testutil
