#pragma once
// A multipart writer (RFC 2046): parts with headers, a random boundary, and
// the closing boundary. Used for multi-range file answers.
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "net/http/header.h"

namespace ephgate::net {

class MultipartWriter {
 public:
  // Writes to out; the boundary is 60 random hexadecimal digits.
  explicit MultipartWriter(IWriter& out);
  const std::string& Boundary() const { return boundary_; }
  // Starts a part: the boundary line and the headers (keys in byte order);
  // the part's body is then written to the same writer.
  Error CreatePart(const Header& h);
  // The closing boundary.
  Error Close();

 private:
  IWriter& out_;
  std::string boundary_;
  bool first_ = true;
};

// Counts bytes written (for the size of a document written later).
class CountingWriter : public IWriter {
 public:
  std::pair<size_t, Error> Write(const uint8_t*, size_t n) override {
    count += static_cast<int64_t>(n);
    return {n, Error()};
  }
  int64_t count = 0;
};

}  // namespace ephgate::net
