// The server: its connections (Conn), their answer writer (ServerWriter,
// PreparedAnswer, the answer bounds) and the accept loop with the connection
// bounds. Conn and ServerWriter call into each other throughout, so they share
// this unit rather than a header of both (and all of Beast) for two.
#include "net/http/server.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/task.h"
#include "logging/ilogger.h"
#include "net/http/answer_queue.h"
#include "net/http/date.h"
#include "net/http/deadlines.h"
#include "net/http/file_answer.h"
#include "net/http/handler_tasks.h"
#include "net/http/io_pool.h"
#include "net/http/multipart_reader.h"
#include "net/http/request_arena.h"
#include "net/http/server_internal.h"
#include "utils/panic_capture.h"

namespace ephgate::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::AnswerQueue;
using internal::ArenaAlloc;
using internal::FilePart;
using internal::HandlerTasks;
using internal::handlerTasks;
using internal::ioPool;
using internal::Kept;
using internal::keptRequests;
using internal::Pending;
using internal::Piece;
using internal::ReqMessage;
using internal::ReqParser;
using internal::RequestArena;
using internal::StreamParser;

const NoDestructor<Error> errServerClosedKept(Error::New("http: Server closed"));
const Error& ErrServerClosed = *errServerClosedKept;

namespace {

const NoDestructor<Error> errBodyNotAllowedKept(
    Error::New("http: request method or response status code does not allow body"));
const Error& errBodyNotAllowed = *errBodyNotAllowedKept;
const NoDestructor<Error> errContentLengthKept(Error::New("http: wrote more than the declared Content-Length"));
const Error& errContentLength = *errContentLengthKept;
const NoDestructor<Error> errConnLostKept(Error::New("http: connection has been hijacked or closed"));
const Error& errConnLost = *errConnLostKept;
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

// Accepted connections of all servers, and their bound: the descriptor
// limit less a reserve for the service's own files and sockets (computed at
// the first accept, after the soft limit was raised to the hard one).
std::atomic<int64_t> g_conns{0};
std::atomic<int64_t> g_connCap{0};
constexpr int64_t kFdReserve = 256;

int64_t connCap() {
  int64_t cap = g_connCap.load(std::memory_order_relaxed);
  if (cap > 0) return cap;
  static const int64_t fromLimit = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return int64_t(1024) - kFdReserve;
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit up = rl;
      up.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
    }
    int64_t n = rl.rlim_cur == RLIM_INFINITY ? int64_t(1) << 20 : static_cast<int64_t>(rl.rlim_cur);
    return std::max<int64_t>(n - kFdReserve, 16);
  }();
  return fromLimit;
}

bool loopbackAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

}  // namespace

namespace {

// Bytes of request bodies buffered for handlers that get them whole, and the
// process-wide bound on them.
std::atomic<int64_t> g_bodyHeld{0};
std::atomic<int64_t> g_bodyBudget{int64_t(256) * 1024 * 1024};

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

// The listen queue as long as the system allows (net.core.somaxconn caps
// what listen asks for), so that a burst of connecting clients is not dropped
// before the acceptors get to it.
int listenBacklog() {
  static const int n = [] {
    int v = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      int k = 0;
      if (std::fscanf(f, "%d", &k) == 1 && k > v) v = k;
      std::fclose(f);
    }
    return v;
  }();
  return n;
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

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

// A decoded path that holds NUL or a ".." element never reaches a handler.
bool unsafePath(const std::string& p) {
  if (p.find('\0') != std::string::npos) return true;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j - i == 2 && p[i] == '.' && p[i + 1] == '.') return true;
    i = j + 1;
  }
  return false;
}

bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// A Host value: a name or IPv4 text, or an IPv6 literal in brackets, then
// optionally ":" and a port of digits. Empty is allowed (a target without
// authority).
bool validHost(std::string_view h) {
  size_t end = 0;
  if (!h.empty() && h.front() == '[') {
    end = h.find(']');
    if (end == std::string_view::npos || end == 1) return false;
    for (char c : h.substr(1, end - 1)) {
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    end++;
  } else {
    while (end < h.size() && h[end] != ':') {
      if (!hostChar(h[end])) return false;
      end++;
    }
    if (end == 0 && end < h.size()) return false;  // a port without a host
  }
  if (end == h.size()) return true;
  if (h[end] != ':') return false;
  std::string_view port = h.substr(end + 1);
  if (port.size() > 5) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535;
}

// The framing a Transfer-Encoding allows: 0 when there is none or it is
// chunked alone; else the status of the answer. A body framed by anything
// but a final chunked has no reliable end, so it is never taken as "no
// body" with the rest read as the next request.
int transferCodingStatus(const ReqMessage& m) {
  auto vals = m.equal_range(bhttp::field::transfer_encoding);
  if (vals.first == vals.second) return 0;
  if (m.version() < 11) return 400;
  int chunked = 0, codings = 0;
  bool lastChunked = false;
  for (auto f = vals.first; f != vals.second; ++f) {
    std::string_view v(f->value().data(), f->value().size());
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view tok = v.substr(i, j - i);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) {
        codings++;
        lastChunked = AsciiEqualFold(tok, "chunked");
        if (lastChunked) chunked++;
      }
      i = j + 1;
    }
  }
  if (!lastChunked || chunked > 1) return 400;
  return codings > 1 ? 501 : 0;  // a coding before chunked that is not decoded here
}

// "HTTP/1.1" for version 11.
std::string_view protoText(unsigned version) {
  static constexpr std::string_view k10 = "HTTP/1.0", k11 = "HTTP/1.1";
  if (version == 11) return k11;
  if (version == 10) return k10;
  static constexpr std::string_view kDigits = "0123456789";
  thread_local char text[] = "HTTP/x.y";
  text[5] = kDigits[version / 10 % 10];
  text[7] = kDigits[version % 10];
  return text;
}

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
}  // namespace

// A connection's socket: asio's, with a read of the caller's own.
//
// A wait for the next request is asio's wait for input followed by one
// read at once, so that the wait holds no buffer (an idle connection keeps
// none) and the read takes no further turn of the event loop. Every read
// after it is asio's, which tries the socket before it waits: a short read
// is never taken to mean that the socket is empty (a read stops short at a
// TCP urgent mark with bytes still behind it, and an end of stream that
// came with the last bytes brings no new report).
class ConnSocket : public tcp::socket {
 public:
  ConnSocket(tcp::socket&& s) : tcp::socket(std::move(s)) {}  // NOLINT: taken from the acceptor as it is

  // Calls h(ec) once the socket has input (or its end, or an error).
  template <class Handler>
  void WaitInput(Handler h) {
    async_wait(tcp::socket::wait_read, std::move(h));
  }

  // Reads what is there into b at once; would_block when there was nothing.
  size_t ReadNow(asio::mutable_buffer b, boost::system::error_code& ec) {
    ssize_t n = 0;
    do {
      n = ::recv(native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      ec = e == EAGAIN || e == EWOULDBLOCK ? asio::error::would_block
                                           : boost::system::error_code(e, boost::system::system_category());
      return 0;
    }
    ec = boost::system::error_code();
    return static_cast<size_t>(n);
  }
};

class Conn;
class ServerWriter;
Kept<ServerWriter>& keptWriters();

// Connections taken from the listen queue before the I/O thread turns to
// other work.
constexpr int kAcceptsPerRound = 64;

// File bytes sent by sendfile on one connection before the I/O thread turns
// to other work.
constexpr int64_t kFileTurn = 1024 * 1024;

// The buffer of a streamed body: as much as one socket read of the parser
// takes (64 KiB), and below the mapping threshold of malloc (128 KiB), so
// that making and freeing it costs no mmap and munmap.
constexpr size_t kStreamReadBytes = 64 * 1024;
std::atomic<int64_t> g_streamBuffers{0};  // made so far

std::atomic<int64_t> g_fileTurnsRead{0};  // file turns read into the page cache on a task

// The buffer a request head is read into: taken when its first bytes are
// there, given back to the I/O thread's stock when the connection waits for
// its next request with nothing left in it, so that an idle connection holds
// none and serving a request allocates none.
constexpr size_t kHeadReadBytes = 4096;
std::atomic<int64_t> g_headBuffersHeld{0};  // by connections (taken and not given back)
std::vector<beast::flat_buffer>& bufferStock() {
  thread_local std::vector<beast::flat_buffer> st;  // of I/O threads, which never end
  return st;
}

// What only a request under way needs of its connection (its parser, the
// message read): as std::optional, but its storage comes from the thread's
// stock when it is made and goes back when it is reset, so that a
// connection between requests holds none of it and serving one allocates
// none.
template <class T>
class RequestSlot {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  RequestSlot() = default;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot() { reset(); }

  template <class... A>
  T& emplace(A&&... a) {
    reset();
    void* mem = stock().Take();
    try {
      p_ = new (mem) T(std::forward<A>(a)...);
    } catch (...) {
      stock().Give(mem);
      throw;
    }
    return *p_;
  }
  void reset() {
    if (!p_) return;
    T* p = std::exchange(p_, nullptr);
    p->~T();
    stock().Give(p);
  }
  explicit operator bool() const { return p_ != nullptr; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }

 private:
  struct Stock {
    std::vector<void*> free;
    ~Stock() {
      for (void* m : free) ::operator delete(m);
    }
    void* Take() {
      if (free.empty()) return ::operator new(sizeof(T));
      void* m = free.back();
      free.pop_back();
      return m;
    }
    void Give(void* m) {
      if (free.size() < internal::kKeptPerThread) {
        free.push_back(m);
      } else {
        ::operator delete(m);
      }
    }
  };
  static Stock& stock() {
    thread_local Stock st;
    return st;
  }
  T* p_ = nullptr;
};

// A new connection's peer, as its accept gave it.
struct PeerOf {
  tcp::endpoint ep;
  std::string remote;  // "ip:port"
  std::string ip;
  std::string key;  // of the per-address bounds
  bool loopback = false;
};

PeerOf peerOf(const sockaddr_storage& sa, socklen_t len) {
  PeerOf p;
  std::memcpy(p.ep.data(), &sa, std::min<size_t>(len, sizeof sa));
  p.ep.resize(std::min<size_t>(len, p.ep.capacity()));
  p.remote = endpointText(p.ep);
  auto a = p.ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  p.ip = a.to_string();
  p.key = internal::PeerBoundKey(a);
  p.loopback = loopbackAddress(a);
  return p;
}

// ---------------------------------------------------------------------------

struct GoHttpServ::Impl : std::enable_shared_from_this<GoHttpServ::Impl> {
  HandlerPtr handler;
  Duration readTimeout, writeTimeout, headerTimeout, idleTimeout, rateWindow;
  int64_t maxHeader = 0, maxBody = 0, minRate = 0;
  // The listening socket, once per I/O thread (descriptors of the one
  // listen queue), so that a burst of new connections is taken from it by
  // the threads that are free. One queue, not one per thread: a second
  // process asking for the port is refused it, never shares it.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::string listenAddr;

  std::mutex mu;
  std::condition_variable cv;
  // Set under mu; read without it where a late sight only costs a check
  // under mu after.
  std::atomic<bool> closed{false};
  bool serving = false;
  // The connection table: a list through the connections themselves, so
  // that a connection's entry and exit allocate nothing (under mu).
  Conn* conns = nullptr;
  int maxPerPeer = 0;
  std::set<std::string> trusted;
  std::map<std::string, int> perPeer;  // connections by PeerKey (not exempt ones)

  // Waits for connections on a, then takes them (acceptRound).
  void accept(tcp::acceptor* a);
  void acceptRound(tcp::acceptor* a);
  void acceptLater(tcp::acceptor* a);
  // Counts a new connection of peer in unless a bound refuses it (under mu);
  // *exempt tells whether the per-peer bound left it out.
  bool admit(const PeerOf& peer, bool* exempt);
  // Takes c, counted in by admit, into the connection table (under mu).
  void enter(const std::shared_ptr<Conn>& c, bool exempt);
  void remove(const std::shared_ptr<Conn>& c);
  // Takes c out of the table; returns the table's hold of it (under mu).
  std::shared_ptr<Conn> leave(Conn& c);
  // Leaves c out of the table, but counted while the result is held.
  std::shared_ptr<void> handOver(const std::shared_ptr<Conn>& c);
  // Drops a connection of peer from the counts it is in (under mu).
  void uncount(const std::string& peer, bool counted, bool countedPeer);
};

// One accepted connection. Everything runs on the executor of its socket
// (one I/O thread) except the handler when it blocks, which talks to the
// connection only through its writer.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The peer's address comes from the accept, so nothing is asked of the
  // socket before a request is admitted.
  Conn(std::shared_ptr<GoHttpServ::Impl> srv, tcp::socket s, PeerOf peer)
      : srv_(std::move(srv)),
        io_(static_cast<asio::io_context&>(asio::query(s.get_executor(), asio::execution::context))),
        sock_(std::move(s)),
        bodyTimer_(sock_.get_executor()),
        remote_(std::move(peer.remote)),
        peerIp_(std::move(peer.ip)),
        peerKey_(std::move(peer.key)),
        loopback_(peer.loopback) {}
  ~Conn() {
    // Armed, its deadline would stay linked into the thread's deadlines.
    assert(!deadline_.Armed());
    if (buf_.capacity() > 0) g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);
  }

  // A client sends its request with its connect, so under load the request
  // is often there when the connection is taken: it is read at once, without
  // a turn of the event loop; else the connection waits as an idle one.
  void Start() {
    onIo();
    takeBuffer();
    boost::system::error_code ec;
    const size_t n = sock_.ReadNow(buf_.prepare(buf_.capacity()), ec);
    if (ec == asio::error::would_block) {
      waitRequest();
      return;
    }
    if (ec || n == 0) {
      closeNow();  // gone already
      return;
    }
    buf_.commit(n);
    readNext();
  }

  // Ends the connection from outside (server close); nothing for a taken one.
  void Abort() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Server shut down gently: an idle connection closes now, one with a
  // request under way once its answer is out.
  void StopWhenIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->closeNow();
    });
  }

  asio::any_io_executor Executor() { return sock_.get_executor(); }

  // Closed to make room: no longer idle for the next one looking.
  void Evict() {
    idleSince_.store(0, std::memory_order_relaxed);
    Abort();
  }

  const std::string& PeerIp() const { return peerIp_; }
  // What the per-address bounds count it under.
  const std::string& PeerKey() const { return peerKey_; }
  bool Loopback() const { return loopback_; }
  // Since when the connection waits for its next request (steady clock
  // nanoseconds); 0 while a request is under way.
  int64_t IdleSince() const { return idleSince_.load(std::memory_order_relaxed); }
  bool counted = false;      // in the process-wide count (server's mu)
  bool countedPeer = false;  // in the per-peer count (server's mu)
  bool exemptPeer = false;   // loopback or a trusted proxy (set at admit)
  // Its entry in the server's connection table, which holds it (server's mu).
  std::shared_ptr<Conn> inTable;
  Conn* tablePrev = nullptr;
  Conn* tableNext = nullptr;

  // Writes the buffers (one write at a time; their bytes stay valid until
  // done) under the write deadline; calls done(ok) on the I/O thread. The
  // buffers are one gather write as long as the socket takes them whole.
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
    // The write refers to wbufs_ instead of copying the list (which would
    // allocate per answer): it stays as it is until the write ends.
    asio::async_write(sock_, beast::buffers_range_ref(wbufs_),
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
  // connection: the answer must not look complete.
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
      case internal::FileStep::out:
        done(true);
        return;
      case internal::FileStep::turn:
        asio::post(sock_.get_executor(), [self = shared_from_this(), &fp, done = std::move(done)]() mutable {
          self->SendFile(fp, std::move(done));
        });
        return;
      case internal::FileStep::full:
        armTimer(writeDeadline_, span(srv_->writeTimeout));
        sock_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this(), &fp, done = std::move(done)](boost::system::error_code ec2) mutable {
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

  // The answer is complete: next request, or close.
  void AnswerDone(bool ok, bool closeAfter, bool cut) {
    onIo();
    if (unsentBound_ && !closed_ && !taken_) {
      internal::BoundUnsent(sock_.native_handle(), false);
      unsentBound_ = false;
    }
    releaseBody();
    giveRequest();
    keptWriters().Give(writer_);
    if (taken_) return;
    if (!ok || cut) {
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

  // Reads the next piece of a streamed body into p (at most n bytes, at least
  // one unless the body ended or failed); done(got, err) runs on the I/O
  // thread. The body's end is (0, ErrEOF).
  void ReadBody(uint8_t* p, size_t n, std::function<void(size_t, Error)> done) {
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
      static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(k100, sizeof k100 - 1),
                        [self = shared_from_this(), p, n, done = std::move(done)](boost::system::error_code ec,
                                                                                  size_t) mutable {
                          if (ec) {
                            self->bodyErr_ = bodyReadError(ec);
                            self->closeNow();
                            done(0, self->bodyErr_);
                            return;
                          }
                          self->ReadBody(p, n, std::move(done));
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

  // A streamed body the handler did not read to its end: the connection
  // cannot carry another request.
  bool BodyLeft() const {
    onIo();
    return sparser_ && (bodyErr_ || !sparser_->is_done());
  }

  std::unique_ptr<internal::TakenStream> Take() {
    std::lock_guard lk(mu_);
    if (closed_ || taken_ || sparser_) return nullptr;
    taken_ = true;
    noDelay();  // the new owner's messages must not wait either
    auto t = std::make_unique<internal::TakenStream>(std::move(sock_));
    if (buf_.capacity() > 0) g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);  // the new owner's now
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

  bool Taken() const { return taken_; }
  // The handler that took the connection has returned: the body it was
  // given no longer counts against the budget (on the I/O thread).
  void TakenDone() {
    onIo();
    releaseBody();
  }

  // Checks, in debug builds, that the caller runs on the connection's I/O
  // thread: everything of a connection but Take and the posting calls runs
  // there, and its context is run by that one thread alone (see IoPool).
  void onIo() const { assert(io_.get_executor().running_in_this_thread() && "called off its I/O thread"); }

  // The handler has returned and its answer is framed (on the I/O thread):
  // the request, its parsed header and the head buffer (unless the next
  // request's bytes are in it) go back to the thread's stocks now, not once
  // the answer is out, as a peer that reads slowly would keep them. A
  // streamed body keeps its state until then: whether it was read to its
  // end decides whether the connection goes on.
  void RequestServed() {
    onIo();
    if (sparser_) return;
    giveRequest();
    msg_.reset();
    parser_.reset();
    arena_.Reset();
    if (buf_.size() == 0) giveBuffer();
  }

 private:
  friend class ServerWriter;

  // Reads body bytes into p[have, n). Bytes the kernel holds already are taken
  // in the same call, so that a fast sender costs few hand-overs to the
  // handler; a piece is never held back waiting for more.
  void readBodyInto(uint8_t* p, size_t n, size_t have, std::function<void(size_t, Error)> done) {
    auto& b = sparser_->get().body();
    b.data = p + have;
    b.size = n - have;
    b.more = true;
    readStart_ = Clock::now();
    readDeadline_ = after(srv_->readTimeout);
    uint64_t gen = ++bodyTimerGen_;
    armBodyTimer(gen);
    bhttp::async_read_some(sock_, buf_, *sparser_,
                           [self = shared_from_this(), p, n, have, done = std::move(done)](
                               boost::system::error_code ec, size_t) mutable {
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

  // Reads fp's next turn into the page cache on a handler task, then sends
  // it (on the I/O thread); false when no task can take it now (the turn is
  // sent at once, as the disk allows).
  template <class Done>
  bool readTurnOnTask(internal::FilePart& fp, Done& done) {
    HandlerTasks::Job job;
    job.fn = [part = fp] { internal::ReadTurn(part, kFileTurn); };  // holds the file
    if (!exemptPeer) job.peer = peerKey_;
    job.then = [self = shared_from_this(), &fp, done]() mutable {
      asio::post(self->Executor(), [self, &fp, done = std::move(done)]() mutable {
        self->SendFile(fp, std::move(done), true);
      });
    };
    uint64_t ticket = 0;
    const HandlerTasks::Admit a = handlerTasks().Run(std::move(job), &ticket);
    if (a != HandlerTasks::Admit::started && a != HandlerTasks::Admit::queued) return false;
    g_fileTurnsRead.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The time a streamed body's reads waited for the peer is counted in
  // windows: a window that brought less than the minimum rate ends the body
  // (a trickle never ends otherwise, as every byte starts a new read). Time
  // the handler spends between reads is not the peer's and does not count.
  bool rateKept(Clock::time_point now) {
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

  // The deadline of one streamed body read: its read time-out, or the end of
  // the rate window when that comes first.
  void armBodyTimer(uint64_t gen) {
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

  // The deadlines of this I/O thread's connections, under one timer (see
  // internal::DeadlineTimer): arming, moving or stopping a connection's
  // deadline is no timer operation, and a connection that goes away leaves
  // the timer as it is.
  internal::DeadlineTimer& threadDeadlines() {
    thread_local std::unique_ptr<internal::DeadlineTimer> t;  // of I/O threads, which never end
    if (!t) t = std::make_unique<internal::DeadlineTimer>(sock_.get_executor());
    return *t;
  }

  // Sets the connection's deadline (idle, header, body, write or the end of
  // its lingering close; one at a time), of a time-out of length span: when
  // it passes the connection closes. The connection holds itself while it is
  // armed.
  void armTimer(Clock::time_point deadline, Clock::duration span) {
    deadlinePaused_ = false;
    if (deadline_.Armed() && deadline_.At() == deadline) return;  // the next write of an answer
    if (!deadline_.Armed()) deadlineRef_ = shared_from_this();
    threadDeadlines().Set(deadline_, deadline, span);
  }

  // Between the writes of an answer its deadline stays in place, unheeded,
  // so that the next write moves nothing; one that passed meanwhile ends
  // the connection at the next write, as it did for a write under way.
  void pauseTimer() { deadlinePaused_ = true; }

  // The caller holds the connection (the reference dropped here is not the
  // last one).
  void stopTimer() {
    deadlinePaused_ = false;
    if (!deadline_.Armed()) return;
    threadDeadlines().Cancel(deadline_);
    deadlineRef_.reset();
  }

  static void deadlinePassed(void* c) {
    auto self = std::move(static_cast<Conn*>(c)->deadlineRef_);
    if (self->deadlinePaused_) {
      self->deadlinePaused_ = false;  // the next write arms it again, passed
      return;
    }
    self->closeNow();
  }

  static Clock::duration span(Duration d) {
    const int64_t ns = d.Nanoseconds();
    if (ns <= 0) return std::chrono::nanoseconds(int64_t(3650) * 86400 * 1000000000);  // no limit
    return std::chrono::nanoseconds(ns);
  }
  Clock::time_point after(Duration d) { return Clock::now() + span(d); }

  void closeNow() {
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

  // Shuts the sending side, then reads and drops what the peer still sends
  // for a moment, so that an error answer is not lost to a reset.
  void gracefulClose() {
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

  // Reads and drops into the connection's buffer (it carries no request any
  // more). After a read that took all there was, asio waits for the reactor
  // before it reads again: a peer that only closes costs one read.
  void drain() {
    takeBuffer();
    buf_.clear();
    sock_.async_read_some(buf_.prepare(buf_.capacity()), [self = shared_from_this()](boost::system::error_code ec,
                                                                                    size_t) {
      if (ec) {
        self->closeNow();
        return;
      }
      self->drain();
    });
  }

  // The request goes back to the thread's stock.
  void giveRequest() {
    if (req_.use_count() == 1) {
      req_->Reset();
    } else if (req_) {
      req_->Header.Fill();  // still held: its fields must outlive the message
    }
    keptRequests().Give(req_);
  }

  // The head's buffer, from the thread's stock (see bufferStock).
  void takeBuffer() {
    if (buf_.capacity() > 0) return;
    g_headBuffersHeld.fetch_add(1, std::memory_order_relaxed);
    auto& st = bufferStock();
    if (!st.empty()) {
      buf_ = std::move(st.back());
      st.pop_back();
      return;
    }
    buf_.reserve(kHeadReadBytes);
  }
  // Gives an empty buffer back to the stock; one that grew is freed.
  void giveBuffer() {
    if (buf_.capacity() == 0) return;
    g_headBuffersHeld.fetch_sub(1, std::memory_order_relaxed);
    auto& st = bufferStock();
    if (buf_.capacity() == kHeadReadBytes && st.size() < internal::kKeptPerThread) {
      buf_.clear();
      st.push_back(std::move(buf_));
    }
    buf_ = beast::flat_buffer();
  }

  // A connection whose request was admitted to its handler carries answers,
  // which must not wait for the acknowledgement of their earlier segments
  // (Nagle): turned off at the first write of such an answer (on the I/O
  // thread, where the handler's writes go out), once per connection; a
  // refusal's answer leaves it as it is.
  void noDelay() {
    if (noDelay_) return;
    noDelay_ = true;
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
  }

  void readNext() {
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
    waitRequest();
  }

  // Idle until the first byte of the next request, then the header
  // deadline. The connection waits holding no buffer (see ConnSocket).
  void waitRequest() {
    auto now = Clock::now();
    idleSince_.store(std::max<int64_t>(now.time_since_epoch().count(), 1), std::memory_order_relaxed);
    armTimer(after(srv_->idleTimeout), span(srv_->idleTimeout));
    giveBuffer();
    waitInput();
  }
  void waitInput() {
    sock_.WaitInput([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) {
        self->closeNow();
        return;
      }
      // Read here, not by an operation of the reactor, whose completion
      // would take a turn of the event loop.
      self->takeBuffer();
      const size_t n = self->sock_.ReadNow(self->buf_.prepare(self->buf_.capacity()), ec);
      if (ec == asio::error::would_block) {
        self->giveBuffer();
        self->waitInput();  // nothing after all: the next wait asks the reactor
        return;
      }
      if (ec || n == 0) {
        self->closeNow();
        return;
      }
      self->buf_.commit(n);
      self->idleSince_.store(0, std::memory_order_relaxed);
      self->newParser();
      const Duration t = self->srv_->headerTimeout;
      self->armTimer(self->after(t), span(t));
      self->readHeader();
    });
  }

  // The bound of a request's head, its request line and header fields in all.
  uint32_t headLimit() const {
    return static_cast<uint32_t>(
        std::min<int64_t>(srv_->maxHeader > 0 ? srv_->maxHeader : 1 << 20, std::numeric_limits<uint32_t>::max()));
  }

  // The parser of the next request (made when its first bytes are there).
  // Its header limit bounds the request line and, apart, the header fields:
  // the head in all is held to the bound once it is read (see onHeader).
  void newParser() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAlloc(&arena_)));
    parser_->header_limit(headLimit());
    headBytes_ = 0;
    // The body limit is set once the handler is known: one that streams the
    // body has none.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
  }

  void readHeader() {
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
                               self->headBytes_ += parsed;
                               self->onHeader(ec);
                             });
  }

  void onHeader(boost::system::error_code ec) {
    if (!ec && headBytes_ > headLimit()) ec = bhttp::error::header_limit;
    if (ec) {
      readFailed(ec);
      return;
    }
    busy_ = true;
    auto& m = parser_->get();
    if (!makeRequest(m)) return;
    handler_ = srv_->handler;
    if (!handler_) handler_ = HandlerPtr(std::shared_ptr<Handler>(), &DefaultServeMux());
    bool streams = false;
    Recover([&] { streams = handler_->StreamsBody(*req_); });
    if (streams) {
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
    auto expect = m[bhttp::field::expect];
    if (m.version() >= 11 && beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(k100, sizeof k100 - 1),
                        [self = shared_from_this()](boost::system::error_code ec2, size_t) {
                          if (ec2) {
                            self->closeNow();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Reads a body that the handler gets whole, piece by piece, so that what
  // it holds counts against the process-wide budget of buffered bodies as
  // it arrives; above the budget the request gets 503.
  void readBody() {
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    bhttp::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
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

  bool holdBody(int64_t size) {
    if (size <= held_) return true;
    int64_t total = g_bodyHeld.fetch_add(size - held_, std::memory_order_relaxed) + (size - held_);
    held_ = size;
    return total <= g_bodyBudget.load(std::memory_order_relaxed);
  }

  void releaseBody() {
    if (held_ == 0) return;
    g_bodyHeld.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }

  void readFailed(boost::system::error_code ec) {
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

  // An answer of the server itself, then the connection closes.
  void plainError(int code, const std::string& text) {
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

  bool makeRequest(const ReqMessage& m);
  void startStreamed();
  void onRequest();
  void runHandler(bool streamed);
  // A queued handler that has not started by the deadline is dropped.
  void queueDeadline(uint64_t ticket);
  // The server's own 503 for a handler that does not run (why: the bound
  // that refused it), with the refusal's warning line.
  void answerBusy(const char* why);

  std::shared_ptr<GoHttpServ::Impl> srv_;
  asio::io_context& io_;  // of its I/O thread
  std::vector<asio::const_buffer> wbufs_;  // of the write under way
  std::mutex mu_;  // guards the socket's close and take-over against outside callers
  ConnSocket sock_;
  internal::Deadline deadline_{&Conn::deadlinePassed, this};  // idle, header, body, write or lingering
  std::shared_ptr<Conn> deadlineRef_;                          // the connection, while deadline_ is armed
  bool deadlinePaused_ = false;                                // see pauseTimer
  int64_t held_ = 0;            // bytes of a buffered body counted in the budget
  size_t headBytes_ = 0;        // of the request head read so far
  beast::flat_buffer buf_;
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
  bool continuePending_ = false;  // "100 Continue" goes out on the first body read
  Error bodyErr_;                 // a streamed body's read failed (sticky)
  // The request being served and the writer of its answer (from the thread's
  // kept ones, back there when the answer is out).
  std::shared_ptr<Request> req_;
  std::shared_ptr<ServerWriter> writer_;
  HandlerPtr handler_;  // of the request being read, until its handler starts
  HandlerPtr taskHandler_;  // of the request whose handler runs in a task
  std::string remote_;
  std::string peerIp_;
  std::string peerKey_;
  bool loopback_ = false;
  std::atomic<int64_t> idleSince_{0};
  Clock::time_point writeDeadline_;
  bool closed_ = false;
  bool shutSend_ = false;  // its sending side is shut (the close lingers)
  bool noDelay_ = false;   // Nagle is off (see noDelay)
  bool unsentBound_ = false;  // a file answer bounds the unsent bytes (see SendFile)
  bool noDelayWanted_ = false;  // the answer under way is an admitted request's
  bool busy_ = false;      // a request is being read or answered (I/O thread only)
  bool stopping_ = false;  // the server shut down gently (I/O thread only)
  std::atomic<bool> taken_{false};
};

// ---------------------------------------------------------------------------
// The writer of one answer at a time: a connection starts it again for each
// request, and it holds the connection until that answer is out.

class ServerWriter : public ResponseWriter {
 public:
  ServerWriter() { hdr_.TakeEntriesFrom(&hdrSpare_); }

  void Start(std::shared_ptr<Conn> c, bool head, bool http10, bool closeAfter) {
    conn_ = std::move(c);
    conn_->onIo();
    head_ = head;
    http10_ = http10;
    closeAfter_ = closeAfter;
    hdr_.ClearInto(hdrSpare_);
    clearFields();
    status_ = 200;
    headerWritten_ = headSent_ = chunked_ = onIo_ = cut_ = broken_ = taken_ = cutAfter_ = false;
    declared_ = -1;
    written_ = 0;
    sniff_.clear();
    body_.clear();
    buffered_ = 0;
    prepared_.reset();
    dateLen_ = 0;
    fileBuffered_ = 0;
    queued_ = true;
    static const std::string exempt;
    queue_.Reset(conn_->exemptPeer ? exempt : conn_->PeerKey());
    finishing_ = sealed_ = false;
    last_.reset();
  }

  // Flushes of this answer wait until they are out (handlers that read their
  // body from the connection: its reads and the answer's writes take turns).
  void SetQueued(bool v) { queued_ = v; }

  Header& Headers() override { return hdr_; }

  void WriteHeader(int status) override {
    if (headerWritten_) return;
    if (status < 100 || status > 999) Panic(Any("invalid WriteHeader code " + std::to_string(status)));
    status_ = status;
    headerWritten_ = true;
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

  std::pair<size_t, Error> Write(const uint8_t* p, size_t n) override { return add(p, n, nullptr); }
  std::pair<size_t, Error> WriteShared(const SharedBytes& b) override {
    return add(b.data(), b.size(), b.size() >= 1024 ? &b : nullptr);
  }

  void Flush() override {
    if (onIo_ || broken_ || taken_ || declaredAll()) return;
    if (!headerWritten_) WriteHeader(200);
    sendNow(false);
  }

  bool HeaderWritten() const override { return headerWritten_; }
  int Status() const override { return status_; }

  void FailAnswer() override {
    if (taken_) return;
    if (headSent_) {
      cut_ = true;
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
    headerWritten_ = false;
    status_ = 200;
    closeAfter_ = true;
    HttpError(*this, "500 Internal Server Error", 500);
  }

  // The prepared wire text when the request takes the usual form and nothing
  // was set or written yet; else the answer as headers and a shared body.
  void WritePrepared(const PreparedAnswerPtr& a) {
    // (A large body from a task would go out in pieces the usual way.)
    const bool whole = onIo_ || a->body_.size() < kFlushAt;
    if (a->wire_ && whole && !headerWritten_ && !taken_ && !broken_ && hdr_.Empty() && !head_ && !http10_ &&
        !closeAfter_) {
      prepared_ = a;
      status_ = a->status_;
      headerWritten_ = true;
      declared_ = written_ = static_cast<int64_t>(a->body_.size());
      return;
    }
    writeAnswerUsual(*this, *a);
  }

  void SetOnIo(bool v) { onIo_ = v; }
  bool Taken() const { return taken_; }
  std::unique_ptr<internal::TakenStream> Take() {
    if (headerWritten_ || headSent_ || taken_) return nullptr;
    auto t = conn_->Take();
    if (t) taken_ = true;
    return t;
  }

  // Runs on the I/O thread once the handler returned: sends the rest. The
  // connection is let go once the answer is out.
  void Finish() {
    conn_->onIo();
    if (taken_ || conn_->Taken()) {
      letGo()->TakenDone();
      return;
    }
    if (broken_ || queue_.Failed()) {
      letGo()->AnswerDone(false, true, true);
      return;
    }
    conn_->RequestServed();
    if (!sealed_) {
      if (conn_->BodyLeft()) closeAfter_ = true;
      if (prepared_ && !headSent_ && closeAfter_) {
        // The connection cannot carry another request: the answer says so.
        auto a = std::move(prepared_);
        headerWritten_ = false;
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

  // On the handler's task once the handler returned: the rest of its answer
  // is made and counted like any flush before the task is given back, and
  // Finish sends it; when it does not fit, it goes out as a flush the task
  // waits for. (An answer that reads its body from the connection flushes as
  // before: Finish makes the rest.)
  void Seal() {
    if (onIo_ || !queued_ || broken_ || taken_ || queue_.Failed()) return;
    last_ = newPiece();
    completeLast(last_->p);
    sealed_ = true;
    const int64_t n = static_cast<int64_t>(sizeof(Piece)) + last_->p.bytes();
    const AnswerQueue::Fit fit = queue_.Reserve(*last_, n, true);
    if (fit == AnswerQueue::Fit::failed) {
      broken_ = true;
      last_.reset();
      return;
    }
    if (fit == AnswerQueue::Fit::counted) return;
    const uint64_t seq = queue_.Number(*last_);
    asio::post(conn_->Executor(), [this, pc = std::move(last_)]() mutable { enqueue(std::move(pc)); });
    if (!queue_.WaitOut(seq)) broken_ = true;
  }

  // Appends n bytes of f from off to the body (see internal::SendFileRange).
  bool AddFile(std::shared_ptr<HttpFile> f, int64_t off, int64_t n) {
    if (!f || taken_ || broken_ || queue_.Failed()) return false;
    if (!(headerWritten_ ? has_[kContentType] : hdr_.Has("Content-Type"))) return false;  // nothing to sniff from
    queue_.CountAsFiles();
    if (!headerWritten_) WriteHeader(200);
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

 private:
  // The answer is over: the writer lets go of the connection and of what the
  // answer held, and returns the connection.
  std::shared_ptr<Conn> letGo() {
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

  void endAnswer(bool ok) {
    const bool closeAfter = closeAfter_, cutAfter = cutAfter_;
    letGo()->AnswerDone(ok, closeAfter, cutAfter);  // this writer may be gone after
  }

  // On the I/O thread: a flush joins the queue.
  void enqueue(std::unique_ptr<Piece> pc) {
    if (queue_.Failed()) {
      queue_.Done(*pc);
      return;
    }
    queue_.Push(std::move(pc));
    pump();
  }

  // Writes the queue in order, one write at a time: the memory parts of a
  // piece in one gather write, a file part a chunk at a time, read when the
  // last chunk is out. The answer ends when the queue is out after Finish.
  void pump() {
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
          conn_->closeNow();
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

  void writeQueued() {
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

  // A file part of a regular file: by sendfile, as the socket takes it.
  void sendFile(FilePart& fp) {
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

  // No room for a file chunk or a file answer's piece now (file answers of
  // other connections hold it): the pump goes on once some is given back
  // (seen: AnswerQueue::FileRoomSeen before the room was asked for).
  void waitChunkRoom(uint64_t seen) {
    writing_ = true;
    AnswerQueue::WhenFileRoom(seen, [this, c = conn_] {
      asio::post(c->Executor(), [this, c] {
        writing_ = false;
        if (c->closed_) {
          ioFailed();
          return;
        }
        pump();
      });
    });
  }

  // A write failed (peer gone, write time-out, server closed): what is queued
  // is dropped, and the answer ends now when it was finished.
  void ioFailed() {
    queue_.Fail();
    chunk_.reset();
    if (finishing_) {
      finishing_ = false;
      letGo()->AnswerDone(false, true, true);
    }
  }

  // The answer is complete: its framing decided (a body written whole gets
  // its Content-Length), the rest of it into out.
  void completeLast(Pending& out) {
    if (!headerWritten_) WriteHeader(200);
    if (!headSent_ && !prepared_ && declared_ < 0 && bodyAllowedForStatus(status_) && !has_[kTransferEncoding] &&
        !(head_ && written_ == 0)) {
      declared_ = written_;
      const size_t n = decimal(lengthText_, written_);
      setField(kContentLength, std::string_view(lengthText_, n));
    }
    frame(out, true);
    bool shortAnswer = !head_ && declared_ >= 0 && written_ < declared_ && bodyAllowedForStatus(status_);
    cutAfter_ = cut_ || shortAnswer;
  }

  // The prepared wire text with this second's Date, and its body.
  void appendPrepared(Pending& out) {
    headSent_ = true;
    const std::string& d = dateNow();
    dateLen_ = std::min(d.size(), sizeof date_);
    std::memcpy(date_, d.data(), dateLen_);
    out.parts.emplace_back(asio::const_buffer(prepared_->head_.data(), prepared_->head_.size()));
    out.parts.emplace_back(asio::const_buffer(date_, dateLen_));
    out.parts.emplace_back(asio::const_buffer(prepared_->tail_.data(), prepared_->tail_.size()));
    out.parts.emplace_back(prepared_->body_);
  }

  std::pair<size_t, Error> add(const uint8_t* p, size_t n, const SharedBytes* shared) {
    if (onIo_ && conn_) conn_->onIo();  // a handler on the I/O thread writes there
    if (taken_ || broken_ || queue_.Failed()) return {0, errConnLost};
    if (!headerWritten_) WriteHeader(200);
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

  // The whole declared body is written: its last bytes wait for the
  // handler's return, after its places in the handler bounds are given back.
  bool declaredAll() const { return declared_ >= 0 && written_ >= declared_; }

  // The next write of the answer into out: the head while it is not sent,
  // and the body written since, framed. The body's bytes stay where add put
  // them (its text becomes out's), so that nothing is copied again.
  void frame(Pending& out, bool last) {
    out.clear();
    std::swap(out.text, body_.text);
    if (!headSent_) {
      if (prepared_) {
        appendPrepared(out);
      } else {
        buildHead(out);
      }
    }
    appendBody(out, last);
  }

  // The status line and the header in wire form, written into out's text: the
  // handler's fields as WriteHeader found them, with those the writer decides
  // in their places.
  void buildHead(Pending& out) {
    headSent_ = true;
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

  void appendBody(Pending& out, bool last) {
    if (chunked_) {
      if (buffered_ + fileBuffered_ > 0) {
        char size[32];
        const int n =
            snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(buffered_ + fileBuffered_));
        out.addText(std::string_view(size, static_cast<size_t>(n)));
        for (auto& s : body_.parts) out.parts.emplace_back(std::move(s));
        out.addText("\r\n");
      }
      if (last && !cut_) out.addText("0\r\n\r\n");
    } else {
      for (auto& s : body_.parts) out.parts.emplace_back(std::move(s));
    }
    body_.parts.clear();
    buffered_ = 0;
    fileBuffered_ = 0;
  }

  // The fields the writer decides itself, in the order of the header's keys.
  enum Field { kConnection, kContentLength, kContentType, kDate, kTransferEncoding, kFields };
  static constexpr std::string_view kFieldNames[kFields] = {"Connection", "Content-Length", "Content-Type", "Date",
                                                            "Transfer-Encoding"};

  // The handler's header as WriteHeader found it, in wire form into fields_,
  // with where each of the writer's fields stands in it (present or not);
  // the first Content-Length value, if any.
  const std::string* takeFields() {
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
  void clearFields() {
    fields_.clear();
    for (int f = 0; f < kFields; f++) {
      at_[f] = end_[f] = 0;
      has_[f] = false;
      gen_[f] = {};
    }
    connClose_ = false;
  }
  // The field is sent with this one value (which must outlive the head's
  // writing), or not at all.
  void setField(Field f, std::string_view v) {
    has_[f] = true;
    gen_[f] = v.data() ? v : std::string_view("", 0);
  }
  void dropField(Field f) {
    has_[f] = false;
    gen_[f] = {};
  }

  // v >= 0 in decimal into to (room for 20 digits); its length.
  static size_t decimal(char* to, int64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (size_t i = 0; i < n; i++) to[i] = tmp[n - 1 - i];
    return n;
  }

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
  std::unique_ptr<Piece> newPiece() {
    std::unique_ptr<Piece> pc = spares_.take();
    return pc ? std::move(pc) : std::make_unique<Piece>();
  }

  // From a handler task: queues what is buffered on the connection and goes
  // on while the answer's bounds allow; beyond them waits until the answer's
  // earlier flushes are out, and, when it still does not fit, until this one
  // is out too.
  void sendNow(bool last) {
    std::unique_ptr<Piece> pc = newPiece();
    frame(pc->p, last);
    const int64_t n = static_cast<int64_t>(sizeof(Piece)) + pc->p.bytes();
    const AnswerQueue::Fit fit = queue_.Reserve(*pc, n, queued_);
    if (fit == AnswerQueue::Fit::failed) {
      broken_ = true;
      return;
    }
    const uint64_t seq = queue_.Number(*pc);
    // The connection holds its writer until the answer ends, which is after
    // this piece (posts to one I/O thread run in order).
    asio::post(conn_->Executor(), [this, pc = std::move(pc)]() mutable { enqueue(std::move(pc)); });
    if (fit == AnswerQueue::Fit::counted) return;
    if (!queue_.WaitOut(seq)) broken_ = true;
  }

  static constexpr size_t kFlushAt = 64 * 1024;
  static constexpr int64_t kFileChunk = 64 * 1024;

  std::shared_ptr<Conn> conn_;
  Header::Spare hdrSpare_;  // the entries of earlier answers' headers, for hdr_'s
  Header hdr_;
  // The header as sent (see takeFields) and the writer's own fields in it.
  std::string fields_;
  size_t at_[kFields] = {};
  size_t end_[kFields] = {};
  bool has_[kFields] = {};
  std::string_view gen_[kFields];  // a value of the writer's, when data() is set
  bool connClose_ = false;         // the handler's Connection says close
  char lengthText_[24] = {};       // the Content-Length the writer sets
  static constexpr size_t kKeptFields = 4096;
  int status_ = 200;
  bool headerWritten_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool head_ = false;
  bool http10_ = false;
  bool closeAfter_ = false;
  bool onIo_ = false;
  bool cut_ = false;
  bool broken_ = false;
  bool taken_ = false;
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
  bool cutAfter_ = false;
  bool queued_ = true;  // flushes are queued (else each waits until out)

  // Between the handler's task and the I/O thread.
  AnswerQueue queue_;

  // The I/O thread's.
  bool writing_ = false;
  bool finishing_ = false;  // Finish came: the answer ends when q_ is out
  std::vector<asio::const_buffer> ioBufs_;
  std::unique_ptr<uint8_t[]> chunk_;  // a file part's chunk in flight (not by sendfile)
  // The rest of the answer, made and counted by Seal on the handler's task.
  std::unique_ptr<Piece> last_;
  bool sealed_ = false;
  // Pieces kept for this writer's next flushes: the task's (and, once the
  // handler returned, the I/O thread's), and those the I/O thread wrote out
  // while the task still ran, which join them when the answer ends.
  Spares spares_;
  Spares ioSpares_;
};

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

// A handler that streams the body starts now; its reads pull the body from
// the connection (no server body limit: the handler bounds it).
void Conn::startStreamed() {
  stopTimer();
  auto& m = parser_->get();
  continuePending_ = m.version() >= 11 && beast::iequals(m[bhttp::field::expect], "100-continue") &&
                     !parser_->is_done();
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

  bool nonBlocking = false;
  if (!streamed) {
    auto ask = [&] { nonBlocking = h->NonBlocking(req); };
    Recover(std::ref(ask));
  }
  noDelayWanted_ = true;  // unless a bound refuses it below (answerBusy)
  if (nonBlocking) {
    w.SetOnIo(true);
    serveRequest(w, *h, req);
    h.reset();
    w.Finish();
    return;
  }
  HandlerTasks::Job job;
  auto ask = [&] { job.reserved = h->Reserved(req); };
  Recover(std::ref(ask));
  job.streams = streamed && !job.reserved;
  if (!exemptPeer) job.peer = peerKey_;
  // A handler that reads its body from the connection flushes as before.
  w.SetQueued(!streamed);
  // The job holds plain pointers (no allocation per request for them): the
  // connection and its writer hold each other until the answer ends, which
  // is after the job's then; and neither changes its request, writer or
  // handler meanwhile.
  taskHandler_ = std::move(h);
  job.fn = [c = this] {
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
    case HandlerTasks::Admit::started:
      break;
    case HandlerTasks::Admit::queued:
      queueDeadline(ticket);
      break;
    case HandlerTasks::Admit::busy:
      answerBusy("the server is busy");
      break;
    case HandlerTasks::Admit::peerBusy:
      answerBusy("too many requests from one address");
      break;
    case HandlerTasks::Admit::streamsBusy:
      answerBusy("too many uploads at once");
      break;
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

// ---------------------------------------------------------------------------

void GoHttpServ::Impl::accept(tcp::acceptor* a) {
  a->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), a](boost::system::error_code ec) {
    if (ec) {
      self->acceptLater(a);
      return;
    }
    self->acceptRound(a);
  });
}

void GoHttpServ::Impl::acceptRound(tcp::acceptor* a) {
  if (closed.load(std::memory_order_relaxed)) return;
  // What the queue holds, a round at a time: a flood of connecting clients
  // must not keep the thread from the reads of those it took already, so the
  // next round waits behind the work queued meanwhile. A connection stays on
  // the thread that took it (every thread takes from the one listen queue
  // when it is free), so its start is no hand-over to another thread; and
  // one that a bound refuses costs its accept and its close, nothing else.
  for (int n = 0; n < kAcceptsPerRound; n++) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(a->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        accept(a);
        return;
      }
      // Gone before it was taken, or a signal: the next one.
      if (e == ECONNABORTED || e == EPROTO || e == EINTR) continue;
      acceptLater(a);
      return;
    }
    PeerOf peer = peerOf(sa, len);
    bool exempt = false;
    {
      std::lock_guard lk(mu);
      if (closed) {
        ::close(fd);
        return;
      }
      if (!admit(peer, &exempt)) {
        ::close(fd);
        continue;
      }
    }
    tcp::socket s(a->get_executor());
    boost::system::error_code ec;
    s.assign(peer.ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lk(mu);
      uncount(peer.key, true, !exempt);
      continue;
    }
    auto c = std::make_shared<Conn>(shared_from_this(), std::move(s), std::move(peer));
    {
      std::lock_guard lk(mu);
      if (closed) {
        uncount(c->PeerKey(), true, !exempt);
        return;  // c closes its socket as it goes
      }
      enter(c, exempt);
    }
    c->Start();
  }
  asio::post(a->get_executor(), [self = shared_from_this(), a] { self->acceptRound(a); });
}

// Out of descriptors and the like: tries again shortly.
void GoHttpServ::Impl::acceptLater(tcp::acceptor* a) {
  auto t = std::make_shared<asio::steady_timer>(a->get_executor(), std::chrono::milliseconds(10));
  t->async_wait([self = shared_from_this(), a, t](boost::system::error_code) {
    std::lock_guard lk(self->mu);
    if (!self->closed) self->accept(a);
  });
}

bool GoHttpServ::Impl::admit(const PeerOf& peer, bool* exempt) {
  *exempt = peer.loopback || trusted.count(peer.ip) > 0;
  if (!*exempt && maxPerPeer > 0) {
    auto it = perPeer.find(peer.key);
    if (it != perPeer.end() && it->second >= maxPerPeer) {
      internal::NoteConnRefusal("connection refused: too many from one address", peer.ip);
      return false;
    }
  }
  if (g_conns.load(std::memory_order_relaxed) >= connCap()) {
    // Room is made by closing the connection idle the longest, as kept-alive
    // ones are the cheapest to lose; without one the new one is refused.
    std::shared_ptr<Conn> oldest;
    int64_t since = 0;
    for (Conn* o = conns; o; o = o->tableNext) {
      int64_t t = o->IdleSince();
      if (t != 0 && (since == 0 || t < since)) {
        since = t;
        oldest = o->inTable;
      }
    }
    if (!oldest) {
      internal::NoteConnRefusal("connection refused: the connection bound is reached", peer.ip);
      return false;
    }
    internal::NoteConnRefusal("idle connection closed: the connection bound is reached", oldest->PeerIp());
    oldest->Evict();
  }
  g_conns.fetch_add(1, std::memory_order_relaxed);
  if (!*exempt) perPeer[peer.key]++;
  return true;
}

void GoHttpServ::Impl::enter(const std::shared_ptr<Conn>& c, bool exempt) {
  c->inTable = c;
  c->tableNext = conns;
  if (conns) conns->tablePrev = c.get();
  conns = c.get();
  c->exemptPeer = exempt;
  c->counted = true;
  c->countedPeer = !exempt;
}

std::shared_ptr<Conn> GoHttpServ::Impl::leave(Conn& c) {
  if (!c.inTable) return nullptr;
  if (c.tablePrev) {
    c.tablePrev->tableNext = c.tableNext;
  } else {
    conns = c.tableNext;
  }
  if (c.tableNext) c.tableNext->tablePrev = c.tablePrev;
  c.tablePrev = c.tableNext = nullptr;
  return std::move(c.inTable);
}

void GoHttpServ::Impl::remove(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  uncount(c->PeerKey(), std::exchange(c->counted, false), std::exchange(c->countedPeer, false));
}

std::shared_ptr<void> GoHttpServ::Impl::handOver(const std::shared_ptr<Conn>& c) {
  // What a taken connection holds in the counts, until its owner lets go.
  struct counts {
    std::shared_ptr<GoHttpServ::Impl> srv;
    std::string peer;
    bool counted, countedPeer;
    ~counts() {
      std::lock_guard lk(srv->mu);
      srv->uncount(peer, counted, countedPeer);
    }
  };
  std::shared_ptr<Conn> entry;  // let go after the lock
  std::lock_guard lk(mu);
  entry = leave(*c);
  // (Made in place: a copy would uncount as it goes.)
  return std::shared_ptr<counts>(
      new counts{shared_from_this(), c->PeerKey(), std::exchange(c->counted, false), std::exchange(c->countedPeer, false)});
}

void GoHttpServ::Impl::uncount(const std::string& peer, bool counted, bool countedPeer) {
  if (counted) g_conns.fetch_sub(1, std::memory_order_relaxed);
  if (countedPeer) {
    auto it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second <= 0) perPeer.erase(it);
  }
}

void SetHttpMaxConns(int64_t n) { g_connCap.store(n > 0 ? n : 0); }
int64_t HttpMaxConns() { return connCap(); }
int64_t HttpConns() { return g_conns.load(); }
std::string internal::PeerBoundKey(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // A peer of IPv6 has at least a /64 of its own to pick addresses from.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}
int64_t internal::StreamBuffersMade() { return g_streamBuffers.load(std::memory_order_relaxed); }
int64_t internal::FileTurnsReadOnTasks() { return g_fileTurnsRead.load(std::memory_order_relaxed); }
int64_t internal::HeadBuffersHeld() { return g_headBuffersHeld.load(std::memory_order_relaxed); }
void SetHttpBodyBudget(int64_t bytes) { g_bodyBudget.store(bytes > 0 ? bytes : std::numeric_limits<int64_t>::max()); }
int64_t HttpBodyBytesHeld() { return g_bodyHeld.load(); }

GoHttpServ::GoHttpServ(std::string addr, HandlerPtr handler)
    : Addr(std::move(addr)), Handler(std::move(handler)), impl_(std::make_shared<Impl>()) {}

GoHttpServ::~GoHttpServ() { (void)Close(); }  // never fails

std::string GoHttpServ::ListenAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listenAddr;
}

Error GoHttpServ::Listen(const std::string& network) {
  connCap();  // raises the descriptor limit before the first listener
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("listen " + network + ": unknown network " + network);
  }
  std::string host, port;
  size_t colon = Addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen " + network + " " + Addr + ": missing port in address");
  host = Addr.substr(0, colon);
  port = Addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  auto& io = ioPool().First();
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(network == "tcp4" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver res(io);
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    auto results = network == "tcp4"   ? res.resolve(tcp::v4(), host, port, flags, ec)
                   : network == "tcp6" ? res.resolve(tcp::v6(), host, port, flags, ec)
                                       : res.resolve(host, port, flags, ec);
    if (ec || results.empty()) {
      return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec ? ec.message() : "no address"));
    }
    ep = results.begin()->endpoint();
  }
  char* end = nullptr;
  long pn = std::strtol(port.c_str(), &end, 10);
  if (!end || *end || pn < 0 || pn > 65535) return Error::New("listen " + network + " " + Addr + ": invalid port");
  ep.port(static_cast<unsigned short>(pn));
  auto acc = std::make_unique<tcp::acceptor>(io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && network == "tcp") acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(listenBacklog(), ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  auto local = acc->local_endpoint(ec);
  // Every thread's acceptor is given a descriptor of the queue, so that each
  // one's close takes its own registration out of its thread's poller (a
  // queue closed in one descriptor stays open in the others).
  const int queue = acc->release(ec);
  if (ec) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  for (size_t i = 0; i < ioPool().Size(); i++) {
    const int fd = i == 0 ? queue : ::dup(queue);
    if (fd < 0) break;  // fewer acceptors: still serves
    auto a = std::make_unique<tcp::acceptor>(ioPool().At(i));
    a->assign(ep.protocol(), fd, ec);
    if (!ec) a->non_blocking(true, ec);
    if (ec) {
      ::close(fd);
      if (i == 0) return Error::New("listen " + network + " " + Addr + ": " + lowerFirst(ec.message()));
      break;
    }
    accs.push_back(std::move(a));
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return ErrServerClosed;
  impl_->acceptors = std::move(accs);
  impl_->listenAddr = endpointText(local);
  port_.store(local.port());
  return Error();
}

Error GoHttpServ::Serve() {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) return ErrServerClosed;
    if (impl->acceptors.empty()) return Error::New("http: Serve called before Listen");
    if (impl->serving) return Error::New("http: Serve called twice");
    impl->serving = true;
    impl->handler = Handler;
    impl->readTimeout = ReadTimeout;
    impl->writeTimeout = WriteTimeout;
    impl->headerTimeout = ReadHeaderTimeout;
    impl->idleTimeout = IdleTimeout;
    impl->minRate = MinBodyRate;
    impl->rateWindow = MinBodyRateWindow;
    impl->maxHeader = MaxHeaderBytes;
    impl->maxBody = MaxBodyBytes;
    impl->maxPerPeer = MaxConnsPerPeer;
    impl->trusted = std::set<std::string>(TrustedProxies.begin(), TrustedProxies.end());
  }
  for (auto& a : impl->acceptors) asio::post(a->get_executor(), [impl, a = a.get()] { impl->accept(a); });
  std::unique_lock lk(impl->mu);
  impl->cv.wait(lk, [&] { return impl->closed.load(); });
  return ErrServerClosed;
}

Error GoHttpServ::ServeHttp(const std::string& network) {
  Error err = Listen(network);
  if (err) return err;
  return Serve();
}

Error GoHttpServ::Close() { return stop(false); }

Error GoHttpServ::Shutdown() { return stop(true); }

Error GoHttpServ::stop(bool gentle) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) return Error();
    impl->closed = true;
    while (impl->conns) conns.push_back(impl->leave(*impl->conns));
    impl->cv.notify_all();
  }
  // Each acceptor closes on its own thread; the port is free once all did.
  for (size_t i = 0; i < impl->acceptors.size(); i++) {
    auto& a = impl->acceptors[i];
    boost::system::error_code ec;
    if (ioPool().At(i).get_executor().running_in_this_thread()) {
      a->close(ec);
      continue;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(a->get_executor(), [&] {
      boost::system::error_code cec;
      a->close(cec);
      std::lock_guard lk(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
  for (auto& c : conns) {
    if (gentle) {
      c->StopWhenIdle();
    } else {
      c->Abort();
    }
  }
  return Error();
}

std::shared_ptr<GoHttpServ> NewGoHttpServ(std::string addr, HandlerPtr handler) {
  return std::make_shared<GoHttpServ>(std::move(addr), std::move(handler));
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
