// NTRIP client: connect string, request bytes, the caster's answer, back-off
// and the silence check, against a scripted caster on 127.0.0.1.
#include "gnss/ntrip_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tasks/poll_until.h"
#include "capture_logger.h"
#include "fake_caster.h"
#include "gnss/rtcm3_frame.h"
#include "net/tcp/conn.h"
#include "netns.h"
#include "rtcm_test_encoder.h"
#include "str2str_caster.h"
#include "utils/base64.h"

using namespace ephgate;
using namespace ephgate::gnss;
using gnsstest::FakeCaster;
using gnsstest::Script;

namespace {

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
      // A password holding "/", "@" and ":": the account ends at the last "@"
      // that a "/" still follows.
      {"u:12/Slash9Secret@127.0.0.1:2101/MNT", {"u", "12/Slash9Secret", "127.0.0.1:2101", "MNT", "", ""}},
      {"ntripclt://us@er:p@ss:w/rd@h:1/M/t", {"us@er", "p@ss:w/rd", "h:1", "M", "t", ""}},
      {"u:/@h:1/M", {"u", "/", "h:1", "M", "", ""}},
      {"h:1/M@x", {"", "", "h:1", "M@x", "", ""}},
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
  EXPECT_EQ(c->PostHeader(), "GET /M1 HTTP/1.0\r\nUser-Agent:NTRIP " + ua + "\r\nAuthorization: Basic " +
                                 utils::Base64Encode("user:other") + "\r\n\r\n");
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
  const std::string b64 = utils::Base64Encode("alice:s3cr:et");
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
      // Casters that echo the request or the account: masked in every line.
      {"echoed request",
       {"HTTP/1.0 400 Bad Request\r\nGET /RTCM3EPH HTTP/1.0\r\nAuthorization: Basic " + b64 + "\r\n\r\n"},
       false,
       "HTTP/1.0 400 Bad Request"},
      {"echo in the first line", {"authorization: basic " + b64 + "\r\n"}, false, "authorization: ***"},
      {"account in the first line", {"ERR " + b64 + " refused\r\n"}, false, "ERR *** refused"},
      {"accepted with an echo", {"ICY 200 OK\r\nAuthorization: Basic " + b64 + "\r\nX " + b64}, true, ""},
      {"accepted, account cut at the end", {"ICY 200 OK\r\nX " + b64.substr(0, 12)}, true, ""},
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
      EXPECT_EQ(reqs[0], "GET /RTCM3EPH HTTP/1.0\r\nUser-Agent:NTRIP " + c->UserAgent() + "\r\nAuthorization: Basic " +
                             utils::Base64Encode("alice:s3cr:et") + "\r\n\r\n");
      c->Stop();
    }
    int errs = 0;
    for (const auto& r : cap.Records()) {
      EXPECT_EQ(r.text.find("s3cr:et"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find(b64.substr(0, 8)), std::string::npos) << r.text;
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

// Waits before each dial, as computed when each connection ended.
struct EndedWaits {
  std::mutex mu;
  std::vector<int64_t> ms;
  void Add(int64_t v) {
    std::lock_guard<std::mutex> l(mu);
    ms.push_back(v);
  }
  std::vector<int64_t> All() {
    std::lock_guard<std::mutex> l(mu);
    return ms;
  }
};

// A client whose owner cuts the blocks into frames and reports each whole
// frame, as the service does; the wait after each connection is recorded.
NtripClientPtr framedClient(const std::string& addr, Received& rx, EndedWaits& waits) {
  auto c = newClient(addr, "M", rx);
  auto frames = std::shared_ptr<Rtcm3RawBuf>(NewRtcm32RawBuf("t"));
  NtripClient* p = c.get();
  frames->OnRtcmBuf = [p](const SharedBytes&) { p->NoteRtcmFrame(); };
  c->SetOnRecvBuffer([&rx, frames](NtripClient&, const SharedBytes& b) {
    rx.Add(b);
    frames->InputBlockBuf(b.view());
  });
  c->eventOnDisconnected = [&waits](NtripClient& cl) { waits.Add(cl.BackoffWait().Milliseconds()); };
  return c;
}

const std::string kOneFrame = std::string("\xd3\x00\x00\x47\xea\x4b", 6);  // empty message, good CRC

// Refusals double the wait; a connection that brings a frame resets it.
TEST(ConcurrencyNtripClient, BackoffGrowsAndResets) {
  gnsstest::ScopedCapture cap;
  Received rx;
  EndedWaits waits;
  const Script refuse{{"HTTP/1.0 401 Unauthorized\r\n\r\n"}, false};
  FakeCaster caster([&](int i) { return i == 3 ? Script{{"ICY 200 OK\r\n" + kOneFrame}, false} : refuse; });
  auto c = framedClient(caster.Addr(), rx, waits);
  c->ConfigBackoff(150 * Millisecond, 2 * Second);
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return waits.All().size() >= 5; }, 15000));
  c->Stop();
  const auto w = waits.All();
  EXPECT_EQ(std::vector<int64_t>(w.begin(), w.begin() + 5), (std::vector<int64_t>{150, 300, 600, 0, 150}));
  // Never early: each dial after a refusal waited at least its computed time.
  const auto a = caster.Accepts();
  for (size_t k = 1; k < 4 && k < a.size(); ++k)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(a[k] - a[k - 1]).count(), w[k - 1] - 10) << k;
  EXPECT_EQ(rx.Bytes(), "ICY 200 OK\r\n" + kOneFrame);
  // Three frameless connections in a row: one warning; the frame: one line.
  int warns = 0, back = 0;
  for (const auto& r : cap.Records()) {
    if (r.text.find("没有收到RTCM帧") != std::string::npos) {
      ++warns;
      EXPECT_EQ(r.level, logging::LevelWarn);
    }
    if (r.text.find("RTCM帧恢复接收") != std::string::npos) {
      ++back;
      EXPECT_EQ(r.level, logging::LevelInfo);
    }
  }
  EXPECT_EQ(warns, 1);
  EXPECT_EQ(back, 1);
}

// A caster that accepts and closes (or sends bytes that make no frame) is an
// outage: each such connection backs off further, and it is warned about
// once, at the third in a row.
TEST(ConcurrencyNtripClient, AcceptAndCloseIsAnOutage) {
  gnsstest::ScopedCapture cap;
  Received rx;
  EndedWaits waits;
  FakeCaster caster([&](int i) { return Script{{i % 2 ? "ICY 200 OK\r\n" : "ICY 200 OK\r\n\n\n"}, false}; });
  auto c = framedClient(caster.Addr(), rx, waits);
  c->ConfigBackoff(50 * Millisecond, 2 * Second);
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return waits.All().size() >= 5; }, 15000));
  c->Stop();
  const auto w = waits.All();
  EXPECT_EQ(std::vector<int64_t>(w.begin(), w.begin() + 5), (std::vector<int64_t>{50, 100, 200, 400, 800}));
  EXPECT_GE(c->FramelessCount(), 5);
  int warns = 0;
  for (const auto& r : cap.Records()) {
    if (r.text.find("连续3次连接没有收到RTCM帧") == std::string::npos) continue;
    ++warns;
    EXPECT_EQ(r.level, logging::LevelWarn);
    EXPECT_EQ(r.type, "ntrip");
  }
  EXPECT_EQ(warns, 1);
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

// A caster that accepts and then sends no frame is dropped after the
// time-out and dialled again: staying silent, or trickling line ends that
// keep bytes coming but make no frame. One test per caster, run in parallel.
struct SilentCase {
  const char* name;
  int line_ends;  // sent one each 30 ms after the answer
  // The case's name in the test list, the same in every run.
  friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class ConcurrencyNtripSilentCaster : public ::testing::TestWithParam<SilentCase> {};

TEST_P(ConcurrencyNtripSilentCaster, Dropped) {
  std::vector<std::string> pieces{"ICY 200 OK\r\n"};
  for (int i = 0; i < GetParam().line_ends; ++i) pieces.push_back("\n");
  gnsstest::ScopedCapture cap;
  Received rx;
  FakeCaster caster([&](int) { return Script{pieces, true}; });
  auto c = newClient(caster.Addr(), "M", rx);
  c->ConfigBackoff(20 * Millisecond, 20 * Millisecond);
  c->ConfigRecvTimeout(0, Second);  // more than 0 whole seconds without a frame, checked each second
  ASSERT_FALSE(c->Open());
  ASSERT_TRUE(testutil::PollUntil([&] { return caster.Accepts().size() >= 2; }, 8000));
  c->Stop();
  bool warned = false;
  for (const auto& r : cap.Records())
    if (r.level == logging::LevelWarn && r.text.find("未收到RTCM帧, 断开重连") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyNtripClient, ConcurrencyNtripSilentCaster,
                         ::testing::Values(SilentCase{"Silent", 0}, SilentCase{"TricklingLineEnds", 100}),
                         [](const ::testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

// ---- RTKLIB's str2str as the caster -------------------------------------

namespace {

// Ephemeris frames of several systems, each distinct.
std::vector<Bytes> feedFrames() {
  using namespace gnsstest;
  std::vector<Bytes> out;
  uint32_t seed = 1;
  for (const Layout& l :
       {Layout1019(), Layout1019(), Layout1020(), Layout1042(), Layout1045(), Layout1046(), Layout1044()}) {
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
      EXPECT_EQ(r.text.find(utils::Base64Encode(cs.user + ":" + cs.pass)), std::string::npos) << r.text;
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

namespace {

constexpr std::string_view kRecoveryLine = "RTCM帧恢复接收, no frame for ";

bool failedDialLine(const gnsstest::LogRecord& r) {
  return r.level == logging::LevelWarn && r.text.find("连接失败") != std::string::npos;
}
// A failed dial or a lost connection: what a recovery line ends.
bool interruptionLine(const gnsstest::LogRecord& r) {
  return failedDialLine(r) || r.text.find("连接断开") != std::string::npos;
}
bool recoveryLine(const gnsstest::LogRecord& r) { return r.text.find(kRecoveryLine) != std::string::npos; }

// Every interruption logged so far has had its recovery line. The line of
// a connection's first frame is written after the owner's event took the
// frames, so frames seen by the test do not mean that their line is in.
bool recoveriesLogged(const std::vector<gnsstest::LogRecord>& recs) {
  bool open = false;
  for (const auto& r : recs) {
    if (interruptionLine(r)) open = true;
    if (recoveryLine(r)) open = false;
  }
  return !open;
}

}  // namespace

// The caster killed and started again on its port: the client's first frame
// afterwards is logged once for the interruption, at info level, with how
// long no frame came, which is at least the outage the test made. The dials
// in between are warned about one by one.
TEST(ConcurrencyNtripStr2str, KilledAndBackLogsTheRecoveryOnce) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (!tcptest::HaveProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) not installed";
  const std::vector<Bytes> fed = feedFrames();
  auto caster = std::make_unique<gnsstest::Str2strCaster>(fed, "alice", "s3cr3t", "RTCM32EPH");
  ASSERT_TRUE(caster->Running());
  const int port = caster->Port();
  gnsstest::ScopedCapture cap;
  FrameSink sink;
  auto c = NewNtripClient();
  c->LogTypeStr = "ntrip";
  c->SetRemoteAddress(caster->Addr());
  c->SetRequestMountPoint("RTCM32EPH");
  c->SetNtripClientUser("alice", "s3cr3t");
  c->SetOnRecvBuffer([&sink, p = c.get()](NtripClient&, const SharedBytes& b) {
    const size_t before = sink.Frames().size();
    sink.Add(b);
    if (sink.Frames().size() > before) p->NoteRtcmFrame();
  });
  c->TcpClient->ConfigPollInterval(20 * Millisecond);
  c->TcpClient->ConfigReconnectInterval(50 * Millisecond);
  c->ConfigBackoff(50 * Millisecond, 200 * Millisecond);
  ASSERT_FALSE(c->Open());
  // str2str may not listen yet when the client first dials: the recovery
  // line of those failed dials must be in before the kill, or it would read
  // as one without an interruption of its own.
  ASSERT_TRUE(testutil::PollUntil([&] { return sink.Frames().size() >= fed.size() && recoveriesLogged(cap.Records()); },
                                  15000));
  const size_t killedAt = cap.Records().size();
  caster.reset();  // str2str and its feeder end
  // From the first failed dial on, the lost connection's frames are all in.
  ASSERT_TRUE(testutil::PollUntil([&] { return c->FailCount() >= 1; }, 30000));
  const auto t0 = std::chrono::steady_clock::now();
  const size_t framesBefore = sink.Frames().size();
  ASSERT_TRUE(testutil::PollUntil([&] { return c->FailCount() >= 3; }, 30000)) << c->FailCount();
  const auto outage = std::chrono::steady_clock::now() - t0;
  caster = std::make_unique<gnsstest::Str2strCaster>(fed, "alice", "s3cr3t", "RTCM32EPH", port);
  ASSERT_TRUE(caster->Running());
  ASSERT_TRUE(testutil::PollUntil([&] { return sink.Frames().size() >= framesBefore + 2 * fed.size(); }, 30000));
  c->Stop();
  const auto recs = cap.Records();
  // On a loaded machine the new caster may drop the client once more while
  // it starts: each recovery line must follow an interruption of its own
  // (a lost connection or a failed dial), never two for one.
  int back = 0, dialWarns = 0;
  bool interrupted = false;
  for (size_t k = killedAt; k < recs.size(); ++k) {
    const auto& r = recs[k];
    if (failedDialLine(r)) ++dialWarns;
    if (interruptionLine(r)) interrupted = true;
    if (!recoveryLine(r)) continue;
    EXPECT_TRUE(interrupted) << "a second recovery line for one interruption: " << r.text;
    interrupted = false;
    EXPECT_EQ(r.level, logging::LevelInfo);
    EXPECT_EQ(r.type, "ntrip");
    if (back++ > 0) continue;
    auto [gap, ok] = ParseDuration(r.text.substr(r.text.find(kRecoveryLine) + kRecoveryLine.size()));
    ASSERT_TRUE(ok) << r.text;
    EXPECT_GE(gap.Nanoseconds(), std::chrono::duration_cast<std::chrono::nanoseconds>(outage).count()) << r.text;
  }
  EXPECT_GE(back, 1);
  EXPECT_GE(dialWarns, 3);
}
