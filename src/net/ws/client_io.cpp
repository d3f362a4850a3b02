#include "net/ws/client_io.h"

#include <boost/asio/executor_work_guard.hpp>

#include "base/any.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/task.h"

namespace ephgate::net::internal {

namespace asio = boost::asio;

asio::io_context& clientIo() {
  static NoDestructor<asio::io_context> io(2);
  static const bool started = [] {
    static NoDestructor<asio::executor_work_guard<asio::io_context::executor_type>> guard(io->get_executor());
    for (int i = 0; i < 2; ++i) {
      // Without its I/O threads every dial would wait for ever.
      if (Error err = Go([] { io->run(); }, "ws-client-io")) {
        Panic(Any("net: cannot start a WebSocket client I/O thread: " + err.Text()));
      }
    }
    return true;
  }();
  (void)started;
  return *io;
}

}  // namespace ephgate::net::internal
