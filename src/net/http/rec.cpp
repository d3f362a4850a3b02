#include "net/http/rec.h"

#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "utils/convert.h"
#include "utils/json_builder.h"
#include "utils/text.h"
#include "utils/time_text.h"

namespace ephgate::net {

using namespace ephgate::value;

namespace {

std::shared_mutex g_proxies_mu;
std::vector<std::string>* g_proxies = new std::vector<std::string>();

std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    size_t e = addr.find(']');
    return e == std::string::npos ? addr : addr.substr(1, e - 1);
  }
  size_t c = addr.rfind(':');
  return c == std::string::npos ? addr : addr.substr(0, c);
}

}  // namespace

std::pair<std::string, bool> HttpRec::urlValue(std::string_view key) {
  if (!ReqR) return {{}, false};
  std::string v = ReqR->Query().Get(key);
  return {v, !v.empty()};
}

Error HttpRec::DecodeRequestBodyAsJSONCache(bool useCache) {
  Bytes body;
  if (ReqR) {
    IReader& r = ReqR->Body();
    uint8_t buf[16384];
    for (;;) {
      auto [n, err] = r.Read(buf, sizeof buf);
      if (static_cast<int64_t>(body.size() + n) > MaxDecodeBodyBytes) {
        return Error::New("http: request body too large");
      }
      body.insert(body.end(), buf, buf + n);
      if (err == ErrEOF) break;
      if (err) return err;
      if (n == 0) break;
    }
  }
  if (!body.empty()) {
    BodyBuf = body;
    Req = NewSVObjectFromBufIfErrThenNewCache(BytesView(body), useCache);
  } else if (Req.IsEmpty()) {
    Req = NewSVObject();
  }
  return Error();
}

Error HttpRec::CheckDecodeBody() {
  if (ReqR) {
    if (AsciiLower(ReqR->Header.Get("Content-Type")).find("json") != std::string::npos)
      (void)DecodeRequestBodyAsJSONCache(false);
  }
  if (Req.IsEmpty()) Req = NewSVObject();
  return Error();
}

int64_t HttpRec::GetContentLength() const { return ReqR ? ReqR->ContentLength : 0; }

int64_t HttpRec::QryAsInt64(std::string_view key, int64_t def) {
  auto [v, ok] = urlValue(key);
  if (ok) return utils::StrToInt64Def(v, def);
  if (!Req.IsEmpty()) return Req.Int64ByPath(key, def);
  return def;
}

int HttpRec::QryAsInt(std::string_view key, int def) {
  auto [v, ok] = urlValue(key);
  if (ok) {
    int64_t out;
    return utils::ParseSignedInt(v, INT32_MIN, INT32_MAX, out) ? int(out) : def;
  }
  if (!Req.IsEmpty()) return static_cast<int>(Req.IntByPath(key, def));
  return def;
}

double HttpRec::QryAsFloat64(std::string_view key, double def) {
  auto [v, ok] = urlValue(key);
  std::string s = ok ? v : (Req.IsEmpty() ? std::string() : Req.StringByPath(key, ""));
  double out;
  if (!s.empty() && utils::ParseFloatText(s, 64, out)) return out;
  return def;
}

Time HttpRec::QryAsDateTime(std::string_view key, const Time& def) {
  auto [v, ok] = urlValue(key);
  if (ok) return utils::TryStrToTime(v, def.Location() ? def.Location() : Local(), def);
  if (!Req.IsEmpty()) return Req.AsDateTime(key, def);
  return def;
}

std::string HttpRec::QryAsStringEx(std::string_view key, std::string_view def, bool remove) {
  if (!Req.IsEmpty()) {
    std::string found;
    if (Req.CheckExistsStrFunc(key, [&](const std::string& s) { found = s; })) {
      if (remove && Req.IsObject()) Req.RemoveKey(key);
      return found;
    }
  }
  auto [v, ok] = urlValue(key);
  if (ok) return v;
  return std::string(def);
}

bool HttpRec::QryAsBool(std::string_view key, bool def) { return utils::TryStrToBool(QryAsString(key, ""), def); }

void HttpRec::RangeURLParam(const std::function<bool(const std::string& key, const std::string& value)>& fn) {
  if (!ReqR) return;
  for (const auto& [k, vs] : ReqR->Query().Entries()) {
    if (vs.empty()) continue;
    if (!fn(k, vs.front())) return;
  }
}

std::pair<bool, Any> HttpRec::FindEx(int code, const AnyList& args) {
  if (!OnFindEx) return {false, Any()};
  return OnFindEx(code, args);
}

std::pair<bool, Any> HttpRec::ActionEx(int code, const AnyList& args) {
  if (!OnActionEx) return {false, Any()};
  return OnActionEx(code, args);
}

std::string HttpRec::ClientAddr() const { return ReqR ? GetHttpClientAddr(*ReqR) : std::string(); }

void HttpRec::writeOne(const SuperValue& v) {
  RespW->Headers().Set("content-type", "application/json");
  Bytes b = v.AsJSONBytes(EncodeJSONEscape);
  RespW->Write(b.data(), b.size());
}

void HttpRec::writeOne(const std::string& s) {
  RespW->Headers().Set("content-type", "application/json");
  RespW->WriteString(s);
}

void HttpRec::writeOne(const Bytes& b) {
  RespW->Headers().Set("content-type", "application/json");
  RespW->Write(b.data(), b.size());
}

void HttpRec::ResponseCodeAndMsg(int code, std::string_view msg) {
  if (!RespW) return;
  ResponseJSONValues("code", code, "msg", std::string(msg));
}

void HttpRec::ResponseAsJSON() {
  int32_t zero = 0;
  if (!RespFlag.compare_exchange_strong(zero, 1)) return;
  innerResponseAsJSON();
  if (AfterResponse) AfterResponse();
}

void HttpRec::innerResponseAsJSON() {
  if (!RespW) return;
  RespW->Headers().Set("content-type", "application/json");
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return;
  Bytes b = Resp.IsEmpty() ? Bytes{'n', 'u', 'l', 'l'} : Resp.AsJSONBytes(EncodeJSONEscape);
  RespW->Write(b.data(), b.size());
  if (OnResponseFunc) OnResponseFunc(RespW->Headers(), b);
}

void HttpRec::ResponseBuf(std::span<const uint8_t> b) {
  int32_t zero = 0;
  if (!RespFlag.compare_exchange_strong(zero, 1)) return;
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return;
  if (!RespW) return;
  RespW->Write(b.data(), b.size());
  if (AfterResponse) AfterResponse();
}

void HttpRec::ResponseText(std::string_view s) {
  ResponseBuf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void HttpRec::WriteText(std::string_view s) {
  if (RespFlag.load() == 1) return;
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return;
  if (!RespW) return;
  RespW->WriteString(s);
  if (AfterResponse) AfterResponse();
}

void HttpRec::ResponseSyncList(utils::SyncCycleList& list, std::string_view filter) {
  ResponseCycleList(RespW, list, filter, 0);
}

void HttpRec::ResponseSyncListN(utils::SyncCycleList& list, std::string_view filter, int limit) {
  ResponseCycleList(RespW, list, filter, limit);
}

void HttpRec::ResponseSyncListNEx(utils::SyncCycleList& list) {
  std::string filter = QryAsString("searchval", "");
  int n = QryAsInt("n", 100);
  ResponseCycleList(RespW, list, filter, n);
}

void ResponseBodyHtml(ResponseWriter* w, std::string_view text) {
  if (!w) return;
  // "Context-Type", not Content-Type, on purpose: clients have always seen
  // this header, and the server's sniffing chooses the real Content-Type.
  w->Headers().Set("Context-Type", "text/html; charset=utf-8");
  w->WriteString(text);
}

void ResponseCycleList(ResponseWriter* w, utils::SyncCycleList& list, std::string_view filter, int limit) {
  utils::BytesBuilder bb;
  int count = 0;
  list.RangeDesc([&](const AnyList& args) {
    if (args.empty()) return true;
    std::string s = utils::GetStrValue(args[0], "");
    if (s.empty()) return true;
    if (!filter.empty() && s.find(filter) == std::string::npos) return true;
    bb.AppendStr(s);
    bb.AppendStr("\n");
    count++;
    return !(limit != 0 && count >= limit);
  });
  if (!w) return;
  // Lines of log text are plain text, whatever they start with.
  w->Headers().Set("Content-Type", "text/plain; charset=utf-8");
  ResponseBodyHtml(w, bb.String());
}

void ResponseWarningList(ResponseWriter* w, utils::SyncCycleList& list, std::string_view filter) {
  ResponseCycleList(w, list, filter, 0);
}

void GetRequestHeader(const Header& h, std::string_view sep, std::string_view lineEnd, utils::BytesBuilder& out) {
  for (const auto& [k, vs] : h) {
    std::string joined = "[";
    for (size_t i = 0; i < vs.size(); i++) {
      if (i) joined += ' ';
      joined += vs[i];
    }
    joined += ']';
    out.Appendf("%s%s%s%s", k, std::string(sep), joined, std::string(lineEnd));
  }
}

std::string GetRequestHeaderAsString(const Header& h, std::string_view sep, std::string_view lineEnd) {
  utils::BytesBuilder b;
  GetRequestHeader(h, sep, lineEnd, b);
  return b.String();
}

void ResponseJSON2(ResponseWriter* w, const SuperValue& v) {
  if (!w) return;
  w->Headers().Set("Content-Type", "application/json");
  Bytes b = v.AsJSONBytes(true);
  w->Write(b.data(), b.size());
}

void ResponseJSONValuesList(ResponseWriter* w, const AnyList& kv) {
  if (!w) return;
  utils::JSONBuilder jb;
  jb.AddObject(kv);
  w->Headers().Set("Content-Type", "application/json");
  w->WriteString(jb.String());
}

void AllowCrossAccessSet(ResponseWriter* w) {
  if (!w) return;
  Header& h = w->Headers();
  h.Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  h.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  h.Set("Access-Control-Allow-Origin", "*");
}

void SetTrustedProxies(std::vector<std::string> ips) {
  std::unique_lock lk(g_proxies_mu);
  *g_proxies = std::move(ips);
}

std::vector<std::string> TrustedProxies() {
  std::shared_lock lk(g_proxies_mu);
  return *g_proxies;
}

std::string GetHttpClientAddr(const Request& r) {
  bool trusted = false;
  {
    std::string host = hostOf(r.RemoteAddr);
    std::shared_lock lk(g_proxies_mu);
    for (const auto& ip : *g_proxies) trusted = trusted || ip == host;
  }
  if (trusted) {
    std::string xff = r.Header.Get("X-Forwarded-For");
    std::string first = utils::Trim(xff.substr(0, xff.find(',')));
    if (!first.empty()) return first;
    std::string real = utils::Trim(r.Header.Get("X-Real-Ip"));
    if (!real.empty()) return real;
  }
  return r.RemoteAddr;
}

}  // namespace ephgate::net
