// The head of an answer a handler writes, byte for byte: the status line, the
// handler's fields in key order with the server's own (length, type, Date,
// framing, Connection) in their places, for each form of request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "net/http/server.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

using testing::Exchange;
using testing::TestServer;

// The answers with every Date value that has the HTTP date form blanked.
std::string withoutDates(const std::string& a) {
  static const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(a, date, "\r\nDate: *\r\n");
}

void serve(ResponseWriter& w, Request& r) {
  const std::string& p = r.URL.Path;
  Header& h = w.Headers();
  auto write = [&](std::string_view s) { w.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  if (p == "/reason") {
    w.WriteHeader(299);
    write("x");
  } else if (p == "/fields") {
    h.Set("Etag", "\"e\"");
    h.Set("accept-ranges", "bytes");
    h.Add("X-Multi", "a");
    h.Add("X-Multi", "b");
    h.Set("X-Broken", "a\r\nb");
    h.RawSet("lower-raw", {"kept as set"});
    w.WriteHeader(200);
    h.Set("X-Late", "not sent");
    write("{}");
  } else if (p == "/html") {
    write("<html><b>hi</b></html>");
  } else if (p == "/close") {
    h.Set("Connection", "close");
    write("bye");
  } else if (p == "/declared") {
    h.Set("Content-Length", "4");
    h.Set("Content-Type", "application/x-test");
    write("abcd");
  } else if (p == "/nocontent") {
    h.Set("Content-Length", "5");
    h.Set("Transfer-Encoding", "chunked");
    w.WriteHeader(204);
  } else if (p == "/notmodified") {
    h.Set("Content-Length", "5");
    w.WriteHeader(304);
  } else if (p == "/badlength") {
    h.Set("Content-Length", "12x");
    write("abc");
  } else if (p == "/end") {
    write("end");
  }
}

TEST(HttpServerWire, HeadBytesTable) {
  const std::string end = "GET /end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string endAnswer =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: *\r\n\r\nend";
  struct Case {
    const char* name;
    std::string req;  // followed by a request the connection answers next when kept alive
    std::string want;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"status without a reason", "GET /reason HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 299 status code 299\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
       "*\r\n\r\nx",
       true},
      {"the handler's fields around the server's", "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: *\r\nEtag: \"e\"\r\nX-Broken: a  b\r\nX-Multi: a\r\nX-Multi: b\r\nlower-raw: kept as set\r\n\r\n{}",
       true},
      {"a sniffed type", "GET /html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nContent-Type: text/html; charset=utf-8\r\nDate: *\r\n\r\n"
       "<html><b>hi</b></html>",
       true},
      {"Connection: close from the handler", "GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: *\r\n\r\nbye",
       false},
      {"HEAD with a declared length", "HEAD /declared HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: application/x-test\r\nDate: *\r\n\r\n", true},
      {"HEAD of a body written whole", "HEAD /html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nContent-Type: text/html; charset=utf-8\r\nDate: *\r\n\r\n", true},
      {"HEAD of nothing written", "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n",
       true},
      {"204 drops the framing", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n", true},
      {"304 keeps the length", "GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nDate: *\r\n\r\n", true},
      {"a declared length that is no number", "GET /badlength HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\n\r\nabc", true},
      {"HTTP/1.0", "GET /declared HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 4\r\nContent-Type: application/x-test\r\n"
       "Date: *\r\n\r\nabcd",
       false},
      {"HTTP/1.0 keep-alive", "GET /declared HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\nContent-Type: application/x-test\r\n"
       "Date: *\r\n\r\nabcd",
       true},
  };
  for (const auto& handler : {MakeHandler(serve), NonBlockingHandler(serve)}) {
    TestServer s(handler);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Twice on one connection: an answer after another is written the same.
      const std::string got = withoutDates(Exchange(s.port, c.req + c.req + end, 10000));
      EXPECT_EQ(got, c.kept ? c.want + c.want + endAnswer : c.want);
    }
  }
}

// Answers of every size and framing in a row on one connection, each with
// its own bytes: nothing of an earlier answer's head, body or framing shows
// in a later one (the writer reuses its buffers from answer to answer).
TEST(HttpServerWire, AnswersInARowKeepTheirOwnBytes) {
  // /chunks?s=a,b,..&k=K writes parts of those sizes, flushing after each but
  // the last; /whole?s=n&k=K writes n bytes at once. Bytes depend on K.
  auto body = [](size_t n, int k, size_t from) {
    std::string b(n, ' ');
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>('a' + (from + i + static_cast<size_t>(k) * 7) % 26);
    return b;
  };
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    const int k = std::stoi(r.Query().Get("k"));
    std::vector<size_t> sizes;
    const std::string list = r.Query().Get("s");
    for (std::string_view s = list; !s.empty();) {
      const size_t c = s.find(',');
      sizes.push_back(std::stoul(std::string(s.substr(0, c))));
      s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    }
    if (r.URL.Path == "/whole") w.Headers().Set("X-Whole", std::to_string(k));
    size_t from = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      w.WriteString(body(sizes[i], k, from));
      from += sizes[i];
      if (r.URL.Path == "/chunks" && i + 1 < sizes.size()) w.Flush();
    }
  });
  TestServer s(h);
  struct Req {
    std::string path;
    std::vector<size_t> sizes;
  };
  const std::vector<Req> reqs = {
      {"/chunks", {3, 5000, 7}}, {"/whole", {10}},       {"/whole", {6000}},          {"/chunks", {1, 1}},
      {"/whole", {2}},           {"/chunks", {9000, 2}}, {"/whole", {100, 30000, 5}}, {"/whole", {1}},
  };
  std::string send, want;
  for (size_t i = 0; i < reqs.size(); i++) {
    const Req& q = reqs[i];
    const int k = static_cast<int>(i);
    std::string list;
    for (size_t n : q.sizes) list += (list.empty() ? "" : ",") + std::to_string(n);
    const bool last = i + 1 == reqs.size();
    send += "GET " + q.path + "?k=" + std::to_string(k) + "&s=" + list + " HTTP/1.1\r\nHost: x\r\n" +
            (last ? "Connection: close\r\n" : "") + "\r\n";
    const std::string conn = last ? "Connection: close\r\n" : "";
    size_t from = 0;
    if (q.path == "/chunks") {
      want += "HTTP/1.1 200 OK\r\n" + conn + "Content-Type: text/plain; charset=utf-8\r\nDate: *\r\n" +
              "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t n : q.sizes) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        want += size + body(n, k, from) + "\r\n";
        from += n;
      }
      want += "0\r\n\r\n";
    } else {
      std::string all;
      for (size_t n : q.sizes) {
        all += body(n, k, from);
        from += n;
      }
      want += "HTTP/1.1 200 OK\r\n" + conn + "Content-Length: " + std::to_string(all.size()) +
              "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nX-Whole: " + std::to_string(k) + "\r\n\r\n" +
              all;
    }
  }
  const std::string got = withoutDates(Exchange(s.port, send, 10000));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

}  // namespace
}  // namespace ephgate::net
