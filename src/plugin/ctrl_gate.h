#pragma once
// The access gate in front of the control paths. They can create any plugin
// (file servers and uploads included), so they answer only the operator:
//
// - With an operator token (option cmd-token-file, else cmd-token, else the
//   environment variable EPHGATE_CMD_TOKEN) every caller, loopback included,
//   sends "Authorization: Bearer <token>" or Basic with the token as password;
//   else 401. A token file that cannot be read or is empty refuses everybody.
// - Without a token only peers on 127.0.0.0/8 are served (the socket's peer,
//   never a forwarding header), and a Host header must name localhost, a
//   127.0.0.0/8 address or [::1] (DNS rebinding); else 403.
// - Paths that change the process take POST with a JSON body only (405, 415),
//   which no cross-site form can send. Bodies above 1 MiB: 413.
//
// Refusals are plain-text errors, logged with peer and path (never a
// credential) at most once per interval and peer.
#include <string>
#include <vector>

#include "base/time.h"
#include "net/http/handler.h"
#include "net/http/request.h"

namespace ephgate::plugin {

// The largest body a control request may carry.
inline constexpr int64_t MaxCtrlBodyBytes = 1024 * 1024;

// How a control path is guarded besides the access check.
enum class CtrlPathKind {
  Read,         // any method
  Change,       // POST with a JSON body
  PlugService,  // "/plug/<id>/…": POST with JSON for the actions "do" and "reload"
};

// The token settings; applied by ConfigCtrlAccess.
struct CtrlAccessSettings {
  std::string tokenFile;  // cmd-token-file
  std::string token;      // cmd-token
  std::string envToken;   // EPHGATE_CMD_TOKEN
};
// Reads "cmd-token-file" and "cmd-token" of the command line (program path
// first) and EPHGATE_CMD_TOKEN.
CtrlAccessSettings CtrlAccessSettingsFromArgs(const std::vector<std::string>& argv);
// Sets the gate's token from the settings (the file's first line, else the
// option, else the environment; trimmed); an unreadable or empty file, or a
// token of blanks only, logs a "STATE" error and fails closed.
void ConfigCtrlAccess(const CtrlAccessSettings& s);
// Applies the last settings again: the token file is read anew, so a
// changed file takes effect and a missing or empty one refuses everybody.
void ReloadCtrlAccess();
// Configures from the framework's command line unless configured already.
void EnsureCtrlAccess();
// "token", "none" (loopback only) or "closed".
std::string CtrlAccessMode();

// The answer of a refusal; status 0 lets the request through.
struct CtrlRefusal {
  int status = 0;
  std::string text;
};
// Decides on one request (no logging, no answer).
CtrlRefusal CheckCtrlAccess(net::Request& r, CtrlPathKind kind);
// Whether "/plug/<id>/<action>…" names the action "do" or "reload".
bool PlugServiceChanges(const std::string& path);
// True for an address text ("a.b.c.d", "a.b.c.d:port") on 127.0.0.0/8.
bool IsLoopbackPeer(const std::string& addr);
// True for a Host header value the loopback-only mode accepts.
bool IsLocalHostHeader(const std::string& host);

// The handler behind the gate. It decides on the headers, before any body
// byte is read: refusals are answered at once (with the headers a client
// needs: WWW-Authenticate, Allow) and logged, and the connection closes; an
// accepted request has its body (at most 1 MiB) read whole, then goes to h.
net::HandlerPtr GuardCtrlPath(CtrlPathKind kind, net::HandlerPtr h);
// Least time between two refusal log lines of one peer (10 s).
void SetCtrlRefusalLogInterval(Duration d);

}  // namespace ephgate::plugin
