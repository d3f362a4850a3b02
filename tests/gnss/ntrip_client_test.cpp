// NTRIP client: connect string, request bytes, the caster's answer, back-off
// and the silence check, against a scripted caster on 127.0.0.1.
#include "gnss/ntrip_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../tasks/poll_until.h"
#include "capture_logger.h"
#include "gnss/rtcm3_frame.h"
#include "netns.h"
#include "rtcm_test_encoder.h"
#include "str2str_caster.h"
#include "net/tcp_conn.h"

using namespace ephgate;
using namespace ephgate::gnss;

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A caster answering each connection by a script: pieces written one after
// the other (a short pause between them, so they arrive as separate reads),
// then a close, or a silent wait until the connection or the caster ends.
struct Script {
  std::vector<std::string> pieces;
  bool keepOpen = false;
};

class FakeCaster {
 public:
  explicit FakeCaster(std::function<Script(int)> script) : script_(std::move(script)) {
    auto [l, err] = net::TcpListener::Listen("tcp", "127.0.0.1:0");
    if (err) throw std::runtime_error(err.Text());
    listener_ = l;
    th_ = std::thread([this] { loop(); });
  }
  ~FakeCaster() {
    listener_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& c : conns_) c->Close();
    }
    th_.join();
    for (auto& t : workers_) t.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> Accepts() {
    std::lock_guard<std::mutex> l(mu_);
    return accepts_;
  }

 private:
  void loop() {
    for (int i = 0;; ++i) {
      auto [c, err] = listener_->Accept();
      if (err) return;
      std::lock_guard<std::mutex> l(mu_);
      accepts_.push_back(std::chrono::steady_clock::now());
      conns_.push_back(c);
      workers_.emplace_back([this, c, i] { serve(c, script_(i)); });
    }
  }
  void serve(const net::TcpConnPtr& c, const Script& s) {
    std::string req;
    uint8_t buf[512];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto [n, err] = c->Read(buf);
      if (err) break;
      req.append(reinterpret_cast<char*>(buf), n);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    for (size_t k = 0; k < s.pieces.size(); ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      c->Write(bytesOf(s.pieces[k]));
    }
    if (s.keepOpen) {
      while (true) {
        auto [n, err] = c->Read(buf);
        if (err) break;
      }
    }
    c->Close();
  }

  std::function<Script(int)> script_;
  std::shared_ptr<net::TcpListener> listener_;
  std::thread th_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<net::TcpConnPtr> conns_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
};

// What the owner's event saw.
struct Received {
  std::mutex mu;
  std::string bytes;
  int calls = 0;
  void Add(const SharedBytes& b) {
    std::lock_guard<std::mutex> l(mu);
    bytes.append(b.str());
    ++calls;
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> l(mu);
    return bytes;
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

NtripClientPtr newClient(const std::string& addr, const std::string& mount, Received& rx) {
  auto c = NewNtripClient();
  c->SetRemoteAddress(addr);
  c->SetRequestMountPoint(mount);
  c->SetOnRecvBuffer([&rx](NtripClient&, const SharedBytes& b) { rx.Add(b); });
  c->LogTypeStr = "ntrip";
  c->TcpClient->ConfigPollInterval(20 * Millisecond);
  c->TcpClient->ConfigReconnectInterval(20 * Millisecond);
  return c;
}

}  // namespace

TEST(NtripConnectString, Table) {
  struct Case {
    std::string in;
    NtripConnectParts want;
  };
  const std::vector<Case> cases = {
      {"ntripclt://u:p@h:2101/M/t/b%20c+d", {"u", "p", "h:2101", "M", "t", "b c d"}},
      {"u:p:q@h:1/M", {"u", "p:q", "h:1", "M", "", ""}},
      {"a@b:c@d@h:1/M", {"a@b", "c@d", "h:1", "M", "", ""}},
      {"u@h:1/M", {"u", "", "h:1", "M", "", ""}},
      {"h:2101/MOUNT", {"", "", "h:2101", "MOUNT", "", ""}},
      {"ntripclt://h:2101", {"", "", "", "", "", ""}},
      {"h:1/M/t/x/y%2Fz", {"", "", "h:1", "M", "t", "x/y/z"}},
      {"h:1/M/t/bad%zz", {"", "", "h:1", "M", "t", ""}},
      {"h:1/", {"", "", "h:1", "", "", ""}},
      {"ntripclt://", {"", "", "", "", "", ""}},
      {"ntripclt:/h:1/M", {"", "", "ntripclt:", "h:1", "M", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseNtripClientConnectString(c.in);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.address, c.want.address);
    EXPECT_EQ(got.mountPoint, c.want.mountPoint);
    EXPECT_EQ(got.third, c.want.third);
    EXPECT_EQ(got.fourth, c.want.fourth);
  }
}

TEST(NtripBase64, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {":", "Og=="}, {"u:", "dTo="}, {"user:pass", "dXNlcjpwYXNz"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Std(in), want) << in;
}

TEST(NtripClientTest, RequestBytesAndSetters) {
  auto c = NewNtripClient();
  const std::string ua = c->UserAgent();
  EXPECT_FALSE(ua.empty());
  EXPECT_TRUE(c->SetRemoteAddress("127.0.0.1:1"));
  EXPECT_FALSE(c->SetRemoteAddress("127.0.0.1:1"));
  EXPECT_TRUE(c->SetRequestMountPoint("M1"));
  EXPECT_FALSE(c->SetRequestMountPoint("M1"));
  c->Reload();
  EXPECT_EQ(c->PostHeader(), "GET /M1 HTTP/1.0\r\nUser-Agent:NTRIP " + ua + "\r\n\r\n");

  EXPECT_TRUE(c->SetNtripClientUser("", ""));
  EXPECT_FALSE(c->SetNtripClientUser("", ""));
  c->Reload();
  EXPECT_EQ(c->PostHeader(), "GET /M1 HTTP/1.0\r\nUser-Agent:NTRIP " + ua + "\r\nAuthorization: Basic Og==\r\n\r\n");

  EXPECT_TRUE(c->SetNtripClientUser("user", "pass"));
  c->Pass = "other";  // recomputed at Reload because User is set
  c->Reload();
  EXPECT_EQ(c->PostHeader(),
            "GET /M1 HTTP/1.0\r\nUser-Agent:NTRIP " + ua + "\r\nAuthorization: Basic " + Base64Std("user:other") +
                "\r\n\r\n");
  EXPECT_EQ(c->String(), Sprintf("[%d]user:***@127.0.0.1:1/M1", c->TcpClient->GetObjectID()));

  c->SetRequestMountPoint("");
  c->Reload();
  EXPECT_EQ(c->PostHeader().substr(0, 16), "GET / HTTP/1.0\r\n");
}

TEST(NtripClientTest, OpenRefusesBadMountPoint) {
  for (const std::string& m : std::vector<std::string>{"a b", "a\tb", std::string("a\x01", 2), "a\r\nX: y"}) {
    auto c = NewNtripClient();
    c->SetRemoteAddress("127.0.0.1:1");
    c->SetRequestMountPoint(m);
    const Error err = c->Open();
    EXPECT_TRUE(err) << m;
    EXPECT_FALSE(c->TcpClient->IsActive());
  }
}

// Answers of the caster: accepted (whole block delivered, the line included)
// or refused (one error line, nothing delivered).
TEST(ConcurrencyNtripClient, Answers) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool accepted;
    std::string errPart;  // part of the error line when refused
  };
  const std::string data = "\xd3\x00\x03\x01\x02\x03xyz";
  const std::vector<Case> cases = {
      {"icy", {"ICY 200 OK\r\n" + data}, true, ""},
      {"icy split", {"IC", "Y 200 OK\r\n" + data}, true, ""},
      {"http11", {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n" + data}, true, ""},
      {"http10 split", {"HTTP/1.0 200 OK\r", "\n" + data}, true, ""},
      {"sourcetable", {"SOURCETABLE 200 OK\r\nSTR;X;\r\nENDSOURCETABLE\r\n"}, false, "SOURCETABLE 200 OK"},
      {"401", {"HTTP/1.0 401 Unauthorized\r\n\r\n"}, false, "HTTP/1.0 401 Unauthorized"},
      {"http 2000", {"HTTP/1.1 2000 OK\r\n" + data}, false, "HTTP/1.1 2000 OK"},
      {"no line end", {std::string(300, 'A')}, false, std::string(200, 'A')},
      {"short no line end then close", {"ICY 200"}, false, "ICY 200"},
      {"control bytes", {std::string("BAD\x01\xff\r\n")}, false, "BAD\\x01\\xff"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    gnsstest::ScopedCapture cap;
    Received rx;
    {
      FakeCaster caster([&](int i) { return i == 0 ? Script{cs.pieces, cs.accepted} : Script{{}, true}; });
      auto c = newClient(caster.Addr(), "RTCM3EPH", rx);
      c->SetNtripClientUser("alice", "s3cr:et");
      ASSERT_FALSE(c->Open());
      if (cs.accepted) {
        const std::string want = [&] {
          std::string s;
          for (auto& p : cs.pieces) s += p;
          return s;
        }();
        ASSERT_TRUE(testutil::PollUntil([&] { return rx.Bytes().size() >= want.size(); }, 5000));
        EXPECT_EQ(rx.Bytes(), want);
        EXPECT_EQ(c->FailCount(), 0);
      } else {
        ASSERT_TRUE(testutil::PollUntil([&] { return c->FailCount() >= 1; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rx.Calls(), 0);
      }
      const auto reqs = caster.Requests();
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs[0], "GET /RTCM3EPH HTTP/1.0\r\nUser-Agent:NTRIP " + c->UserAgent() +
                             "\r\nAuthorization: Basic " + Base64Std("alice:s3cr:et") + "\r\n\r\n");
      c->Stop();
    }
    int errs = 0;
    for (const auto& r : cap.Records()) {
      EXPECT_EQ(r.text.find("s3cr:et"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(Base64Std("alice:s3cr:et")), std::string::npos) << r.text;
      if (r.level == logging::LevelError) {
        ++errs;
        EXPECT_EQ(r.type, "ntrip");
        EXPECT_NE(r.text.find(cs.errPart), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("RTCM3EPH"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("alice:***@"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(std::string(201, 'A')), std::string::npos);
      }
      if (r.text.find("连接成功") != std::string::npos) {
        EXPECT_NE(r.text.find("Authorization: Basic ***\r\n"), std::string::npos) << r.text;
      }
    }
    EXPECT_EQ(errs, cs.accepted ? 0 : 1);
  }
}

TEST(ConcurrencyNtripClient, TrimShakeAndRequestAfterReconnect) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"ICY 200 OK\r\n", "DATA"}, "DATA"},
      {{"ICY 200 OK\r\nDATA"}, "DATA"},
      {{"HTTP/1.1 200 OK\r\n\r\nDATA"}, "HTTP/1.1 200 OK\r\n\r\nDATA"},
  };
  for (const auto& cs : cases) {
    Received rx;
    FakeCaster caster([&](int) { return Script{cs.pieces, false}; });
    auto c = newClient(caster.Addr(), "M", rx);  // no SetNtripClientUser: no Authorization line
    c->trimNtripShake = 1;
    ASSERT_FALSE(c->Open());
    ASSERT_TRUE(testutil::PollUntil([&] { return caster.Requests().size() >= 2; }, 5000));
    c->Stop();
    const auto reqs = caster.Requests();
    const std::string want = "GET /M HTTP/1.0\r\nUser-Agent:NTRIP " + c->UserAgent() + "\r\n\r\n";
    EXPECT_EQ(reqs[0], want);
    EXPECT_EQ(reqs[1], want);
    EXPECT_EQ(rx.Bytes().substr(0, cs.want.size()), cs.want);
  }
}

// Three refusals in a row give growing gaps; an accepted login resets them.
TEST(ConcurrencyNtripClient, BackoffGrowsAndResets) {
  gnsstest::ScopedCapture cap;
  Received rx;
  const Script refuse{{"HTTP/1.0 401 Unauthorized\r\n\r\n"}, false};
  FakeCaster caster([&](int i) { return i == 3 ? Script{{"ICY 200 OK\r\nX"}, false} : refuse; });
  auto c = newClient(caster.Addr(), "M", rx);
  c->ConfigBackoff(150 * Millisecond, 2 * Second);
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return caster.Accepts().size() >= 6; }, 10000));
  c->Stop();
  const auto a = caster.Accepts();
  auto gap = [&](size_t k) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(a[k] - a[k - 1]).count();
  };
  // Refused 0, 1, 2: waits 150, 300, 600 ms.
  EXPECT_GE(gap(1), 140);
  EXPECT_GE(gap(2), 290);
  EXPECT_GE(gap(3), 590);
  EXPECT_GT(gap(3), gap(2));
  EXPECT_GT(gap(2), gap(1));
  // Accepted 3 with data: the next dial follows the reconnect interval only.
  EXPECT_LT(gap(4), 140);
  // Refused 4: back to the first step.
  EXPECT_GE(gap(5), 140);
  EXPECT_LT(gap(5), 590);
  EXPECT_EQ(rx.Bytes(), "ICY 200 OK\r\nX");
}

// Failed dials are warned about and backed off too.
TEST(ConcurrencyNtripClient, FailedDialsBackOff) {
  gnsstest::ScopedCapture cap;
  std::string addr;
  {
    auto [l, err] = net::TcpListener::Listen("tcp", "127.0.0.1:0");
    ASSERT_FALSE(err);
    addr = l->Addr();
  }  // closed: dials are refused
  Received rx;
  auto c = newClient(addr, "M", rx);
  c->ConfigBackoff(100 * Millisecond, 200 * Millisecond);
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return c->FailCount() >= 3; }, 5000));
  c->Stop();
  EXPECT_EQ(c->BackoffWait().Milliseconds(), 200);  // capped
  int warns = 0;
  for (const auto& r : cap.Records())
    if (r.level == logging::LevelWarn && r.text.find("连接失败") != std::string::npos) ++warns;
  EXPECT_GE(warns, 3);
}

// A caster that accepts and then stays silent is dropped after the time-out
// and dialled again.
TEST(ConcurrencyNtripClient, SilentCasterDropped) {
  gnsstest::ScopedCapture cap;
  Received rx;
  FakeCaster caster([&](int) { return Script{{"ICY 200 OK\r\n"}, true}; });
  auto c = newClient(caster.Addr(), "M", rx);
  c->ConfigRecvTimeout(0, Second);  // more than 0 whole seconds silent, checked each second
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return caster.Accepts().size() >= 2; }, 8000));
  c->Stop();
  bool warned = false;
  for (const auto& r : cap.Records())
    if (r.level == logging::LevelWarn && r.text.find("断开重连") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
}

// ---- RTKLIB's str2str as the caster -------------------------------------

namespace {

// Ephemeris frames of several systems, each distinct.
std::vector<Bytes> feedFrames() {
  using namespace gnsstest;
  std::vector<Bytes> out;
  uint32_t seed = 1;
  for (const Layout& l : {Layout1019(), Layout1019(), Layout1020(), Layout1042(), Layout1045(), Layout1046(),
                          Layout1044()}) {
    out.push_back(MakeFrame(Encode(l, RawValues(l, Fill::Random, seed++))));
  }
  return out;
}

// Frames the client's blocks give when cut by our assembler.
struct FrameSink {
  std::mutex mu;
  std::vector<std::string> frames;
  std::shared_ptr<Rtcm3RawBuf> asm_ = NewRtcm32RawBuf("str2str");
  FrameSink() {
    asm_->OnRtcmBuf = [this](const SharedBytes& f) { frames.push_back(std::string(f.str())); };
  }
  void Add(const SharedBytes& b) {
    std::lock_guard<std::mutex> l(mu);
    asm_->InputBlockBuf(b.view());
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> l(mu);
    return frames;
  }
};

}  // namespace

// A real caster: the right account streams exactly the frames fed, in order;
// a wrong password or an unknown mount point is refused at once with one
// error line and nothing delivered. No password in any line.
TEST(ConcurrencyNtripStr2str, Logins) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (!tcptest::HaveProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) not installed";
  const std::vector<Bytes> fed = feedFrames();
  gnsstest::Str2strCaster caster(fed, "alice", "s3cr3t", "RTCM32EPH");
  ASSERT_TRUE(caster.Running());

  struct Case {
    std::string name, user, pass, mount;
    bool accepted;
    std::string errPart;
  };
  const std::vector<Case> cases = {
      {"right account", "alice", "s3cr3t", "RTCM32EPH", true, ""},
      {"wrong password", "alice", "wrong-pw", "RTCM32EPH", false, "HTTP/1.0 401 Unauthorized"},
      {"unknown mount point", "alice", "s3cr3t", "NOSUCH", false, "SOURCETABLE 200 OK"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    gnsstest::ScopedCapture cap;
    FrameSink sink;
    auto c = NewNtripClient();
    c->LogTypeStr = "ntrip";
    c->SetRemoteAddress(caster.Addr());
    c->SetRequestMountPoint(cs.mount);
    c->SetNtripClientUser(cs.user, cs.pass);
    c->SetOnRecvBuffer([&sink](NtripClient&, const SharedBytes& b) { sink.Add(b); });
    c->TcpClient->ConfigPollInterval(20 * Millisecond);
    c->TcpClient->ConfigReconnectInterval(50 * Millisecond);
    // str2str may still be starting: failed dials are retried quickly.
    c->ConfigBackoff(50 * Millisecond, 200 * Millisecond);
    ASSERT_FALSE(c->Open());
    if (cs.accepted) {
      ASSERT_TRUE(testutil::PollUntil([&] { return sink.Frames().size() >= 4 * fed.size(); }, 15000))
          << sink.Frames().size() << " frames";
    } else {
      // The refusal comes with the first answer, after the dials str2str's start may fail.
      ASSERT_TRUE(testutil::PollUntil(
          [&] {
            for (const auto& r : cap.Records())
              if (r.level == logging::LevelError) return true;
            return false;
          },
          15000));
    }
    c->Stop();
    const auto got = sink.Frames();
    if (cs.accepted) {
      // The stream may begin inside a frame; from the first frame fed on,
      // every frame follows the one before it in the feed's order.
      auto indexOf = [&](const std::string& f) {
        for (size_t k = 0; k < fed.size(); ++k)
          if (std::string(fed[k].begin(), fed[k].end()) == f) return int(k);
        return -1;
      };
      size_t first = 0;
      while (first < got.size() && indexOf(got[first]) < 0) ++first;
      ASSERT_LE(first, 1u);
      for (size_t k = first + 1; k < got.size(); ++k) {
        const int prev = indexOf(got[k - 1]);
        ASSERT_EQ(indexOf(got[k]), (prev + 1) % int(fed.size())) << "frame " << k;
      }
    } else {
      EXPECT_TRUE(got.empty());
    }
    int errs = 0;
    for (const auto& r : cap.Records()) {
      EXPECT_EQ(r.text.find(cs.pass), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(Base64Std(cs.user + ":" + cs.pass)), std::string::npos) << r.text;
      if (r.level == logging::LevelError) {
        ++errs;
        EXPECT_EQ(r.type, "ntrip");
        EXPECT_NE(r.text.find(cs.errPart), std::string::npos) << r.text;
        EXPECT_NE(r.text.find(cs.mount), std::string::npos) << r.text;
      }
    }
    if (cs.accepted) {
      EXPECT_EQ(errs, 0);
    } else {
      EXPECT_GE(errs, 1);
    }
  }
}
