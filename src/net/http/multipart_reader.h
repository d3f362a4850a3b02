#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578): the parts come
// one after another with their headers, and each part's content is read in
// pieces, so a large file part never has to sit in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "net/http/header.h"

namespace ephgate::net {

extern const Error& ErrNotMultipart;     // "request Content-Type isn't multipart/form-data"
extern const Error& ErrMissingBoundary;  // "no multipart boundary param in Content-Type"
extern const Error& ErrMessageTooLarge;  // "multipart: message too large"
extern const Error& ErrUnexpectedEOF;    // "unexpected EOF"

// The boundary of a "multipart/form-data" Content-Type (quoted or plain).
std::pair<std::string, Error> FormDataBoundary(std::string_view contentType);

// The parameters of a header value such as Content-Disposition: the value's
// type (lower case) and its "key=value" parameters (keys lower case, quoted
// values unescaped). A parameter without '=' is skipped.
struct HeaderParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};
HeaderParams ParseHeaderParams(std::string_view value);

struct FormPart {
  ephgate::net::Header Header;
  // The "name" of the part's Content-Disposition.
  std::string FormName;
  // The last element of the "filename" parameter (no directory part, as the
  // form rules require); empty for a plain value.
  std::string FileName;
  bool IsFile() const { return !FileName.empty(); }
};

class MultipartReader {
 public:
  // maxHeaderBytes bounds the header block of one part.
  MultipartReader(IReader& src, std::string boundary, size_t maxHeaderBytes = 16 * 1024);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Skips what is left of the current part and returns the next one's
  // headers; ErrEOF after the closing boundary. A body that ends early gives
  // ErrUnexpectedEOF, a part header block above the bound ErrMessageTooLarge.
  std::pair<FormPart, Error> NextPart();
  // The current part's content; (0, ErrEOF) at its end.
  std::pair<size_t, Error> Read(uint8_t* p, size_t n);

 private:
  bool fill();
  // Where the next delimiter text starts at or after from; w_ when none.
  size_t findDelimiter(size_t from) const;
  // 1: a full delimiter line starts at i; 0: those bytes are content; -1: more
  // bytes are needed to tell.
  int delimiterAt(size_t i) const;
  Error readHeaders(FormPart& part);

  IReader& src_;
  std::string delim_;  // "\r\n--" + boundary
  size_t maxHeader_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  bool srcDone_ = false;
  Error srcErr_;
  bool started_ = false;
  bool inPart_ = false;
  bool partEnded_ = false;  // the current part's delimiter sits at r_
  bool finished_ = false;
  int64_t consumed_ = 0;
};

}  // namespace ephgate::net
