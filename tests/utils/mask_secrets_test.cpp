// The masking of secrets: the forms a secret takes, texts of any size, and
// the masked log excerpt of a long text: the same line as the whole text
// gives, and nothing of a secret that the excerpt's cut goes through.
#include "utils/mask_secrets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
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
      {"连接服务器(ws://u:Zq9=Vb2@127.0.0.1:8080/ws)异常:refused", "连接服务器(ws://****@127.0.0.1:8080/ws)异常:refused"},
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
      {"http://h/p?src=ntrip%253A%252F%252Fbob%253AS3cretPW%2540c.example%253A2101%252FM&x=1", "http://h/p?src=****&x=1"},
      {R"({"conf":"{\"password\":\"S3cretPW\",\"id\":\"e1\"}"})", R"({"conf":"{\"password\":\"****\",\"id\":\"e1\"}"})"},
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
    // Masking a masked text changes nothing.
    EXPECT_EQ(MaskSecrets(c.out), c.out) << c.in;
  }
}

// Texts made of a small grammar (words, key=value, URLs, JSON, blanks,
// quotes), with a fixed seed. A password is made of every printable
// character (and two of more than one byte) that its shape lets a password
// hold, as the header says; of the letters "QXZJ" at least every third
// character, and nothing else in the texts uses those four letters, so any
// of them in the masked text is a part of a password shown.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  // A value without quotes runs to a "}" (or a line end, or a "," that a
  // quote follows).
  static constexpr std::string_view kUnquoted = "}\"";

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Pick(v.size())];
  }

  // A password of every printable character but the excluded ones, without
  // "://". It may begin with digits and a "/" (as "u:1234/" it reads like
  // host:port and a path).
  std::string Password(std::string_view excluded) {
    static const std::vector<std::string> printable = [] {
      std::vector<std::string> v = {"\xC3\xA9", "\xE5\xBC\x82"};  // "é", "异"
      for (char c = ' '; c <= '~'; ++c) v.emplace_back(1, c);
      return v;
    }();
    std::vector<std::string> allowed;
    for (const auto& c : printable) {
      if (c.size() > 1 || excluded.find(c[0]) == std::string_view::npos) allowed.push_back(c);
    }
    std::string pw;
    if (excluded.find('/') == std::string_view::npos && Pick(4) == 0) {
      for (size_t n = Pick(6); n > 0; --n) pw.push_back(char('0' + Pick(10)));
      pw.push_back('/');
    }
    size_t sinceMarker = Pick(3);
    for (size_t n = 1 + Pick(12); n > 0; --n) {
      if (sinceMarker == 2 || Pick(4) == 0) {
        pw.push_back("QXZJ"[Pick(4)]);
        sinceMarker = 0;
        continue;
      }
      pw += Pick(allowed);
      ++sinceMarker;
    }
    if (pw.find_first_of("QXZJ") == std::string::npos) pw.push_back('Q');
    return WithoutURL(std::move(pw));
  }

  // The password of a user-info after a scheme: one that holds a blank holds
  // no "@"; one that begins with digits and "/" is read as without a scheme.
  std::string URLPassword(std::string_view excluded) {
    std::string pw = Password(excluded);
    const size_t digits = pw.find_first_not_of("0123456789");
    if (digits < pw.size() && pw[digits] == '/') pw = WithFewBlanks(pw);
    if (pw.find(' ') != std::string::npos) std::replace(pw.begin(), pw.end(), '@', '!');
    return pw;
  }

  // Up to two blanks, between other characters, no ":" after the first and
  // then no "@": a password with blanks without a scheme.
  std::string WithFewBlanks(std::string pw) {
    std::erase(pw, ' ');
    for (size_t n = Pick(3); n > 0 && pw.size() >= 3; --n) {
      const size_t at = 1 + Pick(pw.size() - 2);
      // Not within a character of more than one byte.
      if (pw[at - 1] != ' ' && pw[at] != ' ' && (pw[at] & 0xC0) != 0x80) pw.insert(at, " ");
    }
    const size_t blank = pw.find(' ');
    if (blank != std::string::npos) {
      std::replace(pw.begin() + std::ptrdiff_t(blank), pw.end(), ':', ';');
      std::replace(pw.begin(), pw.end(), '@', '!');
    }
    return WithoutURL(std::move(pw));
  }

  // "://" in a password, or after the user's ":", would begin a URL.
  static std::string WithoutURL(std::string pw) {
    for (size_t at = pw.find("://"); at != std::string::npos; at = pw.find("://")) pw[at] = ';';
    if (pw.starts_with("//")) pw[1] = ';';
    return pw;
  }

  // A text without secrets.
  std::string Plain() {
    static const std::vector<std::string> parts = {
        "dial", "refused", "ok.", "caster", "retry in 5 s;", "mode=fast", "id=e1,n=3", "\"quoted words\"",
        "'single'", "10:15:05", "url:", "mail bob@example.com", "http://h.example:8080/p/x?a=1&b=two#frag",
        "ws://[::1]:8080/ws", "ntrip://c.example:2101/MP", "https://h/cb#state=1&code",
        "http://h/p?src=ntrip%3A%2F%2Fc.example%3A2101%2FMP&x=1", R"({"id":"e1","n":3,"list":[1,2]})",
        R"({"conf":"{\"id\":\"x\",\"u\":\"ntrip://c:2101/M\"}"})", "{\r\n  \"a\": null\r\n}", "(a, b)", "[x]",
        "a:// b", "x:// 1,2", "C:\\dir\\f.txt", "1234/5", "path\\to, 7", "http://h/p?a=1,2&b=c\\d", "1,2,3",
        "ntrip://\tc.example:2101/MP",
    };
    return Pick(parts);
  }

  // A text holding a password in one of the shapes hidden.
  std::string Secret() {
    static const std::vector<std::string> schemes = {"ntrip", "ntripclt", "http", "ws"};
    static const std::vector<std::string> afterScheme = {"://", "://", ":// ", "://\t", "://  "};
    // A URL's user-info holds no "?" or "#" (the query or fragment begins
    // there) and, in a text of its own, no double quote (a JSON text begins).
    constexpr std::string_view kUserInfo = "?#\"";
    // A query value ends at "&" and where its URL ends.
    constexpr std::string_view kQueryValue = "&# \"'<>";
    const std::string url = Pick(schemes) + Pick(afterScheme);
    switch (Pick(14)) {
      case 0: return url + "u:" + URLPassword(kUserInfo) + "@c.example:2101/MP";
      case 1: return url + "bob:" + URLPassword(kUserInfo) + "@[::1]:2101/MP";
      case 2: return "u:" + Password(" \"") + "@127.0.0.1:2101/MP";
      case 3: return "bob:" + WithFewBlanks(Password("\"")) + "@127.0.0.1:2101/MP";
      case 4: return R"({"password":")" + JSONEscaped(Password("")) + R"(","id":"e1"})";
      case 5: return R"({"token": )" + Unquoted() + "}";
      case 6: return R"({"password": ws://[::1]:8080/p?access_token=)" + Password(kUnquoted) + "}";
      case 7: return "http://h/p?a=1&access_token=" + Password(kQueryValue) + "&b=2";
      case 8: return "https://h/cb#id_token=" + Password("& \"'<>") + "&state=1";
      case 9: {
        // Sent as it is, or percent-encoded: then decoded, a text of its own.
        const size_t times = Pick(3);
        std::string u = Pick(schemes) + "://u:" + (times == 0 ? Password("?&# \"'<>") : URLPassword(kUserInfo)) +
                        "@c.example:2101/MP";
        for (size_t n = times; n > 0; --n) u = Encoded(u);
        return "http://h/p?src=" + u + "&x=1";
      }
      case 10: return R"({"conf":"{\"secret\":\")" + JSONEscaped(JSONEscaped(Password(""))) + R"(\"}"})";
      case 11: return R"({"list":["u:)" + JSONEscaped(Password(" ")) + R"(@c.example:2101/MP"]})";
      case 12: return "http://h/p?a=1&src=bob:" + Password(kQueryValue) + "@c.example:2101/M";
      default: {
        // An unquoted URL under a secret key, other values of its query
        // before the secret one; it runs to the end of its line.
        const std::string query = std::string(kQueryValue) + std::string(kUnquoted);
        std::string a = Password(query);
        std::erase_if(a, [](char c) { return c == 'Q' || c == 'X' || c == 'Z' || c == 'J'; });
        return R"("auth": http://h:80/p?a=)" + a + "&token=" + Password(query) + "\r\n";
      }
    }
  }

  // A value under a secret key written without quotes: it does not begin
  // like a JSON text, object or array, nor with a blank.
  std::string Unquoted() {
    std::string pw = Password(kUnquoted);
    if (pw[0] == ' ' || pw[0] == '{' || pw[0] == '[') pw.insert(pw.begin(), 'Z');
    return pw;
  }

  // Parts joined by blanks, ", " or a line end.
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
      parts.insert(parts.begin() + std::ptrdiff_t(make.Pick(parts.size() + 1)), make.Secret());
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
      "@h:1/", "@[", "a@", "u:p@h:1/", "x://@h:1/", "@[::1]:2101/", "\"k\":\"v@h:1\",", "{\"pass\":[", "?token=a&",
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
      {"u:", "@h:2101/M"},            {"u:", "@[::1]:2101/M"},        {"u:", "@[fe80::1%25eth0]:80/"},
      {"ntrip://u:", "@h:2101/M"},    {"http://u:", "@h/p?a=1 x"},        {"u:", "@x@h:1/"},
      {"{\"password\":\"", "\"}"},    {"http://h/p?token=", "&a=1"}, {"(u:", "@h:1)"},
      {"u:Zq9=", "@h:2101/M"},        {"ntripclt://u:p ", "@h:2101/M"},
      {"http://h/p?src=ntrip://u:", "@h:2101/M"}, {"http://h/p?src=ntrip%3A%2F%2Fu%3A", "%40h%3A2101"},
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
      EXPECT_EQ(excerpt.substr(0, excerpt.find("...(")), line.substr(0, line.find("...(")))
          << open << " cut=" << cut;
    }
  }
}

}  // namespace
}  // namespace ephgate::utils
