#include "value/tree/json_date.h"

#include "base/no_destructor.h"
#include "value/tree/number_text.h"

namespace ephgate::value {

const NoDestructor<Error> errJsonDateTimeKept(Error::New("invalidate json dateTime format"));
const Error& ErrJsonDateTime = *errJsonDateTimeKept;

namespace {

constexpr int64_t kNanosPerSec = 1000000000;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An instant before 1970 as the writer gives it: '-' and at least ten digits,
// no offset. Other texts with a leading '-' keep failing as before.
bool isNegativeMs(std::string_view body) {
  if (body.size() < 11 || body[0] != '-') return false;
  for (char c : body.substr(1)) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

// 0: ok; 1: format error; 2: the integer parse of the count before the sign failed.
int jsonTimeCore(std::string_view s, int64_t& ns, std::string_view* bad_count) {
  std::string_view body;
  if (s.size() >= 6 && s.substr(0, 5) == "Date(" && s.back() == ')') {
    body = s.substr(5, s.size() - 6);
  } else if (s.size() >= 8 && s.substr(0, 6) == "/Date(" && s.substr(s.size() - 2) == ")/") {
    body = s.substr(6, s.size() - 8);
  } else {
    return 1;
  }
  size_t p = body.find('+');
  if (p == std::string_view::npos && !isNegativeMs(body)) p = body.find('-');
  int64_t count = 0;
  size_t count_len;
  if (p == std::string_view::npos) {
    if (body.empty()) return 1;
    std::string_view digits = body[0] == '-' ? body.substr(1) : body;
    for (char c : digits) {
      if (!isAsciiDigit(c)) return 1;
    }
    if (ParseInt64Fast(body, count) != IntParse::Ok) return 1;
    count_len = digits.size();
  } else {
    std::string_view before = body.substr(0, p);
    if (ParseInt64Fast(before, count) != IntParse::Ok) {
      if (bad_count) *bad_count = before;
      return 2;
    }
    std::string_view after = body.substr(p + 1);
    int64_t off;
    if (after.size() < 2 || ParseInt64Fast(after.substr(0, 2), off) != IntParse::Ok) return 1;
    count_len = before.size();
  }
  int64_t r;
  if (count_len >= 10) {
    if (__builtin_mul_overflow(count, int64_t{1000000}, &r)) return 1;
  } else {
    if (__builtin_mul_overflow(count, kNanosPerSec, &r)) return 1;
  }
  ns = r;
  return 0;
}

}  // namespace

bool ParseJsonTimeNs(std::string_view s, int64_t& ns) { return jsonTimeCore(s, ns, nullptr) == 0; }

std::pair<Time, Error> ParserJsonTime(std::string_view s) {
  int64_t ns = 0;
  std::string_view bad;
  switch (jsonTimeCore(s, ns, &bad)) {
    case 0: return {TimeFromUnixNano(ns), Error()};
    case 2: return {Time(), ParseInt64(bad).second};
    default: return {Time(), ErrJsonDateTime};
  }
}

Time TimeFromUnixNano(int64_t ns) {
  // Quotient and remainder first: sec * 1e9 can overflow near INT64_MIN.
  int64_t sec = ns / kNanosPerSec, rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    sec--;
  }
  return Time::Unix(sec, rem);
}

}  // namespace ephgate::value
