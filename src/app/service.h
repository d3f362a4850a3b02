#pragma once
// The service around the collector: its settings (caster connect string,
// rebuild period, CA file of the outbound HTTP client), the collector's
// NTRIP client and the entry point's start-up sequence.
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/eph_collector.h"
#include "base/error.h"
#include "base/time.h"
#include "gnss/ntrip_client.h"

namespace ephgate::app {

// The caster used when neither -caster nor EPHGATE_CASTER is given: a local
// caster without account.
inline constexpr std::string_view kDefaultCaster = "127.0.0.1:12101/RTCM32EPH";
// Build time shown by the plugin framework.
inline constexpr std::string_view kBuildTime = "20220627175839";
// The service's own command-line options (besides the framework's
// "cmd-addr" and "config-file").
inline constexpr std::string_view kOptCaster = "caster";
inline constexpr std::string_view kOptHttpCaFile = "http-ca-file";

struct ServiceSettings {
  std::string caster;                    // connect string of the caster
  Duration rebuildPeriod = 30 * Second;  // pause between two rebuilds
  std::string httpCaFile;                // CA file of the outbound HTTP client; empty: system store
  Time refTime;                          // reference time of the ephemerides; zero: the clock
};

using GetEnvFunc = std::function<const char*(const char*)>;

// Reads the settings: the options "caster" and "http-ca-file" in the tolerant
// parse over the command line (program path first; every option of the
// service is defined, so none ends the parse before another), else the
// environment variables EPHGATE_CASTER and EPHGATE_HTTP_CA_FILE, else the
// defaults; EPHGATE_REBUILD_MS (a test setting, at least 100) replaces the
// 30 s period and EPHGATE_REF_TIME (RFC 3339, for tests and replays) the
// clock as the reference time. An error for a caster without a host:port
// address, a bad period or a bad reference time; its text never holds a
// password.
std::pair<ServiceSettings, Error> ReadServiceSettings(const std::vector<std::string>& argv,
                                                      const GetEnvFunc& getenv = ::getenv);

// The allocator's settings for a long-running service whose load comes and
// goes: large blocks mapped apart so that they go back to the system when
// freed. Process-wide; called once, first thing at start-up.
void ConfigureProcessMemory();

// True when address is host:port with a host and a port 1..65535.
bool IsHostPort(std::string_view address);

// The collector's NTRIP client for a connect string: address, mount point
// and account set, log type "TEST", every received block fed to the
// collector's assembler, opened. The error of Open (the client is not
// started then).
std::pair<gnss::NtripClientPtr, Error> OpenEphNtripClient(EphCollector& c, const std::string& connect);

// Opens the client and runs the rebuild loop on this thread until the
// collector's Stop, then stops the client; the error of a client that cannot
// be opened.
Error startEphCollector(EphCollector& c, const std::string& connect);

// The entry point: the start-up sequence, then the collector. Returns only
// when the start fails (exit code 1). SIGTERM, SIGINT or SIGHUP, unless
// ignored at start, stop it: one stop line, the listeners and the NTRIP
// client stopped, every log writer closed (written out), exit code 0; a
// second signal ends it at once.
int ServiceMain();

}  // namespace ephgate::app
