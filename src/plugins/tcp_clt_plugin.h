#pragma once
// "net.tcpclt": one reconnecting TCP client connection to a configured remote
// address, run as a plugin. Bytes read go to the plugin's output link; byte
// lists arriving on its input link are written to the connection. With a
// configured NMEA sentence it writes that sentence every 10 s with its time
// of day refreshed.
//
// The client is made at the first configuration and stopped and dropped at
// release. Its events, the NMEA task and the input deliveries reach the
// plugin through a weak reference and a release gate: once released they do
// nothing, and release returns only after the last of them has left and the
// client has stopped, so nothing is written and no reconnect follows.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "net/tcp/client.h"
#include "plugins/tcp_link_plugin.h"
#include "tasks/speed_rec.h"
#include "value/super/super_value.h"

namespace ephgate::plugins {

class PlgNetTcpClt : public TcpLinkPlugin {
 public:
  // Period of the NMEA sentence.
  static inline const Duration kNmeaInterval = 10 * Second;

  explicit PlgNetTcpClt(std::string id) : TcpLinkPlugin(std::move(id)) {}
  ~PlgNetTcpClt() override;

  // Makes the output link and the client on first use, then applies
  // "remoteaddr", "nmea", the address change, "output" and "input". No error
  // when the address changed, else UnChangedErr (which the framework counts
  // as success): so also after release, which changes nothing.
  Error ReloadConf(const value::SuperValue& conf) override;
  // A byte list is written to the connection; other data is ignored. Never
  // asks to stop.
  bool OnInputSubscribeCallback(const Any& sender, const std::string& topic, const Any& subscriber, const Any& data,
                                const Any& tag, bool& stop) override;
  // The record page.
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;
  // The period of the NMEA task, for the task started from now on (tests
  // shorten it; at least 100 ms).
  void ConfigNmeaInterval(Duration d) { nmeaIntervalNs_.store(d.Nanoseconds()); }
  // One run of the NMEA task: writes the sentence when the client runs;
  // false once the plugin is released.
  bool onNmeaTick();

  // The client (null before the first configuration and after release).
  net::TcpCltPtr Client() const;
  std::string LastDis() const;
  int64_t ConnN() const;

 private:
  void onRecvBuffer(const SharedBytes& buf);
  void onTcpCltConnected();
  void onTcpCltDisconnected(net::TcpClt& client);
  void startNmeaTask();
  // Stops the client and takes its receive monitor off the monitor centre.
  void endEndpoint() override;

  std::atomic<int32_t> nmea_task_flag{0};
  std::atomic<int32_t> releaseflag{0};
  std::atomic<int64_t> nmeaIntervalNs_{kNmeaInterval.Nanoseconds()};
  // mu_ guards the fields below.
  net::TcpCltPtr tcpclt;
  std::shared_ptr<tasks::MonitorSpeedSizeRec> recvMonitor_;
  std::string last_dis;
  std::string nmea;
  int64_t conn_n = 0;
};

// Makes the plugin object with the given id.
std::shared_ptr<PlgNetTcpClt> NewProjTcpClientPlug(const std::string& id);
// "net.tcpclt": argument 0, when a text, is the plugin id; never fails.
std::pair<ObjectRef, Error> CreateTcpClientPlugFunc(const AnyList& args);

}  // namespace ephgate::plugins
