#pragma once
// The process-wide bounds of HTTP serving and the gauges beside them: I/O
// threads, connections, handler tasks, buffered bodies and answers waiting
// for their peers. Settings are made before serving (or between servers);
// the gauges are read from any thread. The server and the units beneath it
// (the I/O pool, the handler tasks, the answer queue) share them here.
#include <cstdint>
#include <utility>

#include "base/time.h"

namespace ephgate::net {

// Sets the number of I/O threads of the process-wide pool; effective only
// before the first server starts (default: the CPUs the process may run on,
// by its affinity mask and a cgroup CPU quota). HttpIoThreads is the pool's
// size once it started (before: what was set, or 0).
void SetHttpIoThreads(int n);
int HttpIoThreads();

// The process-wide bound on accepted connections of all servers. By default
// the descriptor limit (raised to the hard limit at the first accept) less a
// reserve of 256 for the service's own files and sockets. At the bound the
// connection idle the longest makes room; without an idle one a new
// connection is closed at once. n <= 0 goes back to the default.
void SetHttpMaxConns(int64_t n);
int64_t HttpMaxConns();
// Accepted connections of all servers now.
int64_t HttpConns();

// The process-wide pool of tasks that run blocking handlers: at most maxTasks
// run (default 256) and at most maxQueued wait for one (default 1024); a
// request beyond gets 503 and its connection closes.
void SetHttpHandlerTasks(int maxTasks, int maxQueued);
// Tasks of that pool now (idle ones included) and handlers waiting.
std::pair<int, int> HttpHandlerTasksLoad();

// Bounds inside that pool, so that no peer and no kind of request holds all
// of it. Beyond the first two a request gets 503 at once; one that waited
// queueWait for a task gets 503. Each 503 closes the connection.
struct HttpHandlerBounds {
  // Handlers that read the body as it arrives (uploads), running or waiting;
  // reserved ones (control requests) are not counted.
  int streaming = 64;
  // Handlers of one peer address (of an IPv6 peer: its /64), running or
  // waiting; loopback peers and a server's TrustedProxies are not counted
  // (0: any number).
  int perPeer = 32;
  // Tasks that only reserved requests may take (see Handler::Reserved), so
  // that an operator is served while the rest of the pool is full; at most
  // the pool less one.
  int reserve = 16;
  Duration queueWait = Second * 30;
};
void SetHttpHandlerBounds(const HttpHandlerBounds& b);
HttpHandlerBounds HttpHandlerBoundsNow();

// The process-wide bound on the bytes of request bodies buffered for handlers
// that get them whole (default 256 MiB; 0: none). A body whose bytes would
// pass it gets 503 and its connection closes: waiting would hold the
// connection and let a few stalled senders keep every other body out.
void SetHttpBodyBudget(int64_t bytes);
// The bytes counted against that bound now.
int64_t HttpBodyBytesHeld();

// Answers of handler tasks are written out by the connections' I/O threads,
// so that a peer that does not read holds no task: a handler's flushes are
// queued on its connection in order and the task goes on (and is given back
// when the handler returns) while at most perAnswer bytes of that answer and
// budget bytes of all answers wait for their peers, one peer address (of an
// IPv6 peer: its /64; loopback peers and a server's TrustedProxies are not
// counted) holding at most an eighth of the budget. Every byte a handler
// writes counts, what it left when it returned too. A flush beyond any of
// them waits, as before, until the answer's earlier flushes are out, and one
// that still does not fit until it is out itself. The write time-out bounds
// every wait. File answers (the file server's) count apart, within perAnswer
// each and files in all (the same share per address): a regular file goes
// out by sendfile and holds nothing but its answer's head; a file sendfile
// cannot send is read a chunk at a time, and a chunk waits for room. Bounds
// <= 0 go back to their defaults (1 MiB, 64 MiB, 16 MiB).
struct HttpAnswerBounds {
  int64_t perAnswer = 1024 * 1024;
  int64_t budget = int64_t(64) * 1024 * 1024;
  int64_t files = int64_t(16) * 1024 * 1024;
};
void SetHttpAnswerBounds(const HttpAnswerBounds& b);
HttpAnswerBounds HttpAnswerBoundsNow();
// The answer bytes waiting for their peers now: of handler tasks' answers,
// and of file answers.
int64_t HttpAnswerBytesHeld();
int64_t HttpFileAnswerBytesHeld();

}  // namespace ephgate::net
