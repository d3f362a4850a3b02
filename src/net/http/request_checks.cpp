// The checks of a request head beyond its syntax (see request_checks.h).
#include "net/http/request_checks.h"

#include <cstdint>

#include "base/ascii.h"

namespace ephgate::net::internal {

namespace bhttp = boost::beast::http;

// A decoded path that holds NUL or a ".." element never reaches a handler.
bool unsafePath(const std::string& p) {
  if (p.find('\0') != std::string::npos) return true;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j - i == 2 && p[i] == '.' && p[i + 1] == '.') return true;
    i = j + 1;
  }
  return false;
}

namespace {

bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

// A Host value: a name or IPv4 text, or an IPv6 literal in brackets, then
// optionally ":" and a port of digits. Empty is allowed (a target without
// authority).
bool validHost(std::string_view h) {
  size_t end = 0;
  if (!h.empty() && h.front() == '[') {
    end = h.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : h.substr(1, end - 1)) {
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    end++;
  } else {
    while (end < h.size() && h[end] != ':') {
      if (!hostChar(h[end])) return false;
      end++;
    }
    if (end == 0 && end < h.size()) return false;  // a port without a host
  }
  if (end == h.size()) return true;
  if (h[end] != ':') return false;
  std::string_view port = h.substr(end + 1);
  if (port.size() > 5) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

// The framing a Transfer-Encoding allows: 0 when there is none or it is
// chunked alone; else the status of the answer. A body framed by anything
// but a final chunked has no reliable end, so it is never taken as "no
// body" with the rest read as the next request.
int transferCodingStatus(const ReqMessage& m) {
  auto vals = m.equal_range(bhttp::field::transfer_encoding);
  if (vals.first == vals.second) return 0;
  if (m.version() < 11) return 400;
  int chunked = 0, codings = 0;
  bool lastChunked = false;
  for (auto f = vals.first; f != vals.second; ++f) {
    std::string_view v(f->value().data(), f->value().size());
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view tok = v.substr(i, j - i);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) {
        codings++;
        lastChunked = AsciiEqualFold(tok, "chunked");
        if (lastChunked) chunked++;
      }
      i = j + 1;
    }
  }
  if (!lastChunked || chunked > 1) return 400;
  return codings > 1 ? 501 : 0;  // a coding before chunked that is not decoded here
}

// "HTTP/1.1" for version 11.
std::string_view protoText(unsigned version) {
  static constexpr std::string_view k10 = "HTTP/1.0", k11 = "HTTP/1.1";
  if (version == 11) return k11;
  if (version == 10) return k10;
  static constexpr std::string_view kDigits = "0123456789";
  thread_local char text[] = "HTTP/x.y";
  text[5] = kDigits[version / 10 % 10];
  text[7] = kDigits[version % 10];
  return text;
}

}  // namespace ephgate::net::internal
