#include "net/http/request.h"

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "utils/url.h"

namespace ephgate::net {

namespace {

// Never destroyed: header lookups run on the I/O threads also while the process exits.
const NoDestructor<std::vector<std::string>> kNoValues;

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Path bytes that stay as they are besides the unreserved ones.
bool pathKeeps(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

void appendPct(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

}  // namespace

std::string UrlValues::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool UrlValues::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

const std::vector<std::string>& UrlValues::Values(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? *kNoValues : it->second;
}

void UrlValues::Set(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second = {std::string(value)};
}

void UrlValues::Add(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.emplace_back(value);
}

void UrlValues::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string UrlValues::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::pair<UrlValues, Error> ParseQuery(std::string_view query) {
  UrlValues v;
  Error first;
  while (!query.empty()) {
    std::string_view piece;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      piece = query;
      query = {};
    } else {
      piece = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    std::string_view k = piece, val;
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      k = piece.substr(0, eq);
      val = piece.substr(eq + 1);
    }
    auto [ku, kerr] = utils::QueryUnescape(k);
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    auto [vu, verr] = utils::QueryUnescape(val);
    if (verr) {
      if (!first) first = verr;
      continue;
    }
    v.Add(ku, vu);
  }
  return {std::move(v), first};
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPct(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c) || pathKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      appendPct(out, c);
    }
  }
  return out;
}

std::string Url::EscapedPath() const {
  if (!RawPath.empty()) {
    auto [dec, err] = utils::UnescapeEx(RawPath, 1);
    if (!err && dec == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return PathEscape(Path);
}

std::string Url::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

UrlValues Url::Query() const { return ParseQuery(RawQuery).first; }

Error ParseRequestTargetInto(std::string_view target, Url& u) {
  u.Scheme.clear();
  u.Host.clear();
  u.Path.clear();
  u.RawPath.clear();
  u.RawQuery.clear();
  u.Fragment.clear();
  if (target.empty()) return Error::New("empty url");
  std::string_view rest = target;
  if (rest.front() != '/' && rest != "*") {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error::New("invalid URI for request");
    u.Scheme = AsciiLower(rest.substr(0, colon));
    rest = rest.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    u.Host.assign(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos && !u.Scheme.empty()) {
    u.Fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) u.RawQuery.assign(rest.substr(q + 1));
  bool plain = true;  // nothing to decode, and the default encoding gives it back
  for (unsigned char c : path) plain = plain && (isUnreserved(c) || pathKeeps(c));
  if (plain) {
    u.Path.assign(path);
    return Error();
  }
  auto [dec, err] = utils::UnescapeEx(path, 1);
  if (err) return err;
  u.Path = std::move(dec);
  if (PathEscape(u.Path) != path && path != "*") u.RawPath.assign(path);
  return Error();
}

std::pair<Url, Error> ParseRequestTarget(std::string_view target) {
  Url u;
  Error err = ParseRequestTargetInto(target, u);
  if (err) return {Url(), err};
  return {std::move(u), Error()};
}

const UrlValues& Request::Query() {
  if (!query_parsed_) {
    query_ = URL.Query();
    query_parsed_ = true;
  }
  return query_;
}

bool Request::IsUpgrade() const {
  if (!Header.Has("Upgrade")) return false;
  for (const auto& v : Header.Values("Connection")) {
    std::string_view s = v;
    while (!s.empty()) {
      size_t comma = s.find(',');
      std::string_view tok = s.substr(0, comma);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (AsciiEqualFold(tok, "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      s = s.substr(comma + 1);
    }
  }
  return false;
}

namespace {

// Empties s, keeping its storage unless it is large.
void clearSmall(std::string& s) {
  if (s.capacity() > 512) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void Request::Reset() {
  clearSmall(Method);
  Method.assign("GET");
  clearSmall(URL.Scheme);
  clearSmall(URL.Host);
  clearSmall(URL.Path);
  clearSmall(URL.RawPath);
  clearSmall(URL.RawQuery);
  clearSmall(URL.Fragment);
  Proto.assign("HTTP/1.1");
  ProtoMajor = 1;
  ProtoMinor = 1;
  Header.ClearInto(headerSpare_.entries);
  ContentLength = 0;
  clearSmall(Host);
  clearSmall(RemoteAddr);
  clearSmall(RequestURI);
  Close = false;
  body_ = BytesBuffer();
  stream_.reset();
  query_ = UrlValues();
  query_parsed_ = false;
  route_.r.Clear();
}

std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  auto r = std::make_unique<Request>();
  r->Method = std::string(method.empty() ? "GET" : method);
  auto [u, err] = ParseRequestTarget(target);
  if (err) Panic(Any("net: bad request target: " + err.Text()));
  r->URL = std::move(u);
  r->Host = r->URL.Host.empty() ? "example.com" : r->URL.Host;
  r->RequestURI = std::string(target);
  r->RemoteAddr = "192.0.2.1:1234";
  r->ContentLength = static_cast<int64_t>(body.size());
  r->SetBody(body);
  return r;
}

}  // namespace ephgate::net
