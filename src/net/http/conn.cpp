// A server connection from its first byte to its close (see conn.h).
#include "net/http/conn.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "net/http/multipart_reader.h"
#include "net/http/request_checks.h"
#include "net/http/server_writer.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

using internal::protoText;
using internal::transferCodingStatus;
using internal::unsafePath;
using internal::validHost;

const NoDestructor<Error> errConnLostKept(Error::New("http: connection has been hijacked or closed"));
const Error& errConnLost = *errConnLostKept;
std::atomic<int64_t> g_streamBuffers{0};
std::atomic<int64_t> g_fileTurnsRead{0};

namespace {

const NoDestructor<Error> errBodyTimeoutKept(Error::New("http: reading the request body timed out"));
const Error& errBodyTimeout = *errBodyTimeoutKept;
const NoDestructor<Error> errBodyTooSlowKept(Error::New("http: the request body arrives too slowly"));
const Error& errBodyTooSlow = *errBodyTooSlowKept;

// A streamed body's read error as the handler sees it.
Error bodyReadError(boost::system::error_code ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof) {
    return ErrUnexpectedEOF;
  }
  if (ec == asio::error::operation_aborted) return errConnLost;
  return Error::New("http: reading the request body: " + ec.message());
}

// Reads at once to try before the next wait, on this I/O thread: none for
// a while after one found nothing.
thread_local int readFirstSkips = 0;

// Bytes of request bodies buffered for handlers that get them whole, and the
// process-wide bound on them.
std::atomic<int64_t> g_bodyHeld{0};
std::atomic<int64_t> g_bodyBudget{int64_t(256) * 1024 * 1024};

}  // namespace

Conn::Conn(std::shared_ptr<GoHttpServ::Impl> srv, tcp::socket s, PeerOf peer, bool exempt)
    : srv_(std::move(srv)),
      io_(static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context))),
      sock_(std::move(s)),
      bodyTimer_(sock_.get_executor()),
      remote_(std::move(peer.remote)),
      peerIp_(std::move(peer.ip)),
      peerKey_(std::move(peer.key)),
      loopback_(peer.loopback),
      exempt_(exempt) {}

Conn::~Conn() {
  // Armed, its deadline would stay linked into the thread's deadlines.
  assert(!deadline_.Armed());
  // What the connection still counts (one that never closed, or a taken one
  // whose handler never said it was done) goes back here; the close gave
  // back the rest already.
  releaseBody();
  if (bufferCounted_) g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);
}

// --- Waiting for a request.

void Conn::Start() {
  onIo();
  takeBuffer();
  boost::system::error_code ec;
  const size_t n = sock_.ReadNow(buf_.prepare(buf_.capacity()), ec);
  if (ec == asio::error::would_block) {
    waitRequest(false);
    return;
  }
  if (ec || n == 0) {
    closeNow();  // gone already
    return;
  }
  buf_.commit(n);
  readNext();
}

void Conn::waitRequest(bool readFirst) {
  auto now = Clock::now();
  idleSince_.store(std::max<int64_t>(now.time_since_epoch().count(), 1), std::memory_order_relaxed);
  armTimer(after(srv_->idleTimeout), span(srv_->idleTimeout));
  giveBuffer();
  // A kept-alive client sends its next request once it has the answer:
  // after the thread's other ready work it is often there, and one read
  // takes it without asking the poller (a wait costs an epoll_ctl to re-arm
  // it). Such reads take their turns in the thread's queue (see
  // TurnQueue), a batch at a time between the poller's reports, so that the
  // connections read at once and those that wait on the poller are served
  // alike: neither kind waits through several rounds of the other. A thread
  // whose such reads find nothing (few clients, so nothing else to do
  // first) waits at once for a while.
  if (!readFirst || readFirstSkips > 0) {
    if (readFirst) readFirstSkips--;
    waitInput();
    return;
  }
  threadTurns().Push(turn_, shared_from_this());
}

void Conn::turnCame(void* c) {
  auto* self = static_cast<Conn*>(c);
  if (self->closed_) return;
  if (!self->readRequestNow()) readFirstSkips = 16;
}

void Conn::waitInput() {
  sock_.WaitInput([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) {
      self->closeNow();
      return;
    }
    self->readRequestNow();
  });
}

bool Conn::readRequestNow() {
  // Read here, not by an operation of the reactor, whose completion would
  // take a turn of the event loop.
  boost::system::error_code ec;
  takeBuffer();
  const size_t n = sock_.ReadNow(buf_.prepare(buf_.capacity()), ec);
  if (ec == asio::error::would_block) {
    giveBuffer();
    waitInput();  // nothing yet: the wait asks the poller
    return false;
  }
  if (ec || n == 0) {
    closeNow();
    return true;
  }
  buf_.commit(n);
  idleSince_.store(0, std::memory_order_relaxed);
  newParser();
  const Duration t = srv_->headerTimeout;
  armTimer(after(t), span(t));
  readHeader();
  return true;
}

// --- Reading its head, and the checks of it.

void Conn::newParser() {
  parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAlloc(&arena_)));
  parser_->header_limit(headLimit());
  headBytes_ = 0;
  // The body limit is set once the handler is known: one that streams the
  // body has none.
  parser_->body_limit(std::numeric_limits<uint64_t>::max());
}

uint32_t Conn::headLimit() const {
  return static_cast<uint32_t>(
      std::min<int64_t>(srv_->maxHeader > 0 ? srv_->maxHeader : 1 << 20, std::numeric_limits<uint32_t>::max()));
}

void Conn::readHeader() {
  if (buf_.size() > 0) {
    // Mostly the header is here whole: parsed now, without a round through
    // the event loop.
    boost::system::error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      const size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      headBytes_ += n;
      if (ec || n == 0) break;
    }
    if (parser_->is_header_done() || (ec && ec != bhttp::error::need_more)) {
      onHeader(ec);
      return;
    }
  }
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](boost::system::error_code ec, size_t parsed) {
                             if (self->closed_) return;  // its deadline or the server's close ran first
                             self->headBytes_ += parsed;
                             self->onHeader(ec);
                           });
}

void Conn::onHeader(boost::system::error_code ec) {
  if (!ec && headBytes_ > headLimit()) ec = bhttp::error::header_limit;
  if (ec) {
    readFailed(ec);
    return;
  }
  busy_ = true;
  auto& m = parser_->get();
  if (!makeRequest(m)) return;
  handler_ = srv_->handler;
  // The one routing of the request: which handler serves it and how it runs.
  Recover([&] { RouteRequest(*handler_, *req_); });
  if (req_->Routed().StreamsBody()) {
    startStreamed();
    return;
  }
  parser_->body_limit(static_cast<uint64_t>(srv_->maxBody > 0 ? srv_->maxBody : std::numeric_limits<int64_t>::max()));
  auto cl = parser_->content_length();
  if (cl && srv_->maxBody > 0 && *cl > static_cast<uint64_t>(srv_->maxBody)) {
    plainError(413, "413 Request Entity Too Large");
    return;
  }
  if (!parser_->is_done()) armTimer(after(srv_->readTimeout), span(srv_->readTimeout));  // the whole body's deadline
  if (expectsContinue()) {
    writeContinue([](Conn& c, boost::system::error_code ec) {
      if (ec || c.closed_) {  // closed meanwhile: no body read on a closed connection
        c.closeNow();
        return;
      }
      c.readBody();
    });
    return;
  }
  readBody();
}

// Fills req_ from the header just read; false after answering 400.
bool Conn::makeRequest(const ReqMessage& m) {
  if (!req_) req_ = keptRequests().Take();
  Request& req = *req_;
  req.Method.assign(m.method_string());
  req.RequestURI.assign(m.target());
  Error uerr = ParseRequestTargetInto(req.RequestURI, req.URL);
  if (uerr || unsafePath(req.URL.Path)) {
    stopTimer();
    plainError(400, "400 Bad Request");
    return false;
  }
  req.ProtoMajor = m.version() / 10;
  req.ProtoMinor = m.version() % 10;
  req.Proto.assign(protoText(m.version()));
  // The handler gets the header fields when it first reads them, from the
  // parsed message, which stays while it runs. A chunked body's trailer
  // fields join the message's (among them, beside fields of their name):
  // the header of such a request is taken now.
  header_.Set(&m);
  req.FillHeaderLater(&header_);
  if (m.chunked()) req.Header.Fill();
  const size_t hosts = m.count(bhttp::field::host);
  const std::string_view host(m[bhttp::field::host].data(), m[bhttp::field::host].size());
  if (req.URL.Host.empty()) {
    req.Host.assign(host);
  } else {
    req.Host.assign(req.URL.Host);
  }
  const char* bad = nullptr;
  int status = 400;
  if (m.version() >= 11 && hosts == 0) {
    bad = "400 Bad Request: missing required Host header";
  } else if (hosts > 1) {
    bad = "400 Bad Request: too many Host headers";
  } else if (!validHost(host)) {
    bad = "400 Bad Request: malformed Host header";
  } else if (!req.URL.Host.empty() && hosts == 1 && !AsciiEqualFold(req.URL.Host, host)) {
    bad = "400 Bad Request: Host header does not match the request target";
  } else if ((status = transferCodingStatus(m)) != 0) {
    bad = status == 400 ? "400 Bad Request: unsupported Transfer-Encoding" : "501 Not Implemented";
  }
  if (bad) {
    stopTimer();
    plainError(status, bad);
    return false;
  }
  req.RemoteAddr.assign(remote_);
  req.Close = !m.keep_alive();
  return true;
}

void Conn::readFailed(boost::system::error_code ec) {
  stopTimer();
  if (ec == bhttp::error::header_limit) {
    plainError(431, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
    plainError(413, "413 Request Entity Too Large");
  } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    closeNow();
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    plainError(400, "400 Bad Request");
  } else {
    closeNow();
  }
}

void Conn::plainError(int code, const std::string& text) {
  writeDeadline_ = after(srv_->writeTimeout);
  auto msg = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) +
                                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                           "Content-Length: " +
                                           std::to_string(text.size()) + "\r\n\r\n" + text);
  Write({asio::buffer(*msg)}, [self = shared_from_this(), msg](bool ok) {
    if (ok) {
      self->gracefulClose();
    } else {
      self->closeNow();
    }
  });
}

// --- Reading a body the handler gets whole.

bool Conn::expectsContinue() const {
  const auto& m = parser_->get();
  return m.version() >= 11 && beast::iequals(m[bhttp::field::expect], "100-continue") && !parser_->is_done();
}

void Conn::readBody() {
  if (parser_->is_done()) {
    onRequest();
    return;
  }
  bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    // Closed since the read completed (its deadline or the server's close
    // ran first, with this completion queued already): the close gave back
    // what was held, and the bytes read now are not held at all.
    if (self->closed_) return;
    if (ec) {
      self->readFailed(ec);
      return;
    }
    if (!self->holdBody(static_cast<int64_t>(self->parser_->get().body().size()))) {
      self->stopTimer();
      internal::NoteConnRefusal("request refused: too many request bodies at once", self->peerIp_);
      self->plainError(503, "503 Service Unavailable: too many request bodies at once");
      return;
    }
    self->readBody();
  });
}

bool Conn::holdBody(int64_t size) {
  if (size <= held_) return true;
  int64_t total = g_bodyHeld.fetch_add(size - held_, std::memory_order_relaxed) + (size - held_);
  held_ = size;
  return total <= g_bodyBudget.load(std::memory_order_relaxed);
}

void Conn::releaseBody() {
  if (held_ == 0) return;
  g_bodyHeld.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

void Conn::onRequest() {
  stopTimer();
  msg_.emplace(parser_->release());
  parser_.reset();
  auto& m = *msg_;
  header_.Set(&m);
  req_->ContentLength = m.chunked() ? -1 : static_cast<int64_t>(m.body().size());
  req_->SetBody(std::move(m.body()));
  m.body().clear();
  // The head and body are read: the head buffer goes back unless the next
  // request's bytes are in it.
  if (buf_.size() == 0) giveBuffer();
  runHandler(false);
}

// --- A body the handler reads as it arrives.

// A handler that streams the body starts now; its reads pull the body from
// the connection (no server body limit: the handler bounds it).
void Conn::startStreamed() {
  stopTimer();
  auto& m = parser_->get();
  continuePending_ = expectsContinue();
  auto cl = parser_->content_length();
  req_->ContentLength = m.chunked() ? -1 : cl ? static_cast<int64_t>(*cl) : 0;
  sparser_.emplace(std::move(*parser_));
  parser_.reset();
  header_.Set(&sparser_->get());

  class streamBody : public IReader {
   public:
    explicit streamBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
    std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
      if (n == 0) return {0, Error()};
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::pair<size_t, Error> out;
      asio::post(c_->Executor(), [&] {
        c_->ReadBody(p, n, [&](size_t got, Error err) {
          std::lock_guard lk(mu);
          out = {got, std::move(err)};
          done = true;
          cv.notify_one();
        });
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done; });
      return out;
    }

   private:
    std::shared_ptr<Conn> c_;
  };
  req_->SetBodyReader(std::make_shared<streamBody>(shared_from_this()));
  runHandler(true);
}

void Conn::ReadBody(uint8_t* p, size_t n, std::function<void(size_t, Error)> done) {
  onIo();
  if (bodyErr_) {
    done(0, bodyErr_);
    return;
  }
  if (closed_ || taken_ || !sparser_) {
    done(0, errConnLost);
    return;
  }
  if (sparser_->is_done()) {
    done(0, ErrEOF);
    return;
  }
  if (continuePending_) {
    // The client waits for this before it sends the body.
    continuePending_ = false;
    writeContinue([p, n, done = std::move(done)](Conn& c, boost::system::error_code ec) mutable {
      if (ec) {
        c.bodyErr_ = bodyReadError(ec);
        c.closeNow();
        done(0, c.bodyErr_);
        return;
      }
      c.ReadBody(p, n, std::move(done));
    });
    return;
  }
  if (buf_.capacity() < kStreamReadBytes) {
    // Made at the first read of an admitted handler, not before the pool
    // decides: a refused upload costs no buffer.
    buf_.reserve(kStreamReadBytes);
    g_streamBuffers.fetch_add(1, std::memory_order_relaxed);
  }
  readBodyInto(p, n, 0, std::move(done));
}

void Conn::readBodyInto(uint8_t* p, size_t n, size_t have, std::function<void(size_t, Error)> done) {
  auto& b = sparser_->get().body();
  b.data = p + have;
  b.size = n - have;
  b.more = true;
  readStart_ = Clock::now();
  readDeadline_ = after(srv_->readTimeout);
  uint64_t gen = ++bodyTimerGen_;
  armBodyTimer(gen);
  bhttp::async_read_some(
      sock_, buf_, *sparser_,
      [self = shared_from_this(), p, n, have, done = std::move(done)](boost::system::error_code ec, size_t) mutable {
        self->bodyTimerGen_++;
        self->bodyTimer_.cancel();
        auto& body = self->sparser_->get().body();
        size_t got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && !self->bodyErr_) self->bodyErr_ = bodyReadError(ec);
        self->rateBytes_ += static_cast<int64_t>(got - have);
        if (!ec && !self->rateKept(Clock::now())) ec = asio::error::timed_out;
        const bool ended = self->sparser_->is_done();
        if (!ec && !ended && got < n && !self->closed_) {
          boost::system::error_code aec;
          if (got == 0 || self->sock_.available(aec) > 0) {
            self->readBodyInto(p, n, got, std::move(done));  // more is there, or only framing was read
            return;
          }
        }
        if (got > 0) {
          done(got, Error());  // an error comes with the next read
        } else if (ec) {
          done(0, self->bodyErr_);
        } else {
          done(0, ended ? ErrEOF : errConnLost);
        }
      });
}

bool Conn::rateKept(Clock::time_point now) {
  rateWaited_ += now - readStart_;
  readStart_ = now;
  const auto window = std::chrono::nanoseconds(srv_->rateWindow.Nanoseconds());
  if (srv_->minRate <= 0 || window.count() <= 0 || rateWaited_ < window) return true;
  const double want = static_cast<double>(srv_->minRate) * std::chrono::duration<double>(rateWaited_).count();
  const bool kept = static_cast<double>(rateBytes_) >= want;
  rateWaited_ = {};
  rateBytes_ = 0;
  if (!kept) {
    bodyErr_ = errBodyTooSlow;
    closeNow();
  }
  return kept;
}

void Conn::armBodyTimer(uint64_t gen) {
  auto at = readDeadline_;
  const auto window = std::chrono::nanoseconds(srv_->rateWindow.Nanoseconds());
  if (srv_->minRate > 0 && window.count() > 0) at = std::min(at, readStart_ + (window - rateWaited_));
  bodyTimer_.expires_at(at);
  bodyTimer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->bodyTimerGen_) return;
    auto now = Clock::now();
    if (now >= self->readDeadline_) {
      self->bodyErr_ = errBodyTimeout;
      self->closeNow();
      return;
    }
    if (self->rateKept(now)) self->armBodyTimer(gen);
  });
}

// --- Running the handler.

namespace {

// Serves r by h through w; a handler that fails gets the failed answer.
void serveRequest(ServerWriter& w, Handler& h, Request& r) {
  auto serve = [&] { h.ServeHTTP(w, r); };
  Recovered rec = Recover(std::ref(serve));
  if (rec && !w.Taken()) {
    utils::HandlePanic(rec);
    w.FailAnswer();
  }
}

}  // namespace

void Conn::runHandler(bool streamed) {
  writeDeadline_ = after(srv_->writeTimeout);
  auto h = std::move(handler_);
  Request& req = *req_;
  const bool head = req.Method == "HEAD";
  if (!writer_) writer_ = keptWriters().Take();
  ServerWriter& w = *writer_;
  w.Start(shared_from_this(), head, req.ProtoMajor * 10 + req.ProtoMinor < 11, req.Close);

  const Route& route = req.Routed();
  const bool nonBlocking = !streamed && route.NonBlocking();
  noDelayWanted_ = true;  // unless a bound refuses it below (answerBusy)
  if (nonBlocking) {
    w.SetOnIo(true);
    serveRequest(w, *h, req);
    h.reset();
    w.Finish();
    return;
  }
  HandlerTasks::Job job;
  job.reserved = route.Reserved();
  job.streams = streamed && !job.reserved;
  if (!exempt_) job.peer = peerKey_;
  // A handler that reads its body from the connection flushes as before.
  w.SetQueued(!streamed);
  // The job holds plain pointers (no allocation per request for them): the
  // connection and its writer hold each other until the answer ends, which
  // is after the job's then; and neither changes its request, writer or
  // handler meanwhile.
  taskHandler_ = std::move(h);
  job.fn = [c = this] {
    c->writer_->HandlerRunsHere();
    serveRequest(*c->writer_, *c->taskHandler_, *c->req_);
    c->taskHandler_.reset();  // let go before the answer goes on
    c->writer_->Seal();
  };
  job.then = [c = this] {
    ServerWriter* w = c->writer_.get();
    asio::post(c->Executor(), [w] { w->Finish(); });
  };
  uint64_t ticket = 0;
  switch (handlerTasks().Run(std::move(job), &ticket)) {
    case HandlerTasks::Admit::started: break;
    case HandlerTasks::Admit::queued: queueDeadline(ticket); break;
    case HandlerTasks::Admit::busy: answerBusy("the server is busy"); break;
    case HandlerTasks::Admit::peerBusy: answerBusy("too many requests from one address"); break;
    case HandlerTasks::Admit::streamsBusy: answerBusy("too many uploads at once"); break;
  }
}

void Conn::queueDeadline(uint64_t ticket) {
  // Only a waiting handler has a timer: the pool is full then.
  auto t = std::make_shared<asio::steady_timer>(Executor(), handlerTasks().Bounds().queueWait.Chrono());
  t->async_wait([t, weak = weak_from_this(), ticket](boost::system::error_code) {
    auto self = weak.lock();
    // Still queued: the queued job held the connection and its writer.
    if (self && handlerTasks().Expire(ticket)) {
      self->answerBusy("the request waited too long for a handler");
    }
  });
}

void Conn::answerBusy(const char* why) {
  noDelayWanted_ = false;
  internal::NoteConnRefusal(std::string("request refused: ") + why, peerIp_);
  ServerWriter& w = *writer_;
  w.SetOnIo(true);
  w.Headers().Set("Connection", "close");
  HttpError(w, std::string("503 Service Unavailable: ") + why, 503);
  w.Finish();
}

// --- A take-over, and the answer's end.

std::unique_ptr<internal::TakenStream> Conn::Take() {
  std::lock_guard lk(mu_);
  if (closed_ || taken_ || sparser_) return nullptr;
  taken_ = true;
  noDelay();  // the new owner's messages must not wait either
  auto t = std::make_unique<internal::TakenStream>(std::move(sock_));
  if (std::exchange(bufferCounted_, false))
    g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);  // the new owner's now
  t->buffer = std::move(buf_);
  if (req_) req_->Header.Fill();  // before the message goes
  if (msg_) {
    // The new owner outlives this connection's arena: the header is copied.
    auto& r = t->request;
    r.method_string(msg_->method_string());
    r.target(msg_->target());
    r.version(msg_->version());
    for (const auto& f : *msg_) r.insert(f.name_string(), f.value());
    r.body() = std::move(msg_->body());
  }
  msg_.reset();
  t->counted = srv_->handOver(shared_from_this());
  // A deadline may still be armed; it is not needed any more.
  asio::post(Executor(), [self = shared_from_this()] { self->stopTimer(); });
  return t;
}

void Conn::RequestServed() {
  onIo();
  if (sparser_) return;
  giveRequest();
  msg_.reset();
  parser_.reset();
  arena_.Reset();
  if (buf_.size() == 0) giveBuffer();
}

void Conn::AnswerDone(bool ok, bool closeAfter, bool cut) {
  onIo();
  if (unsentBound_ && !closed_ && !taken_) {
    internal::BoundUnsent(sock_.native_handle(), false);
    unsentBound_ = false;
  }
  releaseBody();
  giveRequest();
  keptWriters().Give(writer_);
  if (taken_) return;
  // Closed while the answer's last write completed (its deadline ran first):
  // nothing goes on, so that no deadline holds the closed connection.
  if (!ok || cut || closed_) {
    closeNow();
    return;
  }
  busy_ = false;
  if (closeAfter || stopping_) {
    gracefulClose();
    return;
  }
  readNext();
}

// --- Keeping alive, or closing.

void Conn::readNext() {
  if (sparser_) {
    sparser_.reset();
    // An idle keep-alive connection keeps no large buffer (an empty one
    // goes back below).
    if (buf_.size() > 0) buf_.shrink_to_fit();
  }
  bodyErr_ = Error();
  msg_.reset();
  parser_.reset();
  arena_.Reset();
  if (buf_.size() > 0) {
    // The next request is here already (pipelined).
    newParser();
    armTimer(after(srv_->headerTimeout), span(srv_->headerTimeout));
    readHeader();
    return;
  }
  waitRequest(true);
}

void Conn::gracefulClose() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    closeNow();
    return;
  }
  shutSend_ = true;
  // Lingering closes are of one length, so they end in the order they
  // began; a deadline that comes earlier closes it then.
  constexpr Clock::duration linger = std::chrono::milliseconds(500);
  const auto end = Clock::now() + linger;
  if (!deadline_.Armed() || deadlinePaused_ || end < deadline_.At()) armTimer(end, linger);
  drain();
}

void Conn::drain() {
  takeBuffer();
  buf_.clear();
  sock_.async_read_some(buf_.prepare(buf_.capacity()),
                        [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          if (ec) {
                            self->closeNow();
                            return;
                          }
                          self->drain();
                        });
}

Conn::SendStep Conn::sendNow() {
  boost::system::error_code ec;
  const size_t sent = sock_.SendNow(wbufs_, ec);
  if (ec) return ec == asio::error::would_block ? SendStep::part : SendStep::failed;
  // What went drops out of the list; a buffer sent in part stays with its rest.
  size_t left = sent;
  size_t i = 0;
  while (i < wbufs_.size() && left >= wbufs_[i].size()) left -= wbufs_[i++].size();
  wbufs_.erase(wbufs_.begin(), wbufs_.begin() + static_cast<std::ptrdiff_t>(i));
  if (!wbufs_.empty()) wbufs_.front() += left;
  return wbufs_.empty() ? SendStep::all : SendStep::part;
}

int& Conn::inlineWrites() {
  thread_local int n = 0;
  return n;
}

void Conn::closeNow() {
  // The deadline's reference to the connection ends last, after the lock.
  std::shared_ptr<Conn> self;
  deadlinePaused_ = false;
  if (deadline_.Armed()) {
    threadDeadlines().Cancel(deadline_);
    self = std::move(deadlineRef_);
  }
  std::lock_guard lk(mu_);
  if (taken_ || closed_) return;
  closed_ = true;
  releaseBody();
  boost::system::error_code ec;
  bodyTimer_.cancel();
  if (!shutSend_) sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  if (buf_.size() == 0) giveBuffer();
  srv_->remove(shared_from_this());
}

void Conn::Abort() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Conn::StopWhenIdle() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (!self->busy_) self->closeNow();
  });
}

void Conn::Evict() {
  idleSince_.store(0, std::memory_order_relaxed);
  Abort();
}

// --- The connection's one deadline.

internal::DeadlineTimer& Conn::threadDeadlines() {
  thread_local std::unique_ptr<internal::DeadlineTimer> t;  // of I/O threads, which never end
  if (!t) t = std::make_unique<internal::DeadlineTimer>(sock_.get_executor());
  return *t;
}

internal::TurnQueue& Conn::threadTurns() {
  thread_local std::unique_ptr<internal::TurnQueue> q;  // of I/O threads, which never end
  if (!q) q = std::make_unique<internal::TurnQueue>(sock_.get_executor());
  return *q;
}

void Conn::armTimer(Clock::time_point deadline, Clock::duration span) {
  deadlinePaused_ = false;
  if (deadline_.Armed() && deadline_.At() == deadline) return;  // the next write of an answer
  if (!deadline_.Armed()) deadlineRef_ = shared_from_this();
  threadDeadlines().Set(deadline_, deadline, span);
}

void Conn::pauseTimer() { deadlinePaused_ = true; }

void Conn::stopTimer() {
  deadlinePaused_ = false;
  if (!deadline_.Armed()) return;
  threadDeadlines().Cancel(deadline_);
  deadlineRef_.reset();
}

void Conn::deadlinePassed(void* c) {
  auto self = std::move(static_cast<Conn*>(c)->deadlineRef_);
  if (self->deadlinePaused_) {
    self->deadlinePaused_ = false;  // the next write arms it again, passed
    return;
  }
  self->closeNow();
}

// --- Socket options and the thread's stocks.

void Conn::noDelay() {
  if (noDelay_) return;
  noDelay_ = true;
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
}

void Conn::giveRequest() {
  if (req_.use_count() == 1) {
    req_->Reset();
  } else if (req_) {
    req_->Header.Fill();  // still held: its fields must outlive the message
  }
  keptRequests().Give(req_);
}

void Conn::takeBuffer() {
  if (buf_.capacity() > 0) return;
  bufferCounted_ = true;
  g_headBuffersHeld.fetch_add(1, std::memory_order_relaxed);
  auto& st = bufferStock();
  if (!st.empty()) {
    buf_ = std::move(st.back());
    st.pop_back();
    return;
  }
  buf_.reserve(kHeadReadBytes);
}

void Conn::giveBuffer() {
  if (buf_.capacity() == 0) return;
  if (std::exchange(bufferCounted_, false)) g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);
  auto& st = bufferStock();
  if (buf_.capacity() == kHeadReadBytes && st.size() < internal::kKeptPerThread) {
    buf_.clear();
    st.push_back(std::move(buf_));
  }
  buf_ = beast::flat_buffer();
}

int64_t internal::StreamBuffersMade() { return g_streamBuffers.load(std::memory_order_relaxed); }
int64_t internal::FileTurnsReadOnTasks() { return g_fileTurnsRead.load(std::memory_order_relaxed); }
void SetHttpBodyBudget(int64_t bytes) { g_bodyBudget.store(bytes > 0 ? bytes : std::numeric_limits<int64_t>::max()); }
int64_t HttpBodyBytesHeld() { return g_bodyHeld.load(); }

}  // namespace ephgate::net
