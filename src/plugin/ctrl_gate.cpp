#include "plugin/ctrl_gate.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/io.h"
#include "base/no_destructor.h"
#include "logging/ilogger.h"
#include "plugin/startup_args.h"
#include "utils/base64.h"
#include "utils/log_text.h"
#include "utils/service_files.h"
#include "utils/text.h"

namespace ephgate::plugin {

namespace {

enum class Mode { None, Token, Closed };

struct GateState {
  std::mutex mu;
  bool configured = false;
  CtrlAccessSettings settings;  // the last applied, for ReloadCtrlAccess
  Mode mode = Mode::None;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  std::chrono::steady_clock::duration logEvery = std::chrono::seconds(10);
  std::map<std::string, std::chrono::steady_clock::time_point> lastLog;
};

GateState& gate() {
  static NoDestructor<GateState> g;
  return *g;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// The credential a request presents: the Bearer token or the Basic password.
bool presentedToken(const net::Request& r, std::string& token) {
  std::string auth = utils::Trim(r.Header.Get("Authorization"));
  if (AsciiHasPrefixFold(auth, "bearer ")) {
    token = utils::Trim(std::string_view(auth).substr(7));
    return true;
  }
  if (AsciiHasPrefixFold(auth, "basic ")) {
    std::string pair;
    if (!utils::Base64Decode(utils::Trim(std::string_view(auth).substr(6)), pair)) return false;
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return false;
    token = pair.substr(colon + 1);
    return true;
  }
  return false;
}

bool parseIPv4(std::string_view s, uint8_t (&octets)[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (++digits > 3 || v > 255) return false;
      ++i;
    }
    octets[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Host part of "host", "host:port" or "[v6]:port".
std::string hostOnly(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t e = s.find(']');
    if (e == std::string_view::npos) return std::string(s);
    return std::string(s.substr(0, e + 1));
  }
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) return std::string(s.substr(0, colon));
  return std::string(s);
}

bool isLoopbackV4(std::string_view host) {
  uint8_t o[4];
  return parseIPv4(host, o) && o[0] == 127;
}

int64_t bodySize(net::Request& r) {
  if (r.ContentLength >= 0) return r.ContentLength;
  if (auto* b = dynamic_cast<BytesBuffer*>(&r.Body())) return static_cast<int64_t>(b->Len());
  return 0;
}

bool jsonBody(const net::Request& r) {
  std::string ct = r.Header.Get("Content-Type");
  size_t semi = ct.find(';');
  if (semi != std::string::npos) ct.resize(semi);
  return AsciiLower(utils::Trim(ct)) == "application/json";
}

std::string readTokenFile(const std::string& path, std::string& why) {
  auto [data, err] = ReadFile(path);
  if (err) {
    why = err.Text();
    return {};
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t nl = text.find('\n');
  std::string line = utils::Trim(text.substr(0, nl));
  if (line.empty()) why = "empty";
  return line;
}

}  // namespace

CtrlAccessSettings CtrlAccessSettingsFromArgs(const std::vector<std::string>& argv) {
  CtrlAccessSettings s;
  StartupArgs args = ParseStartupArgs(argv);
  s.tokenFile = args.cmdTokenFile;
  s.token = args.cmdToken;
  if (const char* env = std::getenv("EPHGATE_CMD_TOKEN")) s.envToken = env;
  return s;
}

void ConfigCtrlAccess(const CtrlAccessSettings& s) {
  Mode mode = Mode::None;
  std::string token;
  if (!s.tokenFile.empty()) {
    utils::AddServiceReadFile(s.tokenFile);
    std::string why;
    token = readTokenFile(s.tokenFile, why);
    if (token.empty()) {
      logging::DefaultILogger()->ErrTypef("STATE", "控制口令文件(%s)无法使用:%s, 拒绝所有控制请求", s.tokenFile, why);
      mode = Mode::Closed;
    } else {
      mode = Mode::Token;
    }
  } else if (!s.token.empty() || !s.envToken.empty()) {
    // Trimmed as the presented token is; blanks only are no token.
    const char* from = !s.token.empty() ? "cmd-token" : "EPHGATE_CMD_TOKEN";
    token = utils::Trim(!s.token.empty() ? s.token : s.envToken);
    if (token.empty()) {
      logging::DefaultILogger()->ErrTypef("STATE", "控制口令(%s)为空白, 拒绝所有控制请求", from);
      mode = Mode::Closed;
    } else {
      mode = Mode::Token;
    }
  }
  auto& g = gate();
  std::lock_guard lk(g.mu);
  g.configured = true;
  g.settings = s;
  g.mode = mode;
  g.digest = sha256(token);
  g.lastLog.clear();
}

void ReloadCtrlAccess() {
  CtrlAccessSettings s;
  {
    auto& g = gate();
    std::lock_guard lk(g.mu);
    s = g.settings;
  }
  ConfigCtrlAccess(s);
}

void EnsureCtrlAccess() {
  {
    auto& g = gate();
    std::lock_guard lk(g.mu);
    if (g.configured) return;
  }
  ConfigCtrlAccess(CtrlAccessSettingsFromArgs(PlgCommandLine()));
}

std::string CtrlAccessMode() {
  auto& g = gate();
  std::lock_guard lk(g.mu);
  switch (g.mode) {
    case Mode::Token: return "token";
    case Mode::Closed: return "closed";
    default: return "none";
  }
}

bool IsLoopbackPeer(const std::string& addr) {
  std::string host = hostOnly(addr);
  if (AsciiHasPrefixFold(host, "[::ffff:") && host.back() == ']') return isLoopbackV4(host.substr(8, host.size() - 9));
  return isLoopbackV4(host);
}

bool IsLocalHostHeader(const std::string& value) {
  std::string host = AsciiLower(hostOnly(value));
  if (host.size() < value.size()) {
    // Only ":" and a port of digits may follow the host.
    if (value[host.size()] != ':') return false;
    std::string port = value.substr(host.size() + 1);
    if (port.empty()) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  if (host == "localhost" || host == "[::1]") return true;
  return isLoopbackV4(host);
}

bool PlugServiceChanges(const std::string& path) {
  // The same cut as the "/plug/" handler: id, then the action segment.
  if (path.size() < 6 || path.compare(0, 6, "/plug/") != 0) return false;
  std::string rest = path.substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string plugPath = rest.substr(slash);
  if (plugPath.size() <= 1) return false;
  std::string act = plugPath.substr(1);
  size_t s2 = act.find('/');
  if (s2 != std::string::npos && s2 != 0) act.resize(s2);
  act = AsciiLower(act);
  return act == "do" || act == "reload";
}

CtrlRefusal CheckCtrlAccess(net::Request& r, CtrlPathKind kind) {
  Mode mode;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  {
    auto& g = gate();
    std::lock_guard lk(g.mu);
    mode = g.mode;
    digest = g.digest;
  }
  if (mode == Mode::Closed) return {401, "401 unauthorized: the control token is not available"};
  if (mode == Mode::Token) {
    std::string presented;
    if (!presentedToken(r, presented)) return {401, "401 unauthorized"};
    auto got = sha256(presented);
    if (CRYPTO_memcmp(got.data(), digest.data(), digest.size()) != 0) return {401, "401 unauthorized"};
  } else {
    if (!IsLoopbackPeer(r.RemoteAddr)) return {403, "403 forbidden: control paths answer local peers only"};
    // The authority of an absolute-form target stands for the Host header.
    const bool absolute = !r.URL.Host.empty();
    if ((absolute || r.Header.Has("Host")) && !IsLocalHostHeader(absolute ? r.URL.Host : r.Header.Get("Host"))) {
      return {403, "403 forbidden: host not local"};
    }
  }
  bool change = kind == CtrlPathKind::Change || (kind == CtrlPathKind::PlugService && PlugServiceChanges(r.URL.Path));
  if (change) {
    if (r.Method != "POST") return {405, "405 method not allowed: use POST"};
    if (!jsonBody(r)) return {415, "415 unsupported media type: application/json required"};
  }
  if (bodySize(r) > MaxCtrlBodyBytes) return {413, "413 request entity too large"};
  return {};
}

void SetCtrlRefusalLogInterval(Duration d) {
  auto& g = gate();
  std::lock_guard lk(g.mu);
  g.logEvery = std::chrono::nanoseconds(d.Nanoseconds());
  g.lastLog.clear();
}

namespace {

// Reads the body of an accepted control request into memory, at most
// MaxCtrlBodyBytes (a declared length above was refused before any byte).
// False when it answered instead (too large, or the body did not arrive).
bool readCtrlBody(net::ResponseWriter& w, net::Request& r) {
  constexpr size_t kPiece = 64 * 1024;
  Bytes body;
  if (r.ContentLength > 0) body.reserve(static_cast<size_t>(r.ContentLength));
  for (;;) {
    size_t have = body.size();
    body.resize(have + kPiece);
    auto [n, err] = r.Body().Read(body.data() + have, kPiece);
    body.resize(have + n);
    if (body.size() > static_cast<size_t>(MaxCtrlBodyBytes)) {
      net::HttpError(w, "413 request entity too large", 413);
      return false;
    }
    if (err == ErrEOF) break;
    if (err) {
      net::HttpError(w, "400 Bad Request", 400);
      return false;
    }
  }
  r.SetBody(std::move(body));
  return true;
}

// A control path's handler: it streams the body, so that the gate decides on
// the headers (a refused request costs no body bytes, an accepted one reads
// at most 1 MiB), and it may take the handler tasks kept in reserve, so that
// an operator is served while other requests fill the pool.
class ctrlHandler final : public net::Handler {
 public:
  explicit ctrlHandler(net::HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override { fn_(w, r); }
  bool StreamsBody(const net::Request&) const override { return true; }
  bool Reserved(const net::Request&) const override { return true; }

 private:
  net::HandlerFunc fn_;
};

}  // namespace

net::HandlerPtr GuardCtrlPath(CtrlPathKind kind, net::HandlerPtr h) {
  return std::make_shared<ctrlHandler>([kind, h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    CtrlRefusal no = CheckCtrlAccess(r, kind);
    if (no.status == 0) {
      if (readCtrlBody(w, r)) h->ServeHTTP(w, r);
      return;
    }
    std::string peer = hostOnly(r.RemoteAddr);
    bool log = false;
    {
      auto& g = gate();
      std::lock_guard lk(g.mu);
      auto now = std::chrono::steady_clock::now();
      auto it = g.lastLog.find(peer);
      if (it == g.lastLog.end() || now - it->second >= g.logEvery) {
        if (g.lastLog.size() > 4096) g.lastLog.clear();  // bounded under a flood of peers
        g.lastLog[peer] = now;
        log = true;
      }
    }
    if (log) {
      // The path only (a query may carry anything), escaped and bounded: the
      // peer chose every byte of method and path.
      logging::DefaultILogger()->WarnTypef("STATE", "控制请求被拒绝(%d): %s %s %s", no.status, r.RemoteAddr,
                                           utils::LogText(r.Method, 16), utils::LogText(r.URL.Path));
    }
    if (no.status == 401) w.Headers().Set("WWW-Authenticate", R"(Basic realm="ephgate")");
    if (no.status == 405) w.Headers().Set("Allow", "POST");
    net::HttpError(w, no.text, no.status);
  });
}

}  // namespace ephgate::plugin
