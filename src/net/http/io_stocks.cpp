// The counts of the I/O threads' stocks (see io_stocks.h).
#include "net/http/io_stocks.h"

#include "net/http/server_internal.h"

namespace ephgate::net::internal {

std::atomic<int64_t> g_headBuffersHeld{0};

int64_t HeadBuffersHeld() { return g_headBuffersHeld.load(std::memory_order_relaxed); }

}  // namespace ephgate::net::internal
