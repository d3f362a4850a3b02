#pragma once
// The server's process-wide I/O threads (one io_context each). Internal to the
// sources of src/net/http; only asio, so that its users need no Beast.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ephgate::net::internal {

// The process-wide I/O threads: one io_context per thread, so everything of a
// connection runs on one thread without strands.
class IoPool {
 public:
  explicit IoPool(int n);
  boost::asio::io_context& Next() { return *ctx_[next_.fetch_add(1, std::memory_order_relaxed) % ctx_.size()]; }
  boost::asio::io_context& First() { return *ctx_[0]; }
  size_t Size() const { return ctx_.size(); }
  boost::asio::io_context& At(size_t i) { return *ctx_[i]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ctx_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<size_t> next_{0};
};

// The pool, started at the first call with the threads SetHttpIoThreads asked
// for (default: the CPUs the process may run on).
IoPool& ioPool();

}  // namespace ephgate::net::internal
