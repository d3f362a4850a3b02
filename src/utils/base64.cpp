#include "utils/base64.h"

#include <openssl/evp.h>

namespace ephgate::utils {

namespace {

// OpenSSL's block functions take int lengths: long inputs go in pieces of
// whole groups (3 bytes in, 4 characters out).
constexpr size_t kPieceGroups = size_t(1) << 20;

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view s) {
  std::string out((s.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends with a NUL
  size_t o = 0;
  for (size_t i = 0; i < s.size(); i += 3 * kPieceGroups) {
    const std::string_view piece = s.substr(i, 3 * kPieceGroups);
    o += size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                                reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size())));
  }
  out.resize(o);
  return out;
}

bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // EVP_DecodeBlock skips white space at both ends and reads "=" anywhere as
  // a zero digit, so the alphabet is checked here.
  for (char c : in)
    if (!isAlphabet(c)) return false;
  const size_t rest = in.size() % 4;
  if (rest == 1) return false;
  // Filled again to whole groups: EVP_DecodeBlock gives three bytes a group,
  // the fill's zero bytes included, which are cut off at the end.
  std::string groups(in);
  const size_t fill = rest == 0 ? 0 : 4 - rest;
  groups.append(fill, '=');
  out.resize(groups.size() / 4 * 3);
  size_t o = 0;
  for (size_t i = 0; i < groups.size(); i += 4 * kPieceGroups) {
    const std::string_view piece = std::string_view(groups).substr(i, 4 * kPieceGroups);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                                  reinterpret_cast<const unsigned char*>(piece.data()), int(piece.size()));
    if (n < 0 || size_t(n) != piece.size() / 4 * 3) return false;
    o += size_t(n);
  }
  out.resize(out.size() - fill);
  return true;
}

}  // namespace ephgate::utils
