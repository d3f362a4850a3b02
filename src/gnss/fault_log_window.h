#pragma once
// Bounds the log lines of a fault that a peer can repeat at will (a frame
// with a failed CRC, a frame that does not decode): in each window the first
// few faults are logged with a dump of at most 128 bytes of the frame, the
// others only counted, and once the window is over one line gives their
// count and bytes, so junk from a peer never grows the log with its own size.
// One task uses one window.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ephgate::gnss {

// Bytes of a frame shown in a fault's dump.
inline constexpr size_t kFaultDumpBytes = 128;
// Faults logged with a dump in each window.
inline constexpr int kFaultDumpsPerWindow = 5;

// BufToHexStr of at most kFaultDumpBytes of the frame, with the whole length
// after the cut ("...(1029 bytes)").
std::string BoundedHex(std::span<const uint8_t> frame, std::string_view sep);

class FaultLogWindow {
 public:
  // Faults counted but not logged.
  struct Quiet {
    int64_t frames = 0;
    int64_t bytes = 0;
  };

  explicit FaultLogWindow(Duration window = 10 * Second) : Window(window) {}

  Duration Window;

  // A fault of a frame of `bytes` bytes: true when it is to be logged with
  // its dump, else it is counted. A window that is over starts a new one;
  // its counts go to `ended` first, to be logged before this fault.
  bool Admit(size_t bytes, Quiet& ended);
  // The counts of a window that is over, taken out (none while it lasts):
  // logged when a good frame comes after a flood.
  Quiet TakeEnded();
  bool HasQuiet() const { return quiet_.frames != 0; }

 private:
  bool over(int64_t nowNs) const { return nowNs - startNs_ >= Window.Nanoseconds(); }

  bool started_ = false;  // a fault has come
  int64_t startNs_ = 0;   // start of the window (monotonic clock)
  int dumps_ = 0;         // faults logged in it
  Quiet quiet_;
};

}  // namespace ephgate::gnss
