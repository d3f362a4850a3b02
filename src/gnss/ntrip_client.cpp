#include "gnss/ntrip_client.h"

#include <array>

#include "base/ascii.h"
#include "base/format.h"
#include "logging/ilogger.h"
#include "tasks/default_time_wheel.h"
#include "utils/base64.h"
#include "utils/log_text.h"
#include "utils/random.h"
#include "utils/time_text.h"
#include "utils/url.h"

namespace ephgate::gnss {

namespace {

constexpr std::string_view kPrefix = "ntripclt://";
constexpr std::string_view kAuthLine = "Authorization: Basic ";
// Longest logged excerpt of the caster's answer.
constexpr size_t kMaxLoggedLine = 200;
// Connections in a row without a frame before the outage is warned about.
constexpr int kFramelessWarnAfter = 3;

constexpr std::array<std::string_view, 5> kUserAgents = {
    "ephgate/1.0", "ephgate-eph/1.0", "ephgate-collector/1.0", "ephgate-rtcm/1.0", "ephgate-ntrip/1.0",
};

bool acceptedLine(std::string_view line) {
  if (line == "ICY 200 OK") return true;
  for (std::string_view p : {std::string_view("HTTP/1.0 200"), std::string_view("HTTP/1.1 200")}) {
    if (line.size() >= p.size() && line.substr(0, p.size()) == p && (line.size() == p.size() || line[p.size()] == ' '))
      return true;
  }
  return false;
}

}  // namespace

NtripConnectParts ParseNtripClientConnectString(std::string_view s) {
  if (s.size() > 10 && s.substr(0, kPrefix.size()) == kPrefix) s.remove_prefix(kPrefix.size());
  NtripConnectParts r;
  // The account ends at the last "@" that a "/" still follows, as URL parsers
  // take the last "@" of the user-info: a password may hold "/", "@" and ":",
  // the address holds none of "@" and "/".
  const size_t lastSlash = s.rfind('/');
  const size_t at =
      lastSlash == std::string_view::npos || lastSlash == 0 ? std::string_view::npos : s.rfind('@', lastSlash - 1);
  if (at != std::string_view::npos) {
    const std::string_view cred = s.substr(0, at);
    const size_t colon = cred.find(':');
    r.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) r.password = std::string(cred.substr(colon + 1));
    s.remove_prefix(at + 1);
  }
  std::string_view parts[4];
  size_t n = 0;
  while (n < 3) {
    const size_t p = s.find('/');
    if (p == std::string_view::npos) break;
    parts[n++] = s.substr(0, p);
    s.remove_prefix(p + 1);
  }
  parts[n++] = s;
  if (n < 2) return NtripConnectParts();
  r.address = std::string(parts[0]);
  r.mountPoint = std::string(parts[1]);
  if (n > 2) r.third = std::string(parts[2]);
  if (n > 3) {
    auto [v, err] = utils::QueryUnescape(parts[3]);
    if (!err) r.fourth = std::move(v);
  }
  return r;
}

NtripClient::NtripClient()
    : TcpClient(net::NewASyncTcpClientEx()),
      userAgent_(kUserAgents[static_cast<size_t>(utils::RandIntn(static_cast<int>(kUserAgents.size())))]) {}

NtripClient::~NtripClient() { Stop(); }

NtripClientPtr NewNtripClient() {
  auto c = NtripClientPtr(new NtripClient());
  c->self_ = c;
  NtripClient* p = c.get();
  c->TcpClient->OnConnected = [p](net::ASyncTcpClientEx&) { p->onConnected(); };
  c->TcpClient->OnDisconnected = [p](net::ASyncTcpClientEx&) { p->onDisconnected(); };
  c->TcpClient->OnRecvBuffer = [p](net::ASyncTcpClientEx&, const SharedBytes& b) { p->onRecvBuffer(b); };
  c->TcpClient->BeforeConnectCb = [p](net::ASyncTcpClientEx&) { return Any(p->onBeforeConnect()); };
  c->TcpClient->OnConnectFail = [p](net::ASyncTcpClientEx&) { p->onConnectFail(); };
  return c;
}

bool NtripClient::SetRemoteAddress(const std::string& address) {
  if (RemoteAddress == address) return false;
  RemoteAddress = address;
  return true;
}

bool NtripClient::SetRequestMountPoint(const std::string& mount) {
  if (MountPoint == mount) return false;
  MountPoint = mount;
  return true;
}

bool NtripClient::SetNtripClientUser(const std::string& user, const std::string& pass) {
  User = user;
  Pass = pass;
  std::string a = utils::Base64Encode(user + ":" + pass);
  if (a == authstr_) return false;
  authstr_ = std::move(a);
  return true;
}

void NtripClient::SetOnRecvBuffer(EventNtripClientBuffer ev) { eventRecvBuffer = std::move(ev); }

void NtripClient::Reload() {
  std::string h = "GET /" + MountPoint + " HTTP/1.0\r\n";
  h += "User-Agent:NTRIP " + userAgent_ + "\r\n";
  if (!User.empty() && !authstr_.empty()) authstr_ = utils::Base64Encode(User + ":" + Pass);
  if (!authstr_.empty()) h += std::string(kAuthLine) + authstr_ + "\r\n";
  h += "\r\n";
  {
    std::lock_guard<std::mutex> l(mu_);
    postHeader_ = SharedBytes(Bytes(h.begin(), h.end()));
  }
  TcpClient->SetAddress(RemoteAddress);
}

Error NtripClient::Open() {
  for (unsigned char c : MountPoint) {
    if (c <= 0x20 || c == 0x7f) return Error::New(Sprintf("[%s]挂载点含有空格或控制字符, 不能启动", String()));
  }
  Reload();
  TcpClient->SetAddress(RemoteAddress);
  const uint64_t gen = run_.fetch_add(1) + 1;
  int64_t none = 0;
  lastFrameNs_.compare_exchange_strong(none, Now().UnixNano());  // the wait for the first frame starts
  TcpClient->Start();
  const Duration every(recvCheckNs_.load());
  std::weak_ptr<NtripClient> w = self_;
  tasks::AddTaskFxiedInterval(Any(Sprintf("ntripclt-recv-check-%d", TcpClient->GetObjectID())), every, [w, gen] {
    auto c = w.lock();
    if (!c || c->run_.load() != gen) return false;
    c->CheckBreakConnectIfRecvTimeOut();
    return true;
  });
  return Error();
}

void NtripClient::Stop() {
  run_.fetch_add(1);
  TcpClient->Stop();
}

int NtripClient::PostBuffer(const SharedBytes& buf) { return TcpClient->PostSendBuffer(buf); }

std::string NtripClient::String() const {
  return Sprintf("[%d]%s:***@%s/%s", TcpClient->GetObjectID(), User, TcpClient->GetRemoteAddress(), MountPoint);
}

std::string NtripClient::LastFirstRecv() const {
  std::lock_guard<std::mutex> l(mu_);
  return lastFirstRecv_;
}

Time NtripClient::LastFirstRecvT() const {
  std::lock_guard<std::mutex> l(mu_);
  return lastFirstRecvT_;
}

std::string NtripClient::PostHeader() const {
  std::lock_guard<std::mutex> l(mu_);
  return std::string(postHeader_.str());
}

std::string NtripClient::maskedAnswer(std::string_view answer) const {
  std::string t(answer);
  // Whatever follows "Authorization:" up to the end of its line (an echoed request).
  constexpr std::string_view kAuth = "authorization:";
  for (size_t i = 0; i < t.size(); ++i) {
    if (!AsciiHasPrefixFold(std::string_view(t).substr(i), kAuth)) continue;
    const size_t from = i + kAuth.size();
    size_t end = t.find_first_of("\r\n", from);
    if (end == std::string::npos) end = t.size();
    t.replace(from, end - from, " ***");
    i = from;
  }
  // The account's Base64 anywhere else, also cut short at the end of the
  // bytes, and the password itself.
  const std::string& a = authstr_;
  if (!a.empty()) {
    for (size_t p = t.find(a); p != std::string::npos; p = t.find(a, p + 3)) t.replace(p, a.size(), "***");
    for (size_t k = std::min(a.size() - 1, t.size()); k >= 4; --k) {
      if (std::string_view(t).substr(t.size() - k) == std::string_view(a).substr(0, k)) {
        t.replace(t.size() - k, k, "***");
        break;
      }
    }
  }
  if (!Pass.empty())
    for (size_t p = t.find(Pass); p != std::string::npos; p = t.find(Pass, p + 3)) t.replace(p, Pass.size(), "***");
  return utils::LogText(t, kMaxLoggedLine);
}

std::string NtripClient::maskedRequest() const {
  std::string h = PostHeader();
  const size_t p = h.find(kAuthLine);
  if (p != std::string::npos) {
    const size_t from = p + kAuthLine.size();
    const size_t end = h.find("\r\n", from);
    h.replace(from, end == std::string::npos ? std::string::npos : end - from, "***");
  }
  return h;
}

Duration NtripClient::BackoffWait() const {
  const int n = failCnt_.load();
  if (n <= 0) return Duration(0);
  const int64_t step = backoffStepNs_.load();
  const int64_t cap = backoffCapNs_.load();
  int64_t w = step;
  for (int i = 1; i < n && w < cap; ++i) w *= 2;
  return Duration(w < cap ? w : cap);
}

void NtripClient::countFailure() {
  failCnt_.fetch_add(1);
  lastFailNs_.store(Now().UnixNano());
}

bool NtripClient::onBeforeConnect() {
  if (failCnt_.load() == 0) return true;
  return Now().UnixNano() - lastFailNs_.load() >= BackoffWait().Nanoseconds();
}

void NtripClient::onConnectFail() {
  countFailure();
  logging::DefaultILogger()->WarnTypef(LogTypeStr, "[%s]连接失败:%s, 第%d次, 下次连接等待%dms", String(),
                                       TcpClient->LastConnectErr().Text(), failCnt_.load(),
                                       BackoffWait().Milliseconds());
  // After its line, so that the recovery line it leads to comes after it.
  interrupted_.store(true);
}

void NtripClient::onConnected() {
  state_.store(0);
  recvCnt_.store(0);
  held_.clear();
  login_ = 0;
  framed_ = false;
  SharedBytes h;
  {
    std::lock_guard<std::mutex> l(mu_);
    h = postHeader_;
  }
  PostBuffer(h);
  if (!LogTypeStr.empty())
    logging::DefaultILogger()->DebugTypef(LogTypeStr, "[%s]连接成功.\n%s", String(), maskedRequest());
  if (eventOnConnected) eventOnConnected(*this);
}

void NtripClient::onDisconnected() {
  if (login_ == 0 && !held_.empty()) refuse(held_, "应答没有行结束");
  if (!framed_) {
    if (login_ != 2) countFailure();  // a refusal has counted itself
    if (frameless_.fetch_add(1) + 1 == kFramelessWarnAfter)
      logging::DefaultILogger()->WarnTypef(LogTypeStr, "[%s]连续%d次连接没有收到RTCM帧, 下次连接等待%dms", String(),
                                           kFramelessWarnAfter, BackoffWait().Milliseconds());
  }
  held_.clear();
  if (!LogTypeStr.empty()) logging::DefaultILogger()->DebugTypef(LogTypeStr, "[%s]连接断开!", String());
  // After its line: a frame of a connection made meanwhile may log the
  // recovery at once, and it must not come before the line of what it ends.
  interrupted_.store(true);
  if (eventOnDisconnected) eventOnDisconnected(*this);
}

void NtripClient::refuse(std::string_view line, std::string_view why) {
  login_ = 2;
  countFailure();
  logging::DefaultILogger()->ErrTypef(LogTypeStr, "[%s]登录被拒绝(%s), 挂载点:%s, 服务端应答:%s", String(), why,
                                      MountPoint, maskedAnswer(line));
  held_.clear();
  TcpClient->RequestDisconnect("NTRIP登录被拒绝");
}

void NtripClient::onRecvBuffer(const SharedBytes& block) {
  recvCnt_.fetch_add(1);
  if (state_.load() == 0) {
    {
      std::lock_guard<std::mutex> l(mu_);
      lastFirstRecv_ = std::string(block.str());
      lastFirstRecvT_ = Now();
    }
    if (!LogTypeStr.empty())
      logging::DefaultILogger()->DebugTypef(LogTypeStr, "[From NtripCaster](%s):%s", String(),
                                            maskedAnswer(block.str()));
    state_.store(1);
  }
  if (login_ == 2) return;
  SharedBytes out = block;
  if (login_ == 0) {
    // Gather the first line of the answer, also over several reads.
    const bool first = held_.empty();
    held_.append(block.str());
    const size_t look = held_.size() < kNtripMaxAnswerLine ? held_.size() : kNtripMaxAnswerLine;
    const size_t nl = std::string_view(held_).substr(0, look).find('\n');
    if (nl == std::string::npos) {
      if (held_.size() >= kNtripMaxAnswerLine) refuse(held_, "应答没有行结束");
      return;
    }
    std::string_view line = std::string_view(held_).substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!acceptedLine(line)) {
      const std::string l(line);
      refuse(l, line.substr(0, 11) == "SOURCETABLE" ? "挂载点不存在" : "应答不是200");
      return;
    }
    login_ = 1;
    if (!first) out = SharedBytes(Bytes(held_.begin(), held_.end()));
    held_.clear();
    held_.shrink_to_fit();
    if (trimNtripShake.load() == 1 && out.size() >= 10 && out.str().substr(0, 10) == "ICY 200 OK") {
      size_t i = 10;
      while (i < out.size() && (out.data()[i] == '\r' || out.data()[i] == '\n')) ++i;
      if (i == out.size()) return;
      out = SharedBytes::Copy(out.data() + i, out.size() - i);
    }
  }
  if (eventRecvBuffer) eventRecvBuffer(*this, out);
}

void NtripClient::NoteRtcmFrame() {
  const int64_t now = Now().UnixNano();
  const int64_t last = lastFrameNs_.exchange(now);
  if (framed_) return;
  framed_ = true;
  failCnt_.store(0);
  frameless_.store(0);
  if (interrupted_.exchange(false)) {
    const Duration gap(now > last ? now - last : 0);
    logging::DefaultILogger()->InfoTypef(LogTypeStr, "[%s]RTCM帧恢复接收, no frame for %v", String(),
                                         gap.Round(Millisecond));
  }
}

bool NtripClient::CheckBreakConnectIfRecvTimeOut() {
  // Bytes that make no frame (a line end now and then) do not count: the
  // time since the connect or its last whole frame decides. The connection is
  // taken first, so one dialled meanwhile is never closed for the old one.
  const net::TcpConnPtr conn = TcpClient->Conn();
  if (!conn || !TcpClient->Connected()) return false;
  const int64_t secs = recvTimeoutSecs_.load();
  Time ref = TcpClient->GetConnectedTime();
  if (const int64_t ns = lastFrameNs_.load(); ns != 0 && ns > ref.UnixNano())
    ref = Time::Unix(ns / Second.Nanoseconds(), ns % Second.Nanoseconds());
  const int64_t silent = Now().Sub(ref).Nanoseconds() / Second.Nanoseconds();
  if (silent <= secs) return false;
  logging::DefaultILogger()->WarnTypef(LogTypeStr, "[%s]超时[%d s](%s)未收到RTCM帧, 断开重连", String(), silent,
                                       utils::DateTimeStringForShortShow(ref));
  TcpClient->RequestDisconnect("接收RTCM帧超时...", conn);
  return true;
}

}  // namespace ephgate::gnss
