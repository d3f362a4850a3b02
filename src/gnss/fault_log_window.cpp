#include "gnss/fault_log_window.h"

#include "base/format.h"
#include "utils/text.h"

namespace ephgate::gnss {

std::string BoundedHex(std::span<const uint8_t> frame, std::string_view sep) {
  if (frame.size() <= kFaultDumpBytes) return utils::BufToHexStr(frame, 0, sep);
  return utils::BufToHexStr(frame.first(kFaultDumpBytes), 0, sep) + Sprintf("...(%d bytes)", frame.size());
}

bool FaultLogWindow::Admit(size_t bytes, Quiet& ended) {
  const int64_t now = MonoNanos();
  if (!started_ || over(now)) {
    ended = quiet_;
    quiet_ = {};
    started_ = true;
    startNs_ = now;
    dumps_ = 0;
  }
  if (dumps_ < kFaultDumpsPerWindow) {
    ++dumps_;
    return true;
  }
  ++quiet_.frames;
  quiet_.bytes += int64_t(bytes);
  return false;
}

FaultLogWindow::Quiet FaultLogWindow::TakeEnded() {
  if (quiet_.frames == 0 || !over(MonoNanos())) return {};
  Quiet q = quiet_;
  quiet_ = {};
  return q;
}

}  // namespace ephgate::gnss
