#include "net/http/response_recorder.h"

namespace ephgate::net {

void ResponseRecorder::writeHeaderFor(std::string_view first) {
  if (wrote_header_) return;
  if (!header_map_.Has("Content-Type") && !header_map_.Has("Transfer-Encoding") && !first.empty()) {
    header_map_.Set("Content-Type", DetectContentType(first));
  }
  wrote_header_ = true;
  snap_ = header_map_;
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  if (status < 100 || status > 999) status = 500;
  code_ = status;
  // The type is chosen by the first body bytes; with no body none is set.
  wrote_header_ = true;
  snap_ = header_map_;
}

std::pair<size_t, Error> ResponseRecorder::Write(const uint8_t* p, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(p), n);
  if (!wrote_header_) {
    writeHeaderFor(s);
  } else if (body_.empty() && n > 0 && !snap_.Has("Content-Type") && !snap_.Has("Transfer-Encoding")) {
    snap_.Set("Content-Type", DetectContentType(s));
  }
  body_.append(s);
  return {n, Error()};
}

void ResponseRecorder::Flush() {
  if (!wrote_header_) WriteHeader(200);
  flushed_ = true;
}

void ResponseRecorder::FailAnswer() {
  if (flushed_) {
    cut_ = true;
    return;
  }
  header_map_.Clear();
  snap_.Clear();
  body_.clear();
  code_ = 200;
  wrote_header_ = false;
  HttpError(*this, "500 Internal Server Error", 500);
}

}  // namespace ephgate::net
