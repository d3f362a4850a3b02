#pragma once
// FileHandler: serves the files below a rooted file system: file contents
// (with conditional requests and byte ranges), a directory's index.html, or a
// listing of the directory as HTML or JSON; an accept hook sees each request
// first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "net/http/file_system.h"
#include "net/http/handler.h"

namespace ephgate::net {

using handfun = std::function<bool(ResponseWriter& w, Request& r)>;

class FileHandler : public Handler {
 public:
  int listtype = 0;       // 0: HTML listing, else JSON
  bool ListFiles = true;  // false: a directory without index.html is 404 "404 not found"
  FileSystemPtr Root;
  // False ends the request at once. It runs where the answer is made, on
  // the handler's task.
  handfun OnAcceptRequest;

  // On a handler task, always (the handler is never NonBlocking): opening
  // and stating a file may wait for a cold disk or network storage, which
  // must not hold an I/O thread and every other connection on it. A
  // regular file's bytes then go out from the I/O thread as the peer takes
  // them (the task does not wait for the peer), a turn read into the page
  // cache on a task first when it is not there.
  void ServeHTTP(ResponseWriter& w, Request& r) override;
};

std::shared_ptr<FileHandler> FileServer(FileSystemPtr root, int listtype, handfun hook);

// The content step: Last-Modified, conditional headers, Content-Type (by
// extension of name, else sniffed), single and multiple byte ranges, HEAD.
void serveContent(ResponseWriter& w, Request& r, const std::string& name, const Time& modtime,
                  const std::function<std::pair<int64_t, Error>()>& sizeFunc, HttpFile& content);
// As above with the content owned: the server then sends it from the file as
// the peer takes it, with no task waiting on the peer.
void serveContent(ResponseWriter& w, Request& r, const std::string& name, const Time& modtime,
                  const std::function<std::pair<int64_t, Error>()>& sizeFunc, const std::shared_ptr<HttpFile>& content);

// A byte range of a file.
struct httpRange {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a Range header for a file of size bytes; errors "invalid range" and
// "invalid range: failed to overlap".
std::pair<std::vector<httpRange>, Error> parseRange(std::string_view s, int64_t size);
extern const Error& errNoOverlap;

}  // namespace ephgate::net
