#pragma once
// Handlers and the response writer they answer through.
//
// A handler runs to completion with a ResponseWriter: headers may change until
// the first Write or WriteHeader; the status is 200 unless set; without a
// Content-Type the first 512 body bytes choose one (content sniffing); a body
// complete when the handler returns goes out with Content-Length, a longer one
// chunked; nothing of the body is sent for HEAD.
//
// Handlers run on tasks of their own, so a slow one never stalls another
// connection; what they write waits for the peer on the connection's I/O
// thread, within bounds (see HttpAnswerBounds), so a peer that does not read
// holds no task. A handler marked non-blocking (its answer is ready before the
// request arrives, e.g. a published shared buffer) runs on the I/O thread and
// saves the hand-over. A handler that streams bodies (large uploads) starts
// once the headers are in and reads the body from the connection itself; the
// server's body limit does not apply to it, so it bounds what it reads.
//
// The server asks which handler serves a request, and how to run it, once:
// when its head has been read it routes it (Handler::Find), and carries the
// answer with the request (Request::Routed, see Route); routers then serve by
// the picks they noted there. A handler that picks another for a request is a
// Router.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffer.h"
#include "base/error.h"
#include "base/io.h"
#include "base/object.h"
#include "net/http/header.h"
#include "net/http/request.h"

namespace ephgate::net {

class ResponseWriter : public IWriter {
 public:
  // The answer's headers; changes after the first write are not sent.
  virtual Header& Headers() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (the status and headers go first when not yet sent).
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override = 0;
  std::pair<size_t, Error> WriteString(std::string_view s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Appends an immutable shared buffer to the body without copying it: the
  // writer keeps a reference until the bytes are sent. Sniffing and the
  // Content-Length rule apply as for Write.
  virtual std::pair<size_t, Error> WriteShared(const SharedBytes& b) { return Write(b.data(), b.size()); }
  // Sends what is buffered now (headers included); the body then goes chunked
  // unless a Content-Length was set.
  virtual void Flush() {}
  // True once the status line and headers are fixed.
  virtual bool HeaderWritten() const = 0;
  // The status sent or to be sent (200 until set).
  virtual int Status() const = 0;
  // The handler failed: when nothing went out yet, what is buffered is
  // dropped and the answer becomes 500 "500 Internal Server Error"; otherwise
  // the connection is cut so that the short answer never looks complete.
  virtual void FailAnswer() = 0;
};

// Handlers are objects, so tables of them can hold them as Any values.
class Handler : public Object {
 public:
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // True when serving r never blocks, so the server may run it on the I/O
  // thread. Routers answer for the handler they would pick.
  virtual bool NonBlocking(const Request& r) const {
    (void)r;
    return false;
  }
  // True when the handler reads the body of r as it arrives instead of
  // getting it whole. Routers answer for the handler they would pick.
  virtual bool StreamsBody(const Request& r) const {
    (void)r;
    return false;
  }
  // True when r is an operator's control request: it may take the handler
  // tasks kept in reserve, so that it is served while other requests fill
  // the pool. Routers answer for the handler they would pick.
  virtual bool Reserved(const Request& r) const {
    (void)r;
    return false;
  }
  // Routes r into route: reaches the handler that serves r with its traits.
  // The default reaches this handler, asking each of the three above once.
  // A router overrides it (see Router). The server calls it on the I/O
  // thread, once per request, before serving the request.
  virtual void Find(const Request& r, Route& route) const;
};
using HandlerPtr = std::shared_ptr<Handler>;

// A handler that picks another to serve a request (a multiplexer, a mounted
// table, a prefix cut). Its Find notes its pick (Route::NotePick) and routes
// on with the pick's Find, showing r as the pick will see it; its ServeHTTP
// serves by the pick it takes from r.Routed() (Route::TakePick), and routes
// only when there is none. Its traits are those of the handler its Find
// reaches, for whoever asks them apart from the server.
class Router : public Handler {
 public:
  void Find(const Request& r, Route& route) const override = 0;
  bool NonBlocking(const Request& r) const final;
  bool StreamsBody(const Request& r) const final;
  bool Reserved(const Request& r) const final;
};

// Routes r by h once, as the server does before it serves r by h:
// r.Routed() is emptied and then holds what h's Find found.
void RouteRequest(const Handler& h, Request& r);
using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;

// A function as a handler (blocking unless marked).
HandlerPtr MakeHandler(HandlerFunc fn);
// A function marked non-blocking: it runs on the I/O thread.
HandlerPtr NonBlockingHandler(HandlerFunc fn);
// A function that reads request bodies as they arrive (no server body limit).
HandlerPtr StreamingBodyHandler(HandlerFunc fn);

// The plain-text error answer: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and the text with a line feed.
void HttpError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
HandlerPtr NotFoundHandler();
// Answers a redirect to url (made absolute against the request path when
// relative) with the status; for GET and HEAD a short HTML body names it.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);
// Serves a request whose path begins with prefix by h with the prefix cut from
// URL.Path (and RawPath); any other request gets 404.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

// "&", "<", ">", '"' and "'" as HTML entities (&amp; &lt; &gt; &#34; &#39;).
std::string HtmlEscape(std::string_view s);

// The reason phrase of a status ("Not Found"); "" for unknown codes.
std::string StatusText(int code);
// The same as a view of a constant.
std::string_view StatusReason(int code);

// Content sniffing (the WHATWG MIME sniffing rules over at most the first 512
// bytes): "text/html; charset=utf-8", "text/plain; charset=utf-8",
// "application/octet-stream", image and other types.
std::string DetectContentType(std::string_view data);
// The same as a view of a constant.
std::string_view SniffContentType(std::string_view data);

}  // namespace ephgate::net
