#pragma once
// Rtcm3RawBuf cuts a byte stream into RTCM 3 frames, one byte per call.
//
// Frame: 0xD3, 6 reserved bits (0) and the 10-bit payload length L, L payload
// bytes (the first 12 bits are the message number), then the CRC-24Q of the
// first L + 3 bytes, most significant byte first: L + 6 bytes, 6 to 1029.
//
// A frame with a good CRC goes to OnRtcmBuf, header and CRC included, as a
// shared buffer that is never written again (the owner may keep it without a
// copy). A failed CRC goes to OnErr, or is logged under LogTypeStr when
// OutputWarning is set, bounded by a FaultLogWindow (in every 10 s the first
// few failures with a dump of at most 128 bytes of the frame, then one line
// with the count and bytes of the others). There is no resynchronisation
// inside a frame: after a failure the next byte is examined as a possible
// preamble. One task feeds an assembler; the callbacks run on it, inside
// InputBuf.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/any.h"
#include "base/buffer.h"
#include "base/error.h"
#include "base/time.h"
#include "gnss/fault_log_window.h"

namespace ephgate::gnss {

// The largest message length (1023) plus 16; no frame (at most 1029 bytes) reaches it.
inline constexpr int Rtcm3MaxFrameLen = 1023 + 16;

class Rtcm3RawBuf {
 public:
  explicit Rtcm3RawBuf(std::string id);
  Rtcm3RawBuf(const Rtcm3RawBuf&) = delete;
  Rtcm3RawBuf& operator=(const Rtcm3RawBuf&) = delete;

  std::string Id;              // name in error texts
  int64_t Tag = 0;             // free for the owner
  int64_t ErrCode = 0;         // free for the owner
  bool OutputWarning = false;  // log a failed CRC when OnErr is empty
  // Take a new buffer for every frame. Without it a buffer that was never
  // delivered is reused; a delivered frame is never written again either way.
  bool NewBufOnReset = false;
  std::string LogTypeStr;  // type tag of the warnings
  // Window of the failed-CRC warnings: a few dumps, then one count per window.
  Duration CrcLogWindow = 10 * Second;
  // Error report (code -2 for a failed CRC); the result is ignored.
  std::function<bool(int, const Error&)> OnErr;
  // Each frame with a good CRC.
  std::function<void(const SharedBytes&)> OnRtcmBuf;

  // One step: 0 byte taken, more needed; 1 a good frame was delivered; -1 the
  // byte does not fit the header (the frame in progress is dropped); -2 the
  // byte completed a frame with a bad CRC (dropped).
  int InputBuf(uint8_t b) {
    uint16_t n = size_;
    if (n >= 4 && decode_step_ == 0) {  // inside a frame: the common case
      uint8_t* d = data_;
      uint16_t len = frameLen_;
      size_ = uint16_t(n + 1);
      d[n] = b;
      return n + 1 == len ? complete() : 0;
    }
    return slowInput(b);
  }
  // InputBuf for each byte in order; the results are not kept.
  void InputBlockBuf(std::span<const uint8_t> bytes);
  void InputBlockBuf(const Bytes& bytes) { InputBlockBuf(std::span<const uint8_t>(bytes)); }

  // Starts a new frame (done by itself before the byte after a frame or a failure).
  void Reset();
  // The bytes of the frame in progress (valid until the next byte).
  std::span<const uint8_t> GetRawBuf() const;
  // BufToHexStr of the frame in progress with the separator.
  std::string BufAsHexStr(const std::string& sep) const;

  uint16_t size() const { return size_; }
  uint16_t rawlen() const { return rawlen_; }
  int decode_step() const { return decode_step_; }

 private:
  int slowInput(uint8_t b);
  int header(uint8_t b);
  int complete();
  void warnCrc(uint32_t crc, uint32_t carried);
  void logCrcSummary(const FaultLogWindow::Quiet& q);

  uint8_t hdr_[3] = {0, 0, 0};  // the first three bytes until the length is known
  std::shared_ptr<Bytes> buf_;  // the frame from its fourth byte on: header copied in
  bool delivered_ = false;      // buf_ went to OnRtcmBuf: never write it again
  uint8_t* data_ = nullptr;     // buf_->data() while collecting
  uint16_t size_ = 0;           // bytes stored
  uint16_t rawlen_ = 0;         // L of the frame in progress
  uint16_t frameLen_ = 0;       // rawlen_ + 6 once known
  int decode_step_ = -1;        // -1: reset due before the next byte; 0: assembling
  FaultLogWindow crcLog_;       // the warnings of failed CRCs
};

std::shared_ptr<Rtcm3RawBuf> NewRtcm32RawBuf(const std::string& id);

}  // namespace ephgate::gnss
