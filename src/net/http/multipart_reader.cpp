#include "net/http/multipart_reader.h"
#include "base/ascii.h"
#include "base/no_destructor.h"

#include <algorithm>
#include <cstring>

namespace ephgate::net {

const NoDestructor<Error> errNotMultipartKept(Error::New("request Content-Type isn't multipart/form-data"));
const Error& ErrNotMultipart = *errNotMultipartKept;
const NoDestructor<Error> errMissingBoundaryKept(Error::New("no multipart boundary param in Content-Type"));
const Error& ErrMissingBoundary = *errMissingBoundaryKept;
const NoDestructor<Error> errMessageTooLargeKept(Error::New("multipart: message too large"));
const Error& ErrMessageTooLarge = *errMessageTooLargeKept;
const NoDestructor<Error> errUnexpectedEOFKept(Error::New("unexpected EOF"));
const Error& ErrUnexpectedEOF = *errUnexpectedEOFKept;

namespace {

constexpr size_t kMaxBoundary = 256;
constexpr size_t kMaxPadding = 64;  // blanks allowed after a boundary

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The last element of a slash-separated name ("/" for a name of slashes only).
std::string lastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  size_t i = name.rfind('/');
  return std::string(i == std::string_view::npos ? name : name.substr(i + 1));
}

}  // namespace

std::string HeaderParams::Get(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

bool HeaderParams::Has(std::string_view key) const {
  for (const auto& p : params)
    if (p.first == key) return true;
  return false;
}

HeaderParams ParseHeaderParams(std::string_view value) {
  HeaderParams out;
  size_t semi = value.find(';');
  out.type = AsciiLower(trim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  size_t i = semi + 1;
  const size_t n = value.size();
  while (i < n) {
    while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) i++;
    size_t k0 = i;
    while (i < n && value[i] != '=' && value[i] != ';') i++;
    if (i >= n || value[i] == ';') continue;  // no '=': skipped
    std::string key = AsciiLower(trim(value.substr(k0, i - k0)));
    i++;  // '='
    while (i < n && (value[i] == ' ' || value[i] == '\t')) i++;
    std::string v;
    if (i < n && value[i] == '"') {
      i++;
      while (i < n && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < n) i++;
        v += value[i++];
      }
      if (i < n) i++;  // closing quote
      while (i < n && value[i] != ';') i++;
    } else {
      size_t v0 = i;
      while (i < n && value[i] != ';') i++;
      v = std::string(trim(value.substr(v0, i - v0)));
    }
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

std::pair<std::string, Error> FormDataBoundary(std::string_view contentType) {
  HeaderParams p = ParseHeaderParams(contentType);
  if (p.type != "multipart/form-data") return {"", ErrNotMultipart};
  std::string b = p.Get("boundary");
  if (b.empty()) return {"", ErrMissingBoundary};
  if (b.size() > kMaxBoundary) return {"", Error::New("multipart: boundary too long")};
  return {b, Error()};
}

MultipartReader::MultipartReader(IReader& src, std::string boundary, size_t maxHeaderBytes)
    : src_(src), delim_("\r\n--" + boundary), maxHeader_(maxHeaderBytes) {
  buf_.resize(std::max<size_t>(256 * 1024, maxHeader_ + delim_.size() + kMaxPadding + 8));
}

bool MultipartReader::fill() {
  if (srcDone_) return false;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return false;
  auto [n, err] = src_.Read(buf_.data() + w_, buf_.size() - w_);
  w_ += n;
  consumed_ += static_cast<int64_t>(n);
  if (err) {
    srcDone_ = true;
    if (err != ErrEOF) srcErr_ = err;
  }
  return n > 0;
}

size_t MultipartReader::findDelimiter(size_t from) const {
  if (from >= w_) return w_;
  const void* at = ::memmem(buf_.data() + from, w_ - from, delim_.data(), delim_.size());
  return at ? static_cast<size_t>(static_cast<const uint8_t*>(at) - buf_.data()) : w_;
}

int MultipartReader::delimiterAt(size_t i) const {
  size_t j = i + delim_.size();
  // A body that ended right after the delimiter is taken as a delimiter; the
  // caller then finds the end too early.
  if (w_ - j < 2) return srcDone_ ? 1 : -1;
  if (buf_[j] == '-' && buf_[j + 1] == '-') return 1;
  size_t k = j;
  while (k < w_ && k - j <= kMaxPadding && (buf_[k] == ' ' || buf_[k] == '\t')) k++;
  if (k - j > kMaxPadding) return 0;
  if (k >= w_) return srcDone_ ? 1 : -1;
  if (buf_[k] == '\n') return 1;
  if (buf_[k] != '\r') return 0;
  if (k + 1 >= w_) return srcDone_ ? 1 : -1;
  return buf_[k + 1] == '\n' ? 1 : 0;
}

std::pair<size_t, Error> MultipartReader::Read(uint8_t* p, size_t n) {
  if (!inPart_ || partEnded_) return {0, ErrEOF};
  if (n == 0) return {0, Error()};
  for (;;) {
    size_t from = r_;
    size_t limit = w_;  // content known to end before here
    bool decided = false;
    while (from < w_) {
      size_t i = findDelimiter(from);
      if (i == w_) {
        // No whole delimiter: the tail that could start one stays.
        size_t keep = delim_.size() - 1;
        limit = w_ - r_ > keep ? w_ - keep : r_;
        decided = true;
        break;
      }
      int kind = delimiterAt(i);
      if (kind == 1) {
        if (i == r_) {
          partEnded_ = true;
          return {0, ErrEOF};
        }
        limit = i;
        decided = true;
        break;
      }
      if (kind == -1) {
        limit = i;
        decided = true;
        break;
      }
      from = i + 1;  // those bytes were content
    }
    if (!decided) limit = w_ - r_ > delim_.size() - 1 ? w_ - (delim_.size() - 1) : r_;
    if (limit > r_) {
      size_t take = std::min(n, limit - r_);
      std::memcpy(p, buf_.data() + r_, take);
      r_ += take;
      return {take, Error()};
    }
    if (srcDone_) return {0, srcErr_ ? srcErr_ : ErrUnexpectedEOF};
    fill();
  }
}

Error MultipartReader::readHeaders(FormPart& part) {
  size_t total = 0;
  std::string lastKey;
  for (;;) {
    auto begin = buf_.begin() + static_cast<ptrdiff_t>(r_);
    auto end = buf_.begin() + static_cast<ptrdiff_t>(w_);
    auto nl = std::find(begin, end, '\n');
    if (nl == end) {
      if (total + (w_ - r_) > maxHeader_) return ErrMessageTooLarge;
      if (srcDone_) return srcErr_ ? srcErr_ : ErrUnexpectedEOF;
      fill();
      continue;
    }
    size_t len = static_cast<size_t>(nl - begin) + 1;
    total += len;
    if (total > maxHeader_) return ErrMessageTooLarge;
    std::string_view line(reinterpret_cast<const char*>(buf_.data() + r_), len - 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    r_ += len;
    if (line.empty()) return Error();
    if ((line[0] == ' ' || line[0] == '\t') && !lastKey.empty()) {
      Header::ValueList vals = part.Header.Values(lastKey);
      if (!vals.empty()) {
        vals.back() += ' ';
        vals.back() += trim(line);
        part.Header.SetValues(lastKey, std::move(vals));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Error::New("malformed MIME header line: " + std::string(line));
    lastKey = CanonicalHeaderKey(trim(line.substr(0, colon)));
    part.Header.Add(lastKey, trim(line.substr(colon + 1)));
  }
}

std::pair<FormPart, Error> MultipartReader::NextPart() {
  FormPart part;
  if (finished_) return {part, ErrEOF};
  if (!started_) {
    started_ = true;
    // The first delimiter has no line end before it: pretend one.
    buf_[0] = '\r';
    buf_[1] = '\n';
    w_ = 2;
    size_t from = 0;
    for (;;) {
      size_t i = findDelimiter(from);
      if (i != w_) {
        int kind = delimiterAt(i);
        if (kind == 1) {
          r_ = i;
          break;
        }
        if (kind == 0) {
          from = i + 1;
          continue;
        }
        r_ = i;  // keep the candidate, read more
      } else {
        size_t keep = delim_.size() - 1;
        r_ = w_ > keep ? std::max(r_, w_ - keep) : r_;
      }
      if (srcDone_) return {part, srcErr_ ? srcErr_ : ErrUnexpectedEOF};
      fill();
      from = r_;
    }
  } else if (inPart_ && !partEnded_) {
    uint8_t scratch[16 * 1024];
    for (;;) {
      auto [n, err] = Read(scratch, sizeof scratch);
      if (err == ErrEOF) break;
      if (err) return {part, err};
      (void)n;
    }
  }
  inPart_ = false;
  // At a delimiter line.
  r_ += delim_.size();
  if (w_ - r_ < 2 && !srcDone_) fill();
  if (w_ - r_ >= 2 && buf_[r_] == '-' && buf_[r_ + 1] == '-') {
    finished_ = true;
    r_ += 2;
    return {part, ErrEOF};
  }
  while (r_ < w_ && (buf_[r_] == ' ' || buf_[r_] == '\t')) r_++;
  if (r_ < w_ && buf_[r_] == '\r') r_++;
  if (r_ >= w_ && !srcDone_) fill();
  if (r_ >= w_ || buf_[r_] != '\n') return {part, srcErr_ ? srcErr_ : ErrUnexpectedEOF};
  r_++;
  if (Error err = readHeaders(part)) return {part, err};
  HeaderParams cd = ParseHeaderParams(part.Header.Get("Content-Disposition"));
  if (cd.type == "form-data") {
    part.FormName = cd.Get("name");
    std::string fn = cd.Get("filename");
    if (!fn.empty()) part.FileName = lastElement(fn);
  }
  inPart_ = true;
  partEnded_ = false;
  return {part, Error()};
}

}  // namespace ephgate::net
