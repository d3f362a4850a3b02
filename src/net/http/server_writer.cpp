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
  head_ = head;
  http10_ = http10;
  closeAfter_ = closeAfter;
  hdr_.ClearInto(hdrSpare_);
  clearFields();
  status_ = 200;
  headState_ = Head::open;
  stop_ = Stop::none;
  chunked_ = onIo_ = cutAfter_ = false;
  declared_ = -1;
  written_ = 0;
  sniff_.clear();
  body_.clear();
  buffered_ = 0;
  prepared_.reset();
  dateLen_ = 0;
  fileBuffered_ = 0;
  queued_ = true;
  static const NoDestructor<std::string> exempt;
  queue_.Reset(conn_->exemptPeer ? *exempt : conn_->PeerKey());
  finishing_ = sealed_ = false;
  last_.reset();
}

void ServerWriter::WriteHeader(int status) {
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
  if (onIo_ || stopped() || declaredAll()) return;
  if (!headerWritten()) WriteHeader(200);
  sendNow(false);
}

void ServerWriter::FailAnswer() {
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
  closeAfter_ = true;
  HttpError(*this, "500 Internal Server Error", 500);
}

void ServerWriter::WritePrepared(const PreparedAnswerPtr& a) {
  // (A large body from a task would go out in pieces the usual way.)
  const bool whole = onIo_ || a->body_.size() < kFlushAt;
  if (a->wire_ && whole && !headerWritten() && !stopped() && hdr_.Empty() && !head_ && !http10_ &&
      !closeAfter_) {
    prepared_ = a;
    status_ = a->status_;
    headState_ = Head::written;
    declared_ = written_ = static_cast<int64_t>(a->body_.size());
    return;
  }
  writeAnswerUsual(*this, *a);
}

std::unique_ptr<internal::TakenStream> ServerWriter::Take() {
  if (headerWritten() || stop_ == Stop::taken) return nullptr;
  auto t = conn_->Take();
  if (t) stop_ = Stop::taken;
  return t;
}

void ServerWriter::Finish() {
  conn_->onIo();
  if (stop_ == Stop::taken || conn_->Taken()) {
    letGo()->TakenDone();
    return;
  }
  if (stop_ == Stop::broken || queue_.Failed()) {
    letGo()->AnswerDone(false, true, true);
    return;
  }
  conn_->RequestServed();
  if (!sealed_) {
    if (conn_->BodyLeft()) closeAfter_ = true;
    if (prepared_ && !headSent() && closeAfter_) {
      // The connection cannot carry another request: the answer says so.
      auto a = std::move(prepared_);
      headState_ = Head::open;
      declared_ = -1;
      written_ = 0;
      onIo_ = true;  // on the I/O thread now
      writeAnswerUsual(*this, *a);
    }
    completeLast(out_);
  } else if (!last_) {
    // The rest went out as a flush the task waited for.
    finishing_ = true;
    pump();
    return;
  }
  Pending& last = sealed_ ? last_->p : out_;
  if (!queue_.Empty() || writing_ || last.hasFile()) {
    // Behind flushes still going out, or content sent from a file: the
    // answer ends once the queue is out.
    std::unique_ptr<Piece> pc = sealed_ ? std::move(last_) : newPiece();
    if (!sealed_) {
      std::swap(pc->p, out_);
      // A file answer made here counts with the file answers as one made
      // on a task does.
      if (onIo_ && pc->p.hasFile()) pc->toHold = static_cast<int64_t>(sizeof(Piece)) + pc->p.bytes();
    }
    queue_.Push(std::move(pc));
    finishing_ = true;
    pump();
    return;
  }
  last.list(bufs_);
  // The connection holds its writer, and with it the buffers, until the
  // write ends.
  conn_->Write(bufs_, [this](bool ok) { endAnswer(ok); });
}

void ServerWriter::Seal() {
  if (onIo_ || !queued_ || stopped() || queue_.Failed()) return;
  last_ = newPiece();
  completeLast(last_->p);
  sealed_ = true;
  const int64_t n = static_cast<int64_t>(sizeof(Piece)) + last_->p.bytes();
  const AnswerQueue::Fit fit = queue_.Reserve(*last_, n, true);
  if (fit == AnswerQueue::Fit::failed) {
    stopAt(Stop::broken);
    last_.reset();
    return;
  }
  if (fit == AnswerQueue::Fit::counted) return;
  const uint64_t seq = queue_.Number(*last_);
  asio::post(conn_->Executor(), [this, pc = std::move(last_)]() mutable { enqueue(std::move(pc)); });
  if (!queue_.WaitOut(seq)) stopAt(Stop::broken);
}

bool ServerWriter::AddFile(std::shared_ptr<HttpFile> f, int64_t off, int64_t n) {
  if (!f || stopped() || queue_.Failed()) return false;
  if (!(headerWritten() ? has_[kContentType] : hdr_.Has("Content-Type"))) return false;  // nothing to sniff from
  queue_.CountAsFiles();
  if (!headerWritten()) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return true;
  if (declared_ >= 0 && written_ + n > declared_) n = declared_ - written_;
  if (n <= 0) return true;
  written_ += n;
  if (head_) return true;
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
  const bool closeAfter = closeAfter_, cutAfter = cutAfter_;
  letGo()->AnswerDone(ok, closeAfter, cutAfter);  // this writer may be gone after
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
  while (!writing_ && !queue_.Empty()) {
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
  if (!writing_ && queue_.Empty() && finishing_) {
    finishing_ = false;
    endAnswer(true);
  }
}

void ServerWriter::writeQueued() {
  writing_ = true;
  conn_->Write(ioBufs_, [this](bool ok) {
    writing_ = false;
    queue_.GiveChunk();
    if (!ok) {
      ioFailed();
      return;
    }
    pump();
  });
}

void ServerWriter::sendFile(FilePart& fp) {
  writing_ = true;
  conn_->SendFile(fp, [this](bool ok) {
    writing_ = false;
    if (!ok) {
      ioFailed();
      return;
    }
    pump();
  });
}

void ServerWriter::waitChunkRoom(uint64_t seen) {
  writing_ = true;
  AnswerQueue::WhenFileRoom(seen, [this, c = conn_] {
    asio::post(c->Executor(), [this, c] {
      writing_ = false;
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
  if (finishing_) {
    finishing_ = false;
    letGo()->AnswerDone(false, true, true);
  }
}

void ServerWriter::completeLast(Pending& out) {
  if (!headerWritten()) WriteHeader(200);
  if (!headSent() && !prepared_ && declared_ < 0 && bodyAllowedForStatus(status_) && !has_[kTransferEncoding] &&
      !(head_ && written_ == 0)) {
    declared_ = written_;
    const size_t n = decimal(lengthText_, written_);
    setField(kContentLength, std::string_view(lengthText_, n));
  }
  frame(out, true);
  bool shortAnswer = !head_ && declared_ >= 0 && written_ < declared_ && bodyAllowedForStatus(status_);
  cutAfter_ = stop_ == Stop::cut || shortAnswer;
}

void ServerWriter::appendPrepared(Pending& out) {
  headState_ = Head::sent;
  const std::string& d = dateNow();
  dateLen_ = std::min(d.size(), sizeof date_);
  std::memcpy(date_, d.data(), dateLen_);
  out.parts.emplace_back(asio::const_buffer(prepared_->head_.data(), prepared_->head_.size()));
  out.parts.emplace_back(asio::const_buffer(date_, dateLen_));
  out.parts.emplace_back(asio::const_buffer(prepared_->tail_.data(), prepared_->tail_.size()));
  out.parts.emplace_back(prepared_->body_);
}

std::pair<size_t, Error> ServerWriter::add(const uint8_t* p, size_t n, const SharedBytes* shared) {
  if (onIo_ && conn_) conn_->onIo();  // a handler on the I/O thread writes there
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
  if (!head_ && take > 0) {
    if (shared && take == n) {
      body_.parts.emplace_back(*shared);
    } else {
      body_.addText(std::string_view(reinterpret_cast<const char*>(p), take));
    }
    buffered_ += take;
  }
  if (!onIo_ && buffered_ >= kFlushAt && !declaredAll()) sendNow(false);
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
  if (allowed && !has_[kContentType] && !has_[kTransferEncoding] && !sniff_.empty()) {
    setField(kContentType, SniffContentType(sniff_));
  }
  if (!allowed) {
    dropField(kTransferEncoding);
    if (status_ != 304) dropField(kContentLength);
  }
  if (allowed && declared_ < 0 && !head_) {
    if (http10_) {
      closeAfter_ = true;  // the end of the body is the end of the connection
    } else {
      chunked_ = true;
      setField(kTransferEncoding, "chunked");
    }
  }
  if (!has_[kDate]) setField(kDate, dateNow());
  if (connClose_) closeAfter_ = true;
  if (closeAfter_) {
    setField(kConnection, "close");
  } else if (http10_) {
    setField(kConnection, "keep-alive");
  }
  std::string& t = out.text;
  const size_t at = t.size();
  t += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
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
    } else if (has_[f]) {
      t.append(fields_, at_[f], end_[f] - at_[f]);
    }
    from = end_[f];
  }
  t.append(fields_, from);
  t += "\r\n";
  out.parts.emplace_back(Pending::Text{at, t.size() - at});
}

void ServerWriter::appendBody(Pending& out, bool last) {
  if (chunked_) {
    if (buffered_ + fileBuffered_ > 0) {
      char size[32];
      const int n =
          snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(buffered_ + fileBuffered_));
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
      has_[next] = true;
      if (next == kContentLength && !vs.empty()) length = &vs.front();
      if (next == kConnection) {
        for (const auto& v : vs) {
          if (beast::iequals(v, "close")) connClose_ = true;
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
    has_[f] = false;
    gen_[f] = {};
  }
  connClose_ = false;
}

void ServerWriter::setField(Field f, std::string_view v) {
  has_[f] = true;
  gen_[f] = v.data() ? v : std::string_view("", 0);
}

void ServerWriter::dropField(Field f) {
  has_[f] = false;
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
  const AnswerQueue::Fit fit = queue_.Reserve(*pc, n, queued_);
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
          (reason.empty() ? "status code " + std::to_string(status_) : reason) + "\r\n" + before.WireText() +
          "Date: ";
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
