#pragma once
// The outbound HTTP client: every HTTP request the service makes goes through
// one process-wide client (remote plugin lists, the notify client, the cached
// poster).
//
// A client owns one task that drives all of its transfers, so every caller
// shares one pool of kept-alive connections. Callers submit a request and wait
// for its answer (Do), or keep the submitted call to wait later or cancel it.
//
// Only "http" and "https" URLs are fetched, also along redirects. TLS peers
// are always verified (chain and host name) against the system store or the
// CA file of the settings; there is no way to turn that off. The whole request
// (connect, TLS, redirects, headers and body) is bounded by one time-out, and a
// body above the size cap ends the transfer with an error.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/http/header.h"
#include "value/super/super_value.h"

namespace ephgate::net {

struct HttpClientSettings {
  // Whole request: connect, TLS, every redirect, headers and the whole body.
  Duration Timeout = 120 * Second;
  // Connecting, TLS handshake included.
  Duration ConnectTimeout = 30 * Second;
  // Interval of the TCP keep-alive probes (idle time and probe interval).
  Duration KeepAliveInterval = 30 * Second;
  // Redirects followed; one more is an error.
  int MaxRedirects = 10;
  // Idle connections kept in the pool, and how long one may stay idle.
  int MaxIdleConns = 100;
  Duration IdleConnTimeout = 90 * Second;
  // Wait for "100 Continue" before a large body is sent anyway.
  Duration ExpectContinueTimeout = 1 * Second;
  // Largest response body accepted, in bytes.
  int64_t MaxBodySize = int64_t(64) << 20;
  // PEM file of the certificate authorities trusted for https; empty: the
  // system store.
  std::string CAFile;
};

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  // Sent as given (a "Content-Type" here is the body's type).
  net::Header Header;
  std::string Body;
  // Replaces the client's whole-request time-out when positive.
  Duration Timeout{};
};

struct HttpResponse {
  // Of the final answer, after redirects.
  int StatusCode = 0;
  // The status line after the protocol: "404 Not Found".
  std::string Status;
  // "HTTP/1.1".
  std::string Proto;
  net::Header Header;
  std::string Body;
  // Set when the transfer failed after the final answer's headers had come
  // (time-out while reading, body above the cap, connection lost): the status
  // and headers are those of the answer, Body is empty.
  Error BodyErr;
  // The URL the final answer came from.
  std::string URL;
};
using HttpResponsePtr = std::shared_ptr<const HttpResponse>;

// The answer, or the transport error (refused connection, TLS failure, time-out,
// bad or refused URL, too many redirects, cancel) with no answer.
using HttpResult = std::pair<HttpResponsePtr, Error>;

// The client's own failures (sentinels: compare with ==).
extern const Error& ErrHttpCanceled;      // "request canceled"
extern const Error& ErrHttpClientClosed;  // "http client closed"

// One submitted request.
class HttpCall {
 public:
  virtual ~HttpCall() = default;
  // Blocks until the request has ended.
  virtual HttpResult Wait() = 0;
  // True when the request ended within d.
  virtual bool WaitFor(Duration d) = 0;
  virtual bool Done() const = 0;
  // Ends the transfer if it is still running; its result is then the error
  // ErrHttpCanceled. A call that has ended keeps its result.
  virtual void Cancel() = 0;
};
using HttpCallPtr = std::shared_ptr<HttpCall>;

class HttpClient {
 public:
  // A client with its own task and connection pool. The error is set when the
  // task or the transfer engine cannot be started.
  static std::pair<std::shared_ptr<HttpClient>, Error> New(HttpClientSettings settings = {});

  virtual ~HttpClient() = default;
  virtual const HttpClientSettings& Settings() const = 0;

  // Starts the request; never blocks on the network.
  virtual HttpCallPtr Submit(HttpRequest req) = 0;
  // Submit and wait.
  HttpResult Do(HttpRequest req) { return Submit(std::move(req))->Wait(); }
  HttpResult Get(const std::string& url);
  // POST with the given "Content-Type"; the body is sent unchanged.
  HttpResult Post(const std::string& url, const std::string& contentType, std::string body);

  // Ends the task: running and later requests fail with ErrHttpClientClosed.
  // Waits for the task to end; called by the destructor.
  virtual void Close() = 0;
};
using HttpClientPtr = std::shared_ptr<HttpClient>;

// Settings of the process-wide client; only before its first use (the error
// says when it is too late, or when the CA file cannot be read).
Error SetDefaultHttpClientSettings(HttpClientSettings settings);
// The process-wide client, made with the default settings on first use and
// never destroyed. It can only fail when no task can be started at all, which
// panics.
HttpClient& DefaultHttpClient();

HttpResult DefaultHttpGet(const std::string& url);
HttpResult DefaultHttpPost(const std::string& url, const std::string& contentType, std::string body);

// Fetches the URL (unchanged) and reads its body as JSON.
//  - a transport error, or an answer with status 404 or 503 (the error text is
//    the status, "503 Service Unavailable"), gives no value;
//  - a body that fails to read or parse gives no value and that error;
//  - a value whose "code" is -1 comes back with an error holding its "msg";
//  - every other answer (also other 4xx and 5xx) gives the value, no error.
std::pair<value::SuperValue, Error> GetUrlAsJSON(const std::string& url);
// The same through a given client.
std::pair<value::SuperValue, Error> GetUrlAsJSONWith(HttpClient& client, const std::string& url);

}  // namespace ephgate::net
