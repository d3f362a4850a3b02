#pragma once
// A small HTTP/1.1 client over a raw socket for the control service tests.
#include <map>
#include <string>

#include "net/http/test_util.h"

namespace ctrltest {

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    std::string key = "\r\n" + name + ": ";
    size_t p = head.find(key);
    if (p == std::string::npos) return "<none>";
    size_t e = head.find("\r\n", p + key.size());
    return head.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
  }
};

inline std::string dechunk(const std::string& in) {
  std::string out;
  size_t p = 0;
  while (p < in.size()) {
    size_t e = in.find("\r\n", p);
    if (e == std::string::npos) break;
    size_t n = std::stoul(in.substr(p, e - p), nullptr, 16);
    if (n == 0) break;
    out += in.substr(e + 2, n);
    p = e + 2 + n + 2;
  }
  return out;
}

// One request on a new connection ("Connection: close"); extra holds header
// lines, each ending in CRLF. host empty: no Host header (HTTP/1.0).
inline Answer Request(int port, const std::string& method, const std::string& target, const std::string& extra = "",
                      const std::string& body = "", const std::string& host = "127.0.0.1") {
  std::string req = method + " " + target + (host.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: " + host + "\r\n") +
                    "Connection: close\r\n" + extra;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string raw = ephgate::net::testing::Exchange(port, req, 10000);
  Answer a;
  size_t sep = raw.find("\r\n\r\n");
  if (raw.size() < 12 || sep == std::string::npos) {
    a.head = raw;
    return a;
  }
  a.status = std::atoi(raw.c_str() + 9);
  a.head = raw.substr(0, sep);
  a.body = raw.substr(sep + 4);
  if (a.Header("Transfer-Encoding") == "chunked") a.body = dechunk(a.body);
  return a;
}

inline Answer Get(int port, const std::string& target, const std::string& extra = "") {
  return Request(port, "GET", target, extra);
}
inline Answer PostJSON(int port, const std::string& target, const std::string& body, const std::string& extra = "") {
  return Request(port, "POST", target, "Content-Type: application/json\r\n" + extra, body);
}

}  // namespace ctrltest
