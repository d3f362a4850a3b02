#pragma once
// ResponseRecorder: an in-memory ResponseWriter for driving handlers in tests
// and for building answers before they are sent. It applies the same rules as
// the server's writer (status 200 unless set, sniffed Content-Type, headers
// frozen at the first write) and keeps everything written.
#include <string>

#include "net/http/handler.h"

namespace ephgate::net {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_map_; }
  void WriteHeader(int status) override;
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override;
  bool HeaderWritten() const override { return wrote_header_; }
  int Status() const override { return code_; }
  void Flush() override;
  void FailAnswer() override;

  // The status, headers as frozen at the first write, and the body.
  int Code() const { return code_; }
  const Header& Result() const { return wrote_header_ ? snap_ : header_map_; }
  const std::string& Body() const { return body_; }
  // True when FailAnswer came after the answer had gone out (a cut connection).
  bool Cut() const { return cut_; }

 private:
  void writeHeaderFor(std::string_view first);
  Header header_map_;
  Header snap_;
  std::string body_;
  int code_ = 200;
  bool wrote_header_ = false;
  bool flushed_ = false;
  bool cut_ = false;
};

}  // namespace ephgate::net
