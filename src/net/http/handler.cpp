#include "net/http/handler.h"

#include <cstring>
#include "base/no_destructor.h"

#include "utils/path_text.h"

namespace ephgate::net {

namespace {

enum class funcKind { plain, nonBlocking, streamsBody };

class funcHandler : public Handler {
 public:
  funcHandler(HandlerFunc fn, funcKind kind) : fn_(std::move(fn)), kind_(kind) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (fn_) fn_(w, r);
  }
  bool NonBlocking(const Request&) const override { return kind_ == funcKind::nonBlocking; }
  bool StreamsBody(const Request&) const override { return kind_ == funcKind::streamsBody; }

 private:
  HandlerFunc fn_;
  funcKind kind_;
};

class stripPrefixHandler : public Router {
 public:
  stripPrefixHandler(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string_view p = r.URL.Path;
    std::string_view rp = r.URL.RawPath;
    if (p.substr(0, prefix_.size()) != prefix_) {
      NotFound(w, r);
      return;
    }
    bool hasRaw = !rp.empty();
    if (hasRaw && rp.substr(0, prefix_.size()) != prefix_) {
      // The encoded form does not share the prefix (it was escaped): cut it
      // from the decoded path only.
      hasRaw = false;
    }
    r.URL.Path = std::string(p.substr(prefix_.size()));
    r.URL.RawPath = hasRaw ? std::string(rp.substr(prefix_.size())) : std::string();
    if (h_) h_->ServeHTTP(w, r);
  }
  // The inner handler routes r as it will see it; a request outside the
  // prefix gets 404 from here at once, on the I/O thread.
  void Find(const Request& r, Route& route) const override {
    if (!h_ || r.URL.Path.compare(0, prefix_.size(), prefix_) != 0) {
      route.Reach(*this, true, false, false);
      return;
    }
    Request copy;
    copy.Method = r.Method;
    copy.URL = r.URL;
    copy.URL.Path = r.URL.Path.substr(prefix_.size());
    copy.Header = r.Header;
    h_->Find(copy, route);
  }

 private:
  std::string prefix_;
  HandlerPtr h_;
};

}  // namespace

void Handler::Find(const Request& r, Route& route) const {
  route.Reach(*this, NonBlocking(r), StreamsBody(r), Reserved(r));
}

namespace {

Route routeApart(const Router& h, const Request& r) {
  Route route;
  h.Find(r, route);
  return route;
}

}  // namespace

bool Router::NonBlocking(const Request& r) const { return routeApart(*this, r).NonBlocking(); }

bool Router::StreamsBody(const Request& r) const { return routeApart(*this, r).StreamsBody(); }

bool Router::Reserved(const Request& r) const { return routeApart(*this, r).Reserved(); }

void RouteRequest(const Handler& h, Request& r) {
  Route& route = r.Routed();
  route.Clear();
  h.Find(r, route);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// The HTML signatures: case-insensitive after leading blanks, followed by a
// tag-terminating byte.
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) i++;
  data = data.substr(i);
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); k++) {
    unsigned char c = static_cast<unsigned char>(data[k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    if (s >= 'A' && s <= 'Z') c &= 0xDF;
    if (c != s) return false;
  }
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

bool hasPrefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

// Signature with a mask: (data[i] & mask[i]) == pat[i]; blanks skipped first when asked.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) i++;
    data = data.substr(i);
  }
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

bool mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                     (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool textSig(std::string_view data) {
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

HandlerPtr MakeHandler(HandlerFunc fn) { return std::make_shared<funcHandler>(std::move(fn), funcKind::plain); }

HandlerPtr NonBlockingHandler(HandlerFunc fn) {
  return std::make_shared<funcHandler>(std::move(fn), funcKind::nonBlocking);
}

HandlerPtr StreamingBodyHandler(HandlerFunc fn) {
  return std::make_shared<funcHandler>(std::move(fn), funcKind::streamsBody);
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.Headers();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.WriteString(body);
}

void NotFound(ResponseWriter& w, Request&) { HttpError(w, "404 page not found", 404); }

HandlerPtr NotFoundHandler() {
  // Never destroyed: I/O threads may still answer with it while the process exits.
  static const NoDestructor<HandlerPtr> h(NonBlockingHandler([](ResponseWriter& w, Request& r) { NotFound(w, r); }));
  return *h;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  bool hasScheme = false;
  size_t colon = target.find(':');
  if (colon != std::string::npos && colon > 0) {
    hasScheme = true;
    for (size_t i = 0; i < colon; i++) {
      char c = target[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) {
        hasScheme = false;
        break;
      }
    }
  }
  if (!hasScheme && !(target.size() >= 2 && target[0] == '/' && target[1] == '/')) {
    // Relative to the request path: made absolute and cleaned, keeping a
    // trailing slash and the query.
    std::string query;
    size_t q = target.find('?');
    if (q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target[0] != '/') {
      std::string olddir = r.URL.Path.empty() ? "/" : r.URL.Path;
      size_t slash = olddir.rfind('/');
      olddir = olddir.substr(0, slash + 1);
      target = olddir + target;
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = utils::CleanPath(target);
    if (trailing && target != "/") target += '/';
    target += query;
  }
  Header& h = w.Headers();
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", target);
  if (!hadCT && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadCT && r.Method == "GET") {
    w.WriteString("<a href=\"" + HtmlEscape(target) + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  if (prefix.empty()) return h;
  return std::make_shared<stripPrefixHandler>(std::move(prefix), std::move(h));
}

std::string StatusText(int code) { return std::string(StatusReason(code)); }

std::string_view StatusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string DetectContentType(std::string_view data) { return std::string(SniffContentType(data)); }

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static const char* const html[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* s : html) {
    if (htmlSig(data, s)) return "text/html; charset=utf-8";
  }
  if (maskedSig(data, std::string_view("\xFF\xFF\xFF\xFF\xFF", 5), "<?xml", true)) return "text/xml; charset=utf-8";
  if (hasPrefix(data, "%PDF-")) return "application/pdf";
  if (hasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  if (hasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (hasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (hasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (hasPrefix(data, std::string_view("\x00\x00\x01\x00", 4)) ||
      hasPrefix(data, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (hasPrefix(data, "BM")) return "image/bmp";
  if (hasPrefix(data, "GIF87a") || hasPrefix(data, "GIF89a")) return "image/gif";
  static const std::string_view riffMask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14);
  if (maskedSig(data, riffMask, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14), false)) return "image/webp";
  if (hasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (hasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";
  static const std::string_view m12("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  if (maskedSig(data, m12,
                std::string_view("FORM\x00\x00\x00\x00"
                                 "AIFF",
                                 12),
                false))
    return "audio/aiff";
  if (hasPrefix(data, "ID3")) return "audio/mpeg";
  if (hasPrefix(data, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (hasPrefix(data, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (maskedSig(data, m12,
                std::string_view("RIFF\x00\x00\x00\x00"
                                 "AVI ",
                                 12),
                false))
    return "video/avi";
  if (maskedSig(data, m12, std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), false)) return "audio/wave";
  if (mp4Sig(data)) return "video/mp4";
  if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (hasPrefix(data, "wOFF")) return "font/woff";
  if (hasPrefix(data, "wOF2")) return "font/woff2";
  if (hasPrefix(data, "OTTO")) return "font/otf";
  if (hasPrefix(data, "ttcf")) return "font/collection";
  if (hasPrefix(data, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (hasPrefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (hasPrefix(data, "PK\x03\x04")) return "application/zip";
  if (hasPrefix(data, std::string_view("Rar!\x1A\x07\x00", 7)) ||
      hasPrefix(data, std::string_view("Rar!\x1A\x07\x01\x00", 8)))
    return "application/x-rar-compressed";
  if (hasPrefix(data, std::string_view("\x00"
                                       "asm",
                                       4)))
    return "application/wasm";
  if (textSig(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ephgate::net
