#pragma once
// WsClient: the reconnecting WebSocket client under the topic client.
//
// Start runs a blocking receive-and-reconnect loop on the calling task:
// dial, read frames and hand them to OnRecv, dial again at once after a lost
// connection (after a short pause when it lived less than that pause), pause
// between failed dials. Sends are queued on DefaultWorkers
// in the client's own group, so one client's frames go out one at a time in
// the order queued. A ping goes out every ping interval and a connection that
// has received nothing for longer than the silence time-out is dropped.
//
// Hooks, monitors and options are set by the owner before Start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/any.h"
#include "base/error.h"
#include "base/object.h"
#include "base/task.h"
#include "base/time.h"
#include "net/ws/conn.h"
#include "tasks/speed_rec.h"

namespace ephgate::net {

// Timing and limits of a client; the defaults are the service's.
struct WsClientOptions {
  WsDialOptions dial;
  // Pause after a failed or impossible dial.
  Duration reconnect_pause = 10 * Second;
  // A connection lost within this time after its dial is followed by a pause
  // of this length before the next dial, so a peer that accepts and drops at
  // once is not redialled in a busy loop.
  Duration short_life_pause = 1 * Second;
  // Period of the ping task and of the silence check (whole seconds, at least 1 s).
  Duration ping_interval = 20 * Second;
  Duration silence_check_interval = 30 * Second;
  // A connection silent for longer than this is dropped.
  Duration silence_timeout = 30 * Second;
};

// "尚未建立连接...": SendMsg without a connection.
const Error& ErrWsClientNotConnected();

class WsClient : public Object {
 public:
  using FrameHook = std::function<void(WsClient& c, int type, const Bytes& payload)>;
  using SendErrHook = std::function<void(WsClient& c, int type, const Bytes& payload, const Error& err)>;
  using ClientHook = std::function<void(WsClient& c)>;
  using ConnectErrHook = std::function<void(WsClient& c, const Error& err)>;

  // Use NewWsClient.
  WsClient(std::string url, std::string origin);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  std::atomic<int32_t> startflag{0};
  std::atomic<int32_t> pingktaskflag{0};
  std::atomic<int32_t> closeflag{0};
  const uint64_t objDNA;
  std::string LogType;
  std::atomic<int64_t> connected{0};
  std::atomic<int64_t> terminated{0};
  std::atomic<int64_t> conn_n{0};
  std::shared_ptr<tasks::MonitorSpeedSizeRec> Monitor_SendSize;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> Monitor_RecvSize;
  FrameHook OnSent;
  SendErrHook OnSendErr;
  FrameHook OnRecv;
  ClientHook OnDis;
  ClientHook OnConnect;
  ConnectErrHook OnConnectErr;
  WsClientOptions Options;

  // Runs the loop on the calling task until Stop; a second call while one
  // runs only warns "%s已经启动,不要重复开启".
  void Start();
  // Ends the loop (also a dial or pause in progress) and the periodic tasks.
  void Stop();
  // Starts the ping and silence tasks once.
  void CheckStartPingTask();
  // Queues one frame on the current connection. Errors: no connection
  // ("尚未建立连接..."), or the refusal of the queue.
  Error SendMsg(int type, std::span<const uint8_t> payload);
  Error SendMsg(int type, std::string_view payload) {
    return SendMsg(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  // Closes the current connection; the first reason after a connect is kept
  // in dismsg.
  void RequestDisconnect(const std::string& reason);
  // Changes the URL and the origin (derived from the URL when empty);
  // disconnects with "连接参数改变" when anything changed.
  bool ConfigWsReqUrl(const std::string& url, const std::string& origin);
  // Waits in steps of 100 ms until the loop has ended (true) or d has passed.
  bool WaitFor(Duration d);

  std::string GetWsReqUrl() const;
  std::string GetOriginUrl() const;
  std::string RemoteAddr() const;
  bool IsConnected() const { return connected.load() == 1; }
  std::string DisMsg() const;
  // The current connection; null without one.
  WsConnExPtr Conn() const;

 private:
  bool checkConnect();
  void onClose();
  // RequestDisconnect; with only set, just when that is still the current connection.
  void disconnect(const std::string& reason, const WsConnEx* only);
  void sendWsFrameTask(const WsConnExPtr& kept, int type, const Bytes& payload);
  bool onWsPingTask();
  bool onWsSilenceTask();
  std::shared_ptr<WsClient> self() { return std::static_pointer_cast<WsClient>(shared_from_this()); }

  mutable std::mutex mu_;  // guards the texts and conn_
  std::string ws_req_url;
  std::string origin_url;
  std::string connected_remote_addr;
  std::string dismsg;
  WsConnExPtr conn_;
  Time connectedAt_;  // the loop's own: when the current connection was made
  Sleeper pause_;
  WsDialCancel dialCancel_;
};
using WsClientPtr = std::shared_ptr<WsClient>;

std::shared_ptr<WsClient> NewWsClient(const std::string& url, const std::string& origin);

}  // namespace ephgate::net
