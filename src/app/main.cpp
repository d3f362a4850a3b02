// ephgate: logs in to an NTRIP caster, keeps the newest ephemeris frame per
// message and satellite and serves them over HTTP.
#include <csignal>

#include "app/service.h"

int main() {
  // A write to a peer gone (sendfile has no MSG_NOSIGNAL), or to a pipe
  // whose reader has exited, fails with EPIPE instead of ending the
  // service; set before any thread starts, so every thread has it.
  std::signal(SIGPIPE, SIG_IGN);
  return ephgate::app::ServiceMain();
}
