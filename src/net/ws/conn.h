#pragma once
// The frame layer of the WebSocket code: one live connection behind a blocking
// face, the two one-frame functions every peer of the topic protocol talks
// through, the client connection wrapper WsConnEx and the dialer.
//
// A WsConn reads and writes whole messages; ping, pong and close frames are
// dealt with inside the read: a ping is answered with a pong of the same
// payload, a pong is skipped, a close ends the read with ErrEOF (one whose
// code a peer may not send, RFC 6455's reserved ones and those from 5000, is
// answered with 1002 and ends it with an error). A peer's close read ahead
// of the reader is answered once the reader has handled the messages before
// it and asks for the next: what it wrote or posted for them goes before the
// close reply. Each control frame seen by a read calls the control callback
// (the last-receive stamp of WsConnEx). A message in continuation frames
// comes back whole, once; one above the size cap fails the read and closes
// the connection with 1009. A
// message whose frames have not all come within message_timeout of its first
// byte closes the connection with 1008, and the bytes of the messages still
// coming in on all connections together are bounded (SetWsMessageBudget): the
// connection whose message would pass the bound is closed with 1009.
// Frames go out through the connection's own writer: a queue drained on the
// connection's I/O strand, so frames never interleave and nobody waits for a
// slow peer unless it asks to (Write). Post only queues. The bytes waiting
// behind the frame being written are bounded: a connection whose queue would
// pass the bound is closed with 1008 "slow consumer": no frame is queued after
// the refused one, the queued ones are dropped, those being written are
// finished (never cut short) and the close frame follows them; its read ends
// at once; its socket goes 1 s after the close frame is written, or as soon as
// the peer has taken nothing for 1 s (a peer that does not read never gets
// the close frame). Every frame write is bounded by a
// time-out that closes the connection, so a peer that stops reading cannot
// hold the writer for good.
//
// One read may run at the same time as any number of writes and posts from
// different tasks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/time.h"
#include "tasks/atomic_time.h"

namespace ephgate::net {

// RFC 6455 opcodes as frame types.
inline constexpr int WsTextMessage = 1;
inline constexpr int WsBinaryMessage = 2;
inline constexpr int WsCloseMessage = 8;
inline constexpr int WsPingMessage = 9;
inline constexpr int WsPongMessage = 10;

// Limits of one connection. The defaults are the service's settings.
struct WsLimits {
  // The largest message a read accepts; above it the connection closes with 1009.
  uint64_t read_message_max = 16 * 1024 * 1024;
  // A message not complete by then, from its first byte, closes the
  // connection with 1008. 0: no deadline.
  Duration message_timeout = 120 * Second;
  // A frame write that has not finished by then closes the connection.
  Duration write_timeout = 30 * Second;
  // The most payload bytes waiting behind the frame being written; a frame
  // that would pass it closes the connection as a slow consumer. A frame is
  // always taken while nothing waits, whatever its size. 0: no bound.
  uint64_t send_queue_max = 8 * 1024 * 1024;
};

// The process-wide bound on the bytes of incomplete messages, those read of
// messages whose last frame has not come yet, of all connections (default
// 256 MiB, as the HTTP listener's body budget, but apart from it; 0: none).
// The connection whose message would pass it is closed with 1009.
void SetWsMessageBudget(int64_t bytes);
// The bytes counted against that bound now.
int64_t WsMessageBytesHeld();

// For the service's stop: every open connection, server and client side, is
// closed with 1001 "going away" (as a slow consumer's: its queued data frames
// dropped, the close frame after those being written, its reader ended at
// once, its socket gone as a slow consumer's), and none opens from then on (dials
// fail, a handshake that ends later is closed the same way). Waits at most
// `wait` for their sockets to go (a peer that does not read may never take
// its close frame); returns how many were still open then, after writing the
// slow-consumer warning line still counted for its period's end. A dial
// whose handshake ends after the close began fails with "going away".
int64_t CloseAllWsConns(Duration wait);

// The shared payload of a queued frame: one serialisation sent to many.
using WsPayload = std::shared_ptr<const Bytes>;

// "尚未建立连接": a frame function called without a connection.
const Error& ErrWsNotConnected();
// "slow consumer": the frame would have passed the connection's queue bound.
const Error& ErrWsSlowConsumer();

// One platform WebSocket connection (client or server side).
class WsConn : public Object {
 public:
  struct Frame {
    int type = 0;
    Bytes payload;
    Error err;
  };
  // Waits for the next message (see the top of this file). The connection
  // reads one message ahead of its reader, so that a reader of a burst does
  // not wait for each.
  virtual Frame Read() = 0;
  // From the reader's task: the next Read returns at once (a whole message,
  // or the end, has been read ahead).
  virtual bool MessageWaiting() const = 0;
  // Writes one whole frame: text (1), binary (2), ping (9, at most 125 bytes),
  // pong (10) or close (8, the payload as reason, code 1000).
  // Waits until it is written (or failed).
  virtual Error Write(int type, std::span<const uint8_t> payload) = 0;
  // Queues one text (1) or binary (2) frame and returns at once: no error,
  // ErrWsNotConnected once the connection is closed, or ErrWsSlowConsumer
  // when the queue would pass send_queue_max (the connection is then closed
  // with 1008 "slow consumer" and a warning naming the peer and what would
  // have been queued, one line per 10 s for all connections with how many
  // it stands for; a read fails with ErrWsSlowConsumer).
  virtual Error Post(int type, WsPayload payload) = 0;
  // Closes the socket at once; a pending read or write then fails.
  virtual void Close() = 0;
  // The peer's IP address and port ("127.0.0.1:40000").
  virtual std::string RemoteAddr() const = 0;
  // The URL a client connection was dialled with; empty on the server side.
  virtual std::string LocationURL() const = 0;
  // Called on each ping, pong or close frame a read sees; set before reading.
  virtual void SetControlCallback(std::function<void()> fn) = 0;
};
using WsConnPtr = std::shared_ptr<WsConn>;

// One message from the connection; ErrWsNotConnected without one.
WsConn::Frame ReceiveMessage(const WsConnPtr& conn);
// One frame to the connection; ErrWsNotConnected without one.
Error SendWsMessage(const WsConnPtr& conn, int type, std::span<const uint8_t> payload);
inline Error SendWsMessage(const WsConnPtr& conn, int type, std::string_view payload) {
  return SendWsMessage(conn, type,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// Settings of a dial.
struct WsDialOptions {
  WsLimits limits;
  // Name resolution, connect, TLS and the opening handshake together.
  Duration timeout = 30 * Second;
  // An extra trusted CA file (PEM) besides the system's; empty: the
  // process's (SetDefaultWsCAFile), else system CAs only.
  std::string ca_file;
};

// The CA file (PEM) that wss dials without one of their own trust besides
// the system's: the process's -http-ca-file. An error when it cannot be
// loaded; empty clears it.
Error SetDefaultWsCAFile(const std::string& path);

// Cancels a dial in progress from another task; a dial started after Cancel
// fails at once. Reset makes it usable again.
class WsDialCancel {
 public:
  void Cancel();
  void Reset();
  bool Cancelled() const;

 private:
  friend struct wsDialAccess;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> abort_;
};

// Dials a "ws://" or "wss://" URL with the Origin and no subprotocol. wss
// verifies the certificate chain and the host name (SNI is sent).
std::pair<WsConnPtr, Error> WsDial(const std::string& url, const std::string& origin, const WsDialOptions& opts,
                                   WsDialCancel* cancel = nullptr);

// The Origin derived from a URL: "ws://h:p/x" gives "http://h:p", "wss://h/x"
// "https://h", any other text "http://" and its part up to the first "/".
std::string WsOriginFromURL(std::string_view url);

// One live client connection: the last-receive time and the write re-entry guard.
class WsConnEx : public Object {
 public:
  explicit WsConnEx(WsConnPtr c);

  std::atomic<uint32_t> sendingflag{0};
  const WsConnPtr conn;
  tasks::AtomicTime lastRecvT;

  // As the free function; stamps lastRecvT for every frame read, control
  // frames included.
  WsConn::Frame ReceiveMessage();
  // One frame under the re-entry guard: "发送失败,多线程重入!" while another
  // write of this wrapper runs.
  Error SendWsMessage(int type, std::span<const uint8_t> payload);
  // An empty ping frame.
  Error SendPingMessage();
  // Whether more than d has passed since lastRecvT.
  bool CheckTimeOut(Duration d) const;
  void Close();
};
using WsConnExPtr = std::shared_ptr<WsConnEx>;

}  // namespace ephgate::net
