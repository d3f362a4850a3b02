#include "gnss/nmea.h"

#include <vector>

#include "utils/text.h"

namespace ephgate::gnss {

std::shared_ptr<NMEA> NewNMEA() { return std::make_shared<NMEA>(); }

uint8_t NMEA::CRC(std::string_view bytes) {
  uint8_t x = 0;
  for (char c : bytes) x ^= uint8_t(c);
  return x;
}

int NMEA::ParseText(std::string_view text) {
  IsOK = false;
  std::string s = utils::Trim(text);
  if (s.size() <= 5 || s[0] != '$' || s[s.size() - 3] != '*') return -1;
  RawStr = s;
  CheckSumStr = s.substr(s.size() - 2);
  std::string_view body = std::string_view(s).substr(1, s.size() - 4);
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t comma = body.find(',', from);
    if (comma == std::string_view::npos) {
      parts.push_back(body.substr(from));
      break;
    }
    parts.push_back(body.substr(from, comma - from));
    from = comma + 1;
  }
  if (parts.size() < Fields.size()) return -1;
  for (size_t i = 0; i < Fields.size(); i++) Fields[i] = std::string(parts[i]);
  checkIsOK(body);
  return 0;
}

void NMEA::checkIsOK(std::string_view body) {
  IsOK = CheckSumStr.size() == 2 && CRC(body) == utils::HexToInt(CheckSumStr);
}

void NMEA::UpdateUTCTime() { UpdateUTCTime(Now()); }

void NMEA::UpdateUTCTime(const Time& now) { Fields[1] = now.In(UTC()).Format("150405"); }

std::string NMEA::Encode() const {
  std::string body;
  for (size_t i = 0; i < Fields.size(); i++) {
    if (i > 0) body += ',';
    body += Fields[i];
  }
  std::string sum = utils::AddPrefixForWidth(utils::DecimalToAny(CRC(body), 16), 2, "0");
  return "$" + body + "*" + sum;
}

}  // namespace ephgate::gnss
