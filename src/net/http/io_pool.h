#pragma once
// The server's process-wide I/O threads (one io_context each) and its accepting
// thread. Internal to the sources of src/net/http; only asio, so that its users
// need no Beast.
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ephgate::net::internal {

// The process-wide I/O threads: one io_context per thread, so everything of a
// connection runs on one thread without strands; and the accepting thread,
// which waits on every server's listening socket and hands each new
// connection to an I/O thread, so that no I/O thread's work delays a new
// connection that another could take.
class IoPool {
 public:
  explicit IoPool(int n);
  boost::asio::io_context& First() { return *ctx_[0]; }
  size_t Size() const { return ctx_.size(); }
  boost::asio::io_context& At(size_t i) { return *ctx_[i]; }
  boost::asio::io_context& Accepting() { return accepting_; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ctx_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  boost::asio::io_context accepting_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> acceptingGuard_;
};

// The pool, started at the first call with the threads SetHttpIoThreads asked
// for (default: the CPUs the process may run on).
IoPool& ioPool();

}  // namespace ephgate::net::internal
