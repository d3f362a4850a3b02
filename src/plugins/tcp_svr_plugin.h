#pragma once
// "net.tcpsvr": a TCP server run as a plugin. Bytes received from any client
// go to the plugin's output link with the client connection as sender; byte
// lists handed to the plugin (DispatchData or its input link) go to every
// connected client; what a client's send queue cannot take waits, shared,
// until its socket takes it, and only a client that leaves more than its
// queue limit waiting for 10 s is dropped (TcpServer::Send2AllShared).
// A status page lists the plugin and its connections, and a status output
// link can report "plugid" and "online" periodically.
//
// The server is made at the first configuration and dropped at release. The
// server's events and the link deliveries reach the plugin through a weak
// reference and a release gate: once released, they do nothing, and release
// returns only after the last of them has left, the server has stopped and
// its connections (with their monitor records) are gone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "net/tcp/server.h"
#include "plugin/capabilities.h"
#include "plugins/tcp_link_plugin.h"
#include "value/super/super_value.h"

namespace ephgate::plugins {

class PlgNetTCPSvr : public TcpLinkPlugin, public plugin::IDispatchData {
 public:
  explicit PlgNetTCPSvr(std::string id) : TcpLinkPlugin(std::move(id)) {}
  ~PlgNetTCPSvr() override;

  // Makes the output link and the server on first use, then applies
  // "monitor-flag", "maxonline", "timeout-secs", "addr", "output",
  // "status-o"/"status_o" and "input". Always no error, as the plugin has
  // nothing that may stay unchanged; nothing once released.
  Error ReloadConf(const value::SuperValue& conf) override;
  // A byte list goes to every online client and is counted in "input-size";
  // other data is ignored. Always no error.
  Error DispatchData(const std::string& topic, const Any& sender, const Any& data, const Any& tag) override;
  // The input link's deliveries: as DispatchData; never asks to stop.
  bool OnInputSubscribeCallback(const Any& sender, const std::string& topic, const Any& subscriber, const Any& data,
                                const Any& tag, bool& stop) override;
  // "action" 1: the connection table; else the record page.
  plugin::HttpHookResult OnHttpStatus(plugin::PlgHttpRec& rec) override;
  // The server (null before the first configuration and after release).
  net::TcpServerPtr Server() const;
  int64_t RecvSize() const { return recv_size.load(); }
  // How long release waits for the server's connections to end.
  static constexpr int64_t kReleaseWaitMs = 5000;

 private:
  // What the server's events share with the plugin, so that they can be
  // told apart from the plugin's own life.
  struct ConnTrack {
    std::mutex mu;
    std::condition_variable cv;
    std::set<uint32_t> online;  // handles between connect and leave
  };

  void onTcpSvrRecvBuf(const net::TcpSvrConnPtr& conn, const SharedBytes& buf);
  void sendToAll(const Any& data);
  // Disconnects every client, stops the server and waits for its
  // connections (and their monitor records) to go.
  void endEndpoint() override;
  plugin::HttpHookResult connectionTable(plugin::PlgHttpRec& rec, const net::TcpServerPtr& svr);
  plugin::HttpHookResult recordPage(plugin::PlgHttpRec& rec, const net::TcpServerPtr& svr);

  std::atomic<int64_t> recv_size{0};
  std::shared_ptr<ConnTrack> track_ = std::make_shared<ConnTrack>();
  net::TcpServerPtr tcpsvr;  // guarded by mu_
};

// "net.tcpsvr": argument 0, when a text, is the plugin id; never fails.
std::pair<ObjectRef, Error> CreatePlgTCPSvrFunc(const AnyList& args);

}  // namespace ephgate::plugins
