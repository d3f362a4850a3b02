#include "app/eph_collector.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/no_destructor.h"
#include "gnss/eph_plausible.h"
#include "gnss/gnss_time.h"
#include "logging/ilogger.h"
#include "net/http/go_mux.h"
#include "utils/bytes_builder.h"
#include "utils/panic_capture.h"

namespace ephgate::app {

using gnss::NavSys;

namespace {
// A record dated further ahead of the reference time is not kept.
constexpr Duration kMaxAheadOfRef{7 * 24 * Hour.Nanoseconds()};
// Refusals of one key are warned about once in this time.
constexpr Duration kRefusalWarnEvery{Hour.Nanoseconds()};
}  // namespace

EphDownloadStats::EphDownloadStats()
    : ephDownloadMonitor(tasks::NewMonitorSpeedSizeRec()), statStartNs_(Now().UnixNano()) {}

double EphDownloadStats::SecondsSinceStart() const {
  return double(Now().UnixNano() - statStartNs_.load(std::memory_order_relaxed)) / 1e9;
}

void EphDownloadStats::Reset() {
  ephDownloadMonitor->Reset();
  statStartNs_.store(Now().UnixNano(), std::memory_order_relaxed);
}

EphDownloadStats& DefaultEphDownloadStats() {
  static NoDestructor<EphDownloadStats> stats;  // the download handlers count in it until the process ends
  return *stats;
}

bool collectEphEntry(EphBlobStat& st, const Any&, const Any& value) {
  auto rec = value.ObjAs<GnssRtcmEphInfo>();
  if (!rec || !rec->eph) return true;
  int64_t* n = nullptr;
  int64_t* bytes = nullptr;
  uint8_t sys = rec->eph->Sys;
  if (sys == NavSys.BDS) {
    n = &st.bdsN, bytes = &st.bdsBytes;
  } else if (sys == NavSys.GPS) {
    n = &st.gpsN, bytes = &st.gpsBytes;
  } else if (sys == NavSys.GLO) {
    n = &st.gloN, bytes = &st.gloBytes;
  } else if (sys == NavSys.GAL) {
    n = &st.galN, bytes = &st.galBytes;
  } else {
    return true;
  }
  auto frame = rec->rawBuf.view();
  *n += 1;
  *bytes += int64_t(frame.size());
  st.blob.insert(st.blob.end(), frame.begin(), frame.end());
  st.sumN += 1;
  st.sumBytes += int64_t(frame.size());
  return true;
}

EphCollector::EphCollector(Duration rebuildPeriod, EphDownloadStats& stats)
    : period_(rebuildPeriod), stats_(stats), raw_(gnss::NewRtcm32RawBuf("Eph")) {
  raw_->OutputWarning = true;
  raw_->NewBufOnReset = true;
  raw_->OnRtcmBuf = [this](const SharedBytes& frame) {
    ++frames_;
    onRtcmEphBuf(frame);
  };
}

size_t EphCollector::onNtripRecvBuffer(std::span<const uint8_t> bytes) {
  const uint64_t before = frames_;
  raw_->InputBlockBuf(bytes);
  return size_t(frames_ - before);
}

void EphCollector::onNtripConnected() { raw_->Reset(); }

void EphCollector::onRtcmEphBuf(const SharedBytes& frame) {
  // A fault in one frame must not stop the feed: it is dumped with the frame.
  utils::PanicHandlerWithDebugBuf("onRtcmEphBuf", frame.view(), [&] { keepFrame(frame); });
}

namespace {

// Message number and satellite field of a frame (4 bits in 1044, 6 in the
// others): one value per key of a kept record.
uint32_t heldId(std::span<const uint8_t> f) {
  const uint32_t msg = (uint32_t(f[3]) << 4) | (f[4] >> 4);
  uint32_t sat = ((uint32_t(f[4]) & 0x0F) << 2) | (f[5] >> 6);
  if (msg == 1044) sat >>= 2;
  return msg << 8 | sat;
}

}  // namespace

void EphCollector::keepFrame(const SharedBytes& frame) {
  // Casters repeat each ephemeris every few seconds: a frame equal to the one
  // held under its key would decode to the same record and leave it in place,
  // so only its time of last sight changes.
  const std::span<const uint8_t> bytes = frame.view();
  const uint32_t id = bytes.size() >= 6 ? heldId(bytes) : 0;
  if (auto it = held_.find(id); it != held_.end()) {
    const auto kept = it->second->rawBuf.view();
    if (kept.size() == bytes.size() && std::equal(kept.begin(), kept.end(), bytes.begin())) {
      it->second->lastuptime = Now();
      return;
    }
  }
  auto [eph, end] = gnss::DecodeRtcmEph(frame, 24, &decodeFaults_);
  // No ephemeris, or its decoder failed (and logged why): a broken record is
  // neither served nor allowed to displace a good one.
  if (!eph || end < 0) return;
  if (eph->MsgId == 28 || eph->MsgId == 29 || eph->MsgId == 30) return;
  // A right CRC does not make the content real: a satellite number outside
  // its system's range counts as a failed decode, an impossible orbit or a
  // date far ahead would otherwise be served, or hold its key for good.
  if (!gnss::EphPlausible(*eph)) {
    refuse(id, *eph, [&] { return gnss::CheckEphPlausible(*eph).Text(); });
    return;
  }
  const int64_t refNs = refNs_.load();
  const Time ref = refNs == 0 ? Now() : Time::Unix(refNs / Second.Nanoseconds(), refNs % Second.Nanoseconds());
  eph->RefUtcTime = ref;
  eph->DecodeEphTime();
  if (eph->Time.After(ref.Add(kMaxAheadOfRef))) {
    refuse(id, *eph, [&] {
      return Sprintf("星历时间%s晚于参考时间%s七天以上", eph->Time.ToUTC().Format("2006-01-02 15:04:05"),
                     ref.ToUTC().Format("2006-01-02 15:04:05"));
    });
    return;
  }
  const std::string& key = keyOf(id, *eph);

  auto rec = std::make_shared<GnssRtcmEphInfo>();
  rec->rtcmTime = eph->Time;
  rec->eph = eph;
  rec->rawBuf = frame;
  rec->lastuptime = Now();

  // Only this task writes the map, so load-then-replace needs no further lock.
  Any storedAny = map_.LoadOrStoreFunc(key, [&] { return Any(rec); });
  auto stored = storedAny.ObjAs<GnssRtcmEphInfo>();
  if (stored == rec) {
    held_[id] = rec;
    if (OnKept) OnKept(key, rec);
    return;
  }
  if (!stored || rec->rtcmTime.After(stored->rtcmTime)) {
    map_.Set(key, Any(rec));
    held_[id] = rec;
    if (OnKept) OnKept(key, rec);
    return;
  }
  stored->lastuptime = Now();  // equal or earlier time: the first record stays
}

const std::string& EphCollector::keyOf(uint32_t id, const gnss::RtcmEph& e) {
  auto it = keys_.find(id);
  if (it == keys_.end()) it = keys_.emplace(id, Sprintf("%d-%s", e.MsgId, gnss::GetPrnStrCode(e.Satid, e.Sys))).first;
  return it->second;
}

void EphCollector::refuse(uint32_t id, const gnss::RtcmEph& eph, const std::function<std::string()>& why) {
  const std::string& key = keyOf(id, eph);
  const int64_t now = MonoNanos();
  auto [it, fresh] = refusedAt_.try_emplace(key, now);
  if (!fresh) {
    if (now - it->second < kRefusalWarnEvery.Nanoseconds()) return;
    it->second = now;
  }
  logging::DefaultILogger()->WarnTypef("GNSS-WARN", "[%s]星历不采用: %s", key, why());
}

void EphCollector::rebuildEphBlob() {
  EphBlobStat st;
  map_.Range([&](const Any& k, const Any& v) { return collectEphEntry(st, k, v); });
  auto blob = std::make_shared<Bytes>();
  blob->reserve(st.blob.size() * 2);
  blob->insert(blob->end(), st.blob.begin(), st.blob.end());
  blob->insert(blob->end(), st.blob.begin(), st.blob.end());
  auto line = std::make_shared<const std::string>(
      Sprintf("GPS:%d(%d), BDS:%d(%d), GLO:%d(%d), GAL:%d(%d), sum:%d(%d), double:%d", st.gpsN, st.gpsBytes, st.bdsN,
              st.bdsBytes, st.gloN, st.gloBytes, st.galN, st.galBytes, st.sumN, st.sumBytes, int64_t(blob->size())));
  auto answer = std::make_shared<const net::PreparedAnswer>(200, net::Header(),
                                                            SharedBytes(std::shared_ptr<const Bytes>(std::move(blob))));
  std::lock_guard<std::mutex> lk(pubMu_);
  statLine_ = std::move(line);
  answer_ = std::move(answer);
}

net::PreparedAnswerPtr EphCollector::ephAnswer() const {
  std::lock_guard<std::mutex> lk(pubMu_);
  return answer_;
}

std::shared_ptr<const std::string> EphCollector::ephStatLine() const {
  std::lock_guard<std::mutex> lk(pubMu_);
  return statLine_;
}

void EphCollector::RunRebuildLoop() {
  auto wait = std::chrono::nanoseconds(period_.Nanoseconds());
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stopMu_);
      if (stopCv_.wait_for(lk, wait, [&] { return stopped_; })) return;
    }
    rebuildEphBlob();
    auto line = ephStatLine();
    auto log = logging::DefaultILogger();
    log->InfoTypef("STATE", "%s", line ? *line : std::string());
    log->InfoTypef("STATE", "%s, %.0f s\n\n", stats_.ephDownloadMonitor->Info(), stats_.SecondsSinceStart());
  }
}

void EphCollector::Stop() {
  std::lock_guard<std::mutex> lk(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void onHttpEphGet(EphCollector& c, net::ResponseWriter& w, net::Request&) {
  auto answer = c.ephAnswer();
  if (!answer || answer->Body().empty()) {
    net::HttpError(w, "503 wait!", 503);
    return;
  }
  net::WritePrepared(w, answer);
  // Counted whether or not the write reached the client.
  c.stats().ephDownloadMonitor->Delta(int64_t(answer->Body().size()));
}

void onHttpEphStatInfo(EphCollector& c, net::ResponseWriter& w, net::Request&) {
  auto line = c.ephStatLine();
  utils::BytesBuilder b;
  b.AppendLine(line ? std::string_view(*line) : std::string_view());
  b.Appendf("%s, %.0f s\n\n", c.stats().ephDownloadMonitor->Info(), c.stats().SecondsSinceStart());
  w.Write(b.Bytes().data(), b.Len());
}

void onHttpEphStatReset(EphCollector& c, net::ResponseWriter& w, net::Request&) {
  c.stats().Reset();
  w.WriteString("OK");
}

void RegisterEphHandlers(EphCollector& c) {
  net::CheckDefaultHttpServeMux();
  net::Handle("/eph/get",
              net::NonBlockingHandler([&c](net::ResponseWriter& w, net::Request& r) { onHttpEphGet(c, w, r); }));
  // The statistics only read or reset counters: no task is needed for them.
  net::Handle("/eph/stat/info",
              net::NonBlockingHandler([&c](net::ResponseWriter& w, net::Request& r) { onHttpEphStatInfo(c, w, r); }));
  net::Handle("/eph/stat/reset",
              net::NonBlockingHandler([&c](net::ResponseWriter& w, net::Request& r) { onHttpEphStatReset(c, w, r); }));
}

}  // namespace ephgate::app
