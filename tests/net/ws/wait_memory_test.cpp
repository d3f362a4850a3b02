// The connection's operation memory outlives its owner while asio still
// holds an operation in it: an io_context torn down with a strand's pass
// pending frees that pass after the connection's handler has gone.
#include "net/ws/wait_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

namespace ephgate::net::internal {
namespace {

namespace asio = boost::asio;

TEST(WsWaitMemory, PendingPassToAStrandKeepsItsMemoryUntilTheIoContextGoes) {
  std::weak_ptr<waitMemory> weak;
  std::weak_ptr<int> owner;
  {
    auto io = std::make_unique<asio::io_context>(1);
    {
      auto strand = asio::make_strand(io->get_executor());
      auto mem = std::make_shared<waitMemory>();
      weak = mem;
      auto held = std::make_shared<int>(0);
      owner = held;
      // The post takes both rooms: the strand's entry and its pass to the
      // io_context, which is never run.
      asio::post(strand, asio::bind_allocator(waitAllocator<void>(std::move(mem)), [held] {}));
    }
    EXPECT_FALSE(weak.expired());
    io.reset();  // destroys the pending operations, the handler first
  }
  EXPECT_TRUE(owner.expired());
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace ephgate::net::internal
