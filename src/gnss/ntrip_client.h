#pragma once
// NtripClient: logs in to one mount point of an NTRIP caster and hands every
// block the caster sends after an accepted login to its owner's event. It
// runs on a reconnecting ASyncTcpClientEx and sends its request after every
// connect.
//
// The caster's first line decides: "ICY 200 OK" or an HTTP/1.x 200 status
// accepts the login and everything from that line on reaches the owner; any
// other answer (a source table for an unknown mount point, 401 for a refused
// account, no line end within 256 bytes) is logged as one error line and the
// connection is dropped.
//
// Delivery is judged by whole RTCM frames, which the owner reports with
// NoteRtcmFrame from its received-bytes event: a connection that brought no
// frame is a failure, and consecutive failures stretch the wait before the
// next dial (doubling up to a cap) so a dead, refusing or empty caster is not
// hammered; the third frameless connection in a row is warned about once.
// The first frame after any interruption (a lost connection, a failed dial,
// a refused login) is logged with how long no frame came. A connection
// without a frame for too long is closed and dialled again.
//
// Credentials never reach a log line or an error text: String() and the
// connected line show "***", and the caster's answers are logged escaped,
// bounded and with the password, the account's Base64 and any "Authorization:"
// value masked.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/error.h"
#include "base/time.h"
#include "net/tcp/async_client.h"

namespace ephgate::gnss {

class NtripClient;
using NtripClientPtr = std::shared_ptr<NtripClient>;

using EventNtripClient = std::function<void(NtripClient& client)>;
using EventNtripClientBuffer = std::function<void(NtripClient& client, const SharedBytes& block)>;

// The parts of "[ntripclt://][user[:password]@]host:port/mount[/third[/fourth]]".
struct NtripConnectParts {
  std::string user;
  std::string password;
  std::string address;
  std::string mountPoint;
  std::string third;
  std::string fourth;  // percent-decoded ("+" is a blank); empty on a bad escape
  bool operator==(const NtripConnectParts&) const = default;
};
NtripConnectParts ParseNtripClientConnectString(std::string_view s);

// Longest first line of the caster's answer that is looked at.
inline constexpr size_t kNtripMaxAnswerLine = 256;

class NtripClient {
 public:
  NtripClient();
  ~NtripClient();
  NtripClient(const NtripClient&) = delete;
  NtripClient& operator=(const NtripClient&) = delete;

  const net::ASyncTcpClientExPtr TcpClient;
  std::string LogTypeStr;
  std::string RemoteAddress;
  std::string MountPoint;
  std::string User;
  std::string Pass;
  // 1: strip a leading "ICY 200 OK" line from the first block delivered.
  std::atomic<uint8_t> trimNtripShake{0};

  EventNtripClientBuffer eventRecvBuffer;
  EventNtripClient eventOnDisconnected;
  EventNtripClient eventOnConnected;

  // Back-off after consecutive failures: step, 2·step, 4·step … up to cap.
  void ConfigBackoff(Duration step, Duration cap) {
    backoffStepNs_.store(step.Nanoseconds());
    backoffCapNs_.store(cap.Nanoseconds());
  }
  // A connection without a whole RTCM frame for more than recv_timeout_secs
  // whole seconds is closed; checked every check_interval (at least 1 s).
  // Set before Open.
  void ConfigRecvTimeout(int64_t recv_timeout_secs, Duration check_interval) {
    recvTimeoutSecs_.store(recv_timeout_secs);
    recvCheckNs_.store(check_interval.Nanoseconds());
  }

  bool SetRemoteAddress(const std::string& address);
  bool SetRequestMountPoint(const std::string& mount);
  bool SetNtripClientUser(const std::string& user, const std::string& pass);
  void SetOnRecvBuffer(EventNtripClientBuffer ev);
  void Reload();
  // Refuses a mount point holding a blank or a control character.
  Error Open();
  // Ends the connection and the silence check; the client may be opened again.
  void Stop();
  int PostBuffer(const SharedBytes& buf);
  // The owner found a whole RTCM frame in the current connection's bytes
  // (called from the received-bytes event, on the receive task).
  void NoteRtcmFrame();
  std::string String() const;

  // ---- state, for the owner and tests ----
  int State() const { return state_.load(); }
  std::string LastFirstRecv() const;
  Time LastFirstRecvT() const;
  std::string UserAgent() const { return userAgent_; }
  std::string PostHeader() const;
  // Consecutive failures counted for the back-off.
  int FailCount() const { return failCnt_.load(); }
  // Wait before the next dial after the current failures (zero when none).
  Duration BackoffWait() const;
  // Connections in a row that brought no frame.
  int FramelessCount() const { return frameless_.load(); }
  // Checks the silence once (what the periodic check does).
  bool CheckBreakConnectIfRecvTimeOut();

 private:
  friend NtripClientPtr NewNtripClient();
  void onConnected();
  void onDisconnected();
  void onRecvBuffer(const SharedBytes& block);
  bool onBeforeConnect();
  void onConnectFail();
  void countFailure();
  void refuse(std::string_view line, std::string_view why);
  std::string maskedRequest() const;
  std::string maskedAnswer(std::string_view answer) const;

  std::weak_ptr<NtripClient> self_;
  std::string authstr_;
  std::string userAgent_;
  mutable std::mutex mu_;  // guards postHeader_, lastFirstRecv_, lastFirstRecvT_
  SharedBytes postHeader_;
  std::string lastFirstRecv_;
  Time lastFirstRecvT_;

  std::atomic<int> state_{0};
  std::atomic<int64_t> recvCnt_{0};
  // Per connection, receive task only.
  std::string held_;     // bytes of the answer while its first line is incomplete
  int login_ = 0;        // 0 undecided, 1 accepted, 2 refused
  bool framed_ = false;  // a whole frame came on this connection

  std::atomic<int> frameless_{0};
  // Last frame of any connection; the first Open before the first frame.
  std::atomic<int64_t> lastFrameNs_{0};
  // A connection was lost or a dial failed since the last frame.
  std::atomic<bool> interrupted_{false};

  std::atomic<int> failCnt_{0};
  std::atomic<int64_t> lastFailNs_{0};
  std::atomic<int64_t> backoffStepNs_{Second.Nanoseconds()};
  std::atomic<int64_t> backoffCapNs_{60 * Second.Nanoseconds()};
  std::atomic<int64_t> recvTimeoutSecs_{120};
  std::atomic<int64_t> recvCheckNs_{10 * Second.Nanoseconds()};
  std::atomic<uint64_t> run_{0};  // generation of the silence check; 0 when stopped
};

NtripClientPtr NewNtripClient();

}  // namespace ephgate::gnss
