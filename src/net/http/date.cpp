#include "net/http/date.h"

#include <ctime>

#include "base/civil.h"

namespace ephgate::net {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}
  bool lit(std::string_view l) {
    if (s_.substr(i_, l.size()) != l) return false;
    i_ += l.size();
    return true;
  }
  bool digits(int n, int& out, bool spacePad = false) {
    out = 0;
    for (int k = 0; k < n; k++) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (spacePad && k == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  bool oneOf(const char* const* list, int n, int& idx) {
    for (int k = 0; k < n; k++) {
      if (lit(list[k])) {
        idx = k;
        return true;
      }
    }
    return false;
  }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool clockOk(int h, int mi, int s) { return h < 24 && mi < 60 && s < 61; }

bool dayOk(int64_t y, int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m); }

}  // namespace

std::string FormatHttpDate(int64_t unixSec) {
  // Floored, so that a second before 1970 falls in the day it belongs to.
  const int64_t rem = unixSec % 86400;
  const int64_t days = unixSec / 86400 - (rem < 0 ? 1 : 0);
  const int64_t secs = rem < 0 ? rem + 86400 : rem;
  const CivilDate c = CivilFromDays(days);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[WeekdayOfDays(days)], c.day,
           kMonths[c.month - 1], static_cast<long long>(c.year), static_cast<int>(secs / 3600),
           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string FormatHttpDate(const Time& t) { return FormatHttpDate(t.UnixSec()); }

std::pair<int64_t, bool> ParseHttpDateUnix(std::string_view text) {
  int wd = 0, d = 0, m = 0, y = 0, h = 0, mi = 0, s = 0;
  int64_t year = 0;
  bool ok = false;
  {
    // Mon, 02 Jan 2006 15:04:05 GMT
    cursor c(text);
    ok = c.oneOf(kDays, 7, wd) && c.lit(", ") && c.digits(2, d) && c.lit(" ") && c.oneOf(kMonths, 12, m) &&
         c.lit(" ") && c.digits(4, y) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) && c.lit(":") &&
         c.digits(2, s) && c.lit(" GMT") && c.done();
    year = y;
  }
  if (!ok) {
    // Monday, 02-Jan-06 15:04:05 GMT
    cursor c(text);
    ok = c.oneOf(kLongDays, 7, wd) && c.lit(", ") && c.digits(2, d) && c.lit("-") && c.oneOf(kMonths, 12, m) &&
         c.lit("-") && c.digits(2, y) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) && c.lit(":") &&
         c.digits(2, s) && c.lit(" GMT") && c.done();
    year = y >= 69 ? 1900 + y : 2000 + y;
  }
  if (!ok) {
    // Mon Jan  2 15:04:05 2006
    cursor c(text);
    ok = c.oneOf(kDays, 7, wd) && c.lit(" ") && c.oneOf(kMonths, 12, m) && c.lit(" ") && c.digits(2, d, true) &&
         c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) && c.lit(":") && c.digits(2, s) && c.lit(" ") &&
         c.digits(4, y) && c.done();
    year = y;
  }
  if (!ok || !clockOk(h, mi, s) || !dayOk(year, m + 1, d)) return {0, false};
  int64_t days = DaysFromCivil(year, m + 1, d);
  return {days * 86400 + h * 3600 + mi * 60 + s, true};
}

}  // namespace ephgate::net
