#include "net/httpclient/client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/task.h"

namespace ephgate::net {

const NoDestructor<Error> errHttpCanceledKept(Error::New("request canceled"));
const Error& ErrHttpCanceled = *errHttpCanceledKept;
const NoDestructor<Error> errHttpClientClosedKept(Error::New("http client closed"));
const Error& ErrHttpClientClosed = *errHttpClientClosedKept;

namespace {

// libcurl's global set-up must run once before any thread uses it; it runs
// when the program loads, and again harmlessly (once) from the first client.
void curlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}
const bool kCurlReady = (curlGlobalInit(), true);

// "GET" -> "Get": the operation word of transport errors.
std::string opWord(const std::string& method) {
  std::string w = method;
  for (size_t i = 1; i < w.size(); ++i) w[i] = AsciiLower(w[i]);
  return w;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

long clampMs(Duration d) {
  const int64_t ms = d.Milliseconds();
  if (ms <= 0) return 1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<long>(ms);
}

long clampSec(Duration d) {
  const int64_t s = d.Nanoseconds() / Second.Nanoseconds();
  if (s <= 0) return 1;
  return s > INT32_MAX ? INT32_MAX : static_cast<long>(s);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class Engine;
struct Transfer;

class CallImpl final : public HttpCall, public std::enable_shared_from_this<CallImpl> {
 public:
  explicit CallImpl(std::weak_ptr<Engine> eng) : eng_(std::move(eng)) {}

  HttpResult Wait() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return result_;
  }
  bool WaitFor(Duration d) override {
    std::unique_lock<std::mutex> lk(mu_);
    return CondWaitFor(cv_, lk, d, [&] { return done_; });
  }
  bool Done() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return done_;
  }
  void Cancel() override;

  // First result wins.
  void complete(HttpResult r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (done_) return;
      result_ = std::move(r);
      done_ = true;
    }
    cv_.notify_all();
  }

  // Touched by the client task only.
  Transfer* xfer = nullptr;

 private:
  std::weak_ptr<Engine> eng_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  HttpResult result_;
};

// One running request; owned by the client task.
struct Transfer {
  std::shared_ptr<CallImpl> call;
  HttpRequest req;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int64_t maxBody = 0;

  // The answer being read; a new status line (a redirect or an interim
  // answer came first) starts it afresh.
  std::shared_ptr<HttpResponse> resp = std::make_shared<HttpResponse>();
  std::string lastKey;
  bool blockEnded = false;    // the blank line after the headers came
  bool headersFinal = false;  // ...and they are the final answer's
  bool capExceeded = false;
  bool malformed = false;  // a header line held a bare CR or another line break

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  void statusLine(std::string_view line) {
    resp = std::make_shared<HttpResponse>();
    lastKey.clear();
    blockEnded = false;
    headersFinal = false;
    const size_t sp = line.find(' ');
    resp->Proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view st = line.substr(sp + 1);
      while (!st.empty() && st.front() == ' ') st.remove_prefix(1);
      resp->Status = std::string(st);
    }
    int code = 0;
    for (size_t i = 0; i < 3 && i < resp->Status.size() && resp->Status[i] >= '0' && resp->Status[i] <= '9'; ++i) {
      code = code * 10 + (resp->Status[i] - '0');
    }
    resp->StatusCode = code;
  }

  // False ends the transfer (the body would exceed the cap, or the line is
  // malformed).
  bool headerLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool status = line.size() >= 5 && line.substr(0, 5) == "HTTP/";
    if (!status && blockEnded) return true;  // trailers of a chunked body are not headers
    // A CR, LF or NUL left inside would let the peer smuggle a header line
    // past whoever reads or forwards the value.
    if (!ValidHeaderFieldValue(line)) {
      malformed = true;
      return false;
    }
    if (status) {
      statusLine(line);
      return true;
    }
    if (line.empty()) {
      blockEnded = true;
      const int c = resp->StatusCode;
      // An interim answer or a redirect that will be followed is not final.
      headersFinal = !(c >= 100 && c < 200) && !(c >= 300 && c < 400 && resp->Header.Has("Location"));
      if (headersFinal) {
        const std::string cl = resp->Header.Get("Content-Length");
        if (!cl.empty() && cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string::npos &&
            std::stoll(cl) > maxBody) {
          capExceeded = true;
          return false;
        }
      }
      return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !lastKey.empty()) {
      // An obsolete folded line continues the previous value.
      auto vals = resp->Header.Values(lastKey);
      if (!vals.empty()) {
        vals.back() += ' ';
        vals.back() += trimBlanks(line);
        resp->Header.SetValues(lastKey, std::move(vals));
      }
      return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;  // not a header line: ignored
    lastKey = CanonicalHeaderKey(trimBlanks(line.substr(0, colon)));
    resp->Header.Add(lastKey, trimBlanks(line.substr(colon + 1)));
    return true;
  }

  bool bodyData(const char* p, size_t n) {
    if (static_cast<int64_t>(resp->Body.size()) > maxBody - static_cast<int64_t>(n)) {
      capExceeded = true;
      return false;
    }
    resp->Body.append(p, n);
    return true;
  }
};

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  try {
    return x->headerLine(std::string_view(p, len)) ? len : 0;
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  try {
    return x->bodyData(p, len) ? len : 0;
  } catch (...) {
    return 0;
  }
}

// State shared by the client object, its calls and its task. Only the task
// touches the multi handle's transfers; others hand requests and cancels over
// under mu and wake the task.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(HttpClientSettings s) : settings(std::move(s)) {}
  ~Engine() {
    if (multi) curl_multi_cleanup(multi);
  }

  Error init() {
    curlGlobalInit();
    multi = curl_multi_init();
    if (!multi) return Error::New("http client: curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(settings.MaxIdleConns > 0 ? settings.MaxIdleConns : 1));
    return {};
  }

  Error start() {
    ended.Add(1);
    auto self = shared_from_this();
    Error err = Go([self] { self->run(); }, "httpclient");
    if (err) ended.Done();
    return err;
  }

  void submit(const std::shared_ptr<CallImpl>& c, HttpRequest req) {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) {
      c->complete({nullptr, ErrHttpClientClosed});
      return;
    }
    incoming.emplace_back(c, std::move(req));
    curl_multi_wakeup(multi);
  }

  void cancel(const std::shared_ptr<CallImpl>& c) {
    std::lock_guard<std::mutex> lk(mu);
    if (closing) return;
    cancels.push_back(c);
    curl_multi_wakeup(multi);
  }

  void close() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!closing) {
        closing = true;
        curl_multi_wakeup(multi);
      }
    }
    ended.Wait();
  }

  const HttpClientSettings settings;

 private:
  void run() {
    for (;;) {
      std::vector<std::pair<std::shared_ptr<CallImpl>, HttpRequest>> in;
      std::vector<std::shared_ptr<CallImpl>> cs;
      bool stop;
      {
        std::lock_guard<std::mutex> lk(mu);
        in.swap(incoming);
        cs.swap(cancels);
        stop = closing;
      }
      if (stop) {
        // No wake-up can come any more: submit and cancel see closing.
        const Error err = ErrHttpClientClosed;
        for (auto& [c, r] : in) c->complete({nullptr, err});
        while (!active.empty()) finish(active.begin()->first, {nullptr, err});
        break;
      }
      for (auto& [c, r] : in) begin(c, std::move(r));
      for (auto& c : cs) {
        if (c->xfer) finish(c->xfer->easy, {nullptr, ErrHttpCanceled});
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        const CURLcode rc = m->data.result;
        done(e, rc);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    ended.Done();
  }

  Error setup(Transfer& x) {
    const HttpRequest& r = x.req;
    const HttpClientSettings& s = settings;
    CURL* e = x.easy;
    if (!isToken(r.Method)) return Error::New(Sprintf("net/http: invalid method %q", r.Method));
    for (const auto& [k, vals] : r.Header) {
      if (!ValidHeaderFieldName(k)) return Error::New(Sprintf("net/http: invalid header field name %q", k));
      for (const auto& v : vals) {
        if (!ValidHeaderFieldValue(v)) return Error::New(Sprintf("net/http: invalid header field value for %q", k));
        // "Name;" is how an empty value is sent.
        x.headers = curl_slist_append(x.headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
        if (!x.headers) return Error::New("http client: out of memory");
      }
    }
    const bool hasBody = !r.Body.empty() || r.Method == "POST";
    if (hasBody && !r.Header.Has("Content-Type")) {
      // No type of our own when the caller gives none.
      x.headers = curl_slist_append(x.headers, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
    curl_easy_setopt(e, CURLOPT_URL, r.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(s.MaxRedirects < 0 ? 0 : s.MaxRedirects));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clampMs(r.Timeout.Nanoseconds() > 0 ? r.Timeout : s.Timeout));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clampMs(s.ConnectTimeout));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, clampSec(s.KeepAliveInterval));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, clampSec(s.KeepAliveInterval));
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // also ignores the proxy variables of the environment
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, clampSec(s.IdleConnTimeout));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, clampMs(s.ExpectContinueTimeout));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    if (x.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers);
    if (r.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
      if (hasBody) {
        // The body stays in the transfer for its whole life (redirects too).
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.Body.data());
      }
    }
    return {};
  }

  void begin(const std::shared_ptr<CallImpl>& c, HttpRequest r) {
    auto x = std::make_unique<Transfer>();
    x->call = c;
    x->req = std::move(r);
    x->maxBody = settings.MaxBodySize < 0 ? 0 : settings.MaxBodySize;
    x->easy = curl_easy_init();
    if (!x->easy) {
      c->complete({nullptr, Error::New("http client: curl_easy_init failed")});
      return;
    }
    if (Error err = setup(*x)) {
      c->complete({nullptr, err});
      return;
    }
    if (curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
      c->complete({nullptr, Error::New("http client: curl_multi_add_handle failed")});
      return;
    }
    c->xfer = x.get();
    CURL* e = x->easy;
    active.emplace(e, std::move(x));
  }

  // A transfer libcurl has ended.
  void done(CURL* e, CURLcode rc) {
    auto it = active.find(e);
    if (it == active.end()) return;
    Transfer& x = *it->second;
    if (rc == CURLE_OK) {
      long code = 0;
      if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        x.resp->StatusCode = static_cast<int>(code);
      char* url = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) x.resp->URL = url;
      finish(e, {x.resp, {}});
      return;
    }
    std::string why;
    if (x.malformed) {
      why = "malformed response header line";
    } else if (x.capExceeded) {
      why = Sprintf("response body larger than %d bytes", x.maxBody);
    } else if (x.errbuf[0]) {
      why = x.errbuf;
    } else {
      why = curl_easy_strerror(rc);
    }
    const Error err = Error::New(Sprintf("%s %q: %s", opWord(x.req.Method), x.req.URL, why));
    if (x.headersFinal) {
      // The answer came; reading its body failed.
      char* url = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) x.resp->URL = url;
      x.resp->Body.clear();
      x.resp->BodyErr = err;
      finish(e, {x.resp, {}});
      return;
    }
    finish(e, {nullptr, err});
  }

  // Frees the transfer, then hands the result to the caller.
  void finish(CURL* e, HttpResult r) {
    auto it = active.find(e);
    if (it == active.end()) return;
    std::unique_ptr<Transfer> x = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, e);
    std::shared_ptr<CallImpl> c = std::move(x->call);
    c->xfer = nullptr;
    x.reset();
    c->complete(std::move(r));
  }

  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<CallImpl>, HttpRequest>> incoming;
  std::vector<std::shared_ptr<CallImpl>> cancels;
  bool closing = false;
  WaitGroup ended;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;  // client task only
};

void CallImpl::Cancel() {
  if (Done()) return;
  if (auto eng = eng_.lock()) {
    eng->cancel(shared_from_this());
  }
}

class ClientImpl final : public HttpClient {
 public:
  explicit ClientImpl(std::shared_ptr<Engine> eng) : eng_(std::move(eng)) {}
  ~ClientImpl() override { Close(); }

  const HttpClientSettings& Settings() const override { return eng_->settings; }

  HttpCallPtr Submit(HttpRequest req) override {
    auto c = std::make_shared<CallImpl>(eng_);
    eng_->submit(c, std::move(req));
    return c;
  }

  void Close() override { eng_->close(); }

 private:
  std::shared_ptr<Engine> eng_;
};

Error checkCAFile(const std::string& path) {
  if (path.empty()) return {};
  if (::access(path.c_str(), R_OK) != 0) return Error::New(Sprintf("http client: CA file %q cannot be read", path));
  return {};
}

std::mutex gDefaultMu;
HttpClientSettings* gDefaultSettings = nullptr;
std::shared_ptr<HttpClient>* gDefaultClient = nullptr;  // made once, never destroyed

}  // namespace

std::pair<std::shared_ptr<HttpClient>, Error> HttpClient::New(HttpClientSettings settings) {
  if (Error err = checkCAFile(settings.CAFile)) return {nullptr, err};
  auto eng = std::make_shared<Engine>(std::move(settings));
  if (Error err = eng->init()) return {nullptr, err};
  if (Error err = eng->start()) return {nullptr, err};
  return {std::make_shared<ClientImpl>(std::move(eng)), {}};
}

HttpResult HttpClient::Get(const std::string& url) {
  HttpRequest r;
  r.URL = url;
  return Do(std::move(r));
}

HttpResult HttpClient::Post(const std::string& url, const std::string& contentType, std::string body) {
  HttpRequest r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Set("Content-Type", contentType);
  r.Body = std::move(body);
  return Do(std::move(r));
}

Error SetDefaultHttpClientSettings(HttpClientSettings settings) {
  if (Error err = checkCAFile(settings.CAFile)) return err;
  std::lock_guard<std::mutex> lk(gDefaultMu);
  if (gDefaultClient) return Error::New("http client: the default client is already in use");
  delete gDefaultSettings;
  gDefaultSettings = new HttpClientSettings(std::move(settings));
  return {};
}

HttpClient& DefaultHttpClient() {
  std::lock_guard<std::mutex> lk(gDefaultMu);
  if (!gDefaultClient) {
    auto [c, err] = HttpClient::New(gDefaultSettings ? *gDefaultSettings : HttpClientSettings{});
    if (err) Panic(Any(err));
    // Kept alive for the life of the process.
    gDefaultClient = new std::shared_ptr<HttpClient>(std::move(c));
  }
  return **gDefaultClient;
}

HttpResult DefaultHttpGet(const std::string& url) { return DefaultHttpClient().Get(url); }

HttpResult DefaultHttpPost(const std::string& url, const std::string& contentType, std::string body) {
  return DefaultHttpClient().Post(url, contentType, std::move(body));
}

std::pair<value::SuperValue, Error> GetUrlAsJSONWith(HttpClient& client, const std::string& url) {
  auto [resp, err] = client.Get(url);
  if (err) return {{}, err};
  if (resp->StatusCode == 404 || resp->StatusCode == 503) return {{}, Error::New(resp->Status)};
  if (resp->BodyErr) return {{}, resp->BodyErr};
  auto [v, perr] = value::NewSVFromBuf(resp->Body);
  if (perr) return {{}, perr};
  if (!v) return {{}, Error::New(Sprintf("非法的响应数据:%s", resp->Body))};
  if (v.IntByName("code", 0) == -1) return {v, Error::New(v.StringByName("msg", ""))};
  return {v, {}};
}

std::pair<value::SuperValue, Error> GetUrlAsJSON(const std::string& url) {
  return GetUrlAsJSONWith(DefaultHttpClient(), url);
}

}  // namespace ephgate::net
