#pragma once
// Pieces the WebSocket plugins share: their pair of speed records, kept
// registered with the process-wide monitor centre while the plugin lives,
// and the status page they all render the same way.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/ws/conn.h"
#include "plugin/plg_http_rec.h"
#include "tasks/speed_rec.h"
#include "value/super/super_value.h"

namespace ephgate::plugins {

// The send and the receive record of a plugin. Safe to use from any task.
class WsMonitorPair {
 public:
  using RecPtr = std::shared_ptr<tasks::MonitorSpeedSizeRec>;

  // Makes the missing records and registers each under itself as id; the
  // receive record first when recvFirst.
  void Ensure(bool recvFirst = false);
  // Takes both records off the monitor centre and forgets them, so that
  // create/release cycles leave the centre as it was.
  void Remove();
  RecPtr Send() const;
  RecPtr Recv() const;

 private:
  mutable std::mutex mu_;
  RecPtr send_;
  RecPtr recv_;
};

// "size: %s(s) %s, io:%d(s) %d" of the record; "" without one.
std::string MonitorInfo(const WsMonitorPair::RecPtr& rec);
// "<size speed>, <io speed>" of the record; "" without one.
std::string MonitorSpeedText(const WsMonitorPair::RecPtr& rec);

// The list under "allow-origins" of a configuration (see net::OriginAllowed;
// "*" allows any Origin): whether the key is there, and its texts.
std::pair<bool, std::vector<std::string>> AllowOriginsOf(const value::SuperValue& conf);

// Applies the bounds of a configuration that are present: "send-queue-max"
// (bytes a connection's outgoing queue may hold) and "max-topics" (topics one
// connection may hold and one command may name); values below 1 are ignored.
void ApplyWsBounds(const value::SuperValue& conf, net::WsLimits& limits, size_t& topicsMax);

// The status page of a plugin: the object as indented JSON text in a
// two-column table without a title, written to the record's writer.
void WriteWsStatusPage(plugin::PlgHttpRec& rec, const value::SuperValue& obj);

}  // namespace ephgate::plugins
