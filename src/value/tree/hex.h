#pragma once
// Hexadecimal dumps of bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ephgate::value {

// A byte view of a text sharing its storage.
inline std::span<const uint8_t> FastString2Byte(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Two upper-case hexadecimal digits per byte.
void Binary2Hex(std::span<const uint8_t> src, std::string& dst);
void Binary2Hex(std::string_view src, std::string& dst);
std::string Bin2Hex(std::span<const uint8_t> src);

}  // namespace ephgate::value
