#pragma once
// The writer of a server connection's answers (ServerWriter): what a handler
// writes becomes the answer's head and framed body, sent by the
// connection's I/O thread; a handler on a task queues its flushes within
// the answer bounds (see AnswerQueue). Each method says which thread may
// call it. Internal to the sources of src/net/http.
#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/buffer.h"
#include "base/error.h"
#include "net/http/answer_queue.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"
#include "net/http/request_arena.h"
#include "net/http/server.h"
#include "net/http/server_internal.h"

namespace ephgate::net {

namespace asio = boost::asio;
class Conn;
using internal::AnswerQueue;
using internal::FilePart;
using internal::Kept;
using internal::Pending;
using internal::Piece;

// The writer of one answer at a time: a connection starts it again for
// each request (on its I/O thread), and it holds the connection until that
// answer is out. It speaks to the connection only through the connection's
// answer calls (Conn::Write, SendFile, RequestServed, BodyLeft, AnswerDone,
// Cut, Closed), on the I/O thread.
//
// The handler's thread: the handler calls the writer's handler methods (the
// ResponseWriter ones, WritePrepared, AddFile, Take, Taken, Seal) only on the
// thread it runs on, and never hands the writer to another: no two threads
// ever share an answer's state, which takes no lock. That thread is
// - the I/O thread from Start: a non-blocking handler, or an answer the
//   connection makes itself (a refusal);
// - the handler's task from HandlerRunsHere, when its job starts there, up
//   to Seal;
// - the I/O thread again from Finish (the handler has returned; Finish makes
//   the rest of the answer through the same methods).
// A debug build asserts it at the head of each of them (onHandlerThread);
// what a handler gives away is the connection (Take: the stream is the new
// owner's) or a file (AddFile: the I/O thread sends it), never the writer.
class ServerWriter : public ResponseWriter {
 public:
  ServerWriter();

  // --- The connection's, on the I/O thread, before the handler runs.

  // A new answer to c's request (a HEAD, of HTTP/1.0, or one after which
  // the connection closes).
  void Start(std::shared_ptr<Conn> c, bool head, bool http10, bool closeAfter);
  // The handler runs on the I/O thread: nothing is queued, all goes out at
  // Finish.
  void SetOnIo(bool v) { runs_ = v ? Runs::onIo : Runs::queued; }
  // Flushes of this answer wait until they are out (handlers that read their
  // body from the connection: its reads and the answer's writes take turns).
  void SetQueued(bool v) {
    if (runs_ != Runs::onIo) runs_ = v ? Runs::queued : Runs::takingTurns;
  }

  // --- The handler's task, when its job starts there (before the handler
  // runs): the handler's methods are this thread's until Seal.
  void HandlerRunsHere() { setHandlerThread(); }

  // --- The handler's, on its thread.

  Header& Headers() override {
    onHandlerThread();
    return hdr_;
  }
  void WriteHeader(int status) override;
  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override { return add(p, n, nullptr); }
  std::pair<size_t, Error> WriteShared(const SharedBytes& b) override {
    return add(b.data(), b.size(), b.size() >= 1024 ? &b : nullptr);
  }
  void Flush() override;
  bool HeaderWritten() const override {
    onHandlerThread();
    return headerWritten();
  }
  int Status() const override {
    onHandlerThread();
    return status_;
  }
  // The handler failed: a 500 when nothing went out yet, else the answer is
  // cut (the connection closes after it).
  void FailAnswer() override;
  // The prepared wire text when the request takes the usual form and nothing
  // was set or written yet; else the answer as headers and a shared body.
  void WritePrepared(const PreparedAnswerPtr& a);
  // Appends n bytes of f from off to the body (see internal::SendFileRange).
  bool AddFile(std::shared_ptr<HttpFile> f, int64_t off, int64_t n);
  // Takes the connection over (see internal::TakeOverStream); null once
  // anything of the answer was written.
  std::unique_ptr<internal::TakenStream> Take();
  // The connection was taken over. The handler's thread, or the I/O thread
  // once the handler returned.
  bool Taken() const {
    onHandlerThread();
    return stop_ == Stop::taken;
  }

  // --- Once the handler returned.

  // On the handler's task: the rest of its answer is made and counted like
  // any flush before the task is given back, and Finish sends it; when it
  // does not fit, it goes out as a flush the task waits for. (An answer that
  // reads its body from the connection flushes as before: Finish makes the
  // rest.)
  void Seal();
  // On the I/O thread: sends the rest. The connection is let go once the
  // answer is out.
  void Finish();

 private:
  // The answer is over: the writer lets go of the connection and of what the
  // answer held, and returns the connection.
  std::shared_ptr<Conn> letGo();

  void endAnswer(bool ok);

  // The handler's thread (see the class) is the calling one from now on;
  // debug builds only.
  void setHandlerThread() {
#ifndef NDEBUG
    handlerThread_ = std::this_thread::get_id();
#endif
  }
  // At the head of each handler method: a debug build stops a call from
  // another thread than the handler's.
  void onHandlerThread() const {
    assert(handlerThread_ == std::this_thread::get_id() && "response writer called off its handler's thread");
  }

  // On the I/O thread: a flush joins the queue.
  void enqueue(std::unique_ptr<Piece> pc);

  // Writes the queue in order, one write at a time: the memory parts of a
  // piece in one gather write, a file part a chunk at a time, read when the
  // last chunk is out. The answer ends when the queue is out after Finish.
  void pump();

  void writeQueued();

  // A file part of a regular file: by sendfile, as the socket takes it.
  void sendFile(FilePart& fp);

  // No room for a file chunk or a file answer's piece now (file answers of
  // other connections hold it): the pump goes on once some is given back
  // (seen: AnswerQueue::FileRoomSeen before the room was asked for).
  void waitChunkRoom(uint64_t seen);

  // A write failed (peer gone, write time-out, server closed): what is queued
  // is dropped, and the answer ends now when it was finished.
  void ioFailed();

  // Finish came and the rest is queued: the answer ends once the queue is
  // out (see pump).
  void finishWhenOut();

  // The answer is complete: its framing decided (a body written whole gets
  // its Content-Length), the rest of it into out.
  void completeLast(Pending& out);

  // The prepared wire text with this second's Date, and its body.
  void appendPrepared(Pending& out);

  std::pair<size_t, Error> add(const uint8_t* p, size_t n, const SharedBytes* shared);

  // The whole declared body is written: its last bytes wait for the
  // handler's return, after its places in the handler bounds are given back.
  bool declaredAll() const { return declared_ >= 0 && written_ >= declared_; }

  // The next write of the answer into out: the head while it is not sent,
  // and the body written since, framed. The body's bytes stay where add put
  // them (its text becomes out's), so that nothing is copied again.
  void frame(Pending& out, bool last);

  // The status line and the header in wire form, written into out's text: the
  // handler's fields as WriteHeader found them, with those the writer decides
  // in their places.
  void buildHead(Pending& out);

  void appendBody(Pending& out, bool last);

  // The fields the writer decides itself, in the order of the header's keys.
  enum Field { kConnection, kContentLength, kContentType, kDate, kTransferEncoding, kFields };
  static constexpr std::string_view kFieldNames[kFields] = {"Connection", "Content-Length", "Content-Type", "Date",
                                                            "Transfer-Encoding"};

  // The handler's header as WriteHeader found it, in wire form into fields_,
  // with where each of the writer's fields stands in it (present or not);
  // the first Content-Length value, if any. A Connection field that says
  // close closes the connection after the answer.
  const std::string* takeFields();
  void clearFields();
  // The field is sent with this one value (which must outlive the head's
  // writing), or not at all.
  void setField(Field f, std::string_view v);
  void dropField(Field f);
  bool has(Field f) const { return (present_ >> f) & 1u; }

  // v >= 0 in decimal into to (room for 20 digits); its length.
  static size_t decimal(char* to, int64_t v);

  // Pieces kept for a writer's next flushes (a few: an answer's usual
  // flushes), emptied, with their storage.
  struct Spares {
    std::unique_ptr<Piece> kept[2];
    std::unique_ptr<Piece> take() {
      for (auto& k : kept) {
        if (k) return std::move(k);
      }
      return nullptr;
    }
    void give(std::unique_ptr<Piece> pc) {
      if (!pc) return;
      for (auto& k : kept) {
        if (!k) {
          // Emptied whole (every count and mark of its last flush), keeping
          // only its text's storage.
          Pending p = std::move(pc->p);
          p.clear();
          *pc = Piece{};
          pc->p = std::move(p);
          k = std::move(pc);
          return;
        }
      }
    }
  };

  // A piece for the next flush: one kept from an earlier answer when there is.
  std::unique_ptr<Piece> newPiece();

  // From a handler task: queues what is buffered on the connection and goes
  // on while the answer's bounds allow; beyond them waits until the answer's
  // earlier flushes are out, and, when it still does not fit, until this one
  // is out too.
  void sendNow(bool last);

  static constexpr size_t kFlushAt = 64 * 1024;
  static constexpr int64_t kFileChunk = 64 * 1024;

  std::shared_ptr<Conn> conn_;
  // The handler's thread (setHandlerThread): a member in every build, so that
  // all builds share one layout, but set and read only in debug builds.
  std::thread::id handlerThread_;
  Header::Spare hdrSpare_;  // the entries of earlier answers' headers, for hdr_'s
  Header hdr_;
  // The header as sent (see takeFields) and the writer's own fields in it.
  std::string fields_;
  size_t at_[kFields] = {};
  size_t end_[kFields] = {};
  uint8_t present_ = 0;            // bit f: field f is sent
  std::string_view gen_[kFields];  // a value of the writer's, when data() is set
  char lengthText_[24] = {};       // the Content-Length the writer sets
  static constexpr size_t kKeptFields = 4096;
  int status_ = 200;
  // How far the answer's head got: nothing yet, its status and fields
  // fixed (WriteHeader or a prepared answer), or framed for the wire.
  enum class Head : uint8_t { open, written, sent };
  Head headState_ = Head::open;
  bool headerWritten() const { return headState_ != Head::open; }
  bool headSent() const { return headState_ == Head::sent; }

  // The answer's form.
  // - The request's version (the status line's, and what keeps it alive).
  enum class Version : uint8_t { http11, http10 };
  Version version_ = Version::http11;
  // - How its body goes on the wire: decided when the head is framed; a
  //   HEAD's answer carries none from its start.
  enum class Framing : uint8_t {
    open,        // not yet decided
    length,      // Content-Length (declared_)
    chunked,     // Transfer-Encoding: chunked
    none,        // no body bytes: a HEAD's answer, or a status without a body
    untilClose,  // HTTP/1.0 of no known length: the body ends with the connection
  };
  Framing framing_ = Framing::open;
  bool bodyless() const { return framing_ == Framing::none; }
  // - What becomes of the connection once it is out, the graver last: the
  //   next request, a close, or a cut (the body ended short: it must not
  //   look complete).
  enum class After : uint8_t { keepAlive, close, cut };
  After after_ = After::keepAlive;
  void closeAfter(After a) {
    if (a > after_) after_ = a;
  }
  // - Where its handler runs: on the I/O thread (nothing queued, all goes
  //   out at Finish), or on a task whose flushes are queued, or each waits
  //   until it is out (the handler reads its body from the connection: its
  //   reads and the answer's writes take turns).
  enum class Runs : uint8_t { onIo, queued, takingTurns };
  Runs runs_ = Runs::queued;
  // Why the answer stops short, the graver last: its handler failed once
  // the head was out (cut: the body ends short, the connection closes), a
  // write failed or may not wait (broken: the connection is gone), or a
  // handler took the connection over.
  enum class Stop : uint8_t { none, cut, broken, taken };
  Stop stop_ = Stop::none;
  void stopAt(Stop s) {
    if (s > stop_) stop_ = s;
  }
  // Nothing more is written: the connection is gone or taken.
  bool stopped() const { return stop_ >= Stop::broken; }
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string sniff_;
  Pending body_;              // written and not framed yet
  size_t buffered_ = 0;       // bytes of body_ in memory
  int64_t fileBuffered_ = 0;  // and in file parts
  PreparedAnswerPtr prepared_;
  char date_[40] = {};
  size_t dateLen_ = 0;
  Pending out_;                           // the last write's pieces
  std::vector<asio::const_buffer> bufs_;  // and their buffers

  // Between the handler's task and the I/O thread.
  AnswerQueue queue_;

  // The rest of the answer as the handler's task left it (Seal; read by the
  // I/O thread once the handler returned): not made (Finish makes it), kept
  // in last_ and counted (Finish sends it), or sent as a flush the task
  // waited for.
  enum class Rest : uint8_t { unmade, kept, flushed };
  Rest rest_ = Rest::unmade;
  std::unique_ptr<Piece> last_;

  // The I/O thread's.
  // How far the answer got there: open, or finishing (Finish came: the
  // answer ends once the queue is out, and is open again for the next).
  enum class Phase : uint8_t { open, finishing };
  Phase phase_ = Phase::open;
  // What the queue's pump waits for: nothing, a write (or sendfile) under
  // way, or room for a file piece or chunk.
  enum class Pump : uint8_t { idle, writing, waitingRoom };
  Pump pump_ = Pump::idle;
  std::vector<asio::const_buffer> ioBufs_;
  std::unique_ptr<uint8_t[]> chunk_;  // a file part's chunk in flight (not by sendfile)
  // Pieces kept for this writer's next flushes: the task's (and, once the
  // handler returned, the I/O thread's), and those the I/O thread wrote out
  // while the task still ran, which join them when the answer ends.
  Spares spares_;
  Spares ioSpares_;
};

// The I/O thread's kept writers (one is taken per request).
Kept<ServerWriter>& keptWriters();

}  // namespace ephgate::net
