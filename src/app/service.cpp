#include "app/service.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "app/memory_trim.h"
#include "app/stop_signals.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "logging/app_logger.h"
#include "logging/ilogger.h"
#include "net/http/go_mux.h"
#include "net/httpclient/client.h"
#include "net/ws/conn.h"
#include "plugin/net_http_plgctrl.h"
#include "plugin/plugin_lists.h"
#include "plugin/plugin_package.h"
#include "plugin/startup_args.h"
#include "plugins/app_plugins.h"
#include "plugins/net_plugin_types.h"
#include "plugins/tcp_svr_plugin.h"
#include "tasks/monitor_center.h"
#include "tasks/multi_group_task.h"
#include "utils/counters.h"
#include "utils/flag_set.h"
#include "utils/log_text.h"
#include "utils/obj_factory.h"
#include "utils/path_text.h"
#include "utils/program_path.h"
#include "utils/service_files.h"

namespace ephgate::app {

namespace {

constexpr int64_t kMinRebuildMs = 100;
// How long a stop may take before the process ends without finishing it.
const Duration kStopGrace = 10 * Second;
// How long the stop waits for each HTTP listener's task to end.
const Duration kListenerStopWait = 3 * Second;
// How long the stop waits for the WebSocket connections' close frames to go
// out (a peer that does not read may never take its own).
const Duration kWsCloseWait = 2 * Second;

const char* envOrNull(const GetEnvFunc& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : nullptr;
  return v && *v ? v : nullptr;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Ends the listeners the plugins opened: the control plugins' HTTP listeners
// (which also carry the WebSocket and file plugins) and the TCP servers.
void stopListeners() {
  plugin::PlugsGroup().Range([](const Any&, const Any& v) {
    auto holder = v.ObjAs<utils::ObjPojo>();
    const ObjectRef obj = holder ? holder->GetObject() : nullptr;
    if (auto* ctrl = dynamic_cast<plugin::NetHttpPlgCtrl*>(obj.get())) {
      ctrl->StopListener(kListenerStopWait);
    } else if (auto* svr = dynamic_cast<plugins::PlgNetTCPSvr*>(obj.get())) {
      (void)svr->Close();
    }
    return true;
  });
}

}  // namespace

bool IsHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = address.substr(colon + 1);
  if (!allDigits(port) || port.size() > 5) return false;
  const int p = std::stoi(std::string(port));
  return p >= 1 && p <= 65535;
}

std::pair<ServiceSettings, Error> ReadServiceSettings(const std::vector<std::string>& argv, const GetEnvFunc& getenv) {
  ServiceSettings s;
  std::string cmdAddr, configFile, tokenFile, token;
  const std::vector<std::string> args = argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
  // Every option of the service is defined here, so a value of one never
  // ends the parse before another.
  utils::TryFlagParseArgs(args, [&](utils::FlagSet& fs) {
    fs.StringVar(&s.caster, std::string(kOptCaster), "",
                 "NTRIP caster: [ntripclt://][user[:password]@]host:port/mount (else EPHGATE_CASTER)");
    fs.StringVar(&s.httpCaFile, std::string(kOptHttpCaFile), "",
                 "CA file of outbound https requests (else EPHGATE_HTTP_CA_FILE)");
    fs.StringVar(&cmdAddr, "cmd-addr", "", "host:port to serve /eph/get, /eph/stat/... and the control paths on");
    fs.StringVar(&configFile, "config-file", "",
                 "plugin list file (JSON) to load at start (a lone argument not beginning with \"-\" names one too)");
    fs.StringVar(&tokenFile, "cmd-token-file", "", "file whose first line is the operator token of the control paths");
    fs.StringVar(&token, "cmd-token", "",
                 "operator token of the control paths (else EPHGATE_CMD_TOKEN; seen in the process list, so prefer "
                 "-cmd-token-file)");
  });
  if (s.caster.empty()) {
    const char* v = envOrNull(getenv, "EPHGATE_CASTER");
    s.caster = v ? v : std::string(kDefaultCaster);
  }
  if (s.httpCaFile.empty()) {
    const char* v = envOrNull(getenv, "EPHGATE_HTTP_CA_FILE");
    if (v) s.httpCaFile = v;
  }
  if (const char* v = envOrNull(getenv, "EPHGATE_REBUILD_MS")) {
    const std::string_view ms(v);
    if (!allDigits(ms) || ms.size() > 12 || std::stoll(std::string(ms)) < kMinRebuildMs) {
      return {s, Error::New(Sprintf("EPHGATE_REBUILD_MS=%s: a whole number of milliseconds, at least %d, is needed",
                                    std::string(ms.substr(0, 40)), kMinRebuildMs))};
    }
    s.rebuildPeriod = Duration(std::stoll(std::string(ms)) * Millisecond.Nanoseconds());
  }
  if (const char* v = envOrNull(getenv, "EPHGATE_REF_TIME")) {
    auto [t, ok] = ParseInLocation("2006-01-02T15:04:05.999999999Z07:00", v, UTC());
    if (!ok) {
      return {s, Error::New(Sprintf("EPHGATE_REF_TIME=%s: an RFC 3339 time (2024-03-05T12:00:00Z) is needed",
                                    utils::LogText(v, 40)))};
    }
    s.refTime = t;
  }
  const gnss::NtripConnectParts parts = gnss::ParseNtripClientConnectString(s.caster);
  if (!IsHostPort(parts.address)) {
    // The setting itself is not shown: it may hold a password.
    return {s, Error::New("the caster setting (-caster or EPHGATE_CASTER) has no host:port address; the form is "
                          "[ntripclt://][user[:password]@]host:port/mount")};
  }
  return {s, Error()};
}

std::pair<gnss::NtripClientPtr, Error> OpenEphNtripClient(EphCollector& c, const std::string& connect) {
  const gnss::NtripConnectParts parts = gnss::ParseNtripClientConnectString(connect);
  auto client = gnss::NewNtripClient();
  client->SetRemoteAddress(parts.address);
  client->SetRequestMountPoint(parts.mountPoint);
  client->SetNtripClientUser(parts.user, parts.password);
  // Whole frames, not bytes, tell the client that the caster delivers.
  client->SetOnRecvBuffer([&c](gnss::NtripClient& cl, const SharedBytes& block) {
    if (c.onNtripRecvBuffer(block.view()) > 0) cl.NoteRtcmFrame();
  });
  client->eventOnConnected = [&c](gnss::NtripClient&) { c.onNtripConnected(); };
  client->LogTypeStr = "TEST";
  Error err = client->Open();
  if (err) return {nullptr, err};
  return {client, Error()};
}

Error startEphCollector(EphCollector& c, const std::string& connect) {
  auto [client, err] = OpenEphNtripClient(c, connect);
  if (err) return err;
  c.RunRebuildLoop();  // until a stop signal
  client->Stop();
  return Error();
}

void ConfigureProcessMemory() {
  // Connections and handlers take and give back large blocks with the load
  // (256 KiB pieces of streamed bodies, bodies up to 32 MiB, WebSocket
  // messages up to 16 MiB and their frames). After the first such block is
  // freed, glibc's dynamic mmap threshold would rise to its size, so later
  // ones come from the arenas and stay there when the load goes. A fixed
  // threshold keeps every block above 128 KiB mapped on its own and returned
  // to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

int ServiceMain() {
  // First, before any thread exists: every thread inherits the mask, so the
  // stop signals reach only their own task.
  BlockStopSignals();
  ConfigureProcessMemory();
  logging::StartProjWithoutFataLog();
  StartMemoryTrimTask();
  // The framework's packages: plugin types, singletons and factory variables
  // the start-up below relies on.
  plugin::StartPluginFramework();
  plugins::StartNetPlugins();
  plugins::StartAppPlugins();
  // The framework's own parse of the command line knows the service's options
  // too, so "-caster X -cmd-addr Y" still starts the control listener.
  plugin::AddStartupTextOptions({std::string(kOptCaster), std::string(kOptHttpCaFile)});

  auto fail = [](const std::string& msg) {
    logging::DefaultILogger()->ErrTypef("STATE", "%s", msg);
    std::fprintf(stderr, "ephgate: %s\n", msg.c_str());
    logging::DeferProj();
    return 1;
  };

  plugin::SetBuildTime(std::string(kBuildTime));
  auto log = logging::DefaultILogger();
  const std::vector<std::string> argv = plugin::PlgCommandLine();
  // The settings and the listener's address come from the command line, read
  // from /proc (never empty when readable: it holds the program path). Without
  // it every option would go unseen and the service would serve nothing.
  if (argv.empty()) return fail("cannot read the command line from /proc/self/cmdline (is /proc mounted?)");
  log->InfoTypef("STATE", "appname:%s", utils::PathBase(argv.empty() ? std::string() : argv[0]));
  log->InfoTypef("STATE", "approot:%s", utils::GetExecuteFileDirectory());
  log->InfoTypef("STATE", "appuuid:%s", plugin::GetAppUUID());
  log->InfoTypef("STATE", "build-time:%s", plugin::GetBuildTime());
  log->InfoTypef("STATE", "debug-mod:%d", utils::DebugMode.load());
  if (!tasks::checkDefaultWorkers()) return fail("DefaultWorkers创建失败!!!");
  log->InfoTypef("STATE", "worktype:%d", int(tasks::DefaultWorkers()->WorkType.load()));

  auto [settings, err] = ReadServiceSettings(argv);
  if (err) return fail(err.Text());
  if (!settings.httpCaFile.empty()) {
    net::HttpClientSettings hs;
    hs.CAFile = settings.httpCaFile;
    if (Error e = net::SetDefaultHttpClientSettings(hs)) return fail("http-ca-file: " + e.Text());
    // The same trust for the WebSocket clients' wss dials.
    if (Error e = net::SetDefaultWsCAFile(settings.httpCaFile)) return fail("http-ca-file: " + e.Text());
    utils::AddServiceReadFile(settings.httpCaFile);
  }

  net::CheckDefaultHttpServeMux();
  EphDownloadStats& stats = DefaultEphDownloadStats();
  if (Error e = tasks::DefaultMonitorCenter()->AddMonitor(Any(stats.ephDownloadMonitor))) return fail(e.Text());
  tasks::DefaultMonitorCenter()->CheckStartSpeedTaskEx(2 * Second);
  plugin::StartupDefaultPlgByArgs();

  // Lives for the process and is never destroyed: the handlers and the
  // client's event refer to it, also while a return from main runs the exit
  // handlers.
  static NoDestructor<EphCollector> collector(settings.rebuildPeriod, stats);
  collector->SetRefTime(settings.refTime);
  RegisterEphHandlers(*collector);
  StartStopSignalTask(
      [](const char* name) {
        logging::DefaultILogger()->InfoTypef("STATE", "stopping on %s", name);
        collector->Stop();
      },
      kStopGrace);
  // Returns once a stop signal has ended the rebuild loop, the NTRIP client
  // stopped.
  if (Error e = startEphCollector(*collector, settings.caster)) return fail(e.Text());
  // Peers told 1001 "going away" do not take the end for a failure and
  // reconnect at once into the ending process. First, so that the listeners'
  // waits (each up to its bound) cannot use up the grace before the close
  // frames go; an upgrade that comes after it is closed going away at once.
  (void)net::CloseAllWsConns(kWsCloseWait);
  stopListeners();
  logging::DeferProj();  // every writer writes out its buffer and closes its files
  std::fflush(nullptr);
  // Without the static destructors: tasks may still be ending and use what
  // they would destroy.
  ::_exit(0);
}

}  // namespace ephgate::app
