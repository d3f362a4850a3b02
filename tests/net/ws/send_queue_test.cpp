// The send queue's strand rule: everything but enqueue runs on the
// connection's strand, and a debug build stops a caller that is not there.
#include "net/ws/send_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace ephgate::net::internal {
namespace {

// A queue whose socket never takes a byte: enough to call its strand
// methods, which is all the rule is about.
class strandRuleWriter final : public wsWriter, public std::enable_shared_from_this<strandRuleWriter> {
 public:
  explicit strandRuleWriter(asio::io_context& io) : wsWriter(asio::make_strand(io.get_executor()), noDeadline()) {}
  using wsWriter::stopData;

 private:
  static WsLimits noDeadline() {
    WsLimits l;
    l.write_timeout = Duration(0);  // no timer keeps the io_context running
    return l;
  }
  std::shared_ptr<wsWriter> writerSelf() override { return shared_from_this(); }
  void writeSome(const std::vector<asio::const_buffer>&) override {}
  size_t sendSome(const asio::const_buffer*, size_t, beast::error_code& ec) override {
    ec = asio::error::would_block;
    return 0;
  }
  void waitWritable() override {}
  void slowConsumer(uint64_t) override {}
  void failed(const Error&) override {}
  void flushed() override {}
};

TEST(WsSendQueueDeathTest, StrandMethodCalledOffTheStrandStops) {
#ifdef NDEBUG
  GTEST_SKIP() << "the strand check is a debug build's (asserts are compiled out here)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(strandRuleWriter&)> call;
  };
  const Case cases[] = {
      {"opened", [](strandRuleWriter& w) { w.opened(false); }},
      {"appendRaw", [](strandRuleWriter& w) { w.appendRaw(Bytes{0x8a, 0x00}, false, nullptr); }},
      {"teardownRequested", [](strandRuleWriter& w) { w.teardownRequested(); }},
      {"flushWait", [](strandRuleWriter& w) { (void)w.flushWait(); }},
      {"stopData", [](strandRuleWriter& w) { w.stopData(Error(), true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    auto w = std::make_shared<strandRuleWriter>(io);
    // On the strand the call passes the check.
    bool ran = false;
    asio::post(w->strand(), [&] {
      c.call(*w);
      ran = true;
    });
    io.run();
    EXPECT_TRUE(ran);
    EXPECT_DEATH(c.call(*w), "send queue called off its strand");
  }
#endif
}

}  // namespace
}  // namespace ephgate::net::internal
