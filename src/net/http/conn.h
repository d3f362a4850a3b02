#pragma once
// One accepted connection of a server (Conn): it waits for a request, reads
// its head and body, runs the handler (on the I/O thread or a task) and has
// its writer answer, then keeps alive or closes. Everything of a connection
// runs on its I/O thread but Take and the calls that post there; each
// method says which thread may call it, and a debug build checks it.
// Internal to the sources of src/net/http.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "net/http/conn_socket.h"
#include "net/http/deadlines.h"
#include "net/http/file_answer.h"
#include "net/http/handler_tasks.h"
#include "net/http/io_stocks.h"
#include "net/http/request_arena.h"
#include "net/http/server_impl.h"
#include "net/http/server_internal.h"
#include "net/http/turn_queue.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::ArenaAlloc;
using internal::bufferStock;
using internal::ConnSocket;
using internal::FilePart;
using internal::g_headBuffersHeld;
using internal::HandlerTasks;
using internal::handlerTasks;
using internal::keptRequests;
using internal::kHeadReadBytes;
using internal::ReqMessage;
using internal::ReqParser;
using internal::RequestArena;
using internal::RequestSlot;
using internal::StreamParser;

class ServerWriter;

// What a handler's writer reports of a connection that is gone.
extern const Error& errConnLost;

// File bytes sent by sendfile on one connection before the I/O thread turns
// to other work.
constexpr int64_t kFileTurn = 1024 * 1024;

// The buffer of a streamed body: as much as one socket read of the parser
// takes (64 KiB), and below the mapping threshold of malloc (128 KiB), so
// that making and freeing it costs no mmap and munmap.
constexpr size_t kStreamReadBytes = 64 * 1024;
extern std::atomic<int64_t> g_streamBuffers;  // made so far

extern std::atomic<int64_t> g_fileTurnsRead;  // file turns read into the page cache on a task

// The header fields of a parsed request: what its Request's Header is
// filled from when a handler first reads it.
class ParsedHeader final : public Header::Source {
 public:
  // The fields, also once moved into another message.
  void Set(const bhttp::basic_fields<ArenaAlloc>* fields) { fields_ = fields; }
  void Fill(AddFn add, void* to) const override {
    for (const auto& f : *fields_) add(to, f.name_string(), f.value());
  }

 private:
  const bhttp::basic_fields<ArenaAlloc>* fields_ = nullptr;
};

// One accepted connection. Everything of it runs on its I/O thread (the
// executor of its socket, an io_context that one thread runs) but Take, the
// calls that post there (Abort, StopWhenIdle, Evict) and the reads of what
// is fixed at the accept; a handler that blocks runs on a task and speaks to
// the connection only through its writer (ServerWriter), which calls the
// answer's part below. Debug builds check the thread of each call (onIo).
// The server's table holds a connection while it is open, its deadline
// while armed, and its writer while an answer is under way.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The peer's address comes from the accept, so nothing is asked of the
  // socket before a request is admitted. On the I/O thread of s.
  Conn(std::shared_ptr<GoHttpServ::Impl> srv, tcp::socket s, PeerOf peer, bool exempt);
  ~Conn();

  // A client sends its request with its connect, so under load the request
  // is often there when the connection is taken: it is read at once, without
  // a turn of the event loop; else the connection waits as an idle one. On
  // the I/O thread, once, right after the accept.
  void Start();

  // --- The answer (the writer's calls, on the I/O thread).

  // Writes the buffers (one write at a time; their bytes stay valid until
  // done) under the write deadline; calls done(ok) on the I/O thread: inside
  // this call when the socket takes them whole (and the call is not itself
  // inside another write's done), so the caller does nothing after it. The
  // buffers are one gather write as long as the socket takes them whole.
  // On the I/O thread.
  template <class Done>
  void Write(const std::vector<asio::const_buffer>& bufs, Done done) {
    onIo();
    if (closed_ || taken_) {
      done(false);
      return;
    }
    if (noDelayWanted_) noDelay();
    armTimer(writeDeadline_, span(srv_->writeTimeout));
    wbufs_.assign(bufs.begin(), bufs.end());
    // Mostly the socket takes the answer whole: sent here, and done at once
    // rather than after a turn of the event loop (which would also poll the
    // reactor once more). A write that completes inside another one's done
    // is handed on through the loop instead, so that a run of pipelined
    // requests or queued pieces does not nest without bound.
    const SendStep step = sendNow();
    if (step == SendStep::all || step == SendStep::failed) {
      const bool ok = step == SendStep::all;
      pauseTimer();
      if (!ok) closeNow();
      if (inlineWrites() == 0) {
        InlineWrite inWrite;
        done(ok);
        return;
      }
      asio::post(sock_.get_executor(), [self = shared_from_this(), ok, done = std::move(done)]() mutable { done(ok); });
      return;
    }
    // The rest once the socket has room. The write refers to wbufs_ instead
    // of copying the list (which would allocate per answer): it stays as it
    // is until the write ends.
    asio::async_write(
        sock_, beast::buffers_range_ref(wbufs_),
        [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec, size_t) mutable {
          self->pauseTimer();
          if (ec) self->closeNow();
          done(!ec);
        });
  }

  // Sends the file part fp by sendfile (see internal::SendFileSome): what
  // the socket takes now, a turn at a time so that a fast peer does not keep
  // the thread from the others, and the rest as the socket becomes writable,
  // under the write deadline; calls done(ok) on the I/O thread. A turn whose
  // bytes are not in the page cache is read into it on a handler task first,
  // so that the disk never stalls the thread's other connections (the turn
  // after such a read is sent as it is). A file that ended early closes the
  // connection: the answer must not look complete. On the I/O thread.
  template <class Done>
  void SendFile(internal::FilePart& fp, Done done, bool warmed = false) {
    onIo();
    if (closed_ || taken_) {
      done(false);
      return;
    }
    if (!warmed && !internal::TurnCached(fp, kFileTurn) && readTurnOnTask(fp, done)) return;
    boost::system::error_code ec;
    if (!sock_.native_non_blocking()) sock_.native_non_blocking(true, ec);
    if (!unsentBound_) {
      internal::BoundUnsent(sock_.native_handle(), true);
      unsentBound_ = true;
    }
    switch (internal::SendFileSome(sock_.native_handle(), fp, kFileTurn)) {
      case internal::FileStep::out: done(true); return;
      case internal::FileStep::turn:
        asio::post(sock_.get_executor(), [self = shared_from_this(), &fp, done = std::move(done)]() mutable {
          self->SendFile(fp, std::move(done));
        });
        return;
      case internal::FileStep::full:
        armTimer(writeDeadline_, span(srv_->writeTimeout));
        sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), &fp,
                                                   done = std::move(done)](boost::system::error_code ec2) mutable {
          self->pauseTimer();
          if (ec2) {
            self->closeNow();
            done(false);
            return;
          }
          self->SendFile(fp, std::move(done));
        });
        return;
      case internal::FileStep::ended:
      case internal::FileStep::failed:
        closeNow();
        done(false);
        return;
    }
  }

  // The handler has returned and its answer is framed: the request, its
  // parsed header and the head buffer (unless the next request's bytes are
  // in it) go back to the thread's stocks now, not once the answer is out,
  // as a peer that reads slowly would keep them. A streamed body keeps its
  // state until then: whether it was read to its end decides whether the
  // connection goes on. On the I/O thread.
  void RequestServed();

  // A streamed body the handler did not read to its end: the connection
  // cannot carry another request. On the I/O thread.
  bool BodyLeft() const {
    onIo();
    return sparser_ && (bodyErr_ || !sparser_->is_done());
  }

  // The answer is complete: next request, or close. On the I/O thread.
  void AnswerDone(bool ok, bool closeAfter, bool cut);

  // Closed. On the I/O thread.
  bool Closed() const {
    onIo();
    return closed_;
  }
  // Closes the connection now: the answer under way cannot be completed.
  // On the I/O thread.
  void Cut() {
    onIo();
    closeNow();
  }

  // --- A streamed body (the handler's reads, posted to the I/O thread).

  // Reads the next piece of a streamed body into p (at most n bytes, at least
  // one unless the body ended or failed); done(got, err) runs on the I/O
  // thread. The body's end is (0, ErrEOF). On the I/O thread.
  void ReadBody(uint8_t* p, size_t n, std::function<void(size_t, Error)> done);

  // --- A take-over (an upgrade handler's).

  // Gives the socket, the bytes read past the request and the request to
  // the handler; null once the connection is closed or taken, or while a
  // streamed body is read. From the handler, on its task or on the I/O
  // thread (a non-blocking handler): the close it races with takes mu_.
  std::unique_ptr<internal::TakenStream> Take();
  // Taken over by a handler. Any thread.
  bool Taken() const { return taken_; }
  // The handler that took the connection has returned: the body it was
  // given no longer counts against the budget. On the I/O thread.
  void TakenDone() {
    onIo();
    releaseBody();
  }

  // --- From outside (the listener and the table), any thread: posted to the
  // I/O thread.

  // Ends the connection (server close); nothing for a taken one.
  void Abort();
  // Server shut down gently: an idle connection closes now, one with a
  // request under way once its answer is out.
  void StopWhenIdle();
  // Closed to make room: no longer idle for the next one looking.
  void Evict();

  // --- Fixed at the accept, or atomic: any thread.

  asio::any_io_executor Executor() { return sock_.get_executor(); }
  const std::string& PeerIp() const { return peerIp_; }
  // What the per-address bounds count it under.
  const std::string& PeerKey() const { return peerKey_; }
  bool Loopback() const { return loopback_; }
  // Since when the connection waits for its next request (steady clock
  // nanoseconds); 0 while a request is under way.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }

  // Loopback or a trusted proxy: left out of the per-address bounds.
  bool Exempt() const { return exempt_; }

  // Its place in the server's table (the table's alone, under its lock).
  ConnTableEntry tableEntry;

  // Checks, in debug builds, that the caller runs on the connection's I/O
  // thread, and so that one thread alone runs its context (see IoPool).
  void onIo() const { assert(io_.get_executor().running_in_this_thread() && "called off its I/O thread"); }

 private:
  // The tests' way to the connection's deadline and to the thread's count of
  // inline writes, so that they can put events in any order without timing.
  friend struct ConnTestAccess;

  // Idle until the first byte of the next request, then the header
  // deadline. The connection waits holding no buffer (see ConnSocket);
  // readFirst: a read is tried first, after the thread's other ready work
  // (a kept-alive connection, whose client sends once it has the answer).
  void waitRequest(bool readFirst);
  void waitInput();
  // A read at once, in its turn (see waitRequest).
  static void turnCame(void* c);
  // The first bytes of a request, read at once: a wait when none are there
  // (false).
  bool readRequestNow();

  // The bound of a request's head, its request line and header fields in all.
  uint32_t headLimit() const;

  // The parser of the next request (made when its first bytes are there).
  // Its header limit bounds the request line and, apart, the header fields:
  // the head in all is held to the bound once it is read (see onHeader).
  void newParser();

  void readHeader();

  void onHeader(boost::system::error_code ec);

  bool makeRequest(const ReqMessage& m);

  void readFailed(boost::system::error_code ec);

  // An answer of the server itself, then the connection closes.
  void plainError(int code, const std::string& text);

  // Whether the client waits for "100 Continue" before it sends the body
  // (of the head just parsed).
  bool expectsContinue() const;
  // Writes "100 Continue"; then(*this, ec) once it is out.
  template <class Then>
  void writeContinue(Then then) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), then = std::move(then)](boost::system::error_code ec,
                                                                          size_t) mutable { then(*self, ec); });
  }

  // Reads a body that the handler gets whole, piece by piece, so that what
  // it holds counts against the process-wide budget of buffered bodies as
  // it arrives; above the budget the request gets 503.
  void readBody();

  bool holdBody(int64_t size);

  void releaseBody();

  void onRequest();

  void startStreamed();

  // Reads body bytes into p[have, n). Bytes the kernel holds already are taken
  // in the same call, so that a fast sender costs few hand-overs to the
  // handler; a piece is never held back waiting for more.
  void readBodyInto(uint8_t* p, size_t n, size_t have, std::function<void(size_t, Error)> done);

  // The time a streamed body's reads waited for the peer is counted in
  // windows: a window that brought less than the minimum rate ends the body
  // (a trickle never ends otherwise, as every byte starts a new read). Time
  // the handler spends between reads is not the peer's and does not count.
  bool rateKept(Clock::time_point now);

  // The deadline of one streamed body read: its read time-out, or the end of
  // the rate window when that comes first.
  void armBodyTimer(uint64_t gen);

  void runHandler(bool streamed);
  // A queued handler that has not started by the deadline is dropped.
  void queueDeadline(uint64_t ticket);
  // The server's own 503 for a handler that does not run (why: the bound
  // that refused it), with the refusal's warning line.
  void answerBusy(const char* why);

  // What one send of wbufs_ did: all sent, a part or nothing (the socket is
  // full; wbufs_ keeps the rest), or the connection failed.
  enum class SendStep { all, part, failed };
  SendStep sendNow();
  // Writes of this thread completing inside Write (see Write).
  static int& inlineWrites();
  // Counts one while a done runs inside Write, and ends its count also when
  // the done throws (the I/O thread goes on past it): else every later done
  // of the thread would go through the event loop.
  struct InlineWrite {
    InlineWrite() { inlineWrites()++; }
    ~InlineWrite() { inlineWrites()--; }
    InlineWrite(const InlineWrite&) = delete;
    InlineWrite& operator=(const InlineWrite&) = delete;
  };

  // Reads fp's next turn into the page cache on a handler task, then sends
  // it (on the I/O thread); false when no task can take it now (the turn is
  // sent at once, as the disk allows).
  template <class Done>
  bool readTurnOnTask(internal::FilePart& fp, Done& done) {
    HandlerTasks::Job job;
    job.fn = [part = fp] { internal::ReadTurn(part, kFileTurn); };  // holds the file
    if (!exempt_) job.peer = peerKey_;
    job.then = [self = shared_from_this(), &fp, done]() mutable {
      asio::post(self->Executor(),
                 [self, &fp, done = std::move(done)]() mutable { self->SendFile(fp, std::move(done), true); });
    };
    uint64_t ticket = 0;
    const HandlerTasks::Admit a = handlerTasks().Run(std::move(job), &ticket);
    if (a != HandlerTasks::Admit::started && a != HandlerTasks::Admit::queued) return false;
    g_fileTurnsRead.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void readNext();

  // Shuts the sending side, then reads and drops what the peer still sends
  // for a moment, so that an error answer is not lost to a reset.
  void gracefulClose();

  // Reads and drops into the connection's buffer (it carries no request any
  // more). After a read that took all there was, asio waits for the reactor
  // before it reads again: a peer that only closes costs one read.
  void drain();

  void closeNow();

  // The deadlines of this I/O thread's connections, under one timer (see
  // internal::DeadlineTimer): arming, moving or stopping a connection's
  // deadline is no timer operation, and a connection that goes away leaves
  // the timer as it is.
  internal::DeadlineTimer& threadDeadlines();

  // The turns of this I/O thread's connections that read at once.
  internal::TurnQueue& threadTurns();

  // Sets the connection's deadline (idle, header, body, write or the end of
  // its lingering close; one at a time), of a time-out of length span: when
  // it passes the connection closes. The connection holds itself while it is
  // armed.
  void armTimer(Clock::time_point deadline, Clock::duration span);

  // Between the writes of an answer its deadline stays in place, unheeded,
  // so that the next write moves nothing; one that passed meanwhile ends
  // the connection at the next write, as it did for a write under way.
  void pauseTimer();

  // The caller holds the connection (the reference dropped here is not the
  // last one).
  void stopTimer();

  static void deadlinePassed(void* c);

  static Clock::duration span(Duration d) {
    const int64_t ns = d.Nanoseconds();
    if (ns <= 0) return std::chrono::nanoseconds(int64_t(3650) * 86400 * 1000000000);  // no limit
    return std::chrono::nanoseconds(ns);
  }
  Clock::time_point after(Duration d) { return Clock::now() + span(d); }

  // A connection whose request was admitted to its handler carries answers,
  // which must not wait for the acknowledgement of their earlier segments
  // (Nagle): turned off at the first write of such an answer (on the I/O
  // thread, where the handler's writes go out), once per connection; a
  // refusal's answer leaves it as it is.
  void noDelay();

  // The request goes back to the thread's stock.
  void giveRequest();

  // The head's buffer, from the thread's stock (see bufferStock).
  void takeBuffer();
  // Gives an empty buffer back to the stock; one that grew is freed.
  void giveBuffer();

  std::shared_ptr<GoHttpServ::Impl> srv_;
  asio::io_context& io_;                   // of its I/O thread
  std::vector<asio::const_buffer> wbufs_;  // of the write under way
  std::mutex mu_;                          // guards the socket's close and take-over against outside callers
  ConnSocket sock_;
  internal::Deadline deadline_{&Conn::deadlinePassed, this};  // idle, header, body, write or lingering
  std::shared_ptr<Conn> deadlineRef_;                         // the connection, while deadline_ is armed
  internal::Turn turn_{&Conn::turnCame, this};                // a read at once, queued (see waitRequest)
  bool deadlinePaused_ = false;                               // see pauseTimer
  int64_t held_ = 0;                                          // bytes of a buffered body counted in the budget
  size_t headBytes_ = 0;                                      // of the request head read so far
  beast::flat_buffer buf_;
  // buf_ counts in g_headBuffersHeld (taken by takeBuffer): a buffer a read
  // grew after the close gave the head buffer back is not counted twice.
  bool bufferCounted_ = false;
  RequestArena arena_;  // before the parsers and the message, which use it
  RequestSlot<ReqParser> parser_;
  RequestSlot<ReqMessage> msg_;
  ParsedHeader header_;  // of the request being answered, in parser_, msg_ or sparser_
  // A body the handler reads as it arrives (the header parser converted).
  RequestSlot<StreamParser> sparser_;
  asio::steady_timer bodyTimer_;  // the read deadline of a streamed body (writes use deadline_)
  uint64_t bodyTimerGen_ = 0;
  Clock::time_point readStart_, readDeadline_;  // of the streamed body read under way
  Clock::duration rateWaited_{};                // the rate window: time waited for the peer
  int64_t rateBytes_ = 0;                       // and bytes it brought
  bool continuePending_ = false;                // "100 Continue" goes out on the first body read
  Error bodyErr_;                               // a streamed body's read failed (sticky)
  // The request being served and the writer of its answer (from the thread's
  // kept ones, back there when the answer is out).
  std::shared_ptr<Request> req_;
  std::shared_ptr<ServerWriter> writer_;
  HandlerPtr handler_;      // of the request being read, until its handler starts
  HandlerPtr taskHandler_;  // of the request whose handler runs in a task
  std::string remote_;
  std::string peerIp_;
  std::string peerKey_;
  bool loopback_ = false;
  const bool exempt_;
  std::atomic<int64_t> idleSince_{0};
  Clock::time_point writeDeadline_;
  bool closed_ = false;
  bool shutSend_ = false;       // its sending side is shut (the close lingers)
  bool noDelay_ = false;        // Nagle is off (see noDelay)
  bool unsentBound_ = false;    // a file answer bounds the unsent bytes (see SendFile)
  bool noDelayWanted_ = false;  // the answer under way is an admitted request's
  bool busy_ = false;           // a request is being read or answered (I/O thread only)
  bool stopping_ = false;       // the server shut down gently (I/O thread only)
  std::atomic<bool> taken_{false};
};

}  // namespace ephgate::net
