#include "tasks/speed_rec.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "utils/file_path.h"

namespace ephgate::tasks {

int64_t SpeedPerSecond(int64_t diff, double seconds) {
  const double v = double(diff) / seconds;
  if (std::isnan(v)) return 0;
  // 2^63 is the first double beyond the int64 range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);  // truncates toward zero
}

// ---- MonitorSpeedNTimeRec ----------------------------------------------------

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  const int64_t cur = CurrN.load(std::memory_order_relaxed);
  if (seconds == 0) {
    LastN.store(cur, std::memory_order_relaxed);
    return;
  }
  const int64_t last = LastN.load(std::memory_order_relaxed);
  // Wrapping difference: counters are free to wrap, the speed then stays sane.
  const int64_t diff = int64_t(uint64_t(cur) - uint64_t(last));
  LastSpeed.store(cur == last ? 0 : SpeedPerSecond(diff, seconds), std::memory_order_relaxed);
  LastN.store(cur, std::memory_order_relaxed);
}

void MonitorSpeedNTimeRec::Reset() {
  CurrN.store(0, std::memory_order_relaxed);
  LastN.store(0, std::memory_order_relaxed);
  LastSpeed.store(0, std::memory_order_relaxed);
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return Sprintf("%d(s) %d", LastSpeed.load(std::memory_order_relaxed), CurrN.load(std::memory_order_relaxed));
}

void MonitorSpeedNTimeRec::GetInfo(const GetInfoCbFunc& cb) {
  if (!cb) return;
  Any self(weak_from_this().lock());  // nil for a record not held by a shared_ptr
  cb(self, Id, "io", Any(SpeedIO()));
}

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec() { return std::make_shared<MonitorSpeedNTimeRec>(); }

// ---- MonitorSpeedSizeRec -----------------------------------------------------

void MonitorSpeedSizeRec::Calcu(double seconds) {
  const int64_t cur_n = CurrN.load(std::memory_order_relaxed);
  const int64_t cur_size = CurrSize.load(std::memory_order_relaxed);
  if (seconds == 0) {
    LastSize.store(cur_size, std::memory_order_relaxed);
    LastN.store(cur_n, std::memory_order_relaxed);
    return;
  }
  const int64_t last_n = LastN.load(std::memory_order_relaxed);
  if (cur_n == last_n) {
    LastSpeedN.store(0, std::memory_order_relaxed);
    LastSpeedSize.store(0, std::memory_order_relaxed);
  } else {
    const int64_t dn = int64_t(uint64_t(cur_n) - uint64_t(last_n));
    const int64_t dsize = int64_t(uint64_t(cur_size) - uint64_t(LastSize.load(std::memory_order_relaxed)));
    std::string info = Sprintf("n %d, size:%d sec: %.2f", dn, dsize, seconds);
    {
      std::lock_guard<std::mutex> lk(info_mu_);
      last_calcu_info_.swap(info);
    }
    LastSpeedN.store(SpeedPerSecond(dn, seconds), std::memory_order_relaxed);
    LastSpeedSize.store(SpeedPerSecond(dsize, seconds), std::memory_order_relaxed);
  }
  LastSize.store(cur_size, std::memory_order_relaxed);
  LastN.store(cur_n, std::memory_order_relaxed);
}

void MonitorSpeedSizeRec::Reset() {
  CurrSize.store(0, std::memory_order_relaxed);
  LastSize.store(0, std::memory_order_relaxed);
  LastSpeedSize.store(0, std::memory_order_relaxed);
  CurrN.store(0, std::memory_order_relaxed);
  LastN.store(0, std::memory_order_relaxed);
  LastSpeedN.store(0, std::memory_order_relaxed);
}

std::string MonitorSpeedSizeRec::SpeedIO() const {
  return Sprintf("%d(s) %d", LastSpeedN.load(std::memory_order_relaxed), CurrN.load(std::memory_order_relaxed));
}

std::string MonitorSpeedSizeRec::Info() const {
  return Sprintf("size: %s(s) %s, io:%d(s) %d", utils::HumanFilesize(LastSpeedSize.load(std::memory_order_relaxed)),
                 utils::HumanFilesize(CurrSize.load(std::memory_order_relaxed)),
                 LastSpeedN.load(std::memory_order_relaxed), CurrN.load(std::memory_order_relaxed));
}

std::string MonitorSpeedSizeRec::SpeedInfo() const {
  return Sprintf("size: %s /s %s, io:%d(s) %d", utils::HumanFilesize(LastSpeedSize.load(std::memory_order_relaxed)),
                 utils::HumanFilesize(CurrSize.load(std::memory_order_relaxed)),
                 LastSpeedN.load(std::memory_order_relaxed), CurrN.load(std::memory_order_relaxed));
}

std::string MonitorSpeedSizeRec::SpeedSize() const {
  return Sprintf("%s(s) %s", utils::HumanFilesize(LastSpeedSize.load(std::memory_order_relaxed)),
                 utils::HumanFilesize(CurrSize.load(std::memory_order_relaxed)));
}

std::string MonitorSpeedSizeRec::SizeInfo() const {
  return Sprintf("%d(n) %s", CurrN.load(std::memory_order_relaxed),
                 utils::HumanFilesize(CurrSize.load(std::memory_order_relaxed)));
}

void MonitorSpeedSizeRec::GetInfo(const GetInfoCbFunc& cb) {
  if (!cb) return;
  Any self(weak_from_this().lock());  // nil for a record not held by a shared_ptr
  cb(self, Id, "io", Any(SpeedIO()));
  cb(self, Id, "size", Any(SpeedSize()));
}

std::string MonitorSpeedSizeRec::LastSpeedCalcuInfo() const {
  std::lock_guard<std::mutex> lk(info_mu_);
  return last_calcu_info_;
}

std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec() { return std::make_shared<MonitorSpeedSizeRec>(); }

}  // namespace ephgate::tasks
