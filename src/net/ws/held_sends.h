#pragma once
// Small data frames a task posts, held back while it goes through a burst of
// messages, so that the frames for one connection leave in one gathered send
// instead of one system call each (a loopback send of 100 bytes costs far
// more in the kernel than the frame costs us).
//
// A task that reads messages and publishes each to many connections opens a
// WsHeldSends for its loop and calls Flush before it may wait (when its
// connection has no further message read ahead) and when Full says so. While
// it is open, a text or binary frame of at most kHeldFrameMax bytes that the
// task posts is accepted at once (counted in the connection's queue and
// judged against its bound as any frame) and held; any other frame or write
// from the task first sends what is held, so its own frames keep their order.
// Frames of other tasks never wait for it. What is held is bounded
// (kHeldFramesMax frames, and Full after kHeldMessagesMax messages).
//
// Threads: one task only, the one that made it; Flush runs on that task.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ephgate::net {

namespace internal {
struct heldFrames;
}  // namespace internal

class WsHeldSends {
 public:
  // The largest frame held back; larger ones gain nothing by it.
  static constexpr uint64_t kHeldFrameMax = 16 * 1024;
  // The most frames held at once (for all connections); one more sends all.
  static constexpr size_t kHeldFramesMax = 8192;
  // The messages after which Full tells to send.
  static constexpr size_t kHeldMessagesMax = 32;

  // Begins holding on this task; a second one opened while one is open
  // holds nothing of its own.
  WsHeldSends();
  // Sends what is held.
  ~WsHeldSends();
  WsHeldSends(const WsHeldSends&) = delete;
  WsHeldSends& operator=(const WsHeldSends&) = delete;

  // Sends what is held now.
  void Flush();
  // One message of the burst has been published.
  void CountMessage() { ++messages_; }
  // Enough messages have been held for: Flush now.
  bool Full() const { return messages_ >= kHeldMessagesMax; }

 private:
  std::unique_ptr<internal::heldFrames> held_;
  size_t messages_ = 0;
};

}  // namespace ephgate::net
