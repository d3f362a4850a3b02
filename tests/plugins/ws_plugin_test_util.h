#pragma once
// Helpers of the WebSocket plugin tests: the process's handler table served
// on 127.0.0.1, python3-websockets clients, status pages read back as JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/http/go_mux.h"
#include "net/http/request.h"
#include "net/http/response_recorder.h"
#include "net/http/test_util.h"
#include "net/ws/conn.h"
#include "net/ws/peer.h"
#include "plugin/plg_http_rec.h"
#include "plugins/json_value.h"
#include "tasks/monitor_center.h"
#include "tasks/poll_until.h"
#include "tasks/subscribe_center.h"
#include "value/super/super_value.h"

namespace wsplugtest {

using namespace ephgate;
using pluginstest::JSON;
using testutil::PollUntil;
using wstest::PyPeer;

// As an Origin argument: the Origin of the URL's own host:port.
inline constexpr const char* kSameOrigin = "same";

inline std::string originArg(const std::string& url, const std::string& origin) {
  if (origin == kSameOrigin) return net::WsOriginFromURL(url);
  return origin.empty() ? "-" : origin;
}

// A path of its own for each use, so tests never share a registration.
inline std::string FreshPath(const std::string& stem) {
  static std::atomic<int> n{0};
  return Sprintf("/%s-%d-%d", stem, int(::getpid()), n.fetch_add(1));
}

// The process's handler table behind an HTTP server on a free port.
struct TableServer {
  TableServer() : srv((net::CheckDefaultHttpServeMux(), nullptr)) {}
  std::string WsUrl(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(srv.port) + path; }
  net::testing::TestServer srv;
};

// A python client on url with the Origin (empty: none); true when it opened.
inline bool OpenClient(PyPeer& p, const std::string& url, const std::string& origin = kSameOrigin) {
  if (!p.Start(wstest::kClientScript, {url, originArg(url, origin)})) return false;
  std::string line;
  if (!p.WaitLine([](const std::string& l) { return l == "OPEN" || l.rfind("STATUS ", 0) == 0; }, &line)) return false;
  return line == "OPEN";
}
// The status a refused upgrade got; 0 when it opened or nothing came.
inline int RefusedStatus(const std::string& url, const std::string& origin = kSameOrigin) {
  PyPeer p;
  if (!p.Start(wstest::kClientScript, {url, originArg(url, origin)})) return 0;
  std::string line;
  if (!p.WaitLine([](const std::string& l) { return l == "OPEN" || l.rfind("STATUS ", 0) == 0; }, &line)) return 0;
  return line == "OPEN" ? 0 : std::atoi(line.c_str() + 7);
}

// Sends one JSON message text from the client.
inline bool SendJSON(PyPeer& p, const std::string& json) {
  value::SuperValue s = value::NewSVObject();
  s.SetKeyString("s", json);
  // The client takes a JSON string literal: the compact form of the text.
  std::string lit = s.AsJSONString(true);
  lit = lit.substr(lit.find(':') + 1);
  lit.pop_back();
  return p.Send("SEND " + lit);
}

// The texts the client received, in order (each the frame's text).
inline std::vector<std::string> RawReceived(PyPeer& p) {
  std::vector<std::string> out;
  for (const auto& l : p.LinesWith("RECV ")) {
    auto [sv, err] = value::NewSVFromBuf("{\"s\":" + l + "}");
    out.push_back(err ? "<bad line>" : sv.StringByName("s"));
  }
  return out;
}
// As RawReceived with JSON objects in their compact form ({"k":1}), so
// that tests can look for pieces whatever the sender's layout.
inline std::vector<std::string> Received(PyPeer& p) {
  std::vector<std::string> out;
  for (auto& t : RawReceived(p)) {
    auto [sv, err] = value::NewSVFromBuf(t);
    out.push_back(!err && (sv.IsObject() || sv.IsArray()) ? sv.AsJSONString(true) : t);
  }
  return out;
}
// The answer of a hook parsed as JSON.
inline value::SuperValue AnswerJSON(const std::string& body) {
  auto [sv, err] = value::NewSVFromBuf(body);
  return err ? value::SuperValue() : sv;
}
// Waits until a received text contains part; the text, or "" on time-out.
inline std::string WaitReceived(PyPeer& p, const std::string& part, int ms = 10000) {
  std::string found;
  PollUntil(
      [&] {
        for (const auto& t : Received(p))
          if (t.find(part) != std::string::npos) {
            found = t;
            return true;
          }
        return false;
      },
      ms);
  return found;
}

// The JSON object shown by a status page (the record the page carries).
inline value::SuperValue PageJSON(const std::string& page) {
  const std::string mark = "var confJson = ";
  const size_t at = page.find(mark);
  if (at == std::string::npos) return {};
  const size_t end = page.find(";\n", at);
  auto [wrap, err] = value::NewSVFromBuf("{\"s\":" + page.substr(at + mark.size(), end - at - mark.size()) + "}");
  if (err) return {};
  auto [obj, err2] = value::NewSVFromBuf(wrap.StringByName("s"));
  return err2 ? value::SuperValue() : obj;
}

// Runs a hook with a request for target and returns the answer's body.
template <class Hook>
std::string CallHook(const std::string& target, Hook&& hook) {
  auto req = net::NewRequest("GET", target);
  net::ResponseRecorder w;
  plugin::PlgHttpRec rec(&w, req.get());
  hook(rec);
  return w.Body();
}

// Records what a plugin subscriber receives. The records live as long as
// the subscription's callback, which may run after the test has moved on.
struct Recorder {
  struct Got {
    Any sender, data, tag;
  };
  struct Data {
    std::mutex mu;
    std::vector<Got> got;
  };
  std::shared_ptr<Data> d = std::make_shared<Data>();
  tasks::SubscribeCallBack cb() {
    return [d = d](const Any& sender, const std::string&, const Any&, const Any& data, const Any& tag, bool&) {
      std::lock_guard<std::mutex> lk(d->mu);
      d->got.push_back({sender, data, tag});
      return true;
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(d->mu);
    return d->got.size();
  }
};

inline int64_t MonitorCount() { return tasks::DefaultMonitorCenter()->recMap.Count(); }

}  // namespace wsplugtest
