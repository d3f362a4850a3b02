// The masking of secrets: the forms a secret takes, texts of any size, and
// the masked log excerpt of a long text: the same line as the whole text
// gives, and nothing of a secret that the excerpt's cut goes through.
#include "utils/mask_secrets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ephgate::utils {
namespace {

struct MaskCase {
  std::string in, out;
};

TEST(MaskSecrets, Table) {
  const std::vector<MaskCase> cases = {
      {R"({"user":"bob","password":"x1"})", R"({"user":"bob","password":"****"})"},
      {"{\r\n  \"Pwd\": 12,\r\n  \"a\": 1\r\n}", "{\r\n  \"Pwd\": \"****\",\r\n  \"a\": 1\r\n}"},
      {R"({"apikey":{"x":[1,"}"]},"b":2})", R"({"apikey":"****","b":2})"},
      {R"({"client_secret":null,"authMode":true})", R"({"client_secret":"****","authMode":"****"})"},
      {R"({"monkey":"m","keyboard":"k","key":"v"})", R"({"monkey":"****","keyboard":"k","key":"****"})"},
      {R"({"name":"token","tokens":["a","b"]})", R"({"name":"token","tokens":"****"})"},
      {R"({"s\"pass":"z"})", R"({"s\"pass":"****"})"},
      {"ntrip://user:pw@caster:2101/MP", "ntrip://****@caster:2101/MP"},
      {R"({"url":"http://h/p?a=1&access_token=zz&b=2#f"})", R"({"url":"http://h/p?a=1&access_token=****&b=2#f"})"},
      {"see https://u@h?Credential=c and ok", "see https://****@h?Credential=**** and ok"},
      {"plain text, no secrets: key=value", "plain text, no secrets: key=value"},
      {R"({"unterminated":"pass)", R"({"unterminated":"pass)"},
      {R"({"password":)", R"({"password":)"},
      {"://x@y", "://x@y"},
      // A password may hold "/", ":" and "@": the user-info runs to the last
      // "@" before the query, with a scheme or without one.
      {"ntripclt://u:12/Slash9Secret@127.0.0.1:2101/MNT", "ntripclt://****@127.0.0.1:2101/MNT"},
      {"ntrip://a:b@c:d@h:2101/M?x=@y", "ntrip://****@h:2101/M?x=@y"},
      {R"(Get "http://u2:PwLeak9@127.0.0.1:1/x": refused)", R"(Get "http://****@127.0.0.1:1/x": refused)"},
      {R"({"caster":"alice:a/b@c:d@127.0.0.1:2101/MNT"})", R"({"caster":"****@127.0.0.1:2101/MNT"})"},
      {"u:a@b:1@host:2101", "****@host:2101"},
      // Any character but a blank: the whole blank-free text before the "@"
      // is hidden, whatever it holds.
      {"user:Zq9=Vb2@caster.example:2101/M", "****@caster.example:2101/M"},
      {"user:Zq9,Vb2@caster.example:2101/M", "****@caster.example:2101/M"},
      {"user:Zq9;Vb2@caster.example:2101/M", "****@caster.example:2101/M"},
      {"user:Zq9(Vb2@caster.example:2101/M", "****@caster.example:2101/M"},
      {"user:Zq9[Vb2@caster.example:2101/M", "****@caster.example:2101/M"},
      {"alice:abc==@c.example:2101/M", "****@c.example:2101/M"},
      {"addr=bob:pw@[::1]:2101/M, next", "****@[::1]:2101/M, next"},
      {"[u:pw@host-1.example:8080]", "****@host-1.example:8080]"},
      {"dial (u:p(w@h:2101/M) failed", "dial ****@h:2101/M) failed"},
      {R"({"caster":"user:Zq9=Vb2@caster.example:2101/M","a":"x=1"})",
       R"({"caster":"****@caster.example:2101/M","a":"x=1"})"},
      {R"({"caster":"u:p\"w@h:2101/M"})", R"({"caster":"****@h:2101/M"})"},
      {"连接服务器(ws://u:Zq9=Vb2@127.0.0.1:8080/ws)异常:refused",
       "连接服务器(ws://****@127.0.0.1:8080/ws)异常:refused"},
      // A blank after a scheme: hidden back to the "://", until the
      // authority ends.
      {"ntripclt://user:pa ss@c.example:2101/M", "ntripclt://****@c.example:2101/M"},
      {"at ntripclt://us@er:a b c@c.example:2101/M.", "at ntripclt://****@c.example:2101/M."},
      {R"({"caster":"ntripclt://user:pa ss@h:2101/M"})", R"({"caster":"ntripclt://****@h:2101/M"})"},
      {"http://example.com/x and bob:pw@h:1", "http://example.com/x and ****@h:1"},
      {R"({"u":"ntrip://h:1/M","c":"bob:pw@h:1"})", R"({"u":"ntrip://h:1/M","c":"****@h:1"})"},
      // Query values are texts of their own, as sent and percent-decoded.
      {"http://h/p?src=ntrip://bob:S3cretPW@c.example:2101/M", "http://h/p?src=ntrip://****@c.example:2101/M"},
      {"http://h/p?a=1&src=bob:S3cretPW@c.example:2101/M&b=2", "http://h/p?a=1&src=****@c.example:2101/M&b=2"},
      {"http://h/p?src=ntrip%3A%2F%2Fbob%3AS3cretPW%40c.example%3A2101%2FM&x=1", "http://h/p?src=****&x=1"},
      {"http://h/p?src=bob%3as3cret%40c%3a2101 ok", "http://h/p?src=**** ok"},
      {"http://h/p?q=a%20b&r=%zz", "http://h/p?q=a%20b&r=%zz"},
      {"http://h/p?u=http%3A%2F%2Fh%2Fx%3Ftoken%3Dabc", "http://h/p?u=****"},
      // Not user-info: no host:port after the "@".
      {"mail bob@example.com or bob@h:123456 or x@h:p", "mail bob@example.com or bob@h:123456 or x@h:p"},
      {"http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"", ""},
      // A password with "/" and blanks after a scheme, and with blanks after
      // "user:" without one.
      {"ntrip://user:pa/ss word@caster:2101/M", "ntrip://****@caster:2101/M"},
      {"ntrip://user:pass wo/rd@caster:2101/M", "ntrip://****@caster:2101/M"},
      {"bob:Pa ss@127.0.0.1:2101/M", "****@127.0.0.1:2101/M"},
      {"dial bob:Pa s s@127.0.0.1:2101/M failed", "dial ****@127.0.0.1:2101/M failed"},
      {"u:p@h:1 x@h:2 and u:Z@ Q@h:3", "****@h:1 ****@h:2 and ****@h:3"},
      // "name:port/" after a scheme may be "user:" and the beginning of a
      // password ("bob:1234/pa ss"): within two blanks, as without a scheme,
      // an "@" whose word holds no ":" hides back to there; a query, a third
      // blank or a host without a port ends the URL.
      {"http://example.com:80/x and bob@h:1", "http://****@h:1"},
      {"http://example.com:80/x?q=1 and bob@h:1", "http://example.com:80/x?q=1 and ****@h:1"},
      {"http://example.com:80/x and then bob@h:1", "http://example.com:80/x and then ****@h:1"},
      {"http://example.com/x and bob@h:1", "http://example.com/x and ****@h:1"},
      // An unquoted value under a secret key, to the end of the member.
      {R"({"password": ws://[::1]:8080/p?access_token=X})", R"({"password": "****"})"},
      {"{\"password\": pa ss ,\r\n\"a\":1}", "{\"password\": \"****\" ,\r\n\"a\":1}"},
      // Fragments read like queries.
      {"https://h/cb#access_token=X&state=1", "https://h/cb#access_token=****&state=1"},
      {"https://h/cb?a=1#state=1&id_token=X", "https://h/cb?a=1#state=1&id_token=****"},
      {"https://h/cb#src=bob:pw@c:2101/M", "https://h/cb#src=****@c:2101/M"},
      // A URL encoded twice in a query value; JSON held in a JSON text.
      {"http://h/p?src=ntrip%253A%252F%252Fbob%253AS3cretPW%2540c.example%253A2101%252FM&x=1",
       "http://h/p?src=****&x=1"},
      {R"({"conf":"{\"password\":\"S3cretPW\",\"id\":\"e1\"}"})",
       R"({"conf":"{\"password\":\"****\",\"id\":\"e1\"}"})"},
      {R"({"a":"{\"b\":\"{\\\"token\\\":\\\"S3\\\"}\"}"})", R"({"a":"{\"b\":\"{\\\"token\\\":\\\"****\\\"}\"}"})"},
      {R"({"conf":"{\"id\":\"e1\",\"n\":\"\u00e9\"}"})", R"({"conf":"{\"id\":\"e1\",\"n\":\"\u00e9\"}"})"},
      // A password that begins like a port and a path ("1234/"), with a blank.
      {"ntrip://bob:1234/pa ss@caster.example:2101/MNT", "ntrip://****@caster.example:2101/MNT"},
      {"at ntrip://bob:1234/pa s s@caster.example:2101/MNT.", "at ntrip://****@caster.example:2101/MNT."},
      // An unquoted value under a secret key runs past a "," that no member
      // follows.
      {R"("auth": http://h:80/p?a=1,2&token=S3cretTok)", R"("auth": "****")"},
      {R"({"token": a,b, "c":1})", R"({"token": "****", "c":1})"},
      {"{\"token\": a,b,\r\n\"c\":1}", "{\"token\": \"****\",\r\n\"c\":1}"},
      {R"({"token": a,})", R"({"token": "****",})"},
      // A backslash in a query value is part of it; an escaped quote ends the
      // URL.
      {R"(http://h/p?a=1&src=bob:pa\ss=wo@c.example:2101/M)", "http://h/p?a=1&src=****@c.example:2101/M"},
      {R"(http://h/p?src=u:p\\w@c:2101/M&x=1)", "http://h/p?src=****@c:2101/M&x=1"},
      {R"({\"u\":\"http://h/p?token=x\"})", R"({\"u\":\"http://h/p?token=****\"})"},
      // Two URLs with a blank after their "://" in one text, and JSON held in
      // a JSON text that a cut ends.
      {"a:// u@h:1/x,b://\tv@h:2", "a:// ****@h:1/x,b://\t****@h:2"},
      {"a://  u:p@x@h:1@c.ex", "a://  ****@c.ex"},
      {"a://u@h:1/x,b://v@h:2", "a://****@h:1/x,b://****@h:2"},
      {R"({"a":"{\"token\":\"x)", R"({"a":"{\"token\":\"****\")"},
      // A value without quotes that begins like an array or object is one
      // only where its brackets close right before the member ends.
      {R"({"password": [ab]cdSECRET, "c":1})", R"({"password": "****", "c":1})"},
      {R"({"password": [ab], "c":1})", R"({"password": "****", "c":1})"},
      {"{\"token\": {\r\n  \"a\": [1, \"]\"]\r\n},\r\n\"c\":1}", "{\"token\": \"****\",\r\n\"c\":1}"},
      {R"({"Passwd": {{{J%, "c":1}) ntrip://u:0/}}}L''Sxx%' Q QQQQ@c.example:2101/MP)",
       R"({"Passwd": "****", "c":1}) ntrip://****@c.example:2101/MP)"},
      {R"({"token": [never closed, "c":1)", R"({"token": "****")"},
      // "name:" and a "/" without a port begins a password after a scheme.
      {"ws://u:/C] cX 7 cSMx@c.example:2101/MP", "ws://****@c.example:2101/MP"},
      // Once a user-info with blanks is hidden, its URL reads as one without:
      // to the last "@", and its query looked into.
      {"S://xxxxu xxxx@c.example:2101@", "S://****@"},
      {"S://a b@h:1/x@y", "S://****@y"},
      {"ntrip://u:pa ss@c.example:2101/MP?token=S3cret&a=1", "ntrip://****@c.example:2101/MP?token=****&a=1"},
      // In a JSON text a password without blanks may hold anything: "?",
      // "#", "&", "=" and escaped quotes too.
      {R"({"url":"http://u:ab#cd&efgh@c.example:2101/MP"})", R"({"url":"http://****@c.example:2101/MP"})"},
      {R"({"url":"ntrip://u:a\"b#c=\"d@c.example:2101/MP"})", R"({"url":"ntrip://****@c.example:2101/MP"})"},
      {R"({"url":"http://u:ab?cd=ef@c.example:2101/MP?token=x&a=1"})",
       R"({"url":"http://****@c.example:2101/MP?token=****&a=1"})"},
      {R"({"url":"ntrip://u:p@h:1/M?mail=a@b"})", R"({"url":"ntrip://****@h:1/M?mail=a@b"})"},
      // A "}" that the member's end does not follow is part of a value
      // without quotes; numbers, literals and JSON objects and arrays end
      // where JSON has them end.
      {R"({"token": {x}yzSECRET})", R"({"token": "****"})"},
      {R"({"token": x}yzSECRET} and {"a":1})", R"({"token": "****"} and {"a":1})"},
      {R"({"token": [a]}]yzSECRET})", R"({"token": "****"})"},
      {R"({"a":{"pwd": 12},"b":[{"key":true}],"c":{"auth":{"n":1}}})",
       R"({"a":{"pwd": "****"},"b":[{"key":"****"}],"c":{"auth":"****"}})"},
      // A member name is what its JSON text stands for.
      {R"({"\u0070assword": "Zq7wX9k"})", R"({"\u0070assword": "****"})"},
      {R"({"conf":"{\"T\\u006Fken\":\"S3\"}"})", R"({"conf":"{\"T\\u006Fken\":\"****\"}"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
    // Masking a masked text changes nothing.
    EXPECT_EQ(MaskSecrets(c.out), c.out) << c.in;
  }
}

// Texts made of the shapes the header lists, each part drawn as its row
// allows, with a fixed seed. A secret is made of every printable character
// (and two of more than one byte) that its row lets it hold; of the letters
// "QXZJ" at least every third character, and nothing else in the texts uses
// those four letters, so any of them in the masked text is a part of a
// secret shown.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  // A secret without the excluded characters, with from minBlanks to
  // maxBlanks blanks, neither first nor last nor two together; no line end
  // and no "://".
  std::string Secret(std::string_view excluded, size_t minBlanks = 0, size_t maxBlanks = 0) {
    static const std::vector<std::string> printable = [] {
      std::vector<std::string> v = {"\xC3\xA9", "\xE5\xBC\x82"};  // "é", "异"
      for (char c = '!'; c <= '~'; ++c) v.emplace_back(1, c);
      return v;
    }();
    std::vector<std::string> allowed;
    for (const auto& c : printable) {
      if (c.size() > 1 || excluded.find(c[0]) == std::string_view::npos) allowed.push_back(c);
    }
    std::vector<std::string> chars;
    size_t sinceMarker = Pick(3);
    for (size_t n = 1 + Pick(12); n > 0; --n) {
      if (sinceMarker == 2 || Pick(4) == 0) {
        chars.emplace_back(1, "QXZJ"[Pick(4)]);
        sinceMarker = 0;
      } else {
        chars.push_back(Pick(allowed));
        ++sinceMarker;
      }
    }
    chars.emplace_back(1, "QXZJ"[Pick(4)]);
    // Blanks in distinct gaps between the characters.
    const size_t blanks = minBlanks + Pick(maxBlanks - minBlanks + 1);
    while (chars.size() < blanks + 1) chars.emplace_back(1, 'Z');
    std::vector<size_t> gaps;
    for (size_t g = 1; g < chars.size(); ++g) gaps.push_back(g);
    std::shuffle(gaps.begin(), gaps.end(), rng_);
    gaps.resize(blanks);
    std::sort(gaps.rbegin(), gaps.rend());
    for (size_t g : gaps) chars.insert(chars.begin() + std::ptrdiff_t(g), " ");
    std::string pw;
    for (const auto& c : chars) pw += c;
    for (size_t at = pw.find("://"); at != std::string::npos; at = pw.find("://")) pw[at] = 'J';
    return pw;
  }

  // "user:" and a password, without the "://" that a password beginning
  // with "//" would make.
  static std::string UserInfo(std::string user, std::string_view pw) {
    std::string u = user + ":" + std::string(pw);
    if (u.find("://") == user.size()) u[user.size() + 1] = 'J';
    return u;
  }

  static bool BeginsWithPortAndSlash(std::string_view pw) {
    const size_t digits = pw.find_first_not_of("0123456789");
    return digits > 0 && digits <= 5 && digits < pw.size() && pw[digits] == '/';
  }

  std::string Digits() {
    std::string d;
    for (size_t n = 1 + Pick(5); n > 0; --n) d.push_back(char('0' + Pick(10)));
    return d;
  }

  std::string User() { return Pick(std::vector<std::string>{"u", "bob", "a.b-c_d", "u1"}); }
  std::string Key() {
    return Pick(std::vector<std::string>{"password", "token", "Passwd", "auth", "apikey", "client_secret",
                                         "Credentials", "pwd"});
  }
  // A secret key as a JSON member name, now and then with some of its
  // characters written as "\u" escapes ("\u0070assword").
  std::string MemberName() {
    const std::string key = Key();
    if (Pick(3) != 0) return key;
    std::string name;
    for (char c : key) {
      if (Pick(3) != 0) {
        name.push_back(c);
        continue;
      }
      char escape[8];
      snprintf(escape, sizeof escape, Pick(2) == 0 ? "\\u%04x" : "\\u%04X", unsigned(c));
      name += escape;
    }
    return name;
  }
  std::string HostPort() {
    return Pick(std::vector<std::string>{"c.example:2101", "[::1]:2101", "127.0.0.1:2101", "h-1_x.example:8080",
                                         "[fe80::1%25eth0]:80", "h:1"});
  }
  // Nothing, or one of "/@),;]" and then anything without a blank, a quote,
  // "<", ">", "?" and "#" (nor the four letters of secrets).
  std::string Tail() {
    static const std::vector<std::string> firsts = {"", "", "/", "@", ")", ",", ";", "]"};
    std::string t = Pick(firsts);
    if (t.empty()) return t;
    static const std::vector<std::string> pieces = [] {
      std::vector<std::string> v = {"MP", "@c.example:2101", "h:1", "\xC3\xA9"};
      for (char c = '!'; c <= '~'; ++c) {
        if (std::string_view("\"'<>?#QXZJ").find(c) == std::string_view::npos) v.emplace_back(1, c);
      }
      return v;
    }();
    for (size_t n = Pick(8); n > 0; --n) t += Pick(pieces);
    for (size_t at = t.find("://"); at != std::string::npos; at = t.find("://")) t[at + 1] = '_';
    return t;
  }
  std::string Scheme() {
    return Pick(std::vector<std::string>{"ntrip", "ntripclt", "http", "ws", "S", "http+ws"}) +
           Pick(std::vector<std::string>{"://", "://", "://", ":// ", "://\t", "://  "});
  }

  // A user-info after a scheme: without blanks, with blanks, or "name:port/"
  // and a password with one or two blanks. In a JSON text one without blanks
  // may hold anything.
  std::string SchemeUserInfo(bool inJSON) {
    const std::string u = User();
    switch (Pick(3)) {
      case 0: {
        std::string pw = Secret(inJSON ? "" : "\"<>?#");
        if (Pick(4) == 0) pw = Digits() + "/" + pw;
        if (Pick(4) == 0) pw = "/" + pw;
        return UserInfo(u, pw);
      }
      case 1: {
        std::string pw = Secret("\"?#@", 1, 8);
        if (Pick(3) == 0) pw = "/" + pw;
        if (BeginsWithPortAndSlash(pw)) pw.insert(pw.begin(), 'Q');
        return UserInfo(u, pw);
      }
      default: {
        std::string pw = Secret("\"?#@", 1, 2);
        const size_t blank = pw.find(' ');
        std::replace(pw.begin() + std::ptrdiff_t(blank), pw.end(), ':', 'X');
        return UserInfo(u, Digits() + "/" + pw);
      }
    }
  }

  // Query and fragment pairs: secret names, other ones, and values that are
  // secrets of their own (as they are or percent-encoded).
  std::string Pairs(int depth) {
    std::string out;
    for (size_t n = 1 + Pick(3); n > 0; --n) {
      if (!out.empty()) out += "&";
      switch (Pick(4)) {
        case 0: out += "a=1"; break;
        case 1:
          out +=
              Pick(std::vector<std::string>{"access_token", "token", "Credential", "pass"}) + "=" + Secret("\"'<>&# ");
          break;
        default: out += "src=" + QueryValue(depth); break;
      }
    }
    return out;
  }

  std::string Query(int depth) {
    std::string q;
    if (Pick(2) == 0) q += "?" + Pairs(depth);
    if (Pick(3) == 0) q += "#" + Pairs(depth);
    return q;
  }

  // A value under another name: a secret without blanks as it is, or any
  // secret percent-encoded once or more.
  std::string QueryValue(int depth) {
    if (depth >= 2) return "x";
    const size_t times = Pick(3);
    if (times == 0) {
      if (Pick(2) == 0) return UserInfo(User(), Secret("\"'<>&# ")) + "@" + HostPort() + "/M";
      return Pick(std::vector<std::string>{"ntrip", "http"}) + "://" + UserInfo(User(), Secret("\"'<>&#? ")) + "@" +
             HostPort() + "/M";
    }
    std::string v = Shape(depth + 1);
    for (size_t n = times; n > 0; --n) v = Encoded(v);
    return v;
  }

  std::string URL(int depth, bool inJSON = false) {
    const std::string u = Scheme();
    if (Pick(5) != 0) return u + SchemeUserInfo(inJSON) + "@" + HostPort() + Tail() + Query(depth);
    return u + Pick(std::vector<std::string>{"h", "h.example:8080", "[::1]:8080"}) +
           Pick(std::vector<std::string>{"", "/p", "/cb/x"}) + (Pick(2) == 0 ? "?" : "#") + Pairs(depth);
  }

  // A password of one or two blanks without a scheme: no ":" after the
  // first blank.
  std::string FewBlanks(std::string_view excluded) {
    std::string pw = Secret(excluded, 1, 2);
    std::replace(pw.begin() + std::ptrdiff_t(pw.find(' ')), pw.end(), ':', 'X');
    return pw;
  }

  // A value without quotes under a secret key: it ends where the member
  // does, whatever its first character; a "}" or "," in it is one that no
  // "}" follows.
  std::string Unquoted() {
    std::string pw = Secret("\"", 0, 3);
    if (Pick(3) == 0) {
      pw = Pick(std::vector<std::string>{"{", "[", "{{", "[[", "[a]", "{a]", "{x}", "[1]", "{}", "1", "true"}) + pw;
    }
    for (size_t k = 1; k < pw.size(); ++k) {
      const size_t before = pw.find_last_not_of(' ', k - 1);
      if (pw[k] == '}' && before != std::string::npos && (pw[before] == '}' || pw[before] == ',')) pw[k] = 'Z';
    }
    while (!pw.empty() && (pw.back() == ',' || pw.back() == ' ')) pw.pop_back();
    return pw + "Q";
  }

  std::string MemberEnd() { return Pick(std::vector<std::string>{"}", ", \"c\":1}", ",\r\n\"c\":1}", "\r\n}"}); }

  // One secret in one of the header's shapes.
  std::string Shape(int depth) {
    const std::string open = Pick(std::vector<std::string>{"{", "{\"id\":\"e1\",", "{\r\n  "});
    switch (Pick(11)) {
      case 0: return open + "\"" + MemberName() + "\": \"" + JSONEscaped(Secret("", 0, 3)) + "\"" + MemberEnd();
      case 1: return open + "\"" + MemberName() + "\": " + Unquoted() + MemberEnd();
      case 2: {
        // An unquoted URL under a secret key: secrets in its query too.
        std::string a = Secret("\"'<>&#}, ");
        std::erase_if(a, [](char c) { return c == 'Q' || c == 'X' || c == 'Z' || c == 'J'; });
        return open + "\"" + MemberName() + "\": http://h:80/p?a=" + a + "&token=" + Secret("\"}&#") + MemberEnd();
      }
      case 3:
      case 4: return URL(depth);
      case 5: {
        const std::string before = Pick(std::vector<std::string>{"", "", "(", "["});
        return before + UserInfo(User(), Secret("\"")) + "@" + HostPort() + Tail();
      }
      case 6: return UserInfo(User(), FewBlanks("\"@")) + "@" + HostPort() + Tail();
      case 7: {
        // In a JSON text, quotes escaped.
        const std::string pw = Pick(2) == 0 ? Secret("") : FewBlanks("\"@");
        return "{\"list\":[\"" + JSONEscaped(UserInfo(User(), pw) + "@" + HostPort() + Tail()) + "\"]}";
      }
      case 8: {
        // JSON held in a JSON text, one level or two.
        std::string inner = "{\"" + MemberName() + "\":\"" + JSONEscaped(Secret("", 0, 2)) + "\",\"id\":\"e1\"}";
        if (Pick(2) == 0) inner = "{\"conf\":\"" + JSONEscaped(inner) + "\"}";
        return "{\"conf\":\"" + JSONEscaped(inner) + "\"}";
      }
      case 9: return "{\"url\":\"" + JSONEscaped(URL(depth, true)) + "\"}";
      default: return "http://h/p?src=" + QueryValue(depth) + "&x=1";
    }
  }

  // A text without secrets.
  std::string Plain() {
    static const std::vector<std::string> parts = {
        "dial",
        "refused",
        "ok.",
        "caster",
        "retry in 5 s;",
        "mode=fast",
        "id=e1,n=3",
        "\"quoted words\"",
        "'single'",
        "10:15:05",
        "url:",
        "mail bob@example.com",
        "http://h.example:8080/p/x?a=1&b=two#frag",
        "ws://[::1]:8080/ws",
        "ntrip://c.example:2101/MP",
        "https://h/cb#state=1&code",
        "http://h/p?src=ntrip%3A%2F%2Fc.example%3A2101%2FMP&x=1",
        R"({"id":"e1","n":3,"list":[1,2]})",
        R"({"conf":"{\"id\":\"x\",\"u\":\"ntrip://c:2101/M\"}"})",
        "{\r\n  \"a\": null\r\n}",
        "(a, b)",
        "[x]",
        "a:// b",
        "x:// 1,2",
        "C:\\dir\\f.txt",
        "1234/5",
        "path\\to, 7",
        "http://h/p?a=1,2&b=c\\d",
        "1,2,3",
        "ntrip://\tc.example:2101/MP",
        "{a}",
        "[1,[2]]",
    };
    return Pick(parts);
  }

  // Parts joined by blanks, ", ", a line end or " and ".
  std::string Join(const std::vector<std::string>& parts) {
    static const std::vector<std::string> seps = {" ", ", ", "\r\n", " and "};
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : Pick(seps)) + p;
    return out;
  }

  static std::string JSONEscaped(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  static std::string Encoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '.' || c == '-') {
        out.push_back(char(c));
      } else {
        out += "%";
        out.push_back("0123456789ABCDEF"[c >> 4]);
        out.push_back("0123456789ABCDEF"[c & 15]);
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

bool showsPassword(std::string_view masked) { return masked.find_first_of("QXZJ") != std::string_view::npos; }

// Plain texts stay as they are; one or two secrets in them are hidden; and
// masking a masked text, or one a cut ended anywhere, changes nothing more.
TEST(MaskSecrets, GeneratedTexts) {
  TextMaker make(20251217);
  for (int n = 0; n < 20000; ++n) {
    std::vector<std::string> parts;
    for (size_t k = 1 + make.Pick(3); k > 0; --k) parts.push_back(make.Plain());
    const std::string plain = make.Join(parts);
    ASSERT_EQ(MaskSecrets(plain), plain);

    for (size_t k = 1 + make.Pick(2); k > 0; --k) {
      parts.insert(parts.begin() + std::ptrdiff_t(make.Pick(parts.size() + 1)), make.Shape(0));
    }
    const std::string text = make.Join(parts);
    const std::string once = MaskSecrets(text);
    ASSERT_FALSE(showsPassword(once)) << text << "\n-> " << once;
    ASSERT_EQ(MaskSecrets(once), once) << text;

    const std::string cut = MaskSecrets(text.substr(0, make.Pick(text.size() + 1)));
    ASSERT_EQ(MaskSecrets(cut), cut) << text;
  }
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string repeated(const std::string& unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

// Texts whose every "@", "[" or "://" once sent the masker back over what it
// had read: 4 MiB of each is masked in a second or so where each step
// looks at a bounded stretch, and in hours where it looked back or ahead to
// the end. The bound leaves room for a loaded machine and the sanitizers.
TEST(MaskSecrets, LongTextsInLinearTime) {
  const std::vector<std::string> units = {
      "@h:1/",
      "@[",
      "a@",
      "u:p@h:1/",
      "x://@h:1/",
      "@[::1]:2101/",
      "\"k\":\"v@h:1\",",
      "{\"pass\":[",
      "?token=a&",
      "{\"pass\":[a]b, ",
      "{\"pass\":[{\"pass\":[1]x",
      "x:// u:p q@h:1/?a=1&b=@h:2 ",
      "x:// a:1/b c@h:1'",
  };
  for (const auto& u : units) {
    const std::string text = repeated(u, 4 << 20);
    const double t0 = threadCpuSeconds();
    const std::string out = MaskSecrets(text);
    const double spent = threadCpuSeconds() - t0;
    EXPECT_LT(spent, 20.0) << u;
    EXPECT_FALSE(out.empty()) << u;
  }
}

TEST(MaskedLogText, ShortTextsAsTheWholeTextGives) {
  for (const std::string text : {std::string("ntrip://user:pw@caster:2101/MP"), std::string(R"({"password":"x1"})"),
                                 std::string("plain\r\ntext"), std::string(4000, 'a') + " u:pw@h:1/"}) {
    EXPECT_EQ(MaskedLogText(text), LogText(MaskSecrets(text))) << text.substr(0, 40);
  }
  EXPECT_EQ(MaskedLogText("u:pw@h:1/x", 4), "****...(10 bytes)");
}

// What the line shows of a long text is what the whole text masked shows,
// and the line gives the whole text's length; a text that runs on past the
// cut is hidden whole, as it may be a secret.
TEST(MaskedLogText, LongTextsShowTheirMaskedBeginning) {
  const std::string head =
      R"({"url":"ntrip://user:pw@caster:2101/MP","password":"x1","caster":"a:b@127.0.0.1:2101/M","list":")";
  const std::string shown =
      R"({"url":"ntrip://****@caster:2101/MP","password":"****","caster":"****@127.0.0.1:2101/M","list":")";
  const std::string text = head + repeated("u:p@h:1/ ", 8 << 20) + "\"}";
  const std::string whole = LogText(MaskSecrets(text));
  const std::string line = MaskedLogText(text);
  EXPECT_TRUE(line.starts_with(shown)) << line;
  EXPECT_EQ(line.substr(0, line.find("...(")), whole.substr(0, whole.find("...(")));
  EXPECT_TRUE(line.ends_with("...(" + std::to_string(text.size()) + " bytes)")) << line;

  const std::string one = head + std::string(8 << 20, 'f') + "\"}";
  EXPECT_EQ(MaskedLogText(one), shown + "****...(" + std::to_string(one.size()) + " bytes)");
}

// A secret longer than the margin, from the start of the line past the cut:
// wherever the cut falls in it or in what follows it, nothing of it shows.
TEST(MaskedLogText, NothingOfASecretTheCutGoesThrough) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"u:", "@h:2101/M"},
      {"u:", "@[::1]:2101/M"},
      {"u:", "@[fe80::1%25eth0]:80/"},
      {"ntrip://u:", "@h:2101/M"},
      {"http://u:", "@h/p?a=1 x"},
      {"u:", "@x@h:1/"},
      {"{\"password\":\"", "\"}"},
      {"http://h/p?token=", "&a=1"},
      {"(u:", "@h:1)"},
      {"u:Zq9=", "@h:2101/M"},
      {"ntripclt://u:p ", "@h:2101/M"},
      {"http://h/p?src=ntrip://u:", "@h:2101/M"},
      {"http://h/p?src=ntrip%3A%2F%2Fu%3A", "%40h%3A2101"},
  };
  constexpr size_t kLimit = 256;
  const std::string before = "see ";
  for (const auto& [open, close] : forms) {
    // The cut lies a margin past the line; secrets of lengths around it put
    // it on every byte of the form's end and in the secret itself.
    for (size_t n = 4000; n < 4400; ++n) {
      const std::string text = before + open + std::string(n, 'Q') + close + " and on " + std::string(6000, 'z');
      const std::string line = MaskedLogText(text, kLimit);
      ASSERT_EQ(line.find('Q'), std::string::npos) << open << " n=" << n << ": " << line;
      ASSERT_TRUE(line.starts_with(before)) << line;
      ASSERT_TRUE(line.ends_with("...(" + std::to_string(text.size()) + " bytes)")) << line;
    }
  }
}

// A short text shows whole and masked; of a long one the first bytes of its
// masked form and the whole length: a secret the cut goes through is hidden
// as in the whole text.
TEST(MaskedExcerpt, ShortWholeLongCut) {
  EXPECT_EQ(MaskedExcerpt("a\r\nntrip://u:pw@h:2101/M", 64), "a\r\nntrip://****@h:2101/M");
  const std::vector<MaskCase> cases = {
      {"ok u:pw@h:2101/M " + std::string(100, 'z'), "ok ****@h:2101/M zzz...(117 bytes)"},
      {"ok bob:" + std::string(100, 'Q') + "@h:2101/M", "ok ****@h:2101/M...(116 bytes)"},
      {"ok ntrip://u:Pa ss" + std::string(100, 'Q') + "@h:2101/M", "ok ntrip://****@h:21...(127 bytes)"},
      {R"({"a":1,"token":")" + std::string(100, 'Q') + "\"}", R"x({"a":1,"token":"****...(118 bytes))x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedExcerpt(c.in, 20), c.out) << c.in;
}

// The excerpt and the log line of a long text hide a secret across the cut
// alike: wherever the cut falls in it, neither shows a byte of it.
TEST(MaskedExcerpt, ACutThroughASecretHidesItAsTheLogLineDoes) {
  const std::vector<std::string> forms = {"ntrip://u:", "bob:", R"({"token":")", "?password="};
  const std::string tail = "@h:2101/M\"} and on " + std::string(6000, 'z');
  for (const auto& open : forms) {
    const std::string text = "see " + open + std::string(300, 'Q') + tail;
    for (size_t cut = open.size() + 4; cut < open.size() + 320; cut += 7) {
      const std::string excerpt = MaskedExcerpt(text, cut);
      const std::string line = MaskedLogText(text, cut);
      ASSERT_EQ(excerpt.find('Q'), std::string::npos) << open << " cut=" << cut << ": " << excerpt;
      EXPECT_EQ(excerpt.substr(0, excerpt.find("...(")), line.substr(0, line.find("...("))) << open << " cut=" << cut;
    }
  }
}

}  // namespace
}  // namespace ephgate::utils
