#pragma once
// The HTTP request as handlers see it: method, parsed URL with its query,
// canonical headers, the body and the peer's "ip:port".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/io.h"
#include "net/http/header.h"
#include "net/http/route.h"

namespace ephgate::net {

// Query parameters: key -> values in the order they appear.
class UrlValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  // The first value of the key; "" when absent.
  std::string Get(std::string_view key) const;
  // True when the key is present (possibly with an empty value).
  bool Has(std::string_view key) const;
  const std::vector<std::string>& Values(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const Map& Entries() const { return m_; }
  size_t Len() const { return m_.size(); }
  // "a=1&b=2", keys in byte order, escaped as a query component.
  std::string Encode() const;

 private:
  Map m_;
};

// Parses a query text: pieces split at '&', each at its first '=', both sides
// unescaped with '+' as a blank. Pieces that hold ';' or a bad escape are
// skipped; the first such problem is returned as the error.
std::pair<UrlValues, Error> ParseQuery(std::string_view query);

// Escapes a text for use as a query component ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);
// Escapes a text for use as a path ("a b" -> "a%20b"; '/' stays).
std::string PathEscape(std::string_view s);

struct Url {
  std::string Scheme;
  std::string Host;
  std::string Path;      // decoded
  std::string RawPath;   // the encoded form when it differs from the default encoding of Path
  std::string RawQuery;  // without '?'
  std::string Fragment;

  // The encoded path: RawPath when it encodes Path, else Path escaped.
  std::string EscapedPath() const;
  // Path and query as sent in a request line ("/a%20b?x=1").
  std::string RequestURI() const;
  // The query parsed; bad pieces are left out.
  UrlValues Query() const;
};

// Parses a request target ("/path?query", or an absolute URL "http://h/p?q").
// A bad percent escape in the path is an error.
std::pair<Url, Error> ParseRequestTarget(std::string_view target);
// The same into u, reusing its storage (u is undefined after an error).
Error ParseRequestTargetInto(std::string_view target, Url& u);

class Request {
 public:
  std::string Method = "GET";
  Url URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  ephgate::net::Header Header;
  // The declared body length; -1 when unknown (chunked).
  int64_t ContentLength = 0;
  std::string Host;
  // The peer as "ip:port" ("[v6]:port" for IPv6).
  std::string RemoteAddr;
  // The request target as received.
  std::string RequestURI;
  // The client asked to close the connection after this request.
  bool Close = false;

  // The body. For most handlers the server reads it whole before the handler
  // runs (bounded by its body limit), so reading never blocks; a handler that
  // streams bodies reads it from the connection as it arrives.
  IReader& Body() { return stream_ ? *stream_ : body_; }
  // Replaces the body (tests, and wrappers that rewrite the request).
  void SetBody(Bytes body) {
    stream_.reset();
    body_ = BytesBuffer(std::move(body));
  }
  void SetBody(std::string_view body) {
    stream_.reset();
    body_ = BytesBuffer(body);
  }
  // A body read from elsewhere (the server's streamed bodies).
  void SetBodyReader(std::shared_ptr<IReader> r) { stream_ = std::move(r); }

  // The URL query, parsed on first use.
  const UrlValues& Query();

  // True for an "Upgrade" request (Connection holds the "upgrade" token).
  bool IsUpgrade() const;

  // What routing found for this request (see Route): the server fills it
  // once the head is read; the routers serve by the picks in it. Empty for
  // a request nobody routed first (then each router routes as it serves).
  Route& Routed() { return route_.r; }
  const Route& Routed() const { return route_.r; }

  // Empties the request for reuse by the server. Small storage stays (that of
  // header entries too, for AddHeader), so filling it again allocates
  // nothing; the body and anything large are freed.
  void Reset();
  // Header.Add, with the storage of a new key's entry taken from what Reset kept.
  void AddHeader(std::string_view key, std::string_view value) { Header.AddFrom(headerSpare_.entries, key, value); }
  // The header filled from src when first used (see Header::FillLater),
  // with the storage Reset kept.
  void FillHeaderLater(const ephgate::net::Header::Source* src) { Header.FillLater(src, &headerSpare_.entries); }

 private:
  // Header storage that Reset kept; a copy of the request starts without.
  struct KeptEntries {
    ephgate::net::Header::Spare entries;
    KeptEntries() = default;
    KeptEntries(const KeptEntries&) {}
    KeptEntries& operator=(const KeptEntries&) { return *this; }
    KeptEntries(KeptEntries&&) = default;
    KeptEntries& operator=(KeptEntries&&) = default;
  };
  KeptEntries headerSpare_;
  BytesBuffer body_;
  std::shared_ptr<IReader> stream_;
  UrlValues query_;
  bool query_parsed_ = false;
  // A copy of the request starts unrouted: it may be changed and served
  // anew, and the picks were made for the original.
  struct OwnRoute {
    Route r;
    OwnRoute() = default;
    OwnRoute(const OwnRoute&) {}
    OwnRoute& operator=(const OwnRoute&) {
      r.Clear();
      return *this;
    }
    OwnRoute(OwnRoute&&) = default;
    OwnRoute& operator=(OwnRoute&&) = default;
  };
  OwnRoute route_;
};

// A request for tests and internal use: the method, a target (path and query,
// or an absolute URL) and the body. The target must parse; a bad target panics.
std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string_view body = {});

}  // namespace ephgate::net
