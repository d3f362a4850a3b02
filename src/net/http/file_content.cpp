#include <algorithm>
#include <charconv>

#include "base/no_destructor.h"
#include "net/http/date.h"
#include "net/http/file_server.h"
#include "net/http/mime_types.h"
#include "net/http/multipart_writer.h"
#include "net/http/server_internal.h"

namespace ephgate::net {

const NoDestructor<Error> errNoOverlapKept(Error::New("invalid range: failed to overlap"));
const Error& errNoOverlap = *errNoOverlapKept;

namespace {

const NoDestructor<Error> errSeekerKept(Error::New("seeker can't seek"));
const Error& errSeeker = *errSeekerKept;
const NoDestructor<Error> errInvalidRangeKept(Error::New("invalid range"));
const Error& errInvalidRange = *errInvalidRangeKept;

enum class cond { none, yes, no };

bool isZeroTime(const Time& t) { return t == Time() || (t.UnixSec() == 0 && t.Nanosecond() == 0); }

std::string_view trimWS(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// One entity tag from the front of s: (tag, rest); an empty tag when none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimWS(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list: true when it holds "*" or a tag that
// match accepts against the answer's ETag.
template <class Match>
bool etagListHits(std::string_view s, const std::string& etag, Match match) {
  for (;;) {
    s = trimWS(s);
    if (s.empty()) return false;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return true;
    auto [tag, rest] = scanETag(s);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    s = rest;
  }
}

cond checkIfMatch(ResponseWriter& w, Request& r) {
  if (!r.Header.Has("If-Match")) return cond::none;
  std::string im = r.Header.Get("If-Match");
  std::string etag = w.Headers().Get("Etag");
  return etagListHits(im, etag, etagStrongMatch) ? cond::yes : cond::no;
}

cond checkIfUnmodifiedSince(Request& r, const Time& modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return cond::none;
  auto [t, ok] = ParseHttpDateUnix(ius);
  if (!ok) return cond::none;
  // Compared to the second: the date has no fraction.
  return modtime.UnixSec() <= t ? cond::yes : cond::no;
}

cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  if (!r.Header.Has("If-None-Match")) return cond::none;
  std::string inm = r.Header.Get("If-None-Match");
  std::string etag = w.Headers().Get("Etag");
  return etagListHits(inm, etag, etagWeakMatch) ? cond::no : cond::yes;
}

cond checkIfModifiedSince(Request& r, const Time& modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return cond::none;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return cond::none;
  auto [t, ok] = ParseHttpDateUnix(ims);
  if (!ok) return cond::none;
  return modtime.UnixSec() <= t ? cond::no : cond::yes;
}

cond checkIfRange(ResponseWriter& w, Request& r, const Time& modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return cond::none;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return cond::none;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return etagStrongMatch(tag, w.Headers().Get("Etag")) ? cond::yes : cond::no;
  if (isZeroTime(modtime)) return cond::no;
  auto [t, ok] = ParseHttpDateUnix(ir);
  if (!ok) return cond::no;
  return t == modtime.UnixSec() ? cond::yes : cond::no;
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// (done, range header to use)
std::pair<bool, std::string> checkPreconditions(ResponseWriter& w, Request& r, const Time& modtime) {
  cond ch = checkIfMatch(w, r);
  if (ch == cond::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == cond::no) {
    w.WriteHeader(412);
    return {true, {}};
  }
  cond nm = checkIfNoneMatch(w, r);
  if (nm == cond::no) {
    if (r.Method == "GET" || r.Method == "HEAD") {
      writeNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return {true, {}};
  }
  if (nm == cond::none && checkIfModifiedSince(r, modtime) == cond::no) {
    writeNotModified(w);
    return {true, {}};
  }
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && checkIfRange(w, r, modtime) == cond::no) rangeHeader.clear();
  return {false, rangeHeader};
}

bool parseNonNegative(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0 && s[0] != '-' && s[0] != '+';
}

std::string contentRange(const httpRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

// Copies exactly n bytes from src to w; false when the source ended early or failed.
bool copyN(ResponseWriter& w, IReader& src, int64_t n) {
  uint8_t buf[32 * 1024];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    auto [got, err] = src.Read(buf, want);
    if (got > 0) {
      auto [wn, werr] = w.Write(buf, got);
      if (werr) return false;
      n -= static_cast<int64_t>(got);
    }
    if (err || got == 0) return n == 0;
  }
  return true;
}

// Sends n bytes of the content from off: a file the answer may own goes to
// the server's writer, which reads it as the peer takes it; else they are
// copied from where the content stands (sought to off already). False when
// the source ended early or failed.
bool sendPart(ResponseWriter& w, HttpFile& content, const std::shared_ptr<HttpFile>& owned, int64_t off, int64_t n) {
  if (owned && internal::SendFileRange(w, owned, off, n)) return true;
  return copyN(w, content, n);
}

}  // namespace

std::pair<std::vector<httpRange>, Error> parseRange(std::string_view s, int64_t size) {
  std::vector<httpRange> ranges;
  if (s.empty()) return {ranges, Error()};
  static constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return {{}, errInvalidRange};
  bool noOverlap = false;
  std::string_view rest = s.substr(b.size());
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view ra = trimWS(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return {{}, errInvalidRange};
      std::string_view start = trimWS(ra.substr(0, dash)), end = trimWS(ra.substr(dash + 1));
      httpRange r;
      if (start.empty()) {
        int64_t i;
        if (!parseNonNegative(end, i)) return {{}, errInvalidRange};
        if (i == 0) {
          noOverlap = true;
        } else {
          if (i > size) i = size;
          r.start = size - i;
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        int64_t i;
        if (!parseNonNegative(start, i)) return {{}, errInvalidRange};
        if (i >= size) {
          noOverlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e;
            if (!parseNonNegative(end, e) || r.start > e) return {{}, errInvalidRange};
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && ranges.empty()) return {{}, errNoOverlap};
  return {ranges, Error()};
}

namespace {

// The Content-Type: one set by the caller, else by the name's extension,
// else sniffed from the first 512 bytes (the content is sought back to its
// start). False when answered.
bool chooseContentType(ResponseWriter& w, const std::string& name, HttpFile& content, std::string& ctype) {
  if (w.Headers().Has("Content-Type")) {
    ctype = w.Headers().Get("Content-Type");
    return true;
  }
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) ctype = TypeByExtension(std::string_view(name).substr(dot));
  if (ctype.empty()) {
    uint8_t buf[512];
    size_t n = 0;
    for (;;) {
      auto [got, err] = content.Read(buf + n, sizeof buf - n);
      n += got;
      if (err || got == 0 || n == sizeof buf) break;
    }
    ctype = DetectContentType(std::string_view(reinterpret_cast<const char*>(buf), n));
    auto [pos, serr] = content.Seek(0, 0);
    if (serr) {
      HttpError(w, errSeeker.Text(), 500);
      return false;
    }
  }
  w.Headers().Set("Content-Type", ctype);
  return true;
}

Header rangePartHeader(const httpRange& ra, int64_t size, const std::string& ctype) {
  Header ph;
  ph.Set("Content-Range", contentRange(ra, size));
  ph.Set("Content-Type", ctype);
  return ph;
}

// What is sent: the status, the byte count and the ranges (more than one: a
// multipart/byteranges document).
struct ContentPlan {
  int code = 200;
  int64_t sendSize = 0;
  std::vector<httpRange> ranges;
};

// The ranges asked for a content of size bytes, their headers, and
// Content-Length. False when answered (no range overlaps, or the content
// cannot be sought).
bool planRanges(ResponseWriter& w, const std::string& rangeReq, int64_t size, const std::string& ctype,
                HttpFile& content, ContentPlan& plan) {
  auto [rs, err] = parseRange(rangeReq, size);
  if (err) {
    if (err == errNoOverlap) w.Headers().Set("Content-Range", "bytes */" + std::to_string(size));
    HttpError(w, err.Text(), 416);
    return false;
  }
  int64_t total = 0;
  for (const auto& ra : rs) total += ra.length;
  if (total > size) rs.clear();
  plan.ranges = std::move(rs);
  if (plan.ranges.size() == 1) {
    const httpRange& ra = plan.ranges[0];
    auto [pos, serr] = content.Seek(ra.start, 0);
    if (serr) {
      HttpError(w, serr.Text(), 416);
      return false;
    }
    plan.sendSize = ra.length;
    plan.code = 206;
    w.Headers().Set("Content-Range", contentRange(ra, size));
  } else if (plan.ranges.size() > 1) {
    // The document's size is counted first with the same part headers.
    CountingWriter counter;
    MultipartWriter mcount(counter);
    for (const auto& ra : plan.ranges) {
      (void)mcount.CreatePart(rangePartHeader(ra, size, ctype));  // a counting writer never fails
      counter.count += ra.length;
    }
    (void)mcount.Close();
    plan.sendSize = counter.count;
    plan.code = 206;
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  if (w.Headers().Get("Content-Encoding").empty()) w.Headers().Set("Content-Length", std::to_string(plan.sendSize));
  return true;
}

// The multipart/byteranges answer: parts go straight to the writer, in the
// order and form counted by planRanges.
void sendRanges(ResponseWriter& w, Request& r, const ContentPlan& plan, int64_t size, const std::string& ctype,
                HttpFile& content, const std::shared_ptr<HttpFile>& owned) {
  MultipartWriter mw(w);
  w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + mw.Boundary());
  w.WriteHeader(plan.code);
  if (r.Method == "HEAD") return;
  for (const auto& ra : plan.ranges) {
    if (mw.CreatePart(rangePartHeader(ra, size, ctype))) return;
    if (owned && internal::SendFileRange(w, owned, ra.start, ra.length)) continue;
    auto [pos, serr] = content.Seek(ra.start, 0);
    if (serr || !copyN(w, content, ra.length)) {
      w.FailAnswer();
      return;
    }
  }
  if (mw.Close()) w.FailAnswer();
}

void serveContentOf(ResponseWriter& w, Request& r, const std::string& name, const Time& modtime,
                    const std::function<std::pair<int64_t, Error>()>& sizeFunc, HttpFile& content,
                    const std::shared_ptr<HttpFile>& owned) {
  if (!isZeroTime(modtime)) w.Headers().Set("Last-Modified", FormatHttpDate(modtime.UnixSec()));
  auto [done, rangeReq] = checkPreconditions(w, r, modtime);
  if (done) return;
  std::string ctype;
  if (!chooseContentType(w, name, content, ctype)) return;
  auto [size, sizeErr] = sizeFunc();
  if (sizeErr) {
    HttpError(w, sizeErr.Text(), 500);
    return;
  }
  ContentPlan plan;
  plan.sendSize = size;
  if (size >= 0 && !planRanges(w, rangeReq, size, ctype, content, plan)) return;
  if (plan.ranges.size() > 1) return sendRanges(w, r, plan, size, ctype, content, owned);

  w.WriteHeader(plan.code);
  if (r.Method == "HEAD") return;
  if (!sendPart(w, content, owned, plan.ranges.empty() ? 0 : plan.ranges[0].start, plan.sendSize)) {
    // The file shrank or failed mid-copy: the answer must not look complete.
    w.FailAnswer();
  }
}

}  // namespace

void serveContent(ResponseWriter& w, Request& r, const std::string& name, const Time& modtime,
                  const std::function<std::pair<int64_t, Error>()>& sizeFunc, HttpFile& content) {
  serveContentOf(w, r, name, modtime, sizeFunc, content, nullptr);
}

void serveContent(ResponseWriter& w, Request& r, const std::string& name, const Time& modtime,
                  const std::function<std::pair<int64_t, Error>()>& sizeFunc,
                  const std::shared_ptr<HttpFile>& content) {
  serveContentOf(w, r, name, modtime, sizeFunc, *content, content);
}

}  // namespace ephgate::net
