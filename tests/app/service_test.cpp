// The service around the collector: its settings, the start-up parse, the
// collector fed by a real caster, and the built binary end to end.
#include "app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "eph_frames.h"
#include "gnss/capture_logger.h"
#include "gnss/fake_caster.h"
#include "gnss/netns.h"
#include "gnss/str2str_caster.h"
#include "net/http/request.h"
#include "net/http/response_recorder.h"
#include "net/ws/peer.h"
#include "plugin/startup_args.h"
#include "plugins/net_plugin_types.h"
#include "tasks/poll_until.h"
#include "utils/base64.h"

namespace ephgate::app {
namespace {

using apptest::EphFrame;
using apptest::Str;

TEST(ServiceSettings, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program name
    std::map<std::string, std::string> env;
    std::string caster;  // wanted (when no error)
    int64_t periodMs = 30000;
    std::string ca = "";
    std::string errPart = "";  // part of the wanted error; empty: no error
  };
  const std::string dflt(kDefaultCaster);
  const std::vector<Case> cases = {
      {"nothing", {}, {}, dflt},
      {"option", {"-caster", "u:p@h:2101/M"}, {}, "u:p@h:2101/M"},
      {"environment", {}, {{"EPHGATE_CASTER", "a:b@h:1/M"}}, "a:b@h:1/M"},
      {"option beats environment", {"--caster=h:2/X"}, {{"EPHGATE_CASTER", "a:b@h:1/M"}}, "h:2/X"},
      {"empty environment", {}, {{"EPHGATE_CASTER", ""}}, dflt},
      {"before cmd-addr", {"-caster", "h:1/M", "-cmd-addr", "127.0.0.1:8080"}, {}, "h:1/M"},
      {"after cmd-addr", {"-cmd-addr", "127.0.0.1:8080", "-caster", "h:1/M"}, {}, "h:1/M"},
      {"after a token option", {"-cmd-token-file", "/t", "-caster", "h:1/M"}, {}, "h:1/M"},
      {"ca option", {"-http-ca-file", "/etc/ca.pem"}, {{"EPHGATE_HTTP_CA_FILE", "/x"}}, dflt, 30000, "/etc/ca.pem"},
      {"ca environment", {}, {{"EPHGATE_HTTP_CA_FILE", "/x.pem"}}, dflt, 30000, "/x.pem"},
      {"period", {}, {{"EPHGATE_REBUILD_MS", "250"}}, dflt, 250},
      {"period at the floor", {}, {{"EPHGATE_REBUILD_MS", "100"}}, dflt, 100},
      {"period too short", {}, {{"EPHGATE_REBUILD_MS", "99"}}, "", 0, "", "EPHGATE_REBUILD_MS=99"},
      {"period not a number", {}, {{"EPHGATE_REBUILD_MS", "1e3"}}, "", 0, "", "EPHGATE_REBUILD_MS=1e3"},
      {"no port", {"-caster", "u:secretpw@h/M"}, {}, "", 0, "", "host:port"},
      {"no host", {}, {{"EPHGATE_CASTER", "u:secretpw@:2101/M"}}, "", 0, "", "host:port"},
      {"port not a number", {"-caster", "u:secretpw@h:21x/M"}, {}, "", 0, "", "host:port"},
      {"port 0", {"-caster", "h:0/M"}, {}, "", 0, "", "host:port"},
      {"port too large", {"-caster", "h:65536/M"}, {}, "", 0, "", "host:port"},
      {"no mount point part", {"-caster", "ntripclt://u:secretpw@h:2101"}, {}, "", 0, "", "host:port"},
      {"slash in the password",
       {"-caster", "u:12/Slash9Secret@127.0.0.1:2101/MNT"},
       {},
       "u:12/Slash9Secret@127.0.0.1:2101/MNT"},
      {"slash in the password, no port", {"-caster", "u:12/secretpw@h/M"}, {}, "", 0, "", "host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/opt/ephgate/ephgate"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto [s, err] = ReadServiceSettings(argv, env);
    if (!c.errPart.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.errPart), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find("secretpw"), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.caster, c.caster);
    EXPECT_EQ(s.rebuildPeriod.Milliseconds(), c.periodMs);
    EXPECT_EQ(s.httpCaFile, c.ca);
  }
}

TEST(ServiceSettings, HostPort) {
  for (const char* ok : {"h:1", "127.0.0.1:2101", "caster.example:65535", "[::1]:2101"})
    EXPECT_TRUE(IsHostPort(ok)) << ok;
  for (const char* bad : {"", "h", ":2101", "h:", "h:0", "h:65536", "h:-1", "h:1x", "h:123456"})
    EXPECT_FALSE(IsHostPort(bad)) << bad;
}

TEST(ServiceSettings, RefTime) {
  struct Case {
    std::string text;
    bool ok;
    int64_t unixMs;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T12:00:00Z", true, 1709640000000},
      {"2024-03-05T20:00:00.5+08:00", true, 1709640000500},
      {"2024-03-05 12:00:00", false, 0},
      {"2024-03-05T12:00:00", false, 0},
      {"yesterday", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = [&](const char* n) -> const char* {
      return std::string(n) == "EPHGATE_REF_TIME" ? c.text.c_str() : nullptr;
    };
    auto [s, err] = ReadServiceSettings({"ephgate"}, env);
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("EPHGATE_REF_TIME="), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s.refTime.UnixNano() / 1000000, c.unixMs);
  }
  auto [s, err] = ReadServiceSettings({"ephgate"}, [](const char*) -> const char* { return nullptr; });
  EXPECT_TRUE(s.refTime.IsZero());
}

// -h shows what each of the service's own and the framework's start-up options
// is for, not a blank line, and never the operator token given before it.
TEST(ServiceSettings, UsageDescribesTheOptions) {
  ::testing::internal::CaptureStderr();
  (void)ReadServiceSettings({"ephgate", "-cmd-token", "planted-token-7f3a", "-h"},
                            [](const char*) -> const char* { return nullptr; });
  const std::string usage = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(usage.find("planted-token-7f3a"), std::string::npos) << usage;
  for (const char* name : {"caster", "http-ca-file", "cmd-addr", "config-file", "cmd-token-file", "cmd-token"}) {
    const std::string head = std::string("  -") + name + " string\n    \t";
    const size_t at = usage.find(head);
    ASSERT_NE(at, std::string::npos) << name << "\n" << usage;
    EXPECT_NE(usage.substr(at + head.size(), 1), "\n") << name << " has no description\n" << usage;
  }
}

// The framework's start-up parse reads past the service's options.
TEST(ServiceSettings, StartupParseKnowsServiceOptions) {
  plugin::AddStartupTextOptions({std::string(kOptCaster), std::string(kOptHttpCaFile)});
  const auto a = plugin::ParseStartupArgs({"ephgate", "-caster", "u:p@h:1/M", "-http-ca-file", "/ca.pem", "-cmd-addr",
                                           "127.0.0.1:9", "-config-file", "list.json"});
  EXPECT_EQ(a.cmdAddr, "127.0.0.1:9");
  EXPECT_EQ(a.configFile, "list.json");
  EXPECT_EQ(plugin::ParseLoaderConfigFile({"ephgate", "-caster", "h:1/M", "-config-file", "l.json"}), "l.json");
}

TEST(ServiceClient, BadMountPointRefused) {
  gnsstest::ScopedCapture quiet;
  EphDownloadStats stats;
  EphCollector c(Second, stats);
  auto [client, err] = OpenEphNtripClient(c, "u:p@127.0.0.1:1/a b");
  EXPECT_TRUE(err);
  EXPECT_EQ(client, nullptr);
}

// A connection that ends inside a frame leaves nothing behind: the next
// connection's answer and its first ephemeris are read afresh, and the cut
// frame is no CRC failure.
TEST(ConcurrencyEphService, ConnectionEndingInsideAFrame) {
  gnsstest::ScopedCapture cap;
  const Bytes frame = EphFrame(gnsstest::Layout1019(), 7, 100, 3);
  const std::string cut = std::string("\xD3\x03\xFF", 3) + std::string(100, 'x');
  gnsstest::FakeCaster caster([&](int i) {
    if (i == 0) return gnsstest::Script{{"ICY 200 OK\r\n" + cut}, false};
    return gnsstest::Script{{"ICY 200 OK\r\n" + Str(frame)}, true};
  });
  EphDownloadStats stats;
  EphCollector c(Second, stats);
  auto [client, err] = OpenEphNtripClient(c, caster.Addr() + "/M");
  ASSERT_FALSE(err) << err.Text();
  client->TcpClient->ConfigReconnectInterval(20 * Millisecond);
  ASSERT_TRUE(testutil::PollUntil([&] { return c.ephMap().Count() >= 1; }, 15000));
  client->Stop();
  EXPECT_GE(caster.Accepts().size(), 2u);
  auto rec = c.ephMap().Get("1019-G07").ObjAs<GnssRtcmEphInfo>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::string(rec->rawBuf.str()), Str(frame));
  for (const auto& r : cap.Records()) EXPECT_EQ(r.text.find("CRC"), std::string::npos) << r.text;
}

// A caster whose first connections bring the real G02 of this week and one
// dated 50 weeks ahead; a week later, further connections bring the real
// G02 of that week: it replaces this week's, the one from the future never
// gets in.
TEST(ConcurrencyEphService, FutureFrameDisplacesNothingAcrossReconnects) {
  gnsstest::ScopedCapture cap;
  const Time ref = Time::Unix(315964800 + 2400 * 604800 + 302400, 0);  // GPS week 2400 + 3.5 days
  const int64_t toe = 302400 / 16;
  const Bytes now = EphFrame(gnsstest::Layout1019(), 2, toe, 1, 2400 % 1024);
  const Bytes ahead = EphFrame(gnsstest::Layout1019(), 2, toe, 2, 2450 % 1024);
  const Bytes next = EphFrame(gnsstest::Layout1019(), 2, toe, 3, 2401 % 1024);
  std::atomic<bool> weekLater{false};
  std::atomic<int> firstOfWeekLater{-1};
  gnsstest::FakeCaster caster([&](int i) {
    if (!weekLater.load()) return gnsstest::Script{{"ICY 200 OK\r\n" + Str(now) + Str(ahead)}};
    int none = -1;
    firstOfWeekLater.compare_exchange_strong(none, i);
    return gnsstest::Script{{"ICY 200 OK\r\n" + Str(next)}};
  });
  EphDownloadStats stats;
  EphCollector c(Second, stats);
  c.SetRefTime(ref);
  auto [client, err] = OpenEphNtripClient(c, caster.Addr() + "/M");
  ASSERT_FALSE(err) << err.Text();
  client->TcpClient->ConfigReconnectInterval(20 * Millisecond);
  auto kept = [&] {
    auto rec = c.ephMap().Get("1019-G02").ObjAs<GnssRtcmEphInfo>();
    return rec ? std::string(rec->rawBuf.str()) : std::string();
  };
  ASSERT_TRUE(testutil::PollUntil([&] { return caster.Accepts().size() >= 2 && kept() == Str(now); }, 15000));
  c.SetRefTime(ref.Add(7 * 24 * Hour));
  weekLater.store(true);
  ASSERT_TRUE(testutil::PollUntil(
      [&] { return firstOfWeekLater.load() >= 0 && int(caster.Accepts().size()) >= firstOfWeekLater.load() + 4; },
      15000));
  client->Stop();
  EXPECT_EQ(kept(), Str(next));
  EXPECT_EQ(c.ephMap().Count(), 1);
}

// ---- fed by a real caster --------------------------------------------------

// Every kind of frame the caster may carry: several satellites per system,
// two generations of one key, a QZSS frame (kept, not served), a BeiDou 29
// (never kept), a frame cut short behind a good CRC and frames of content no
// satellite broadcasts.
struct FeedSet {
  std::vector<Bytes> frames;
  std::map<std::string, std::string> served;  // key -> the frame that must be served
  FeedSet() {
    using namespace gnsstest;
    auto add = [&](const Bytes& f, const std::string& key) {
      frames.push_back(f);
      if (!key.empty()) served[key] = Str(f);
    };
    add(EphFrame(Layout1019(), 1, 100, 1), "1019-G01");
    add(EphFrame(Layout1019(), 2, 100, 2), "1019-G02");
    add(EphFrame(Layout1019(), 5, 200, 3), "1019-G05");  // newer first ...
    add(EphFrame(Layout1019(), 5, 100, 4), "");          // ... the older one never replaces it
    add(EphFrame(Layout1020(), 3, 100, 5), "1020-R03");
    add(EphFrame(Layout1042(), 5, 100, 6), "1042-C05");
    add(EphFrame(Layout1042(), 12, 100, 7), "1042-C12");
    add(EphFrame(Layout1045(), 11, 100, 8), "1045-E11");
    add(EphFrame(Layout1046(), 11, 100, 9), "1046-E11");
    add(EphFrame(Layout1044(), 2, 100, 10), "");  // QZSS
    add(EphFrame(Layout29or30(29), 6, 100, 11), "");
    add(apptest::CutFrame(Layout1019(), 9, 100, 20), "");
    // Poison with a good CRC: none is served, none displaces a real record.
    const int64_t weekNow = (Now().UnixSec() - 315964800) / 604800;
    add(apptest::Poison(Layout1019(), 0, {}, 300, 100), "");
    add(apptest::Poison(Layout1019(), 2, {{"A", int64_t(987) << 19}}, 300, 300), "");
    add(apptest::Poison(Layout1019(), 1, {}, (weekNow + 50) % 1024, 100), "");
  }
  // Bytes of the download: the served frames twice.
  size_t DownloadSize() const {
    size_t n = 0;
    for (const auto& [k, f] : served) n += f.size();
    return 2 * n;
  }
  // The statistics line of a download of the served frames.
  std::string StatLine() const {
    int64_t n[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    for (const auto& [k, f] : served) {
      const int i = k.find("-G") != std::string::npos   ? 0
                    : k.find("-C") != std::string::npos ? 1
                    : k.find("-R") != std::string::npos ? 2
                                                        : 3;
      n[i]++;
      b[i] += int64_t(f.size());
    }
    const int64_t sum = b[0] + b[1] + b[2] + b[3];
    return Sprintf("GPS:%d(%d), BDS:%d(%d), GLO:%d(%d), GAL:%d(%d), sum:%d(%d), double:%d", n[0], b[0], n[1], b[1],
                   n[2], b[2], n[3], b[3], int64_t(served.size()), sum, 2 * sum);
  }
};

// The download holds the served frames twice (halves equal, any order), every
// frame passes the CRC, and each key's frame is the newest one fed.
void CheckDownload(const FeedSet& feed, const std::string& blob) {
  std::vector<std::string> frames;
  ASSERT_TRUE(apptest::SplitFrames(blob, frames)) << "download does not split into good frames";
  ASSERT_EQ(frames.size(), 2 * feed.served.size());
  const size_t half = feed.served.size();
  EXPECT_TRUE(std::equal(frames.begin(), frames.begin() + long(half), frames.begin() + long(half)));
  std::set<std::string> keys;
  for (size_t i = 0; i < half; ++i) {
    const std::string key = apptest::KeyOf(frames[i]);
    keys.insert(key);
    auto it = feed.served.find(key);
    ASSERT_NE(it, feed.served.end()) << "unexpected key " << key;
    EXPECT_EQ(frames[i], it->second) << key;
  }
  EXPECT_EQ(keys.size(), half);
}

// The caster's bytes reach the collector through the service's NTRIP client;
// the download and its statistics line follow.
TEST(ConcurrencyEphService, CasterToDownload) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (!tcptest::HaveProgram("str2str")) GTEST_SKIP() << "str2str (rtklib) not installed";
  gnsstest::ScopedCapture cap;
  const FeedSet feed;
  gnsstest::Str2strCaster caster(feed.frames, "alice", "s3cr3t", "RTCM32EPH");
  ASSERT_TRUE(caster.Running());
  EphDownloadStats stats;
  EphCollector c(Second, stats);
  auto [client, err] = OpenEphNtripClient(c, "ntripclt://alice:s3cr3t@" + caster.Addr() + "/RTCM32EPH");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(client->LogTypeStr, "TEST");
  // Every served key plus the QZSS record.
  ASSERT_TRUE(testutil::PollUntil([&] { return c.ephMap().Count() >= int64_t(feed.served.size() + 1); }, 15000))
      << c.ephMap().Count();
  // One more round, so the older generation of 1019-G05 has come after the newer.
  const int rounds = caster.Feeder().Rounds();
  ASSERT_TRUE(testutil::PollUntil([&] { return caster.Feeder().Rounds() >= rounds + 2; }, 30000));
  client->Stop();
  EXPECT_EQ(c.ephMap().Count(), int64_t(feed.served.size() + 1));
  c.rebuildEphBlob();
  net::ResponseRecorder w;
  auto r = net::NewRequest("GET", "/eph/get");
  onHttpEphGet(c, w, *r);
  ASSERT_EQ(w.Code(), 200);
  CheckDownload(feed, w.Body());
  EXPECT_EQ(*c.ephStatLine(), feed.StatLine());
  for (const auto& rec : cap.Records()) {
    EXPECT_EQ(rec.text.find("s3cr3t"), std::string::npos) << rec.text;
    EXPECT_EQ(rec.text.find(utils::Base64Encode("alice:s3cr3t")), std::string::npos) << rec.text;
  }
}

// ---- scripts/run's arguments ---------------------------------------------------

#ifdef EPHGATE_SOURCE_DIR

// The arguments scripts/run hands the service (run_args of scripts/lib.sh):
// the default listener in front, with a note, unless an argument names
// -cmd-addr or the lone argument is a plugin list file.
TEST(ConcurrencyRunScript, DefaultListenerUnlessGivenOrAPluginList) {
  struct Case {
    std::vector<std::string> args;
    bool added;
  };
  const Case cases[] = {
      {{}, true},
      {{"-caster", "127.0.0.1:2101/M"}, true},
      {{"-h"}, true},
      {{""}, true},
      {{"-config-file", "plugins.json"}, true},
      {{"plugins.json", "-caster", "127.0.0.1:2101/M"}, true},
      {{"-cmd-addr=127.0.0.1:9000"}, false},
      {{"--cmd-addr", "127.0.0.1:9000", "-caster", "127.0.0.1:2101/M"}, false},
      {{"-caster", "127.0.0.1:2101/M", "--cmd-addr=:9000"}, false},
      {{"plugins.json"}, false},
      {{"conf/my plugins.json"}, false},
  };
  const std::string script = "source " + gnsstest::ShellQuote(std::string(EPHGATE_SOURCE_DIR) + "/scripts/lib.sh") +
                             " && run_args \"$@\" && printf '<%s>' \"${run_argv[@]}\"";
  for (const Case& cs : cases) {
    std::string cmd = "bash -c " + gnsstest::ShellQuote(script) + " run";
    std::string want = cs.added ? "scripts/run: no -cmd-addr given, adding -cmd-addr 127.0.0.1:8080\n"
                                  "<-cmd-addr><127.0.0.1:8080>"
                                : "";
    for (const std::string& a : cs.args) {
      cmd += " " + gnsstest::ShellQuote(a);
      want += "<" + a + ">";
    }
    auto [out, rc] = gnsstest::RunShell(cmd);
    EXPECT_EQ(rc, 0) << cmd;
    EXPECT_EQ(out, want) << cmd;
  }
}

#endif

// ---- the built binary --------------------------------------------------------

#ifdef EPHGATE_BIN

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A wait status as a failure message shows it.
std::string statusText(int st) {
  return WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                         : "exit code " + std::to_string(WEXITSTATUS(st));
}

TEST(EphServiceBinary, BadCasterEndsTheStart) {
  auto [out, rc] = gnsstest::RunShell("env EPHGATE_CASTER='alice:pw-123@nohostport/M' timeout 120 " +
                                      gnsstest::ShellQuote(EPHGATE_BIN));
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("host:port"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw-123"), std::string::npos) << out;
  auto [out2, rc2] = gnsstest::RunShell("env EPHGATE_REBUILD_MS=5 timeout 120 " + gnsstest::ShellQuote(EPHGATE_BIN));
  EXPECT_EQ(rc2, 1) << out2;
  EXPECT_NE(out2.find("EPHGATE_REBUILD_MS=5"), std::string::npos) << out2;
}

// Where /proc is not mounted the command line cannot be read: the start ends
// with the reason instead of running with its options unseen and no listener.
// /proc is hidden under a tmpfs in a mount namespace of its own, which needs
// root. Under AddressSanitizer the leak check at exit, which needs /proc too
// (and without it reads no options), ends with exit code 1 after the message.
TEST(EphServiceBinary, StartWithoutProcEnds) {
  const std::string hidden =
      "unshare --mount --propagation private sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' ";
  auto [probe, prc] = gnsstest::RunShell(hidden + "sh -c 'test ! -e /proc/self'");
  if (prc != 0) GTEST_SKIP() << "cannot hide /proc in a mount namespace (unshare -m needs root): " << probe;
  auto [out, rc] = gnsstest::RunShell("timeout 120 " + hidden + gnsstest::ShellQuote(EPHGATE_BIN) +
                                      " -cmd-addr 127.0.0.1:" + std::to_string(tcptest::FreePort()));
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ephgate: cannot read the command line from /proc/self/cmdline"), std::string::npos) << out;
}

// The start-up lines in their order, then the first rebuild's lines; the
// caster is a closed loopback port, which does not end the service.
TEST(EphServiceBinary, StateLinesInOrder) {
  int closedPort = tcptest::FreePort();
  char tmpl[] = "/tmp/ephgate-lines-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::vector<std::string> wants = {"appname:ephgate",
                                          "approot:",
                                          "appuuid:",
                                          "build-time:20220627175839",
                                          "debug-mod:0",
                                          "worktype:1",
                                          "GPS:0(0), BDS:0(0), GLO:0(0), GAL:0(0), sum:0(0), double:0",
                                          " s\n"};
  // The first line missing or out of order; empty when all are there.
  const auto missing = [&](const std::string& out) {
    size_t at = 0;
    for (const std::string& want : wants) {
      const size_t p = out.find(want, at);
      if (p == std::string::npos) return want;
      at = p + want.size();
    }
    return std::string();
  };
  {
    tcptest::Process svc({"sh", "-c",
                          "exec env EPHGATE_REBUILD_MS=200 EPHGATE_CASTER=127.0.0.1:" + std::to_string(closedPort) +
                              "/RTCM32EPH " + gnsstest::ShellQuote(EPHGATE_BIN) + " >" +
                              gnsstest::ShellQuote(dir + "/console.txt") + " 2>&1"});
    ASSERT_TRUE(svc.Running());
    testutil::PollUntil([&] { return missing(readFile(dir + "/console.txt")).empty(); }, 120000);
    const std::string out = readFile(dir + "/console.txt");
    EXPECT_EQ(missing(out), "") << "missing, or out of order\n" << out;
    EXPECT_TRUE(svc.Alive()) << out;
  }
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// A stop signal while the INFO file of the sample configuration still holds
// records in its 64 KiB buffer: the service logs the stop line, writes every
// record out and exits 0. The console, made to print every INFO record in
// the files' format, tells which records were logged.
struct StopCase {
  const char* name;
  int sig;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ConcurrencyEphServiceStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConcurrencyEphServiceStop, EveryRecordWritten) {
  const StopCase& cs = GetParam();
  char tmpl[] = "/tmp/ephgate-stop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto [out, rc] = gnsstest::RunShell(
      "sed -e 's|<level>WARNING</level>|<level>INFO</level>|' -e 's|%M (%s)</property>|%M (%S)</property>|' " +
      gnsstest::ShellQuote(std::string(EPHGATE_SOURCE_DIR) + "/conf/log.xml") + " > " +
      gnsstest::ShellQuote(dir + "/log.xml"));
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NE(readFile(dir + "/log.xml").find("<property name=\"cachesize\">64K</property>"), std::string::npos);
  const std::string console = dir + "/console.txt";
  const int closedPort = tcptest::FreePort();
  tcptest::Process svc({"sh", "-c",
                        "cd " + gnsstest::ShellQuote(dir) +
                            " && exec env EPHGATE_REBUILD_MS=200 EPHGATE_CASTER=127.0.0.1:" +
                            std::to_string(closedPort) + "/M " + gnsstest::ShellQuote(EPHGATE_BIN) +
                            " -cmd-addr 127.0.0.1:" + std::to_string(tcptest::FreePort()) + " >console.txt 2>&1"});
  ASSERT_TRUE(svc.Running());
  // Some rebuilds and failed dials, all of them still in the buffer.
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testutil::PollUntil(
      [&] {
        const std::string text = readFile(console);
        return count(text, "sum:0(0), double:0") >= 3 && count(text, "连接失败") >= 1;
      },
      120000))
      << readFile(console);
  ASSERT_TRUE(svc.Signal(cs.sig));
  const int st = svc.WaitExit(120000);
  ASSERT_NE(st, -1) << "still running\n" << readFile(console);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << statusText(st);
  const std::string shown = readFile(console);
  const std::string stopLine = std::string("[INFO] stopping on ") + cs.name + " (";
  EXPECT_EQ(count(shown, stopLine), 1u) << shown;
  auto [files, frc] = gnsstest::RunShell("find " + gnsstest::ShellQuote(dir + "/log") + " -type f");
  ASSERT_EQ(frc, 0) << files;
  std::istringstream names(files);
  std::string written;
  for (std::string f; std::getline(names, f);) written += readFile(f);
  EXPECT_EQ(count(written, stopLine), 1u) << written;
  // Every record the console printed is in the files, byte for byte.
  size_t records = 0;
  for (size_t at = 0, end; (end = shown.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string rec = shown.substr(at, end + 2 - at);
    ++records;
    EXPECT_NE(written.find(rec), std::string::npos) << "not written: " << rec;
  }
  EXPECT_GE(records, 10u) << shown;
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

INSTANTIATE_TEST_SUITE_P(Signals, ConcurrencyEphServiceStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM}, StopCase{"SIGINT", SIGINT},
                                           StopCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// With the sample log.xml (64 KiB buffers) the start-up records are on disk
// within a few seconds without a stop, and a SIGKILL then takes none of them.
TEST(EphServiceBinary, StartRecordsReachTheFilesWithoutAStop) {
  char tmpl[] = "/tmp/ephgate-logkill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto [out, rc] = gnsstest::RunShell("cp " + gnsstest::ShellQuote(std::string(EPHGATE_SOURCE_DIR) + "/conf/log.xml") +
                                      " " + gnsstest::ShellQuote(dir + "/log.xml"));
  ASSERT_EQ(rc, 0) << out;
  const auto written = [&] {
    auto [files, frc] = gnsstest::RunShell("find " + gnsstest::ShellQuote(dir + "/log") + " -type f 2>/dev/null");
    std::istringstream names(files);
    std::string text;
    for (std::string f; std::getline(names, f);) text += readFile(f);
    return text;
  };
  const std::vector<std::string> startRecords = {"] [INFO] appname:ephgate (",
                                                 "] [INFO] build-time:", "] [INFO] worktype:"};
  const auto holdsAll = [&](const std::string& text) {
    return std::all_of(startRecords.begin(), startRecords.end(),
                       [&](const std::string& r) { return text.find(r) != std::string::npos; });
  };
  tcptest::Process svc({"sh", "-c",
                        "cd " + gnsstest::ShellQuote(dir) + " && exec env EPHGATE_CASTER=127.0.0.1:" +
                            std::to_string(tcptest::FreePort()) + "/M " + gnsstest::ShellQuote(EPHGATE_BIN) +
                            " -cmd-addr 127.0.0.1:" + std::to_string(tcptest::FreePort()) + " >console.txt 2>&1"});
  ASSERT_TRUE(svc.Running());
  EXPECT_TRUE(testutil::PollUntil([&] { return holdsAll(written()); }, 60000))
      << written() << readFile(dir + "/console.txt");
  ASSERT_TRUE(svc.Signal(SIGKILL));
  const int st = svc.WaitExit(60000);
  EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_TRUE(holdsAll(written())) << written();
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// A caster that sends 20,000 copies of a frame that passes the CRC but does
// not decode (a 1019 with a 2-byte payload: 160,000 bytes), then a real
// ephemeris: the fault lines stay under 1 % of what it sent, the logger's
// queue never overflows, and the ephemeris behind the flood is kept and its
// statistics line reaches the file.
TEST(EphServiceBinary, DecodeFaultFloodKeepsTheLogSmall) {
  char tmpl[] = "/tmp/ephgate-flood-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream(dir + "/log.xml") << "<logging><filter><type>file</type><level>FINEST</level>"
                                       "<property name=\"filename\">log/all.log</property></filter></logging>";
  }
  const std::string bad("\xD3\x00\x02\x3F\xB0\xD7\x1D\x73", 8);
  std::string flood;
  for (int i = 0; i < 20000; i++) flood += bad;
  const int64_t week = 2304, toe = 216000 / 16;  // the week of EPHGATE_REF_TIME below
  const Bytes g02 = EphFrame(gnsstest::Layout1019(), 2, toe, 1, week % 1024);
  gnsstest::FakeCaster caster([&](int) { return gnsstest::Script{{"ICY 200 OK\r\n" + flood + Str(g02)}, true}; });
  const std::string stateFile = dir + "/log/all-STATE.log";
  const std::string served = Sprintf("GPS:1(%d)", int64_t(g02.size()));
  {
    tcptest::Process svc({"sh", "-c",
                          "cd " + gnsstest::ShellQuote(dir) +
                              " && exec env EPHGATE_REF_TIME=2024-03-05T12:00:00Z EPHGATE_CASTER=" + caster.Addr() +
                              "/M EPHGATE_REBUILD_MS=200 " + gnsstest::ShellQuote(EPHGATE_BIN) + " >console.txt 2>&1"});
    ASSERT_TRUE(svc.Running());
    ASSERT_TRUE(testutil::PollUntil([&] { return readFile(stateFile).find(served) != std::string::npos; }, 60000))
        << readFile(dir + "/console.txt") << readFile(stateFile);
  }
  const std::string faults = readFile(dir + "/log/all-GNSS-WARN.log");
  EXPECT_NE(faults.find("解码rtcm,eph出现了异常:"), std::string::npos) << faults;
  EXPECT_LT(faults.size() * 100, flood.size()) << faults;
  auto [files, frc] = gnsstest::RunShell("find " + gnsstest::ShellQuote(dir) + " -type f ! -name log.xml");
  ASSERT_EQ(frc, 0);
  std::istringstream names(files);
  for (std::string f; std::getline(names, f);) EXPECT_EQ(readFile(f).find("日志堆积"), std::string::npos) << f;
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// Caster settings whose password holds "/", "@" or ":": the service logs in
// with the right account at the right address, and no file it writes (the
// log files of the sample configuration with debug on, its console) holds
// the password or the account's Base64, even from a caster that echoes them.
// One test per setting, so that the runs, each waiting for reconnects, go in
// parallel.
struct SecretCase {
  std::string name, user, pass, tail;
  // The case's name in the test list, the same in every run.
  friend void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }
};

class ConcurrencyEphServiceSecrets : public ::testing::TestWithParam<SecretCase> {};

TEST_P(ConcurrencyEphServiceSecrets, NeverLogged) {
  const SecretCase& cs = GetParam();
  char tmpl[] = "/tmp/ephgate-secrets-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto [out, rc] = gnsstest::RunShell("sed 's/enabled=\"false\"/enabled=\"true\"/' " +
                                      gnsstest::ShellQuote(std::string(EPHGATE_SOURCE_DIR) + "/conf/log.xml") + " > " +
                                      gnsstest::ShellQuote(dir + "/log.xml"));
  ASSERT_EQ(rc, 0) << out;
  const std::string b64 = utils::Base64Encode(cs.user + ":" + cs.pass);
  gnsstest::FakeCaster caster([&](int i) {
    if (i % 2 == 0)
      return gnsstest::Script{
          {"HTTP/1.0 400 Bad Request\r\nGET /MNT HTTP/1.0\r\nAuthorization: Basic " + b64 + "\r\n\r\n"}};
    return gnsstest::Script{{"ICY 200 OK\r\nEcho: " + cs.user + ":" + cs.pass + " " + b64 + "\r\n"}};
  });
  const std::string setting = "ntripclt://" + cs.user + ":" + cs.pass + "@" + caster.Addr() + cs.tail;
  {
    tcptest::Process svc({"sh", "-c",
                          "cd " + gnsstest::ShellQuote(dir) +
                              " && exec env EPHGATE_CASTER=" + gnsstest::ShellQuote(setting) +
                              " EPHGATE_REBUILD_MS=200 " + gnsstest::ShellQuote(EPHGATE_BIN) + " >console.txt 2>&1"});
    ASSERT_TRUE(svc.Running());
    ASSERT_TRUE(testutil::PollUntil([&] { return caster.Requests().size() >= 3; }, 120000))
        << readFile(dir + "/console.txt");
  }
  for (const std::string& req : caster.Requests())
    EXPECT_NE(req.find("Authorization: Basic " + b64 + "\r\n"), std::string::npos) << req;
  auto [files, frc] = gnsstest::RunShell("find " + gnsstest::ShellQuote(dir) + " -type f ! -name log.xml");
  ASSERT_EQ(frc, 0);
  std::istringstream names(files);
  int seen = 0;
  std::string logged;
  for (std::string f; std::getline(names, f);) {
    const std::string text = readFile(f);
    ++seen;
    logged += text;
    EXPECT_EQ(text.find(cs.pass), std::string::npos) << f << "\n" << text;
    EXPECT_EQ(text.find(b64), std::string::npos) << f << "\n" << text;
    EXPECT_EQ(text.find(b64.substr(0, 8)), std::string::npos) << f << "\n" << text;
  }
  EXPECT_GE(seen, 3) << files;  // the console, the type files, the error and debug files
  EXPECT_NE(logged.find("HTTP/1.0 400 Bad Request"), std::string::npos) << files;
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyEphServiceBinary, ConcurrencyEphServiceSecrets,
                         ::testing::Values(SecretCase{"SlashInPassword", "u", "12/Slash9Secret", "/MNT"},
                                           SecretCase{"AtInAccountLongMountPath", "us@er", "p@ss:w/rd9Secret",
                                                      "/MNT/third"},
                                           SecretCase{"ColonAtSlashInPassword", "bob", "a:b@c/d:9Secret", "/MNT"}),
                         [](const ::testing::TestParamInfo<SecretCase>& i) { return i.param.name; });

bool ctrlListenerBuilt() {
  for (const auto& t : plugins::NetPluginTypes())
    if (t.name == "net.http.plgctrl") return t.create != nullptr;
  return false;
}

struct CurlAnswer {
  int code = 0;
  std::string body;
};

CurlAnswer curl(const std::string& url, const std::string& dir, const std::string& method = "GET") {
  const std::string out = dir + "/curl.body";
  std::remove(out.c_str());
  auto [code, rc] = gnsstest::RunShell("curl -s -m 5 -X " + method + " -o " + gnsstest::ShellQuote(out) +
                                       " -w '%{http_code}' " + gnsstest::ShellQuote(url));
  CurlAnswer a;
  a.code = std::atoi(code.c_str());
  a.body = readFile(out);
  return a;
}

// Recorded data of 2024-03-05 replayed with EPHGATE_REF_TIME at that day:
// weeks resolve around it, and the record dated ten days after it is not
// served (with the clock as reference it would be).
TEST(ConcurrencyEphServiceBinary, ReplayWithRefTime) {
  if (!ctrlListenerBuilt()) GTEST_SKIP() << "the control listener (net.http.plgctrl) is not part of this build";
  if (!tcptest::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  char tmpl[] = "/tmp/ephgate-replay-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int64_t week = 2304, toe = 216000 / 16;  // 2024-03-05 12:00 is GPS week 2304 + 216000 s
  const Bytes g02 = EphFrame(gnsstest::Layout1019(), 2, toe, 1, week % 1024);
  const Bytes e11 = EphFrame(gnsstest::Layout1045(), 11, toe, 2, week % 4096);
  const Bytes c12 = EphFrame(gnsstest::Layout1042(), 12, toe, 3, week - 1356);
  const Bytes r03 = EphFrame(gnsstest::Layout1020(), 3, 100, 4);
  const Bytes g05late = EphFrame(gnsstest::Layout1019(), 5, toe + 10 * 86400 / 16 - 604800 / 16, 5, (week + 1) % 1024);
  const std::string stream = "ICY 200 OK\r\n" + Str(g02) + Str(e11) + Str(c12) + Str(r03) + Str(g05late);
  gnsstest::FakeCaster caster([&](int) { return gnsstest::Script{{stream}, true}; });
  const std::string log = dir + "/service.log";
  const int port = tcptest::FreePort();
  CurlAnswer got;
  {
    tcptest::Process svc({"sh", "-c",
                          "exec env EPHGATE_REF_TIME=2024-03-05T12:00:00Z EPHGATE_CASTER=" + caster.Addr() +
                              "/M EPHGATE_REBUILD_MS=200 " + gnsstest::ShellQuote(EPHGATE_BIN) +
                              " -cmd-addr 127.0.0.1:" + std::to_string(port) + " >" + gnsstest::ShellQuote(log) +
                              " 2>&1"});
    ASSERT_TRUE(svc.Running());
    const size_t want = 2 * (g02.size() + e11.size() + c12.size() + r03.size());
    ASSERT_TRUE(testutil::PollUntil(
        [&] {
          got = curl("http://127.0.0.1:" + std::to_string(port) + "/eph/get", dir);
          return got.code == 200 && got.body.size() == want;
        },
        20000))
        << got.code << " " << got.body.size() << "\n"
        << readFile(log);
  }
  std::vector<std::string> frames;
  ASSERT_TRUE(apptest::SplitFrames(got.body, frames));
  std::set<std::string> keys;
  for (const auto& f : frames) keys.insert(apptest::KeyOf(f));
  EXPECT_EQ(keys, (std::set<std::string>{"1019-G02", "1045-E11", "1042-C12", "1020-R03"}));
  const std::string text = readFile(log);
  EXPECT_NE(text.find("[1019-G05]星历不采用: 星历时间2024-03-15 12:00:00晚于参考时间2024-03-05 12:00:00七天以上"),
            std::string::npos)
      << text;
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// Started as nohup and a script's background job start it (SIGHUP and SIGINT
// ignored before the exec): both signals, delivered while it serves, leave it
// serving; SIGTERM stops it in order. Had either been taken, the lower-numbered
// one would be the stop line and the next would end the process by signal.
TEST(ConcurrencyEphServiceBinary, IgnoredStopSignalsStayIgnored) {
  if (!ctrlListenerBuilt()) GTEST_SKIP() << "the control listener (net.http.plgctrl) is not part of this build";
  if (!tcptest::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  char tmpl[] = "/tmp/ephgate-ignored-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string console = dir + "/console.txt";
  const std::string base = "http://127.0.0.1:" + std::to_string(tcptest::FreePort());
  tcptest::Process svc({"sh", "-c",
                        "trap '' HUP INT; exec env EPHGATE_REBUILD_MS=200 EPHGATE_CASTER=127.0.0.1:" +
                            std::to_string(tcptest::FreePort()) + "/M " + gnsstest::ShellQuote(EPHGATE_BIN) +
                            " -cmd-addr " + base.substr(7) + " >" + gnsstest::ShellQuote(console) + " 2>&1"});
  ASSERT_TRUE(svc.Running());
  ASSERT_TRUE(testutil::PollUntil([&] { return curl(base + "/eph/get", dir).code != 0; }, 120000)) << readFile(console);
  ASSERT_TRUE(svc.Signal(SIGHUP));
  ASSERT_TRUE(svc.Signal(SIGINT));
  EXPECT_NE(curl(base + "/eph/get", dir).code, 0) << readFile(console);
  EXPECT_TRUE(svc.Alive()) << readFile(console);
  ASSERT_TRUE(svc.Signal(SIGTERM));
  const int st = svc.WaitExit(120000);
  ASSERT_NE(st, -1) << "still running\n" << readFile(console);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << statusText(st);
  const std::string shown = readFile(console);
  const size_t stop = shown.find("stopping on ");
  ASSERT_NE(stop, std::string::npos) << shown;
  EXPECT_EQ(shown.compare(stop, 19, "stopping on SIGTERM"), 0) << shown;
  EXPECT_EQ(shown.find("stopping on ", stop + 1), std::string::npos) << shown;
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// On a stop the WebSocket peers are told 1001 "going away", on both sides: a
// client of a topic service plugin, and a server a WebSocket client plugin
// dialled; the service still exits 0.
TEST(ConcurrencyEphServiceBinary, StopTellsWebSocketPeersGoingAway) {
  if (!ctrlListenerBuilt()) GTEST_SKIP() << "the control listener (net.http.plgctrl) is not part of this build";
  if (!tcptest::HaveProgram("curl")) GTEST_SKIP() << "curl not installed";
  if (!wstest::PeerUnavailable().empty()) GTEST_SKIP() << wstest::PeerUnavailable();
  char tmpl[] = "/tmp/ephgate-wsstop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log = dir + "/service.log";
  wstest::PyPeer remote;
  ASSERT_NE(remote.StartServer(wstest::kServerScript, {"echo"}), 0);
  const int port = tcptest::FreePort();
  const std::string base = "127.0.0.1:" + std::to_string(port);
  tcptest::Process svc({"sh", "-c",
                        "exec env EPHGATE_CASTER=127.0.0.1:" + std::to_string(tcptest::FreePort()) + "/M " +
                            gnsstest::ShellQuote(EPHGATE_BIN) + " -cmd-addr " + base + " >" +
                            gnsstest::ShellQuote(log) + " 2>&1"});
  ASSERT_TRUE(svc.Running());
  const auto create = [&](const std::string& entry) {
    auto [code, rc] =
        gnsstest::RunShell("curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d " +
                           gnsstest::ShellQuote(entry) + " http://" + base + "/sys/cmd");
    return code == "200";
  };
  ASSERT_TRUE(testutil::PollUntil(
      [&] { return create(R"({"id":"ws-topics","type":"net.ws.service","conf":{"serviceurl":"/ws"}})"); }, 60000))
      << readFile(log);
  ASSERT_TRUE(
      create(Sprintf(R"({"id":"ws-up","type":"net.wsclt.ex","conf":{"url":"ws://127.0.0.1:%d/up"}})", remote.Port())))
      << readFile(log);
  ASSERT_TRUE(remote.WaitPrefix("CONN 1 ", nullptr, 60000)) << readFile(log);
  wstest::PyPeer browser;
  ASSERT_TRUE(browser.Start(wstest::kClientScript, {"ws://" + base + "/ws", "http://" + base}));
  ASSERT_TRUE(browser.WaitPrefix("OPEN", nullptr, 60000)) << readFile(log);

  ASSERT_TRUE(svc.Signal(SIGTERM));
  const int st = svc.WaitExit(120000);
  ASSERT_NE(st, -1) << "still running\n" << readFile(log);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << readFile(log);
  std::string closed, gone;
  EXPECT_TRUE(browser.WaitPrefix("CLOSED ", &closed, 60000));
  EXPECT_EQ(closed, "CLOSED 1001");
  EXPECT_TRUE(remote.WaitPrefix("GONE 1 ", &gone, 60000));
  EXPECT_EQ(gone, "GONE 1 1001");
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

// str2str as the caster, the built service with the account in the
// environment and a short period, curl as the client.
TEST(ConcurrencyEphServiceBinary, EndToEnd) {
  if (!gnsstest::InOwnNetns()) {
    gnsstest::RunSelfInOwnNetns();
    return;
  }
  if (!ctrlListenerBuilt()) GTEST_SKIP() << "the control listener (net.http.plgctrl) is not part of this build";
  for (const char* p : {"str2str", "curl"})
    if (!tcptest::HaveProgram(p)) GTEST_SKIP() << p << " not installed";
  char tmpl[] = "/tmp/ephgate-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const FeedSet feed;
  gnsstest::Str2strCaster caster(feed.frames, "alice", "s3cr3t", "RTCM32EPH");
  ASSERT_TRUE(caster.Running());

  struct Case {
    std::string name, pass;
    bool accepted;
  };
  for (const Case& cs : {Case{"right account", "s3cr3t", true}, Case{"wrong password", "wrong-pw", false}}) {
    SCOPED_TRACE(cs.name);
    const std::string log = dir + "/service-" + cs.pass + ".log";
    const std::string base = "http://127.0.0.1:" + std::to_string(tcptest::FreePort());
    const std::string cmdAddr = base.substr(7);
    {
      tcptest::Process svc(
          {"sh", "-c",
           "exec env EPHGATE_CASTER=" + gnsstest::ShellQuote("alice:" + cs.pass + "@" + caster.Addr() + "/RTCM32EPH") +
               " EPHGATE_REBUILD_MS=1500 " + gnsstest::ShellQuote(EPHGATE_BIN) + " -cmd-addr " + cmdAddr + " >" +
               gnsstest::ShellQuote(log) + " 2>&1"});
      ASSERT_TRUE(svc.Running());
      // Before the collector's first rebuild the download waits with 503; on a
      // busy machine the listener may come up only after it. The deadlines
      // below bound a failure only (the binary starts slowly under sanitizers).
      CurlAnswer first;
      ASSERT_TRUE(testutil::PollUntil(
          [&] {
            first = curl(base + "/eph/get", dir);
            return first.code != 0;
          },
          120000))
          << readFile(log);
      if (!cs.accepted || first.code != 200) {
        EXPECT_EQ(first.code, 503);
        EXPECT_EQ(first.body, "503 wait!\n");
      }
      if (cs.accepted) {
        CurlAnswer got;
        ASSERT_TRUE(testutil::PollUntil(
            [&] {
              got = curl(base + "/eph/get", dir);
              return got.code == 200 && got.body.size() == feed.DownloadSize();
            },
            120000))
            << got.code << " " << got.body.size() << "\n"
            << readFile(log);
        CheckDownload(feed, got.body);
        const CurlAnswer info = curl(base + "/eph/stat/info", dir);
        EXPECT_EQ(info.code, 200);
        EXPECT_EQ(info.body.substr(0, feed.StatLine().size() + 2), feed.StatLine() + "\r\n") << info.body;
        const CurlAnswer reset = curl(base + "/eph/stat/reset", dir, "POST");
        EXPECT_EQ(reset.code, 200);
        EXPECT_EQ(reset.body, "OK");
        const CurlAnswer after = curl(base + "/eph/stat/info", dir);
        const std::string mon = after.body.substr(feed.StatLine().size() + 2);
        EXPECT_NE(mon.find(" 0 B"), std::string::npos) << mon;
        EXPECT_TRUE(mon.ends_with(" 0, 0 s\n\n") || mon.ends_with(" 0, 1 s\n\n")) << mon;
      } else {
        // Refused: the error line, and the download keeps waiting after rebuilds.
        ASSERT_TRUE(testutil::PollUntil(
            [&] {
              const std::string text = readFile(log);
              return text.find("HTTP/1.0 401") != std::string::npos &&
                     text.find("sum:0(0), double:0") != std::string::npos;
            },
            120000))
            << readFile(log);
        EXPECT_EQ(curl(base + "/eph/get", dir).code, 503);
      }
    }
    const std::string text = readFile(log);
    EXPECT_EQ(text.find(cs.pass), std::string::npos) << text;
    EXPECT_EQ(text.find(utils::Base64Encode("alice:" + cs.pass)), std::string::npos) << text;
  }
  gnsstest::RunShell("rm -rf " + gnsstest::ShellQuote(dir));
}

#endif

}  // namespace
}  // namespace ephgate::app
