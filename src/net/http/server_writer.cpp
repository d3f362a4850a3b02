// The writer of a server connection's answers (see server_writer.h), and
// prepared answers.
#include "net/http/server_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <variant>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "net/http/conn.h"
#include "net/http/date.h"

namespace ephgate::net {

using internal::FilePart;

namespace {

const NoDestructor<Error> errBodyNotAllowedKept(
    Error::New("http: request method or response status code does not allow body"));
const Error& errBodyNotAllowed = *errBodyNotAllowedKept;
const NoDestructor<Error> errContentLengthKept(Error::New("http: wrote more than the declared Content-Length"));
const Error& errContentLength = *errContentLengthKept;

// The Date value of this second (the thread's own copy).
const std::string& dateNow() {
  thread_local int64_t last = -1;
  thread_local std::string text;
  int64_t now = static_cast<int64_t>(::time(nullptr));
  if (now != last) {
    last = now;
    text = FormatHttpDate(now);
  }
  return text;
}

// A prepared answer as headers and a shared body, as a handler writes it.
void writeAnswerUsual(ResponseWriter& w, const PreparedAnswer& a) {
  for (const auto& [k, vs] : a.Headers()) w.Headers().RawSet(k, vs);
  w.WriteHeader(a.Status());
  w.WriteShared(a.Body());
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

}  // namespace

ServerWriter::ServerWriter() { hdr_.TakeEntriesFrom(&hdrSpare_); }

void ServerWriter::Start(std::shared_ptr<Conn> c, bool head, bool http10, bool closeAfter) {
  conn_ = std::move(c);
  conn_->onIo();
  setHandlerThread();  // the I/O thread's until a task takes the handler (HandlerRunsHere)
  version_ = http10 ? Version::http10 : Version::http11;
  framing_ = head ? Framing::none : Framing::open;
  after_ = closeAfter ? After::close : After::keepAlive;
  runs_ = Runs::queued;
  hdr_.ClearInto(hdrSpare_);
  clearFields();
  status_ = 200;
  headState_ = Head::open;
  stop_ = Stop::none;
  declared_ = -1;
  written_ = 0;
  sniff_.clear();
  body_.clear();
  buffered_ = 0;
  prepared_.reset();
  dateLen_ = 0;
  fileBuffered_ = 0;
  static const NoDestructor<std::string> exempt;
  queue_.Reset(conn_->Exempt() ? *exempt : conn_->PeerKey());
  rest_ = Rest::unmade;
  phase_ = Phase::open;
  pump_ = Pump::idle;
  last_.reset();
}

void ServerWriter::WriteHeader(int status) {
  onHandlerThread();
  if (headerWritten()) return;
  if (status < 100 || status > 999) Panic(Any("invalid WriteHeader code " + std::to_string(status)));
  status_ = status;
  headState_ = Head::written;
  const std::string* cl = takeFields();
  if (cl && !cl->empty()) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(cl->c_str(), &end, 10);
    if (errno == 0 && end && *end == 0 && v >= 0 && (*cl)[0] != '+' && (*cl)[0] != '-') {
      declared_ = v;
    } else {
      dropField(kContentLength);
    }
  }
}

void ServerWriter::Flush() {
  onHandlerThread();
  if (runs_ == Runs::onIo || stopped() || declaredAll()) return;
  if (!headerWritten()) WriteHeader(200);
  sendNow(false);
}

void ServerWriter::FailAnswer() {
  onHandlerThread();
  if (stop_ == Stop::taken) return;
  if (headSent()) {
    stopAt(Stop::cut);
    return;
  }
  hdr_.ClearInto(hdrSpare_);
  clearFields();
  prepared_.reset();
  body_.clear();
  buffered_ = 0;
  fileBuffered_ = 0;
  written_ = 0;
  sniff_.clear();
  declared_ = -1;
  headState_ = Head::open;
  status_ = 200;
  closeAfter(After::close);
  HttpError(*this, "500 Internal Server Error", 500);
}

void ServerWriter::WritePrepared(const PreparedAnswerPtr& a) {
  onHandlerThread();
  // (A large body from a task would go out in pieces the usual way.)
  const bool whole = runs_ == Runs::onIo || a->Body().size() < kFlushAt;
  if (a->HasWireText() && whole && !headerWritten() && !stopped() && hdr_.Empty() && framing_ == Framing::open &&
      version_ == Version::http11 && after_ == After::keepAlive) {
    prepared_ = a;
    status_ = a->Status();
    headState_ = Head::written;
    declared_ = written_ = static_cast<int64_t>(a->Body().size());
    return;
  }
  writeAnswerUsual(*this, *a);
}

std::unique_ptr<internal::TakenStream> ServerWriter::Take() {
  onHandlerThread();
  if (headerWritten() || stop_ == Stop::taken) return nullptr;
  auto t = conn_->Take();
  if (t) stop_ = Stop::taken;
  return t;
}

void ServerWriter::Finish() {
  conn_->onIo();
  setHandlerThread();  // the handler has returned: the rest is the I/O thread's
  if (stop_ == Stop::taken || conn_->Taken()) {
    letGo()->TakenDone();
    return;
  }
  if (stop_ == Stop::broken || queue_.Failed()) {
    letGo()->AnswerDone(false, true, true);
    return;
  }
  conn_->RequestServed();
  const bool sealed = rest_ != Rest::unmade;
  if (!sealed) {
    if (conn_->BodyLeft()) closeAfter(After::close);
    if (prepared_ && !headSent() && after_ != After::keepAlive) {
      // The connection cannot carry another request: the answer says so.
      auto a = std::move(prepared_);
      headState_ = Head::open;
      declared_ = -1;
      written_ = 0;
      runs_ = Runs::onIo;  // on the I/O thread now
      writeAnswerUsual(*this, *a);
    }
    completeLast(out_);
  } else if (rest_ == Rest::flushed) {
    finishWhenOut();
    return;
  }
  Pending& last = sealed ? last_->p : out_;
  if (!queue_.Empty() || pump_ != Pump::idle || last.hasFile()) {
    // Behind flushes still going out, or content sent from a file: the
    // answer ends once the queue is out.
    std::unique_ptr<Piece> pc = sealed ? std::move(last_) : newPiece();
    if (!sealed) {
      std::swap(pc->p, out_);
      // A file answer made here counts with the file answers as one made
      // on a task does.
      if (runs_ == Runs::onIo && pc->p.hasFile()) pc->toHold = static_cast<int64_t>(sizeof(Piece)) + pc->p.bytes();
    }
    queue_.Push(std::move(pc));
    finishWhenOut();
    return;
  }
  last.list(bufs_);
  // The connection holds its writer, and with it the buffers, until the
  // write ends.
  conn_->Write(bufs_, [this](bool ok) { endAnswer(ok); });
}

void ServerWriter::Seal() {
  onHandlerThread();
  if (runs_ != Runs::queued || stopped() || queue_.Failed()) return;
  last_ = newPiece();
  completeLast(last_->p);
  rest_ = Rest::kept;
  const int64_t n = static_cast<int64_t>(sizeof(Piece)) + last_->p.bytes();
  const AnswerQueue::Fit fit = queue_.Reserve(*last_, n, true);
  if (fit == AnswerQueue::Fit::failed) {
    stopAt(Stop::broken);
    last_.reset();
    return;
  }
  if (fit == AnswerQueue::Fit::counted) return;
  rest_ = Rest::flushed;
  const uint64_t seq = queue_.Number(*last_);
  asio::post(conn_->Executor(), [this, pc = std::move(last_)]() mutable { enqueue(std::move(pc)); });
  if (!queue_.WaitOut(seq)) stopAt(Stop::broken);
}

bool ServerWriter::AddFile(std::shared_ptr<HttpFile> f, int64_t off, int64_t n) {
  onHandlerThread();
  if (!f || stopped() || queue_.Failed()) return false;
  if (!(headerWritten() ? has(kContentType) : hdr_.Has("Content-Type"))) return false;  // nothing to sniff from
  queue_.CountAsFiles();
  if (!headerWritten()) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return true;
  if (declared_ >= 0 && written_ + n > declared_) n = declared_ - written_;
  if (n <= 0) return true;
  written_ += n;
  if (bodyless()) return true;
  const int fd = f->RegularFd();
  body_.parts.emplace_back(FilePart{std::move(f), off, n, false, fd});
  fileBuffered_ += n;
  return true;
}

std::shared_ptr<Conn> ServerWriter::letGo() {
  if (last_) {
    queue_.Done(*last_);  // made on the task and not queued
    spares_.give(std::move(last_));
  }
  while (std::unique_ptr<Piece> pc = ioSpares_.take()) spares_.give(std::move(pc));
  hdr_.ClearInto(hdrSpare_);
  clearFields();
  if (fields_.capacity() > kKeptFields) std::string().swap(fields_);
  body_.clear();
  out_.clear();
  prepared_.reset();
  chunk_.reset();
  return std::move(conn_);
}

void ServerWriter::endAnswer(bool ok) {
  const After after = after_;
  letGo()->AnswerDone(ok, after != After::keepAlive, after == After::cut);  // this writer may be gone after
}

void ServerWriter::enqueue(std::unique_ptr<Piece> pc) {
  if (queue_.Failed()) {
    queue_.Done(*pc);
    return;
  }
  queue_.Push(std::move(pc));
  pump();
}

void ServerWriter::pump() {
  while (pump_ == Pump::idle && !queue_.Empty()) {
    Piece& pc = queue_.Front();
    if (pc.toHold > 0) {
      const uint64_t seen = AnswerQueue::FileRoomSeen();
      if (!queue_.HoldNow(pc)) {
        waitChunkRoom(seen);
        return;
      }
    }
    pc.at = pc.p.list(ioBufs_, pc.at);
    if (!ioBufs_.empty()) {
      writeQueued();
      return;
    }
    if (pc.at < pc.p.parts.size()) {
      auto& fp = std::get<FilePart>(pc.p.parts[pc.at]);
      if (fp.left <= 0) {
        fp.f.reset();
        pc.at++;
        continue;
      }
      if (fp.fd >= 0) {
        sendFile(fp);
        return;
      }
      const uint64_t seen = AnswerQueue::FileRoomSeen();
      if (!queue_.HoldChunk(std::min(fp.left, kFileChunk))) {
        waitChunkRoom(seen);
        return;
      }
      if (!chunk_) chunk_ = std::make_unique<uint8_t[]>(kFileChunk);
      const size_t got = internal::ReadFileChunk(fp, chunk_.get(), kFileChunk);
      if (got == 0) {
        // The file ended early or failed: the answer must not look complete.
        queue_.GiveChunk();
        conn_->Cut();
        ioFailed();
        return;
      }
      ioBufs_.assign(1, asio::const_buffer(chunk_.get(), got));
      writeQueued();
      return;
    }
    ioSpares_.give(queue_.PopDone());
  }
  if (pump_ == Pump::idle && queue_.Empty() && phase_ == Phase::finishing) {
    phase_ = Phase::open;
    endAnswer(true);
  }
}

void ServerWriter::finishWhenOut() {
  phase_ = Phase::finishing;
  pump();
}

void ServerWriter::writeQueued() {
  pump_ = Pump::writing;
  conn_->Write(ioBufs_, [this](bool ok) {
    pump_ = Pump::idle;
    queue_.GiveChunk();
    if (!ok) {
      ioFailed();
      return;
    }
    pump();
  });
}

void ServerWriter::sendFile(FilePart& fp) {
  pump_ = Pump::writing;
  conn_->SendFile(fp, [this](bool ok) {
    pump_ = Pump::idle;
    if (!ok) {
      ioFailed();
      return;
    }
    pump();
  });
}

void ServerWriter::waitChunkRoom(uint64_t seen) {
  pump_ = Pump::waitingRoom;
  AnswerQueue::WhenFileRoom(seen, [this, c = conn_] {
    asio::post(c->Executor(), [this, c] {
      pump_ = Pump::idle;
      if (c->Closed()) {
        ioFailed();
        return;
      }
      pump();
    });
  });
}

void ServerWriter::ioFailed() {
  queue_.Fail();
  chunk_.reset();
  if (phase_ == Phase::finishing) {
    phase_ = Phase::open;
    letGo()->AnswerDone(false, true, true);
  }
}

void ServerWriter::completeLast(Pending& out) {
  if (!headerWritten()) WriteHeader(200);
  if (!headSent() && !prepared_ && declared_ < 0 && bodyAllowedForStatus(status_) && !has(kTransferEncoding) &&
      !(bodyless() && written_ == 0)) {
    declared_ = written_;
    const size_t n = decimal(lengthText_, written_);
    setField(kContentLength, std::string_view(lengthText_, n));
  }
  frame(out, true);  // the head is framed now: so is the body
  const bool shortAnswer = framing_ == Framing::length && written_ < declared_;
  if (stop_ == Stop::cut || shortAnswer) closeAfter(After::cut);
}

void ServerWriter::appendPrepared(Pending& out) {
  headState_ = Head::sent;
  framing_ = Framing::length;
  const std::string& d = dateNow();
  dateLen_ = std::min(d.size(), sizeof date_);
  std::memcpy(date_, d.data(), dateLen_);
  const std::string& head = prepared_->WireHead();
  const std::string& tail = prepared_->WireTail();
  out.parts.emplace_back(asio::const_buffer(head.data(), head.size()));
  out.parts.emplace_back(asio::const_buffer(date_, dateLen_));
  out.parts.emplace_back(asio::const_buffer(tail.data(), tail.size()));
  out.parts.emplace_back(prepared_->Body());
}

std::pair<size_t, Error> ServerWriter::add(const uint8_t* p, size_t n, const SharedBytes* shared) {
  if (runs_ == Runs::onIo && conn_) conn_->onIo();  // a handler on the I/O thread writes there
  onHandlerThread();
  if (stopped() || queue_.Failed()) return {0, errConnLost};
  if (!headerWritten()) WriteHeader(200);
  if (n == 0) return {0, Error()};
  if (!bodyAllowedForStatus(status_)) return {0, errBodyNotAllowed};
  size_t take = n;
  Error err;
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) {
    take = static_cast<size_t>(declared_ - written_);
    err = errContentLength;
  }
  if (sniff_.size() < 512) {
    sniff_.append(reinterpret_cast<const char*>(p), std::min<size_t>(take, 512 - sniff_.size()));
  }
  written_ += static_cast<int64_t>(take);
  if (!bodyless() && take > 0) {
    if (shared && take == n) {
      body_.parts.emplace_back(*shared);
    } else {
      body_.addText(std::string_view(reinterpret_cast<const char*>(p), take));
    }
    buffered_ += take;
  }
  if (runs_ != Runs::onIo && buffered_ >= kFlushAt && !declaredAll()) sendNow(false);
  return {take, err};
}

void ServerWriter::frame(Pending& out, bool last) {
  out.clear();
  std::swap(out.text, body_.text);
  if (!headSent()) {
    if (prepared_) {
      appendPrepared(out);
    } else {
      buildHead(out);
    }
  }
  appendBody(out, last);
}

void ServerWriter::buildHead(Pending& out) {
  headState_ = Head::sent;
  const bool allowed = bodyAllowedForStatus(status_);
  if (allowed && !has(kContentType) && !has(kTransferEncoding) && !sniff_.empty()) {
    setField(kContentType, SniffContentType(sniff_));
  }
  if (!allowed) {
    dropField(kTransferEncoding);
    if (status_ != 304) dropField(kContentLength);
  }
  const bool http10 = version_ == Version::http10;
  if (!allowed || bodyless()) {
    framing_ = Framing::none;
  } else if (declared_ >= 0) {
    framing_ = Framing::length;
  } else if (http10) {
    framing_ = Framing::untilClose;
    closeAfter(After::close);  // the end of the body is the end of the connection
  } else {
    framing_ = Framing::chunked;
    setField(kTransferEncoding, "chunked");
  }
  if (!has(kDate)) setField(kDate, dateNow());
  if (after_ != After::keepAlive) {
    setField(kConnection, "close");
  } else if (http10) {
    setField(kConnection, "keep-alive");
  }
  std::string& t = out.text;
  const size_t at = t.size();
  t += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[24];
  const std::string_view codeText(code, decimal(code, status_));
  t += codeText;
  t += ' ';
  const std::string_view reason = StatusReason(status_);
  if (reason.empty()) {
    t += "status code ";
    t += codeText;
  } else {
    t += reason;
  }
  t += "\r\n";
  size_t from = 0;
  for (int f = 0; f < kFields; f++) {
    t.append(fields_, from, at_[f] - from);
    if (gen_[f].data()) {
      t += kFieldNames[f];
      t += ": ";
      t += gen_[f];
      t += "\r\n";
    } else if (has(static_cast<Field>(f))) {
      t.append(fields_, at_[f], end_[f] - at_[f]);
    }
    from = end_[f];
  }
  t.append(fields_, from);
  t += "\r\n";
  out.parts.emplace_back(Pending::Text{at, t.size() - at});
}

void ServerWriter::appendBody(Pending& out, bool last) {
  if (framing_ == Framing::chunked) {
    if (buffered_ + fileBuffered_ > 0) {
      char size[32];
      const int n = snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(buffered_ + fileBuffered_));
      out.addText(std::string_view(size, static_cast<size_t>(n)));
      for (auto& s : body_.parts) out.parts.emplace_back(std::move(s));
      out.addText("\r\n");
    }
    if (last && stop_ != Stop::cut) out.addText("0\r\n\r\n");
  } else {
    for (auto& s : body_.parts) out.parts.emplace_back(std::move(s));
  }
  body_.parts.clear();
  buffered_ = 0;
  fileBuffered_ = 0;
}

const std::string* ServerWriter::takeFields() {
  clearFields();
  const std::string* length = nullptr;
  int next = 0;
  for (const auto& [k, vs] : hdr_.Entries()) {
    for (; next < kFields && kFieldNames[next] < k; next++) at_[next] = end_[next] = fields_.size();
    const size_t at = fields_.size();
    Header::AppendWireLines(fields_, k, vs);
    if (next < kFields && k == kFieldNames[next]) {
      at_[next] = at;
      end_[next] = fields_.size();
      present_ |= static_cast<uint8_t>(1u << next);
      if (next == kContentLength && !vs.empty()) length = &vs.front();
      if (next == kConnection) {
        for (const auto& v : vs) {
          if (beast::iequals(v, "close")) closeAfter(After::close);
        }
      }
      next++;
    }
  }
  for (; next < kFields; next++) at_[next] = end_[next] = fields_.size();
  return length;
}

void ServerWriter::clearFields() {
  fields_.clear();
  for (int f = 0; f < kFields; f++) {
    at_[f] = end_[f] = 0;
    gen_[f] = {};
  }
  present_ = 0;
}

void ServerWriter::setField(Field f, std::string_view v) {
  present_ |= static_cast<uint8_t>(1u << f);
  gen_[f] = v.data() ? v : std::string_view("", 0);
}

void ServerWriter::dropField(Field f) {
  present_ &= static_cast<uint8_t>(~(1u << f));
  gen_[f] = {};
}

size_t ServerWriter::decimal(char* to, int64_t v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < n; i++) to[i] = tmp[n - 1 - i];
  return n;
}

std::unique_ptr<Piece> ServerWriter::newPiece() {
  std::unique_ptr<Piece> pc = spares_.take();
  return pc ? std::move(pc) : std::make_unique<Piece>();
}

void ServerWriter::sendNow(bool last) {
  std::unique_ptr<Piece> pc = newPiece();
  frame(pc->p, last);
  const int64_t n = static_cast<int64_t>(sizeof(Piece)) + pc->p.bytes();
  const AnswerQueue::Fit fit = queue_.Reserve(*pc, n, runs_ == Runs::queued);
  if (fit == AnswerQueue::Fit::failed) {
    stopAt(Stop::broken);
    return;
  }
  const uint64_t seq = queue_.Number(*pc);
  // The connection holds its writer until the answer ends, which is after
  // this piece (posts to one I/O thread run in order).
  asio::post(conn_->Executor(), [this, pc = std::move(pc)]() mutable { enqueue(std::move(pc)); });
  if (fit == AnswerQueue::Fit::counted) return;
  if (!queue_.WaitOut(seq)) stopAt(Stop::broken);
}

Kept<ServerWriter>& keptWriters() {
  thread_local Kept<ServerWriter> k;
  return k;
}

PreparedAnswer::PreparedAnswer(int status, Header headers, SharedBytes body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {
  // The usual way's rules for an answer written whole: Content-Length of the
  // body, a sniffed Content-Type, then the Date. Anything that makes the
  // answer depend on more than the request's form keeps the usual way.
  if (status_ < 100 || status_ > 999 || !bodyAllowedForStatus(status_)) return;
  for (const char* k : {"Content-Length", "Content-Type", "Transfer-Encoding", "Date", "Connection"}) {
    if (headers_.Has(k) && std::string_view(k) != "Content-Type") return;
  }
  Header h = headers_;
  h.Set("Content-Length", std::to_string(body_.size()));
  if (!h.Has("Content-Type") && !body_.empty()) {
    h.Set("Content-Type", DetectContentType(body_.str().substr(0, 512)));
  }
  Header before, after;
  for (const auto& [k, vs] : h) (k < std::string_view("Date") ? before : after).RawSet(k, vs);
  const std::string reason = StatusText(status_);
  head_ = "HTTP/1.1 " + std::to_string(status_) + " " +
          (reason.empty() ? "status code " + std::to_string(status_) : reason) + "\r\n" + before.WireText() + "Date: ";
  tail_ = "\r\n" + after.WireText() + "\r\n";
  wire_ = true;
}

void WritePrepared(ResponseWriter& w, const PreparedAnswerPtr& a) {
  if (auto* sw = dynamic_cast<ServerWriter*>(&w)) {
    sw->WritePrepared(a);
  } else {
    writeAnswerUsual(w, *a);
  }
}

namespace internal {

std::unique_ptr<TakenStream> TakeOverStream(ResponseWriter& w) {
  auto* sw = dynamic_cast<ServerWriter*>(&w);
  if (!sw) return nullptr;
  return sw->Take();
}

bool SendFileRange(ResponseWriter& w, std::shared_ptr<HttpFile> f, int64_t off, int64_t n) {
  auto* sw = dynamic_cast<ServerWriter*>(&w);
  return sw && sw->AddFile(std::move(f), off, n);
}

}  // namespace internal

}  // namespace ephgate::net
