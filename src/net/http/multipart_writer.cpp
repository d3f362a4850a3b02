#include "net/http/multipart_writer.h"
#include "base/ascii.h"

#include <openssl/rand.h>

#include <random>

namespace ephgate::net {

namespace {

Error writeAll(IWriter& w, const std::string& s) {
  auto [n, err] = w.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  (void)n;
  return err;
}

}  // namespace

MultipartWriter::MultipartWriter(IWriter& out) : out_(out) {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  for (unsigned char b : raw) {
    boundary_ += kHexLower[b >> 4];
    boundary_ += kHexLower[b & 15];
  }
}

Error MultipartWriter::CreatePart(const Header& h) {
  std::string s = first_ ? "--" + boundary_ + "\r\n" : "\r\n--" + boundary_ + "\r\n";
  first_ = false;
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) s += k + ": " + v + "\r\n";
  }
  s += "\r\n";
  return writeAll(out_, s);
}

Error MultipartWriter::Close() { return writeAll(out_, "\r\n--" + boundary_ + "--\r\n"); }

}  // namespace ephgate::net
