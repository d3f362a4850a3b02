#include "gnss/rtcm3_frame.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "logging/ilogger.h"
#include "utils/crc24q.h"
#include "utils/text.h"

namespace ephgate::gnss {

Rtcm3RawBuf::Rtcm3RawBuf(std::string id) : Id(std::move(id)) {}

std::shared_ptr<Rtcm3RawBuf> NewRtcm32RawBuf(const std::string& id) { return std::make_shared<Rtcm3RawBuf>(id); }

void Rtcm3RawBuf::Reset() {
  decode_step_ = 0;
  if (delivered_) {  // the owner may hold that frame: leave it alone
    buf_.reset();
    delivered_ = false;
  }
  data_ = nullptr;
  size_ = 0;
  rawlen_ = 0;
  frameLen_ = 0;
}

int Rtcm3RawBuf::slowInput(uint8_t b) {
  if (decode_step_ == -1) Reset();
  if (size_ >= 4) {
    data_[size_++] = b;
    return size_ == frameLen_ ? complete() : 0;
  }
  return header(b);
}

int Rtcm3RawBuf::header(uint8_t b) {
  switch (size_) {
    case 0:
      hdr_[0] = b;
      size_ = 1;
      if (b == 0xD3) return 0;
      decode_step_ = -1;
      return -1;
    case 1:
      hdr_[1] = b;
      size_ = 2;
      if (b < 4) return 0;  // the six reserved bits are 0
      decode_step_ = -1;
      return -1;
    case 2:
      hdr_[2] = b;
      size_ = 3;
      return 0;
    default: {  // size 3: the first message byte; the length is known now
      rawlen_ = uint16_t(((unsigned(hdr_[1]) << 8) | hdr_[2]) & 0x3FF);
      frameLen_ = uint16_t(rawlen_ + 6);
      if (!buf_ || NewBufOnReset) {
        buf_ = std::make_shared<Bytes>(frameLen_);
      } else {
        buf_->resize(frameLen_);
      }
      data_ = buf_->data();
      std::memcpy(data_, hdr_, 3);
      data_[3] = b;
      size_ = 4;
      return 0;
    }
  }
}

int Rtcm3RawBuf::complete() {
  decode_step_ = -1;
  uint32_t crc = utils::CRC24Q(data_, size_t(rawlen_) + 3);
  const uint8_t* c = data_ + rawlen_ + 3;
  uint32_t carried = (uint32_t(c[0]) << 16) | (uint32_t(c[1]) << 8) | c[2];
  if (crc == carried) {
    delivered_ = true;
    if (crcLog_.HasQuiet()) logCrcSummary(crcLog_.TakeEnded());
    if (OnRtcmBuf) OnRtcmBuf(SharedBytes(std::shared_ptr<const Bytes>(buf_)));
    return 1;
  }
  if (OnErr || OutputWarning) warnCrc(crc, carried);
  return -2;
}

void Rtcm3RawBuf::warnCrc(uint32_t crc, uint32_t carried) {
  const std::span<const uint8_t> frame(data_, size_);
  if (OnErr) {
    OnErr(-2, Errorf("[%s]CRC校验失败,%.8X!=%.8X, rtcmBuf:%s", Id, crc, carried, BoundedHex(frame, "")));
    return;
  }
  crcLog_.Window = CrcLogWindow;
  FaultLogWindow::Quiet ended;
  const bool dump = crcLog_.Admit(size_, ended);
  logCrcSummary(ended);
  if (dump) {
    logging::DefaultILogger()->WarnTypef(LogTypeStr, "[%s]CRC校验失败,%.8X!=%.8X, rtcmBuf:%s", Id, crc, carried,
                                         BoundedHex(frame, ""));
  }
}

void Rtcm3RawBuf::logCrcSummary(const FaultLogWindow::Quiet& q) {
  if (q.frames == 0) return;
  logging::DefaultILogger()->WarnTypef(LogTypeStr,
                                       "[%s]CRC校验失败: 另有%d帧未记录, 共跳过%d字节(每%.0f秒只记录前%d帧)", Id,
                                       q.frames, q.bytes, CrcLogWindow.Seconds(), kFaultDumpsPerWindow);
}

void Rtcm3RawBuf::InputBlockBuf(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (decode_step_ == 0 && size_ >= 4) {
      // Inside a frame: take the run of bytes up to its end at once (the same
      // as one InputBuf per byte, which returns 0 for each of them).
      size_t take = std::min(size_t(frameLen_ - size_), n - i);
      std::memcpy(data_ + size_, p + i, take);
      size_ = uint16_t(size_ + take);
      i += take;
      if (size_ == frameLen_) complete();
      continue;
    }
    InputBuf(p[i++]);
  }
}

std::span<const uint8_t> Rtcm3RawBuf::GetRawBuf() const {
  if (size_ <= 3) return std::span<const uint8_t>(hdr_, size_);
  return std::span<const uint8_t>(data_, size_);
}

std::string Rtcm3RawBuf::BufAsHexStr(const std::string& sep) const { return utils::BufToHexStr(GetRawBuf(), 0, sep); }

}  // namespace ephgate::gnss
