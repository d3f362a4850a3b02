#pragma once
// The file parts of an answer (see SendFileRange) and how the I/O thread
// sends them: from a regular file of the platform by sendfile, straight from
// the page cache to the socket, so that a download that does not read holds
// its descriptor and nothing else; from any other file a chunk at a time
// through a buffer counted apart from the answers of handler tasks. Internal
// to the sources of src/net/http.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/http/file_system.h"

namespace ephgate::net::internal {

// Body bytes still in a file: sent by the I/O thread as the peer takes them.
struct FilePart {
  std::shared_ptr<HttpFile> f;
  int64_t off = 0;
  int64_t left = 0;
  bool sought = false;  // the chunk path: f was sought to off
  int fd = -1;          // f's descriptor for sendfile (-1: the chunk path)
};

// How far SendFileSome got.
enum class FileStep {
  out,     // the part is out
  full,    // the socket takes no more now: wait until it is writable
  turn,    // the turn's bytes are out: let the thread's other work go first
  ended,   // the file has fewer bytes than the part (it shrank)
  failed,  // the socket failed
};

// While a file answer is sent (on), the socket sock takes its bytes only
// while little of what it holds is unsent (TCP_NOTSENT_LOWAT): a peer that
// does not read holds what is on its way to it and a little more, not the
// kernel's whole send buffer, so that many of them do not fill the host's
// TCP memory (whose limit delays every other connection's segments). Off
// once the answer is out: the connection's later answers, or the WebSocket
// it becomes, get the system's default again.
void BoundUnsent(int sock, bool on);

// Whether the next turn's bytes of fp (at most turn) are in the page cache,
// so that sending them does not wait for the disk (its first and last
// byte are asked: a file read in order is cached in order).
bool TurnCached(const FilePart& fp, int64_t turn);
// Reads the next turn's bytes of fp into the page cache (waiting for the
// disk: on a task, never on an I/O thread). fp does not move.
void ReadTurn(const FilePart& fp, int64_t turn);

// Sends what the non-blocking socket sock takes of fp by sendfile, at most
// turn bytes; fp moves on by what went out. A peer gone makes the send fail
// with EPIPE, and SIGPIPE, which the process ignores (as every program that
// serves must).
FileStep SendFileSome(int sock, FilePart& fp, int64_t turn);

// The chunk path: reads the next bytes of fp (at most cap) into buf; the
// bytes read, 0 when the file has no more (or failed).
size_t ReadFileChunk(FilePart& fp, uint8_t* buf, size_t cap);

}  // namespace ephgate::net::internal
