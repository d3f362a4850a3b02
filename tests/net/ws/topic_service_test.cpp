// The topic server on our HTTP server, with python3-websockets clients on
// 127.0.0.1.
#include "net/ws/topic_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/format.h"
#include "gnss/capture_logger.h"
#include "net/http/refusal_log.h"
#include "net/http/test_util.h"
#include "net/ws/handler.h"
#include "net/ws/peer.h"
#include "net/ws/topic_client.h"
#include "tasks/poll_until.h"
#include "utils/escape.h"
#include "utils/sync_map.h"

namespace ephgate::net {
namespace {

using testutil::PollUntil;
using wstest::PyPeer;

constexpr const char* kOrigin = "http://test.origin";

// A handler table for the tests: exact paths, registered and removed by the service.
class PathTable : public Handler {
 public:
  void Reg(const std::string& p, HandlerPtr h) {
    std::lock_guard<std::mutex> lk(mu_);
    m_[p] = std::move(h);
    regs++;
  }
  void Unreg(const std::string& p) {
    std::lock_guard<std::mutex> lk(mu_);
    m_.erase(p);
    unregs++;
  }
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    HandlerPtr h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = m_.find(r.URL.Path);
      if (it != m_.end()) h = it->second;
    }
    if (!h) {
      HttpError(w, "404 page not found", 404);
      return;
    }
    h->ServeHTTP(w, r);
  }
  std::atomic<int> regs{0}, unregs{0};

 private:
  std::mutex mu_;
  std::map<std::string, HandlerPtr> m_;
};

std::string jsonString(const std::string& s) { return "\"" + utils::EscapeJsonStrSimple(s) + "\""; }

// The texts a client received, in order.
std::vector<std::string> texts(PyPeer& p) {
  std::vector<std::string> out;
  for (const auto& l : p.LinesWith("RECV ")) {
    auto [sv, err] = value::NewSVFromBuf(l);
    out.push_back(err ? "<bad line>" : sv.String());
  }
  return out;
}
// The received texts parsed as objects.
std::vector<value::SuperValue> objects(PyPeer& p) {
  std::vector<value::SuperValue> out;
  for (const auto& t : texts(p)) {
    auto [sv, err] = value::NewSVFromBuf(t);
    out.push_back(err ? value::NewSVObject() : sv);
  }
  return out;
}
bool waitTexts(PyPeer& p, size_t n, int ms = 10000) {
  return PollUntil([&] { return texts(p).size() >= n; }, ms);
}

class Service {
 public:
  explicit Service(const std::function<void(WsHttpService&)>& setup = nullptr) {
    auto t = table;
    svc = NewWsHttpServiceHandleEx([t](const std::string& p, HandlerPtr h) { t->Reg(p, std::move(h)); },
                                   [t](const std::string& p) { t->Unreg(p); });
    svc->Options.allowed_origins = {kOrigin};
    if (setup) setup(*svc);
    svc->ConfigServiceUrl("/ws");
    http = std::make_unique<testing::TestServer>(table);
  }
  ~Service() {
    http->Stop();
    svc->Close();
  }
  std::string url(const std::string& path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(http->port) + path;
  }
  // A client that has opened its connection (null on failure).
  std::unique_ptr<PyPeer> client(const std::string& origin = kOrigin, const std::string& path = "/ws") {
    auto p = std::make_unique<PyPeer>();
    if (!p->Start(wstest::kClientScript, {url(path), origin})) return nullptr;
    if (!p->WaitLine([](const std::string& l) { return l == "OPEN" || l.rfind("STATUS", 0) == 0; })) return nullptr;
    return p;
  }
  // Subscribes and waits for the reply; the reply object.
  value::SuperValue subscribe(PyPeer& p, const std::string& channels, int attach = -1) {
    const size_t before = texts(p).size();
    std::string cmd = R"({"__topic":"/cmd","cmd":"subscribe","channels":)" + jsonString(channels);
    if (attach >= 0) cmd += ",\"request-attach\":" + std::to_string(attach);
    cmd += "}";
    p.Send("SEND " + jsonString(cmd));
    if (!waitTexts(p, before + 1)) return value::NewSVObject();
    return objects(p)[before];
  }

  std::shared_ptr<PathTable> table = std::make_shared<PathTable>();
  std::shared_ptr<WsHttpService> svc;
  std::unique_ptr<testing::TestServer> http;
};

void publish(PyPeer& p, const std::string& json) { p.Send("SEND " + jsonString(json)); }

// The listener's lines about frames that are not JSON: their counts and the
// text of the last frame each counts.
// The connections a service accepted, in order, held weakly, so that a test
// can tell which of them are still alive.
class AcceptedConns {
 public:
  void Watch(WsHttpService& svc) {
    svc.OnWsConnected = [this](WsHttpService&, WsSvrConn& c) {
      std::lock_guard<std::mutex> lk(mu_);
      conns_.push_back(std::static_pointer_cast<WsSvrConn>(c.shared_from_this()));
      return true;
    };
  }
  std::vector<std::weak_ptr<WsSvrConn>> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<WsSvrConn>> conns_;
};

struct NotJsonLine {
  int64_t count = 0;
  std::string what;
};
std::vector<NotJsonLine> notJsonLines(gnsstest::ScopedCapture& cap) {
  const std::string head = "http: WebSocket message dropped: not JSON (127.0.0.1:";
  const std::string mid = " since the last line): ";
  std::vector<NotJsonLine> out;
  for (const auto& r : cap.Records()) {
    if (r.level != logging::LevelWarn || !r.text.starts_with(head)) continue;
    const size_t semi = r.text.find("; ", head.size());
    const size_t m = r.text.find(mid, head.size());
    if (semi == std::string::npos || m == std::string::npos || m < semi) continue;
    out.push_back({std::stoll(r.text.substr(semi + 2, m - semi - 2)), r.text.substr(m + mid.size())});
  }
  return out;
}

// Refusal lines for one test: every reason starts afresh, with the period
// given; what is counted at the end is written then.
struct FreshRefusals {
  explicit FreshRefusals(Duration period) {
    internal::FlushConnRefusals();
    internal::SetConnRefusalPeriod(period);
  }
  ~FreshRefusals() {
    internal::SetConnRefusalPeriod(Second * 10);
    internal::FlushConnRefusals();
  }
};

// Sends an echo request and waits for its echo: the frames sent before it
// have been handled.
bool echoed(PyPeer& p) {
  const size_t before = texts(p).size();
  publish(p, R"({"__topic":"__ECHO","barrier":1})");
  return waitTexts(p, before + 1, 60000);
}

// Publishes n messages numbered "i" with a body of the size on the topic and
// checks that reader (its subscribe reply first) gets them all in order.
void publishNumbered(PyPeer& pub, PyPeer& reader, const std::string& topic, int n, size_t body) {
  const std::string b(body, 'b');
  for (int i = 0; i < n; ++i) publish(pub, Sprintf(R"({"__topic":"%s","i":%d,"b":"%s"})", topic, i, b));
  ASSERT_TRUE(waitTexts(reader, size_t(n) + 1, 60000));
  const auto got = objects(reader);
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i + 1].IntByName("i", -1), i);
}

TEST(ConcurrencyWsService, CommandsAndReplies) {
  SKIP_WITHOUT_WS_PEERS();
  Service s;
  auto a = s.client();
  ASSERT_TRUE(a);
  ASSERT_TRUE(PollUntil([&] { return s.svc->Online() == 1; }));
  value::SuperValue r1 = s.subscribe(*a, "x");
  EXPECT_EQ(r1.IntByName("n"), 1);
  value::SuperValue r2 = s.subscribe(*a, " x , y,,");
  EXPECT_EQ(r2.IntByName("code", -1), 0);
  EXPECT_EQ(r2.StringByName("channels"), " x , y,,");
  EXPECT_EQ(r2.IntByName("n"), 1);
  EXPECT_TRUE(r2.StringByName("client-addr").starts_with("127.0.0.1:")) << r2.StringByName("client-addr");
  EXPECT_FALSE(r2.Exists("__topic"));
  publish(*a, R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"y,zz"})");
  ASSERT_TRUE(waitTexts(*a, 3));
  value::SuperValue r3 = objects(*a)[2];
  EXPECT_EQ(r3.IntByName("n"), 1);
  EXPECT_FALSE(r3.Exists("client-addr"));
  // Another command gets no answer; a publish to an own topic comes back.
  publish(*a, R"({"__topic":"/cmd","cmd":"other","channels":"x"})");
  publish(*a, R"({"__topic":"x","v":1})");
  ASSERT_TRUE(waitTexts(*a, 4));
  value::SuperValue own = objects(*a)[3];
  EXPECT_EQ(own.StringByName("__topic"), "x");
  EXPECT_EQ(own.IntByName("v"), 1);
  EXPECT_EQ(s.svc->sc->ChannelSubscribeCount("x"), 1);
  EXPECT_EQ(s.svc->sc->ChannelSubscribeCount("y"), 0);
  a->Send("CLOSE");
  ASSERT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }));
  EXPECT_EQ(s.svc->sc->ChannelSubscribeCount("x"), 0);  // an ended connection leaves nothing behind
}

// The service re-serialises what it delivers: dates reach subscribers as the
// instants published (counts of fewer than ten digits are seconds: "u" is
// 1000 days).
TEST(ConcurrencyWsService, PublishedDatesKeepTheirInstants) {
  SKIP_WITHOUT_WS_PEERS();
  Service s;
  auto a = s.client();
  ASSERT_TRUE(a);
  s.subscribe(*a, "x");
  publish(*a, R"j({"__topic":"x","t":"Date(5)","u":"/Date(86400000)/"})j");
  ASSERT_TRUE(waitTexts(*a, 2));
  const value::SuperValue got = objects(*a)[1];
  const struct {
    const char* key;
    int64_t ms;
  } want[] = {{"t", 5000}, {"u", 86400000000}};
  for (const auto& w : want) {
    const value::TqValue* n = got.Val()->ValueByName(w.key);
    ASSERT_TRUE(n) << w.key;
    ASSERT_EQ(n->Type(), value::TypeDateTime) << texts(*a)[1];
    EXPECT_EQ(n->GoTime().UnixMilli(), w.ms) << texts(*a)[1];
  }
}

TEST(ConcurrencyWsService, AttachInfoEchoAndUnknownTopic) {
  SKIP_WITHOUT_WS_PEERS();
  Service s;
  auto a = s.client(), b = s.client(), c = s.client();
  ASSERT_TRUE(a && b && c);
  s.subscribe(*a, "t,unkown,__ECHO", 1);
  s.subscribe(*b, "t", 0);
  const std::string cAddr = s.subscribe(*c, "", -1).StringByName("client-addr");
  ASSERT_FALSE(cAddr.empty());
  publish(*c, R"({"__topic":"t","v":1,"info":{"keep":true}})");
  publish(*c, R"({"v":2})");
  publish(*c, R"({"__topic":"__ECHO","v":3})");
  c->Send(R"(BIN "{\"__topic\":\"t\",\"v\":4}")");
  publish(*c, R"({"__topic":"t","v":5})");
  ASSERT_TRUE(waitTexts(*c, 2));
  ASSERT_TRUE(waitTexts(*a, 4));
  ASSERT_TRUE(waitTexts(*b, 3));
  const auto ga = objects(*a), gb = objects(*b), gc = objects(*c);
  ASSERT_EQ(ga.size(), 4u);  // reply, t v1, unkown v2, t v5
  EXPECT_EQ(ga[1].IntByName("v"), 1);
  EXPECT_EQ(ga[1].StringByPath("info.from-addr"), cAddr);
  EXPECT_TRUE(ga[1].BoolByPath("info.keep"));
  EXPECT_EQ(ga[2].IntByName("v"), 2);
  EXPECT_FALSE(ga[2].Exists("__topic"));
  EXPECT_EQ(ga[3].IntByName("v"), 5);
  ASSERT_EQ(gb.size(), 3u);                            // reply, v1 and v5 without "info"
  EXPECT_FALSE(gb[1].ExistsByPath("info.from-addr"));  // the shared message is unchanged
  EXPECT_TRUE(gb[1].BoolByPath("info.keep"));
  EXPECT_EQ(gb[2].IntByName("v"), 5);
  ASSERT_EQ(gc.size(), 2u);  // reply and the echo only
  EXPECT_EQ(gc[1].IntByName("v"), 3);
  EXPECT_NE(texts(*c)[1].find("\r\n"), std::string::npos);  // indented
  // A later subscribe without "request-attach" keeps the setting.
  s.subscribe(*a, "t2");
  publish(*c, R"({"__topic":"t2","v":6})");
  ASSERT_TRUE(waitTexts(*a, 6));
  EXPECT_EQ(objects(*a)[5].StringByPath("info.from-addr"), cAddr);
}

// Subscribers that asked for the sender's address get one frame per
// publish, as the others do: made once by the sender and shared while it is
// queued, byte for byte the message with "info" "from-addr" added.
TEST(ConcurrencyWsService, AttachSubscribersShareOneFrame) {
  auto sent = std::make_shared<tasks::MonitorSpeedSizeRec>();
  std::mutex mu;
  std::vector<std::shared_ptr<WsSvrConn>> conns;
  Service s([&](WsHttpService& svc) {
    svc.Options.limits.write_timeout = 3600 * Second;
    svc.ConfigMonitor(sent, nullptr);
    svc.OnWsConnected = [&](WsHttpService&, WsSvrConn& c) {
      std::lock_guard<std::mutex> lk(mu);
      conns.push_back(std::static_pointer_cast<WsSvrConn>(c.shared_from_this()));
      return true;
    };
  });
  // Peers that read only when told to, so every frame stays queued until
  // all deliveries are made: far more than their socket buffers take.
  constexpr int kAttach = 16, kPlain = 2;
  std::vector<std::unique_ptr<wstest::StalledWsClient>> subs;
  for (int i = 0; i < kAttach + kPlain; ++i) {
    subs.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(subs.back()->Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(subs.back()->SendText(
        Sprintf(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t","request-attach":%d})", int64_t(i < kAttach))));
    ASSERT_EQ(subs.back()->ReadTexts(1).first.size(), 1u);
  }
  wstest::StalledWsClient pub;
  ASSERT_TRUE(pub.Open(s.http->port, "/ws", kOrigin));
  ASSERT_TRUE(pub.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":""})"));
  const auto reply = pub.ReadTexts(1).first;
  ASSERT_EQ(reply.size(), 1u);
  const std::string pubAddr = value::NewSVFromBuf(reply[0]).first.StringByName("client-addr");
  std::shared_ptr<WsSvrConn> from;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& c : conns)
      if (c->remoteAddr == pubAddr) from = c;
  }
  ASSERT_TRUE(from) << pubAddr;

  const std::string body(6 * 1024 * 1024, 'b');
  const std::string msg = R"({"__topic":"t","info":{"keep":true},"b":")" + body + "\"}";
  ASSERT_TRUE(pub.SendText(msg));
  ASSERT_TRUE(PollUntil([&] { return sent->CurrN.load() == kAttach + kPlain; }, 60000));
  EXPECT_EQ(from->attachedFrames.Made(), 1u);

  value::SuperValue want = value::NewSVFromBuf(msg).first;
  const std::string plain = want.AsJSONString(false);
  want.ForceByPath("info").SetKeyString("from-addr", pubAddr);
  const std::string attached = want.AsJSONString(false);
  std::vector<std::vector<std::string>> got(subs.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < subs.size(); ++i) readers.emplace_back([&, i] { got[i] = subs[i]->ReadTexts(1).first; });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < subs.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1u) << i;
    EXPECT_TRUE(got[i][0] == (i < size_t(kAttach) ? attached : plain)) << i << ": " << got[i][0].substr(0, 80);
  }
}

// A peer that publishes to a topic of its own and asks for an echo, with its
// close frame in the same send: what its messages post (held back for one
// gathered send) reaches it before the close reply, in order, every round.
TEST(ConcurrencyWsService, PublishAndEchoRightBeforeTheCloseReachThePeerFirst) {
  Service s;
  const std::string pub = R"({"__topic":"own","v":1})", echo = R"({"__topic":"__ECHO","e":2})";
  const std::string burst = wstest::StalledWsClient::MaskedFrame(0x81, pub) +
                            wstest::StalledWsClient::MaskedFrame(0x81, echo) +
                            wstest::StalledWsClient::MaskedFrame(0x88, std::string("\x03\xe8", 2));
  for (int round = 0; round < 20; ++round) {
    wstest::StalledWsClient c;
    ASSERT_TRUE(c.Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(c.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"own"})"));
    ASSERT_EQ(c.ReadTexts(1).first.size(), 1u);
    ASSERT_TRUE(c.SendBytes(burst));
    auto [got, code] = c.ReadToClose();
    ASSERT_EQ(got.size(), 2u) << "round " << round;
    EXPECT_EQ(value::NewSVFromBuf(got[0]).first.IntByName("v"), 1) << "round " << round << ": " << got[0];
    EXPECT_EQ(value::NewSVFromBuf(got[1]).first.IntByName("e"), 2) << "round " << round << ": " << got[1];
    EXPECT_EQ(code, 1000) << "round " << round;
  }
}

TEST(ConcurrencyWsService, BadFramesAndServerMessages) {
  SKIP_WITHOUT_WS_PEERS();
  gnsstest::ScopedCapture cap;
  Service s;
  auto a = s.client();
  ASSERT_TRUE(a);
  s.subscribe(*a, "news");
  // Not JSON: the first 127 bytes and the length; a line feed cannot start
  // a line of its own. The first is told at once, the second counted for
  // the period's line.
  FreshRefusals fresh(Hour);
  const std::string junk(200, 'z');
  a->Send("SEND " + jsonString(junk));
  a->Send("SEND " + jsonString("x\r\n[2026-12-16 02:02:30 UTC] [WARN] FORGED"));
  ASSERT_TRUE(echoed(*a));
  internal::FlushConnRefusals();
  const auto lines = notJsonLines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].count, 1);
  EXPECT_TRUE(lines[0].what.starts_with("非法的数据:" + std::string(127, 'z') + "...(200 bytes), from:127.0.0.1:"))
      << lines[0].what;
  EXPECT_EQ(lines[1].count, 1);
  EXPECT_TRUE(lines[1].what.starts_with("非法的数据:x\\r\\n[2026-12-16 02:02:30 UTC] [WARN] FORGED, from:127.0.0.1:"))
      << lines[1].what;
  EXPECT_EQ(s.svc->DispatchMessage("news", Any("text \"q\"")), 1);
  value::SuperValue sv = value::NewSVObject();
  sv.SetKeyInt("k", 7);
  EXPECT_EQ(s.svc->DispatchMessage("news", sv.AsAny()), 1);
  EXPECT_EQ(s.svc->DispatchMessage("news", Any::Int64(8)), 1);
  ASSERT_TRUE(waitTexts(*a, 5));  // the reply, the echo, the three messages
  const auto got = texts(*a);
  EXPECT_EQ(got[2], R"({"__topic":"news","__msg":"text \"q\""})");
  auto [o1, e1] = value::NewSVFromBuf(got[3]);
  EXPECT_EQ(o1.IntByName("k"), 7);
  EXPECT_EQ(o1.StringByName("__topic"), "news");
  auto [o2, e2] = value::NewSVFromBuf(got[4]);
  EXPECT_EQ(o2.IntByName("__msg"), 8);
  // A command without a sender is refused with a warning.
  s.svc->DispatchMessage("/cmd", Any("{}"));
  EXPECT_TRUE(PollUntil([&] {
    for (const auto& r : cap.Records())
      if (r.text == "命令没有Sender") return true;
    return false;
  }));
}

// One peer sending frames that are not JSON as fast as it can writes two
// lines, not one per frame: the first frame's at once, then the period's
// with the count of the rest and the last frame's text.
TEST(ConcurrencyWsService, NotJsonFloodWritesBoundedLines) {
  SKIP_WITHOUT_WS_PEERS();
  gnsstest::ScopedCapture cap;
  FreshRefusals fresh(Hour);
  Service s;
  auto a = s.client();
  ASSERT_TRUE(a);
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) a->Send("SEND " + jsonString("junk " + std::to_string(i)));
  ASSERT_TRUE(echoed(*a));
  auto lines = notJsonLines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].count, 1);
  EXPECT_TRUE(lines[0].what.starts_with("非法的数据:junk 0, from:127.0.0.1:")) << lines[0].what;
  internal::FlushConnRefusals();  // the period's line, written now
  lines = notJsonLines(cap);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].count, kFrames - 1);
  EXPECT_TRUE(lines[1].what.starts_with("非法的数据:junk " + std::to_string(kFrames - 1) + ", from:127.0.0.1:"))
      << lines[1].what;
  for (const auto& r : cap.Records()) EXPECT_FALSE(r.text.starts_with("非法的数据")) << r.text;
}

TEST(ConcurrencyWsService, OriginsAndPaths) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.allowed_origins = {"http://allowed"}; });
  const struct {
    const char* origin;
    const char* path;
    const char* first;
  } cases[] = {
      {"-", "/ws", "STATUS 403"},
      {kOrigin, "/ws", "STATUS 403"},
      {"http://allowed", "/ws", "OPEN"},
      {"http://allowed", "/nothing", "STATUS 404"},
  };
  for (const auto& tc : cases) {
    auto p = s.client(tc.origin, tc.path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Lines().at(0), tc.first) << tc.origin << " " << tc.path;
  }
  const int regs = s.table->regs.load();
  EXPECT_FALSE(s.svc->ConfigServiceUrl("/ws"));
  EXPECT_EQ(s.table->regs.load(), regs);
  EXPECT_TRUE(s.svc->ConfigServiceUrl("/moved"));
  EXPECT_EQ(s.svc->ServiceURL(), "/moved");
  EXPECT_EQ(s.client("http://allowed", "/ws")->Lines().at(0), "STATUS 404");
  EXPECT_EQ(s.client("http://allowed", "/moved")->Lines().at(0), "OPEN");
  s.svc->Close();
  EXPECT_EQ(s.client("http://allowed", "/moved")->Lines().at(0), "STATUS 404");
}

// Sends one upgrade request on a raw socket; all the server sent back
// until it closed (empty on a failure here).
std::string rawUpgrade(int port, const std::string& extraHeaders) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  const timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + kOrigin + "\r\n" +
                          extraHeaders + "\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, req.data(), req.size()) == ssize_t(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// A handshake the WebSocket layer refuses gets its answer before the socket
// closes.
TEST(ConcurrencyWsService, RefusedHandshakesAreAnswered) {
  Service s;
  const struct {
    const char* headers;
    const char* status;
    const char* has;
  } cases[] = {
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n", "HTTP/1.1 426",
       "Sec-WebSocket-Version: 13"},
      {"Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400", ""},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==dGhlIHNh\r\nSec-WebSocket-Version: 13\r\n", "HTTP/1.1 400", ""},
  };
  for (const auto& tc : cases) {
    const std::string got = rawUpgrade(s.http->port, tc.headers);
    EXPECT_TRUE(got.starts_with(tc.status)) << tc.headers << " -> " << got;
    EXPECT_NE(got.find(tc.has), std::string::npos) << got;
  }
  EXPECT_EQ(s.svc->Online(), 0);
}

// A peer that pings and reads nothing is held back as one that sends data:
// each ping is answered before the next is read, so the server takes no
// more than the socket buffers hold (tens of MiB at most here) and queues
// no answer beyond them.
TEST(ConcurrencyWsService, PingsOfAPeerThatDoesNotReadAreHeldBack) {
  Service s([](WsHttpService& svc) { svc.Options.limits.write_timeout = 3600 * Second; });
  wstest::StalledWsClient flood;
  ASSERT_TRUE(flood.Open(s.http->port, "/ws", kOrigin));
  const size_t sent = flood.SendPingsUntilStalled(size_t(160) << 20, 5000);
  EXPECT_LT(sent, size_t(80) << 20);
  EXPECT_EQ(s.svc->Online(), 1);
}

TEST(WsOriginPolicy, Table) {
  using V = std::vector<std::string>;
  const struct {
    const char* origin;
    const char* host;
    V allowed;
    bool ok;
  } cases[] = {
      {"http://h:1", "h:1", {}, true},
      {"https://H.example:1", "h.EXAMPLE:1", {}, true},
      {"http://h", "h", {}, true},
      {"", "h:1", {}, false},
      {"http://h:2", "h:1", {}, false},
      {"http://h", "h:1", {}, false},
      {"null", "h:1", {}, false},
      {"file://", "h:1", {}, false},
      {"http://evil@h:1", "h:1", {}, false},
      {"http://h:1/x", "h:1", {}, false},
      {"http://evil.example", "h:1", {"*"}, true},
      {"", "h:1", {"*"}, false},
      {"http://a", "h:1", {"http://a"}, true},
      {"http://h:1", "h:1", {"http://a"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.allowed), c.ok) << c.origin << " to " << c.host;
}

// Without a list only a page of the service's own host:port may connect.
TEST(ConcurrencyWsService, SameOriginByDefault) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.allowed_origins.clear(); });
  const std::string same = WsOriginFromURL(s.url());
  for (const auto& [origin, first] : std::vector<std::pair<std::string, std::string>>{
           {same, "OPEN"}, {"http://evil.example", "STATUS 403"}, {"null", "STATUS 403"}, {"-", "STATUS 403"}}) {
    auto p = s.client(origin);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Lines().at(0), first) << origin;
  }
  s.svc->ConfigOptions([](WsServiceOptions& o) { o.allowed_origins = {"*"}; });
  EXPECT_EQ(s.client("http://evil.example")->Lines().at(0), "OPEN");
}

// Topics per connection and names per command are bounded: a command past
// the bound is refused with an error answer, the connection stays, and
// topics nobody holds any more leave the centre.
TEST(ConcurrencyWsService, TopicBounds) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.topics_max = 3; });
  auto a = s.client(), b = s.client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.subscribe(*a, "t1,t2").IntByName("n"), 2);
  const struct {
    const char* cmd;
    const char* channels;
    int64_t code;
    int64_t n;
  } cases[] = {
      {"subscribe", "t2,t3,t4", 1, 0},  // would hold 4
      {"subscribe", "x,x,x,x", 1, 0},   // 4 names
      {"unsubscribe", "t1,t1,t1,t1", 1, 0},
      {"subscribe", "t2, t3 ,t3", 0, 1},  // holds 3
      {"subscribe", "t1", 0, 0},
      {"subscribe", "t4", 1, 0},
      {"unsubscribe", "t1,t9", 0, 1},
      {"subscribe", "t4", 0, 1},
  };
  for (const auto& tc : cases) {
    const size_t before = texts(*a).size();
    publish(*a, Sprintf(R"({"__topic":"/cmd","cmd":"%s","channels":"%s"})", tc.cmd, tc.channels));
    ASSERT_TRUE(waitTexts(*a, before + 1));
    value::SuperValue r = objects(*a)[before];
    EXPECT_EQ(r.IntByName("code", -1), tc.code) << tc.cmd << " " << tc.channels;
    EXPECT_EQ(r.IntByName("n", -1), tc.n) << tc.cmd << " " << tc.channels;
    EXPECT_EQ(r.StringByName("msg").empty(), tc.code == 0) << r.String();
  }
  EXPECT_EQ(s.svc->sc->ChannelCount(), 4);  // "/cmd", t2, t3, t4
  // The connection still works, also for others.
  s.subscribe(*b, "t4");
  publish(*b, R"({"__topic":"t4","v":1})");
  ASSERT_TRUE(waitTexts(*a, 10));
  EXPECT_EQ(objects(*a)[9].IntByName("v"), 1);
  a->Send("CLOSE");
  b->Send("CLOSE");
  ASSERT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }));
  EXPECT_EQ(s.svc->sc->ChannelCount(), 1);  // "/cmd" only
}

TEST(ConcurrencyWsService, MessageAboveCapClosesWith1009) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.limits.read_message_max = 1024; });
  auto a = s.client();
  ASSERT_TRUE(a);
  a->Send("BIG 1000");
  a->Send("BIG 2000");
  EXPECT_TRUE(a->WaitPrefix("CLOSED 1009"));
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }));
}

TEST(ConcurrencyWsService, StalledReaderHoldsUpNobody) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.limits.write_timeout = 500 * Millisecond; });
  auto stalled = s.client(), a = s.client(), pub = s.client();
  ASSERT_TRUE(stalled && a && pub);
  s.subscribe(*stalled, "t");
  s.subscribe(*a, "t");
  stalled->Send("STALL");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Enough to fill the stalled peer's socket buffers several times over.
  publishNumbered(*pub, *a, "t", 60, 256 * 1024);
  // Commands of other connections still get their answers.
  EXPECT_EQ(s.subscribe(*pub, "other").IntByName("n"), 1);
  // The stalled connection was given up.
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 2; }, 15000));
}

// More peers that stop reading than the worker pool runs groups at once,
// with a write time-out far beyond the test: deliveries to others and the
// answers to others' commands still go out, as frames queued per connection.
TEST(ConcurrencyWsService, StalledSubscribersHoldUpNoDeliveryAndNoReply) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.limits.write_timeout = 3600 * Second; });
  auto good = s.client(), pub = s.client();
  ASSERT_TRUE(good && pub);
  s.subscribe(*good, "g");
  constexpr int kStalled = 140;
  std::vector<std::unique_ptr<wstest::StalledWsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(stalled.back()->Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(stalled.back()->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"s"})"));
  }
  ASSERT_TRUE(PollUntil([&] { return s.svc->sc->ChannelSubscribeCount("s") == kStalled; }, 30000));
  // Far more than the stalled peers' socket buffers take.
  const std::string body(256 * 1024, 'b');
  for (int i = 0; i < 16; ++i) publish(*pub, R"({"__topic":"s","i":)" + std::to_string(i) + R"(,"b":")" + body + "\"}");
  // Each stalled peer asks again; its answer queues behind its deliveries.
  for (auto& c : stalled) ASSERT_TRUE(c->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"s2"})"));
  publishNumbered(*pub, *good, "g", 5, 0);
  EXPECT_EQ(s.subscribe(*pub, "other").IntByName("n"), 1);
  EXPECT_EQ(s.svc->Online(), kStalled + 2);
}

// A peer whose queue passes the bound is closed with 1008 "slow consumer"
// and a warning naming it; it got a prefix of its frames in order, the
// reading subscriber of the same topic got them all.
// The connection leaves at once, with a write time-out far beyond the test;
// its socket within a second, so the close frame reaches the peer only when
// it is written by then.
TEST(ConcurrencyWsService, SlowConsumerClosedWith1008) {
  SKIP_WITHOUT_WS_PEERS();
  gnsstest::ScopedCapture cap;
  Service s([](WsHttpService& svc) {
    svc.Options.limits.send_queue_max = 2 * 1024 * 1024;
    svc.Options.limits.write_timeout = 3600 * Second;
  });
  auto good = s.client(), pub = s.client();
  ASSERT_TRUE(good && pub);
  s.subscribe(*good, "t");
  wstest::StalledWsClient slow;
  ASSERT_TRUE(slow.Open(s.http->port, "/ws", kOrigin));
  ASSERT_TRUE(slow.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
  ASSERT_TRUE(PollUntil([&] { return s.svc->sc->ChannelSubscribeCount("t") == 2; }));
  const auto warned = [&] {
    for (const auto& r : cap.Records())
      if (r.level == logging::LevelWarn && r.text.find("slow consumer") != std::string::npos &&
          r.text.find("[127.0.0.1:") != std::string::npos)
        return true;
    return false;
  };
  // The stalled peer reads from the moment it is warned about: the server
  // waits for its close handshake a bounded time only, and on a loaded
  // machine the good reader's checks below may take longer than that.
  std::pair<std::vector<std::string>, int> closing;
  std::jthread reader([&](std::stop_token stop) {
    while (!warned() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!stop.stop_requested()) closing = slow.ReadToClose();
  });
  // In batches until the stalled peer's queue passes the bound: the kernel
  // first takes up to its largest send buffer (MiBs) for that socket.
  const std::string b(16 * 1024, 'b');
  int sent = 0;
  while (!warned() && sent < 4000) {
    for (int k = 0; k < 50; ++k, ++sent) publish(*pub, Sprintf(R"({"__topic":"t","i":%d,"b":"%s"})", sent, b));
    ASSERT_TRUE(waitTexts(*good, size_t(sent) + 1, 60000));
  }
  const auto got = objects(*good);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i + 1].IntByName("i", -1), i);
  ASSERT_TRUE(PollUntil(warned, 30000));
  reader.join();
  auto [part, code] = closing;
  EXPECT_TRUE(code == 1008 || code == 0) << code;
  ASSERT_FALSE(part.empty());
  EXPECT_LT(part.size(), size_t(sent + 1));
  for (size_t i = 1; i < part.size(); ++i) {
    auto [sv, err] = value::NewSVFromBuf(part[i]);
    EXPECT_EQ(sv.IntByName("i", -1), int64_t(i - 1));
  }
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 2; }, 30000));
}

// The write time-out bounds each frame, not what waits: a reader that takes
// its frames well within it, one after another, keeps its connection while
// megabytes wait (below the queue bound) and leave in batches far larger
// than it reads within the time-out.
TEST(ConcurrencyWsService, ReaderKeepsItsConnectionWhileMoreWaitsThanItReadsWithinTheWriteTimeOut) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) {
    svc.Options.limits.send_queue_max = 8 * 1024 * 1024;
    svc.Options.limits.write_timeout = 5 * Second;
  });
  wstest::StalledWsClient sub;
  ASSERT_TRUE(sub.Open(s.http->port, "/ws", kOrigin, 8192));
  ASSERT_TRUE(sub.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
  // The answer first: the subscription counts before it is written, so a
  // message dispatched as soon as it counts could go ahead of it.
  ASSERT_EQ(sub.ReadTexts(1).first.size(), 1u);
  ASSERT_EQ(s.svc->sc->ChannelSubscribeCount("t"), 1);
  // 6 MiB at once: some 16 KiB every 50 ms take each frame in about 0.2 s,
  // and what waits in some 20 s.
  constexpr int kMessages = 96;
  for (int i = 0; i < kMessages; ++i) {
    std::string text = Sprintf("%06d", i);
    text.resize(64 * 1024, 'm');
    s.svc->sc->DispatchData("t", Any(), Any(std::move(text)), Any());
  }
  auto [texts, code] = sub.ReadTexts(kMessages, 50, 16384);
  ASSERT_EQ(code, -1) << "closed after " << texts.size() << " texts";
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(texts[i].substr(0, 6), Sprintf("%06d", i));
  EXPECT_EQ(s.svc->Online(), 1);
}

// A service whose queue bound is 1 MiB and whose writes never time out, and
// one subscriber of "t" on it with a small receive window.
class ConcurrencyWsSlowSubscriber : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WS_PEERS();
    ASSERT_TRUE(sub.Open(s.http->port, "/ws", kOrigin));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_EQ(WsConns(), 1);
  }

  // Subscribes sub to "t" and reads the answer: the subscription counts
  // before the answer is written, so a message dispatched as soon as it
  // counts could go ahead of it.
  void subscribe() {
    ASSERT_TRUE(sub.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
    ASSERT_EQ(sub.ReadTexts(1).first.size(), 1u);
    ASSERT_EQ(s.svc->sc->ChannelSubscribeCount("t"), 1);
  }

  // A subscriber that reads, but slower than its topic, passes the bound: it
  // gets a prefix of its messages, each whole, then the 1008 close frame and
  // nothing after it, then the end of the stream. Its socket takes the frames
  // being written to the end however long that takes (a cut frame shows as
  // bytes left over). It reads what has come every pauseMs.
  // It reads at most chunk bytes each time; the messages have size bytes.
  void readerSlowerThanItsTopic(int pauseMs, size_t chunk = 65536, size_t size = 1024 * 1024 + 7) {
    // All at once, far faster than the reader below takes them.
    constexpr int kMessages = 24;
    for (int i = 0; i < kMessages; ++i) {
      std::string text = Sprintf("%06d", i);
      text.resize(size, char('a' + i % 26));
      s.svc->sc->DispatchData("t", Any(), Any(std::move(text)), Any());
    }
    auto [frames, left] = sub.ReadFramesToEnd(nullptr, pauseMs, chunk);
    EXPECT_TRUE(sub.Ended());
    EXPECT_EQ(left, 0u) << "a frame cut short";
    ASSERT_GE(frames.size(), 2u);
    const size_t close = frames.size() - 1;
    ASSERT_EQ(frames[close].first, 8) << "no close frame last";
    const std::string& cp = frames[close].second;
    ASSERT_GE(cp.size(), 2u);
    EXPECT_EQ((uint8_t(cp[0]) << 8) | uint8_t(cp[1]), 1008);
    EXPECT_EQ(cp.substr(2), "slow consumer");
    EXPECT_LT(close, size_t(kMessages));
    for (size_t i = 0; i < close; ++i) {
      ASSERT_EQ(frames[i].first, 1) << "frame " << i;
      ASSERT_EQ(frames[i].second.size(), size) << "frame " << i;
      EXPECT_EQ(frames[i].second.substr(0, 6), Sprintf("%06d", int(i)));
    }
    EXPECT_TRUE(PollUntil([] { return WsConns() == 0; }, 60000)) << WsConns();
  }

  gnsstest::ScopedCapture cap;
  Service s{[](WsHttpService& svc) {
    svc.Options.limits.send_queue_max = 1024 * 1024;
    svc.Options.limits.write_timeout = 3600 * Second;
  }};
  wstest::StalledWsClient sub;
};

// A few KiB (its small window) every 5 ms.
TEST_F(ConcurrencyWsSlowSubscriber, ReaderSlowerThanItsTopicGetsWholeFramesThenTheCloseThenTheEnd) {
  readerSlowerThanItsTopic(5);
}

// Every 10 ms: the server's full socket is reported writable only once a
// third of its buffer is free, which takes this reader longer than the
// close's patience for a peer that takes nothing, though it takes bytes all
// along.
TEST_F(ConcurrencyWsSlowSubscriber, ReaderTooSlowForTheSocketsWakeUpsStillGetsWholeFrames) {
  readerSlowerThanItsTopic(10);
}

// Readers that take a few KiB at a time, 40-80 kB/s, with pauses longer
// than a second between reads: the socket's room shows in steps far apart,
// and what they take shows only in the kernel's queue for them. Each still
// gets whole frames, then the close frame, then the end.
struct SlowRate {
  const char* name;
  size_t chunk;
  int pauseMs;
};
class ConcurrencyWsSlowReaderRates : public ::testing::WithParamInterface<SlowRate>,
                                     public ConcurrencyWsSlowSubscriber {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WS_PEERS();
    ASSERT_TRUE(sub.Open(s.http->port, "/ws", kOrigin, int(GetParam().chunk) / 2));
    ASSERT_NO_FATAL_FAILURE(subscribe());
  }
};
TEST_P(ConcurrencyWsSlowReaderRates, GetsWholeFramesThenTheCloseThenTheEnd) {
  readerSlowerThanItsTopic(GetParam().pauseMs, GetParam().chunk, 256 * 1024 + 7);
}
INSTANTIATE_TEST_SUITE_P(Rates, ConcurrencyWsSlowReaderRates,
                         ::testing::Values(SlowRate{"FourKiBEvery50ms", 4096, 50},
                                           SlowRate{"SixteenKiBEvery200ms", 16384, 200},
                                           SlowRate{"SixtyFourKiBEvery1500ms", 65536, 1500}),
                         [](const ::testing::TestParamInfo<SlowRate>& i) { return std::string(i.param.name); });

// A subscriber that reads nothing cannot take the close frame: it loses its
// socket once it has taken nothing for the close time-out.
TEST_F(ConcurrencyWsSlowSubscriber, SubscriberThatReadsNothingLosesItsSocket) {
  const std::string text(256 * 1024, 'b');
  for (int i = 0; i < 64 && s.svc->Online() > 0; ++i) s.svc->sc->DispatchData("t", Any(), Any(text), Any());
  // Its reader has left as a slow consumer; its socket goes on its own.
  ASSERT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }, 60000));
  EXPECT_TRUE(PollUntil([] { return WsConns() == 0; }, 60000)) << WsConns();
}

// A message above the queue bound that is being written is no backlog: a
// reader that has not taken it yet still gets every message published
// meanwhile, and stays.
TEST(ConcurrencyWsService, MessageAboveTheBoundInFlightIsNoBacklog) {
  SKIP_WITHOUT_WS_PEERS();
  gnsstest::ScopedCapture cap;
  Service s([](WsHttpService& svc) {
    svc.Options.limits.send_queue_max = 1024 * 1024;
    svc.Options.limits.read_message_max = 64 * 1024 * 1024;
  });
  auto sent = std::make_shared<tasks::MonitorSpeedSizeRec>();
  s.svc->ConfigMonitor(sent, nullptr);
  auto pub = s.client();
  ASSERT_TRUE(pub);
  wstest::StalledWsClient reader;
  ASSERT_TRUE(reader.Open(s.http->port, "/ws", kOrigin));
  ASSERT_TRUE(reader.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
  ASSERT_EQ(reader.ReadTexts(1).first.size(), 1u);  // the answer, before any message
  ASSERT_EQ(s.svc->sc->ChannelSubscribeCount("t"), 1);
  // Twice what the socket buffers take while the reader waits (4 MiB to
  // send, a small window to receive): the write stays in flight.
  publish(*pub, Sprintf(R"({"__topic":"t","i":0,"b":"%s"})", std::string(8 * 1024 * 1024, 'b')));
  constexpr int kSmall = 20;
  for (int i = 1; i <= kSmall; ++i) publish(*pub, Sprintf(R"({"__topic":"t","i":%d})", i));
  // Every message is queued for the reader behind the large one (the wait
  // bounds a failure: under ThreadSanitizer on two busy cores a publish of
  // 8 MiB takes tens of seconds to read and parse).
  ASSERT_TRUE(PollUntil([&] { return sent->CurrN.load() == kSmall + 1; }, 180000)) << sent->CurrN.load();
  auto [got, code] = reader.ReadTexts(kSmall + 1);
  EXPECT_EQ(code, -1);
  ASSERT_EQ(got.size(), size_t(kSmall + 1));
  for (int i = 0; i <= kSmall; ++i) {
    auto [sv, err] = value::NewSVFromBuf(got[size_t(i)]);
    EXPECT_EQ(sv.IntByName("i", -1), i);
  }
  EXPECT_EQ(s.svc->Online(), 2);
  for (const auto& r : cap.Records()) EXPECT_EQ(r.text.find("slow consumer"), std::string::npos) << r.text;
}

// A reader that takes each message as fast as they come is never a slow
// consumer, however far the messages pass the bound: the next message is
// published while the one before is being written.
TEST(ConcurrencyWsService, FastReaderOfMessagesAboveTheBoundStays) {
  SKIP_WITHOUT_WS_PEERS();
  gnsstest::ScopedCapture cap;
  Service s([](WsHttpService& svc) { svc.Options.limits.send_queue_max = 1024 * 1024; });
  // Its small receive window keeps a message in flight for a while: the
  // socket buffers hold a few MiB only.
  wstest::StalledWsClient reader;
  ASSERT_TRUE(reader.Open(s.http->port, "/ws", kOrigin));
  ASSERT_TRUE(reader.SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
  ASSERT_EQ(reader.ReadTexts(1).first.size(), 1u);
  constexpr int kMessages = 6;
  constexpr size_t kSize = 12 * 1024 * 1024;
  const auto publishOne = [&](int i) {
    std::string text = Sprintf("%06d", i);
    text.resize(kSize, char('a' + i % 26));
    s.svc->sc->DispatchData("t", Any(), Any(std::move(text)), Any());
  };
  publishOne(0);
  publishOne(1);
  for (int i = 0; i < kMessages; ++i) {
    auto [got, code] = reader.ReadTexts(1);
    ASSERT_EQ(code, -1) << "message " << i;
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), kSize);
    ASSERT_EQ(got[0].substr(0, 6), Sprintf("%06d", i));
    if (i + 2 < kMessages) publishOne(i + 2);
  }
  EXPECT_EQ(s.svc->Online(), 1);
  for (const auto& r : cap.Records()) EXPECT_EQ(r.text.find("slow consumer"), std::string::npos) << r.text;
}

// Several publishers at once on one topic of a hundred subscribers, whose
// small receive windows make the server's sends partial now and then (the
// rest queued, later frames behind it): every subscriber gets every message
// once, and each publisher's in its order.
TEST(ConcurrencyWsService, PublishersAtOnceReachEverySubscriberOnceInOrder) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) { svc.Options.limits.write_timeout = 3600 * Second; });
  constexpr int kSubscribers = 100, kPublishers = 4, kMessages = 150;
  std::vector<std::unique_ptr<wstest::StalledWsClient>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(subs.back()->Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(subs.back()->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
    ASSERT_EQ(subs.back()->ReadTexts(1).first.size(), 1u);
  }
  ASSERT_EQ(s.svc->sc->ChannelSubscribeCount("t"), kSubscribers);
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&s, p] {
      for (int i = 0; i < kMessages; ++i) {
        std::string text = Sprintf("%d:%d:", p, i);
        text.resize(text.size() + size_t(i * 37 % 3000), 'x');
        s.svc->sc->DispatchData("t", Any(), Any(std::move(text)), Any());
      }
    });
  }
  for (auto& t : pubs) t.join();
  for (int k = 0; k < kSubscribers; ++k) {
    auto [got, code] = subs[size_t(k)]->ReadTexts(kPublishers * kMessages);
    ASSERT_EQ(code, -1) << "subscriber " << k << " got " << got.size() << " of " << kPublishers * kMessages
                        << (code == wstest::StalledWsClient::kSilent ? ", then nothing for a minute"
                                                                     : ", then the end");
    std::vector<int> next(kPublishers, 0);
    for (const std::string& t : got) {
      int p = -1, i = -1;
      ASSERT_EQ(std::sscanf(t.c_str(), "%d:%d:", &p, &i), 2) << t.substr(0, 20);
      ASSERT_TRUE(p >= 0 && p < kPublishers);
      ASSERT_EQ(i, next[size_t(p)]) << "subscriber " << k << " publisher " << p;
      ASSERT_EQ(t.size(), Sprintf("%d:%d:", p, i).size() + size_t(i * 37 % 3000));
      next[size_t(p)]++;
    }
    EXPECT_FALSE(subs[size_t(k)]->Readable(0)) << "subscriber " << k << ": more than was published";
  }
  EXPECT_EQ(s.svc->Online(), kSubscribers);
}

// Large and small frames from two publishers at once while one subscriber
// reads as they come and another reads nothing until all are published:
// the second's socket fills in the middle of frames again and again, its
// connection waits for it and resumes with the frames queued meanwhile.
// Both get every message once, each publisher's in order, every byte in its
// place.
TEST(ConcurrencyWsService, SocketThatFillsAndDrainsGetsEveryFrameWholeInOrder) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) {
    svc.Options.limits.write_timeout = 3600 * Second;
    svc.Options.limits.send_queue_max = 64 * 1024 * 1024;
  });
  constexpr int kPublishers = 2, kMessages = 40;
  const auto sizeOf = [](int p, int i) { return size_t((i * 7919 + p * 104729) % (200 * 1024)) + 1; };
  const auto fillOf = [](int p, int i) { return char('a' + (p * 7 + i) % 26); };
  wstest::StalledWsClient steady, paused;
  for (auto* c : {&steady, &paused}) {
    ASSERT_TRUE(c->Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(c->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
    ASSERT_EQ(c->ReadTexts(1).first.size(), 1u);
  }
  const auto check = [&](const std::vector<std::string>& got, const char* who) {
    ASSERT_EQ(got.size(), size_t(kPublishers * kMessages)) << who;
    std::vector<int> next(kPublishers, 0);
    for (const std::string& t : got) {
      int p = -1, i = -1, n = 0;
      ASSERT_EQ(std::sscanf(t.c_str(), "%d:%d:%n", &p, &i, &n), 2) << who << ": " << t.substr(0, 20);
      ASSERT_TRUE(p >= 0 && p < kPublishers) << who;
      ASSERT_EQ(i, next[size_t(p)]) << who << " publisher " << p;
      ASSERT_EQ(t.size(), size_t(n) + sizeOf(p, i)) << who << " publisher " << p << " message " << i;
      ASSERT_EQ(t.find_first_not_of(fillOf(p, i), size_t(n)), std::string::npos)
          << who << " publisher " << p << " message " << i;
      next[size_t(p)]++;
    }
  };
  std::pair<std::vector<std::string>, int> steadyGot;
  std::thread steadyReader([&] { steadyGot = steady.ReadTexts(kPublishers * kMessages); });
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        std::string text = Sprintf("%d:%d:", p, i);
        text.resize(text.size() + sizeOf(p, i), fillOf(p, i));
        s.svc->sc->DispatchData("t", Any(), Any(std::move(text)), Any());
      }
    });
  }
  for (auto& t : pubs) t.join();
  steadyReader.join();
  EXPECT_EQ(steadyGot.second, -1);
  check(steadyGot.first, "steady");
  auto [got, code] = paused.ReadTexts(kPublishers * kMessages);
  EXPECT_EQ(code, -1);
  check(got, "paused");
  EXPECT_FALSE(paused.Readable(0)) << "more than was published";
  EXPECT_EQ(s.svc->Online(), 2);
}

// Peers that publish bursts at once, messages small and large (the small
// ones leave together, several to a send), each ending its burst with a
// close frame, to subscribers that read as the frames come and to two that
// read nothing until all is published (their sockets fill): every subscriber
// gets every message once, each publisher's in order, every byte in its
// place, and the messages that came just before a publisher's close too.
TEST(ConcurrencyWsService, BurstsOfPeersReachEverySubscriberOnceInOrderWhole) {
  SKIP_WITHOUT_WS_PEERS();
  Service s([](WsHttpService& svc) {
    svc.Options.limits.write_timeout = 3600 * Second;
    svc.Options.limits.send_queue_max = 64 * 1024 * 1024;
  });
  constexpr int kPublishers = 3, kMessages = 300, kSteady = 6, kPaused = 2;
  // One in seven above what is held back, the others from a few bytes up.
  const auto sizeOf = [](int p, int i) {
    const size_t r = size_t(i * 7919 + p * 104729);
    return i % 7 == 3 ? 17 * 1024 + r % (24 * 1024) : r % 1500;
  };
  const auto fillOf = [](int p, int i) { return char('a' + (p * 7 + i) % 26); };
  std::vector<std::unique_ptr<wstest::StalledWsClient>> subs;
  for (int k = 0; k < kSteady + kPaused; ++k) {
    subs.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(subs.back()->Open(s.http->port, "/ws", kOrigin));
    ASSERT_TRUE(subs.back()->SendText(R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
    ASSERT_EQ(subs.back()->ReadTexts(1).first.size(), 1u);
  }
  std::vector<std::unique_ptr<wstest::StalledWsClient>> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.push_back(std::make_unique<wstest::StalledWsClient>());
    ASSERT_TRUE(pubs.back()->Open(s.http->port, "/ws", kOrigin));
  }
  const auto check = [&](const std::vector<std::string>& got, int k) {
    ASSERT_EQ(got.size(), size_t(kPublishers * kMessages)) << "subscriber " << k;
    std::vector<int> next(kPublishers, 0);
    for (const std::string& t : got) {
      const size_t at = t.find("\"m\":\"");
      ASSERT_NE(at, std::string::npos) << t.substr(0, 40);
      int p = -1, i = -1, n = 0;
      ASSERT_EQ(std::sscanf(t.c_str() + at + 5, "%d:%d:%n", &p, &i, &n), 2) << t.substr(0, 40);
      ASSERT_TRUE(p >= 0 && p < kPublishers) << "subscriber " << k;
      ASSERT_EQ(i, next[size_t(p)]) << "subscriber " << k << " publisher " << p;
      const size_t body = at + 5 + size_t(n), end = t.find('"', body);
      ASSERT_EQ(end - body, sizeOf(p, i)) << "subscriber " << k << " publisher " << p << " message " << i;
      ASSERT_EQ(t.find_first_not_of(fillOf(p, i), body), end) << "subscriber " << k << " message " << i;
      next[size_t(p)]++;
    }
  };
  std::vector<std::pair<std::vector<std::string>, int>> steadyGot(kSteady);
  std::vector<std::thread> readers;
  for (int k = 0; k < kSteady; ++k)
    readers.emplace_back([&, k] { steadyGot[size_t(k)] = subs[size_t(k)]->ReadTexts(kPublishers * kMessages); });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        std::string m = Sprintf("%d:%d:", p, i);
        m.resize(m.size() + sizeOf(p, i), fillOf(p, i));
        ASSERT_TRUE(pubs[size_t(p)]->SendText(R"({"__topic":"t","m":")" + m + "\"}"));
      }
      ASSERT_TRUE(pubs[size_t(p)]->SendFrame(0x88, std::string("\x03\xe8", 2)));
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();
  for (int k = 0; k < kSteady; ++k) {
    EXPECT_EQ(steadyGot[size_t(k)].second, -1) << "subscriber " << k;
    check(steadyGot[size_t(k)].first, k);
  }
  for (int k = kSteady; k < kSteady + kPaused; ++k) {
    auto [got, code] = subs[size_t(k)]->ReadTexts(kPublishers * kMessages);
    EXPECT_EQ(code, -1) << "subscriber " << k;
    check(got, k);
    EXPECT_FALSE(subs[size_t(k)]->Readable(0)) << "subscriber " << k << ": more than was published";
  }
}

TEST(ConcurrencyWsService, TopicClientRoundTrip) {
  SKIP_WITHOUT_WS_PEERS();
  // The topic client sends the Origin of the URL: the service's own.
  Service s([](WsHttpService& svc) { svc.Options.allowed_origins.clear(); });
  auto c = NewWsHttpClt(s.url(), "");
  std::mutex mu;
  std::vector<std::string> got;
  c->ConfigOnRecvTopic([&](WsHttpClt&, const std::string& topic, const Any& m) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(topic + "=" + Sprintf("%v", m));
  });
  c->SubScribleTopic("a,b");
  std::thread th([&] { c->Start(); });
  ASSERT_TRUE(PollUntil([&] { return c->IsConnected() && s.svc->sc->ChannelSubscribeCount("b") == 1; }));
  ASSERT_FALSE(c->PublishMessage("a", "hello"));
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !got.empty();
  }));
  c->Stop();
  th.join();
  EXPECT_EQ(got.at(0), "a=hello");
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }));
}

// The heap in use as the status page counts it (glibc's figures; the
// sanitizers' allocators leave them empty: -1).
int64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return -1;
#else
  const struct mallinfo2 mi = mallinfo2();
  return int64_t(mi.uordblks + mi.hblkhd);
#endif
}

// A wave of subscribers that comes, takes messages of a topic that others
// keep, and goes: the connections of the wave are freed once they have gone
// (nothing keeps them for a topic that lives on), and the heap in use comes
// back within 2 MiB of what it was before the wave (300 connections held
// for good came to 3.7 MB).
TEST(ConcurrencyWsService, WaveOfSubscribersGivesItsMemoryBack) {
  AcceptedConns accepted;
  Service s([&](WsHttpService& svc) { accepted.Watch(svc); });
  const auto dial = [&] {
    WsDialOptions o;
    auto [c, err] = WsDial(s.url(), kOrigin, o);
    EXPECT_FALSE(err) << err.Text();
    if (c) {
      EXPECT_FALSE(SendWsMessage(c, WsTextMessage, R"({"__topic":"/cmd","cmd":"subscribe","channels":"t"})"));
      WsConn::Frame f = c->Read();  // the answer
      EXPECT_FALSE(f.err) << f.err.Text();
    }
    return c;
  };
  std::string body(100 * 1024, 'b');
  int published = 0;
  // Every subscriber reads each message.
  const auto round = [&](const std::vector<WsConnPtr>& subs) {
    s.svc->DispatchMessage("t", Any(Sprintf("%d:", published++) + body));
    for (const auto& c : subs) {
      WsConn::Frame f = c->Read();
      ASSERT_FALSE(f.err) << f.err.Text();
      ASSERT_GT(f.payload.size(), body.size());
    }
  };
  std::vector<WsConnPtr> steady;
  for (int i = 0; i < 4; ++i) steady.push_back(dial());
  ASSERT_TRUE(PollUntil([&] { return s.svc->sc->ChannelSubscribeCount("t") == 4; }));
  for (int i = 0; i < 3; ++i) round(steady);
  const size_t steadyConns = accepted.Seen().size();
  const int64_t before = heapInUse();

  constexpr int kWave = 300;
  std::vector<WsConnPtr> wave = steady;
  for (int i = 0; i < kWave; ++i) wave.push_back(dial());
  ASSERT_TRUE(PollUntil([&] { return s.svc->sc->ChannelSubscribeCount("t") == 4 + kWave; }, 60000));
  for (int i = 0; i < 3; ++i) round(wave);
  for (size_t i = steady.size(); i < wave.size(); ++i) wave[i]->Close();
  wave.clear();
  ASSERT_TRUE(PollUntil([&] { return s.svc->Online() == 4; }, 60000));
  ASSERT_TRUE(PollUntil([&] { return WsConns() == 4; }, 60000));
  // The steady load goes on.
  for (int i = 0; i < 3; ++i) round(steady);
  const auto waveLeft = [&] {
    const auto seen = accepted.Seen();
    size_t n = 0;
    for (size_t i = steadyConns; i < seen.size(); ++i) n += seen[i].expired() ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(PollUntil([&] { return waveLeft() == 0; }, 60000))
      << waveLeft() << " of the wave still held; the topic's map holds "
      << s.svc->sc->GetChannel("t")->listMap.GetStats().snapshot_keys << " keys";
  if (before >= 0) {
    const int64_t after = heapInUse();
    EXPECT_LT(after - before, int64_t(2) * 1024 * 1024) << "before " << before << ", after " << after;
  }
  for (const auto& c : steady) c->Close();
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }));
}

// The targets of the open descriptors, for failure messages.
std::string fdTargets() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[256];
      const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), buf, sizeof buf - 1);
      out += std::string(e->d_name) + "->" + (n > 0 ? std::string(buf, size_t(n)) : "?") + " ";
    }
    closedir(d);
  }
  return out;
}

// Open sockets: the connections (the I/O threads' own descriptors, which
// the server may add under load and keeps, are not counted).
int countSockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[256];
      const ssize_t len = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), buf, sizeof buf - 1);
      if (len > 0 && std::string(buf, size_t(len)).rfind("socket:", 0) == 0) n++;
    }
    closedir(d);
  }
  return n;
}

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A connection that has ended is freed, also when a removal from its topic
// map could not reclaim the value at once because another thread was in the
// middle of a map lookup (the value is then left for the map's next write,
// which an ended connection's map never gets).
TEST(ConcurrencyWsService, EndedConnectionIsFreedWhileMapsAreRead) {
  SKIP_WITHOUT_WS_PEERS();
  AcceptedConns accepted;
  Service s([&](WsHttpService& svc) { accepted.Watch(svc); });
  // A reader that is nearly always inside a lookup: hashing its key (a long
  // list) takes far longer than a writer's attempts to reclaim.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    utils::SyncMap m;
    m.Store(Any("k"), Any(1));
    const Any key(AnyList(200000, Any::Int64(1)));
    while (!stop.load()) (void)m.Load(key);
  });
  {
    auto c = s.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(s.subscribe(*c, "a,b,c").IntByName("n"), 3);
    c->Send("CLOSE");
    EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }, 60000));
  }
  stop.store(true);
  reader.join();
  // Maps the service keeps reclaim what they left at their next write.
  auto other = s.client();
  ASSERT_TRUE(other);
  EXPECT_EQ(s.subscribe(*other, "a,b,c,d").IntByName("n"), 4);
  std::weak_ptr<WsSvrConn> ended;
  {
    const auto seen = accepted.Seen();
    ASSERT_EQ(seen.size(), 2u);
    ended = seen[0];
  }
  EXPECT_TRUE(PollUntil([&] { return ended.expired(); }, 60000)) << "the ended connection is still held";
}

TEST(WsServiceLoad, ManyClientsManyTopics) {
  SKIP_WITHOUT_WS_PEERS();
  // One python process drives all clients: each subscribes to its topic,
  // waits until all have, publishes its messages, and checks that it got
  // every message of its topic once and each publisher's in order.
  const char* script = R"PY(
import asyncio, json, sys, time
import websockets
url, n, topics, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
async def main():
    conns = [await websockets.connect(url, origin="http://load", max_size=None, ping_interval=None) for i in range(n)]
    for i, ws in enumerate(conns):
        await ws.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "t%d" % (i % topics)}))
    for ws in conns:
        json.loads(await ws.recv())
    print("SUBSCRIBED", flush=True)
    expect = (n // topics) * per
    async def run(i, ws):
        for k in range(per):
            await ws.send(json.dumps({"__topic": "t%d" % (i % topics), "p": i, "k": k}))
        last = {}
        for _ in range(expect):
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if m["p"] % topics != i % topics or m["k"] != last.get(m["p"], -1) + 1:
                return "client %d: %r after %r" % (i, m, last.get(m["p"]))
            last[m["p"]] = m["k"]
        return None
    res = await asyncio.gather(*[run(i, ws) for i, ws in enumerate(conns)])
    bad = [r for r in res if r]
    print("RESULT " + ("OK" if not bad else bad[0]), flush=True)
    for ws in conns:
        await ws.close()
asyncio.run(main())
)PY";
  Service s([](WsHttpService& svc) { svc.Options.allowed_origins = {"http://load"}; });
  const int fds0 = countSockets();
  const int threads0 = countEntries("/proc/self/task");
  {
    PyPeer load;
    ASSERT_TRUE(load.Start(script, {s.url(), "200", "20", "10"}));
    std::string res;
    ASSERT_TRUE(load.WaitPrefix("RESULT ", &res, 120000));
    EXPECT_EQ(res, "RESULT OK");
    EXPECT_EQ(load.WaitExit(30000), 0);
  }
  EXPECT_TRUE(PollUntil([&] { return s.svc->Online() == 0; }, 20000));
  EXPECT_TRUE(PollUntil([&] { return countSockets() <= fds0; }, 20000))
      << countSockets() << " > " << fds0 << ": " << fdTargets();
  EXPECT_TRUE(PollUntil([&] { return countEntries("/proc/self/task") <= threads0 + 2; }, 20000))
      << countEntries("/proc/self/task") << " > " << threads0;
}

}  // namespace
}  // namespace ephgate::net
