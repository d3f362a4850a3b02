#pragma once
// The ephemeris collector: keeps the newest RTCM 3 ephemeris frame per message
// number and satellite, and publishes the download buffer (every kept GPS,
// BeiDou, GLONASS and Galileo frame, the whole set twice) with its statistics
// line for the HTTP endpoints.
//
// Frames come from one receive task (through the assembler); the rebuild runs
// on the collector's own thread and the endpoints on HTTP tasks. Kept records
// are never changed (but for lastuptime, written by the receive task only) and
// their frames are buffers the assembler never writes again, so the walk reads
// them without locks. The published values are immutable and swapped whole.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/any.h"
#include "base/buffer.h"
#include "base/object.h"
#include "base/time.h"
#include "gnss/fault_log_window.h"
#include "gnss/rtcm3_frame.h"
#include "gnss/rtcm_eph.h"
#include "net/http/handler.h"
#include "net/http/request.h"
#include "net/http/server.h"
#include "tasks/speed_rec.h"
#include "utils/gsync_map_group.h"

namespace ephgate::app {

// The record kept per key.
class GnssRtcmEphInfo : public Object {
 public:
  Time rtcmTime;         // ephemeris time of the frame
  gnss::RtcmEphPtr eph;  // the decoded record; not changed after storing
  SharedBytes rawBuf;    // the whole frame as the assembler delivered it
  Time lastuptime;       // made, or last seen again while it stayed in place
};
using GnssRtcmEphInfoPtr = std::shared_ptr<GnssRtcmEphInfo>;

// The download statistics: the monitor record of /eph/get (bytes and requests)
// and the start of the statistics, moved by a reset. Shared by several tasks.
class EphDownloadStats {
 public:
  EphDownloadStats();
  std::shared_ptr<tasks::MonitorSpeedSizeRec> ephDownloadMonitor;
  // Seconds since the start of the statistics.
  double SecondsSinceStart() const;
  // All six monitor counters to zero and the start moved to now.
  void Reset();

 private:
  std::atomic<int64_t> statStartNs_;  // one value: a reader never sees half an update
};

// The service's statistics (made at start).
EphDownloadStats& DefaultEphDownloadStats();

// Counters of one rebuild.
struct EphBlobStat {
  int64_t gpsN = 0, gpsBytes = 0;
  int64_t bdsN = 0, bdsBytes = 0;
  int64_t gloN = 0, gloBytes = 0;
  int64_t galN = 0, galBytes = 0;
  int64_t sumN = 0, sumBytes = 0;
  Bytes blob;  // one half of the download buffer
};

// One step of the map walk: counts and appends a GPS, BeiDou, GLONASS or
// Galileo record; other systems (QZSS, SBAS) are skipped. Always true.
bool collectEphEntry(EphBlobStat& st, const Any& key, const Any& value);

class EphCollector {
 public:
  // rebuildPeriod: the pause between two rebuilds of the loop (30 s in service).
  explicit EphCollector(Duration rebuildPeriod = Duration(int64_t(30) * 1000000000),
                        EphDownloadStats& stats = DefaultEphDownloadStats());
  EphCollector(const EphCollector&) = delete;
  EphCollector& operator=(const EphCollector&) = delete;

  // Received caster bytes: fed to the assembler (one task at a time). The
  // number of whole frames (good CRC, any message) they completed.
  size_t onNtripRecvBuffer(std::span<const uint8_t> bytes);
  // A new caster connection: its bytes start a new frame, so a frame cut off
  // by the end of the last connection never swallows the new answer.
  void onNtripConnected();
  // One frame with a good CRC: decoded and kept when it is newer than the
  // record under its key. A failure inside is caught and ends only this frame.
  void onRtcmEphBuf(const SharedBytes& frame);
  // Builds and publishes the statistics line and the download buffer.
  void rebuildEphBlob();
  // Sleeps the period, rebuilds and logs the statistics, until Stop.
  void RunRebuildLoop();
  void Stop();

  // The published values, taken once by a reader (null before the first rebuild).
  net::PreparedAnswerPtr ephAnswer() const;
  std::shared_ptr<const std::string> ephStatLine() const;

  utils::GSyncMapGroup& ephMap() { return map_; }
  gnss::Rtcm3RawBuf& assembler() { return *raw_; }
  EphDownloadStats& stats() { return stats_; }
  Duration rebuildPeriod() const { return period_; }

  // The reference time of week resolution and of the future-date check:
  // zero (the default) is the clock; a fixed time replays recorded data.
  void SetRefTime(const Time& t) { refNs_.store(t.IsZero() ? 0 : t.UnixNano()); }

  // Called on the receive task after a record was stored under its key.
  std::function<void(const std::string& key, const GnssRtcmEphInfoPtr& rec)> OnKept;

 private:
  void keepFrame(const SharedBytes& frame);
  // The key of a record ("1019-G05") by its message number and satellite field.
  const std::string& keyOf(uint32_t id, const gnss::RtcmEph& e);
  // Logs why a record is not kept, once per key and hour.
  void refuse(uint32_t id, const gnss::RtcmEph& eph, const std::function<std::string()>& why);

  Duration period_;
  EphDownloadStats& stats_;
  utils::GSyncMapGroup map_;
  std::shared_ptr<gnss::Rtcm3RawBuf> raw_;
  uint64_t frames_ = 0;  // whole frames assembled (receive task only)
  // Bounds the lines of frames that fail to decode (receive task only): a
  // peer may send the same bad frame over and over.
  gnss::FaultLogWindow decodeFaults_;
  std::atomic<int64_t> refNs_{0};  // reference time, Unix ns; 0: the clock
  // Last refusal warning per key, monotonic ns (receive task only; at most
  // one entry per message number and satellite code).
  std::unordered_map<std::string, int64_t> refusedAt_;
  // The record held under each key, by message number and satellite field
  // (receive task only): a frame equal to it needs no decoding.
  std::unordered_map<uint32_t, GnssRtcmEphInfoPtr> held_;
  std::unordered_map<uint32_t, std::string> keys_;  // key texts by the same value

  mutable std::mutex pubMu_;  // guards the two pointers only: readers copy them out
  // The download buffer as the answer of /eph/get, prepared with it.
  net::PreparedAnswerPtr answer_;
  std::shared_ptr<const std::string> statLine_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
};

// The endpoints. Every method is served; query, headers and body are ignored.
void onHttpEphGet(EphCollector& c, net::ResponseWriter& w, net::Request& r);
void onHttpEphStatInfo(EphCollector& c, net::ResponseWriter& w, net::Request& r);
void onHttpEphStatReset(EphCollector& c, net::ResponseWriter& w, net::Request& r);

// Registers the three endpoints in the default handler map (made when absent);
// /eph/get is non-blocking. The collector must outlive the handlers.
void RegisterEphHandlers(EphCollector& c);

}  // namespace ephgate::app
