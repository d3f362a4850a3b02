#pragma once
// What the ephemeris decoders of this module share inside the module.
#include "gnss/fault_log_window.h"
#include "gnss/rtcm_bits.h"
#include "logging/ilogger.h"
#include "utils/text.h"

namespace ephgate::gnss::detail {

// Logs a decoder's fault ("GNSS-WARN", the decoder's format with the fault and
// at most 128 bytes of the frame in hexadecimal), within the bound of
// decodeFaultLog when one is set, and returns the failure result -1.
int LogDecodeFault(const Error& fault, ByteView frame, const char* format);

// The window of the DecodeRtcmEph call running on this thread, if its caller
// gave one.
extern thread_local FaultLogWindow* decodeFaultLog;

}  // namespace ephgate::gnss::detail

// Calls the decoder template `fn` with the reader for a message that starts on
// a byte boundary (every frame), or with the general one.
#define DECODE_ALIGNED(fn) ((startBitN & 7) == 0 ? fn<FieldReaderT<true>>(frame) : fn<FieldReaderT<false>>(frame))
