#pragma once
// Speed records: event counters (and byte counters) bumped with one atomic
// addition on the hot path, turned into per-second figures by a periodic
// calculation (the monitor centre's). Status texts print "%d(s) %d": the
// figure per second over the last interval, then the running total.
//
// Every counter is a 64-bit atomic, so status pages may read while the
// calculation writes; Reset racing with Delta may let an addition survive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/any.h"
#include "base/object.h"

namespace ephgate::tasks {

// Receives (the record, its id text, a kind text "io" or "size", the value).
using GetInfoCbFunc =
    std::function<void(const Any& rec, const std::string& id, const std::string& kind, const Any& value)>;

// What the monitor centre recalculates.
class IMonitorRec : public Object {
 public:
  // Recalculates the per-second figures over the given number of seconds.
  virtual void Calcu(double seconds) = 0;
  virtual void GetInfo(const GetInfoCbFunc& cb) = 0;
  virtual void Reset() = 0;
};

// A count of events.
class MonitorSpeedNTimeRec : public IMonitorRec {
 public:
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeed{0};
  // Free name; set before the record is shared.
  std::string Id;

  void Delta(int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  void Calcu(double seconds) override;
  void Reset() override;
  // "%d(s) %d" of LastSpeed and CurrN.
  std::string SpeedIO() const;
  std::string Info() const { return SpeedIO(); }
  void GetInfo(const GetInfoCbFunc& cb) override;
};

// A count of events and their total size in bytes.
class MonitorSpeedSizeRec : public IMonitorRec {
 public:
  std::atomic<int64_t> CurrSize{0};
  std::atomic<int64_t> LastSize{0};
  std::atomic<int64_t> LastSpeedSize{0};
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeedN{0};
  // Free name; set before the record is shared.
  std::string Id;

  // Adds n bytes and one event.
  void Delta(int64_t n) {
    CurrSize.fetch_add(n, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  void DeltaBuf(std::span<const uint8_t> buf) { Delta(int64_t(buf.size())); }
  void Calcu(double seconds) override;
  void Reset() override;
  // "%d(s) %d" of LastSpeedN and CurrN.
  std::string SpeedIO() const;
  // "size: <speed>(s) <total>, io:%d(s) %d", sizes in HumanFilesize form.
  std::string Info() const;
  // As Info with " /s" in place of "(s)" after the size speed.
  std::string SpeedInfo() const;
  // "<speed>(s) <total>" of the sizes.
  std::string SpeedSize() const;
  // "%d(n) <total size>".
  std::string SizeInfo() const;
  void GetInfo(const GetInfoCbFunc& cb) override;
  // The inputs of the last calculation that found new events:
  // "n %d, size:%d sec: %.2f".
  std::string LastSpeedCalcuInfo() const;

 private:
  mutable std::mutex info_mu_;
  std::string last_calcu_info_;
};

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec();
std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec();

// diff / seconds truncated toward zero, saturated to the 64-bit range (NaN: 0).
int64_t SpeedPerSecond(int64_t diff, double seconds);

}  // namespace ephgate::tasks
