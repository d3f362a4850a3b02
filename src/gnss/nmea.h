#pragma once
// NMEA: one NMEA 0183 sentence of at least 15 fields ("$", fields separated by
// ",", "*", two hexadecimal digits of the XOR of the body). Parses a configured
// sentence, refreshes its time of day and writes it out with a fresh checksum.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ephgate::gnss {

class NMEA {
 public:
  std::array<std::string, 15> Fields;  // 0: sentence name, 1: UTC time of day
  std::string CheckSumStr;             // the last two characters of the parsed sentence
  std::string RawStr;                  // the parsed sentence after trimming
  bool IsOK = false;                   // the parsed checksum matched the body

  // 0 when parsed; -1 when the text is not a sentence of at least 15 fields
  // (further fields are dropped).
  int ParseText(std::string_view text);
  // Field 1 = the current UTC time as hhmmss.
  void UpdateUTCTime();
  // Field 1 = the given time in UTC as hhmmss.
  void UpdateUTCTime(const Time& now);
  // "$" + the 15 fields joined with "," + "*" + two upper-case hex digits; no line end.
  std::string Encode() const;
  // XOR of all bytes; 0 for none.
  static uint8_t CRC(std::string_view bytes);

 private:
  void checkIsOK(std::string_view body);
};

std::shared_ptr<NMEA> NewNMEA();

}  // namespace ephgate::gnss
