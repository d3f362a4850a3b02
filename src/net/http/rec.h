#pragma once
// HttpRec: the per-request record of HTTP handlers (parameters from the URL
// query and the JSON body, one-shot answers with hooks), and the free answer
// helpers (JSON, line lists, header dumps, cross-origin headers, client
// address).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http/handler.h"
#include "utils/bytes_builder.h"
#include "utils/locked_lists.h"
#include "value/super/super_value.h"

namespace ephgate::net {

using value::SuperValue;

// The most DecodeRequestBodyAsJSONCache reads of a body (the server's body limit).
inline constexpr int64_t MaxDecodeBodyBytes = 32 * 1024 * 1024;

class HttpRec {
 public:
  std::atomic<int32_t> RespFlag{0};
  ResponseWriter* RespW = nullptr;  // may be empty: answers then write nothing
  Request* ReqR = nullptr;
  SuperValue Req;
  SuperValue Resp;
  Bytes BodyBuf;
  bool EncodeJSONEscape = false;
  Any TagData;
  std::function<bool(int)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  std::function<void(const Header&, const Bytes&)> OnResponseFunc;
  std::function<bool(HttpRec&)> OnBeforeResponseFunc;
  std::function<std::pair<bool, Any>(int, const AnyList&)> OnActionEx;
  std::function<std::pair<bool, Any>(int, const AnyList&)> OnFindEx;

  HttpRec() = default;
  HttpRec(ResponseWriter* w, Request* r) : RespW(w), ReqR(r) {}
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;

  // Body and parameters.
  Error DecodeRequestBodyAsJSONCache(bool useCache);
  Error DecodeRequestBodyAsJSON() { return DecodeRequestBodyAsJSONCache(false); }
  Error CheckDecodeBody();
  int64_t GetContentLength() const;
  int64_t QryAsInt64(std::string_view key, int64_t def);
  int QryAsInt(std::string_view key, int def);
  double QryAsFloat64(std::string_view key, double def);
  Time QryAsDateTime(std::string_view key, const Time& def);
  std::string QryAsStringEx(std::string_view key, std::string_view def, bool remove);
  std::string QryAsString(std::string_view key, std::string_view def) { return QryAsStringEx(key, def, false); }
  bool QryAsBool(std::string_view key, bool def);
  void RangeURLParam(const std::function<bool(const std::string& key, const std::string& value)>& fn);
  std::pair<bool, Any> FindEx(int code, const AnyList& args);
  std::pair<bool, Any> ActionEx(int code, const AnyList& args);
  std::string ClientAddr() const;

  // Answers.
  template <class... A>
  HttpRec& SetValues(const A&... kv) {
    Resp.SetKeyValues(kv...);
    return *this;
  }
  // One-shot JSON answer: one SuperValue, text or byte list is written as it
  // is; no argument or pairs are set into Resp, which is then written.
  template <class... A>
  void ResponseJSONValues(const A&... args) {
    int32_t zero = 0;
    if (!RespFlag.compare_exchange_strong(zero, 1)) return;
    if (!RespW) return;
    if constexpr (sizeof...(A) == 1) {
      (writeOne(args), ...);
    } else {
      if constexpr (sizeof...(A) > 0) Resp.SetKeyValues(args...);
      innerResponseAsJSON();
      if (AfterResponse) AfterResponse();
    }
  }
  void ResponseCodeAndMsg(int code, std::string_view msg);
  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }
  void innerResponseAsJSON();
  void ResponseBuf(std::span<const uint8_t> b);
  void ResponseText(std::string_view s);
  void WriteText(std::string_view s);
  void ResponseSyncList(utils::SyncCycleList& list, std::string_view filter);
  void ResponseSyncListN(utils::SyncCycleList& list, std::string_view filter, int limit);
  void ResponseSyncListNEx(utils::SyncCycleList& list);

 private:
  void writeOne(const SuperValue& v);
  void writeOne(const std::string& s);
  void writeOne(const char* s) { writeOne(std::string(s ? s : "")); }
  void writeOne(std::string_view s) { writeOne(std::string(s)); }
  void writeOne(const Bytes& b);
  template <class T>
  void writeOne(const T&) {}  // any other single value: an empty answer
  std::pair<std::string, bool> urlValue(std::string_view key);
};

// Kinds of the request filter list.
using FilterMatchType = uint8_t;
struct filter_rec {
  std::string matchuri;
  FilterMatchType matchtype = 0;
  std::function<bool(ResponseWriter&, Request&)> handler;
};

void ResponseBodyHtml(ResponseWriter* w, std::string_view text);
// The list's texts newest first, one per line; filter: plain substring;
// limit 0 = all, negative = at most one. Content-Type is text/plain.
void ResponseCycleList(ResponseWriter* w, utils::SyncCycleList& list, std::string_view filter, int limit);
void ResponseWarningList(ResponseWriter* w, utils::SyncCycleList& list, std::string_view filter);
void GetRequestHeader(const Header& h, std::string_view sep, std::string_view lineEnd, utils::BytesBuilder& out);
std::string GetRequestHeaderAsString(const Header& h, std::string_view sep, std::string_view lineEnd);
void ResponseJSON2(ResponseWriter* w, const SuperValue& v);
void ResponseJSONValuesList(ResponseWriter* w, const AnyList& kv);
template <class... A>
void ResponseJSONValues(ResponseWriter* w, const A&... kv) {
  ResponseJSONValuesList(w, AnyList{Any(kv)...});
}
void AllowCrossAccessSet(ResponseWriter* w);

// Peers (IP texts) whose "X-Forwarded-For" and "X-Real-Ip" headers are
// believed; empty by default, so the connection's peer address is the answer.
void SetTrustedProxies(std::vector<std::string> ips);
std::vector<std::string> TrustedProxies();
// The client address: from a trusted proxy the first X-Forwarded-For item,
// else X-Real-Ip; otherwise (and from anybody else) the peer "ip:port".
std::string GetHttpClientAddr(const Request& r);

}  // namespace ephgate::net
