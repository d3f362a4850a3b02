#include "net/http_date.h"

#include <ctime>

namespace ephgate::net {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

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

bool dayOk(int64_t y, int m, int d) {
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = dim[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

}  // namespace

std::string FormatHttpDate(int64_t unixSec) {
  int64_t days = unixSec >= 0 ? unixSec / 86400 : -((-unixSec + 86399) / 86400);
  int64_t secs = unixSec - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1],
           static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
           static_cast<int>(secs % 60));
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
         c.lit(" ") && c.digits(4, y) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) &&
         c.lit(":") && c.digits(2, s) && c.lit(" GMT") && c.done();
    year = y;
  }
  if (!ok) {
    // Monday, 02-Jan-06 15:04:05 GMT
    cursor c(text);
    ok = c.oneOf(kLongDays, 7, wd) && c.lit(", ") && c.digits(2, d) && c.lit("-") && c.oneOf(kMonths, 12, m) &&
         c.lit("-") && c.digits(2, y) && c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) &&
         c.lit(":") && c.digits(2, s) && c.lit(" GMT") && c.done();
    year = y >= 69 ? 1900 + y : 2000 + y;
  }
  if (!ok) {
    // Mon Jan  2 15:04:05 2006
    cursor c(text);
    ok = c.oneOf(kDays, 7, wd) && c.lit(" ") && c.oneOf(kMonths, 12, m) && c.lit(" ") && c.digits(2, d, true) &&
         c.lit(" ") && c.digits(2, h) && c.lit(":") && c.digits(2, mi) && c.lit(":") && c.digits(2, s) &&
         c.lit(" ") && c.digits(4, y) && c.done();
    year = y;
  }
  if (!ok || !clockOk(h, mi, s) || !dayOk(year, m + 1, d)) return {0, false};
  int64_t days = daysFromCivil(year, m + 1, d);
  return {days * 86400 + h * 3600 + mi * 60 + s, true};
}

std::pair<Time, bool> ParseHttpDate(std::string_view text) {
  auto [sec, ok] = ParseHttpDateUnix(text);
  if (!ok) return {Time(), false};
  return {Time::Unix(sec, 0).In(UTC()), true};
}

}  // namespace ephgate::net
