// Zone file rules. The reader takes only what the C library would read the
// same way and leaves the rest (rule texts in TZ, leap seconds, damaged
// files) to localtime_r, so a lookup gives what localtime_r gives.
#include "base/zone_rules.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/civil.h"
#include "base/no_destructor.h"

namespace ephgate {

namespace {

constexpr size_t kMaxFileSize = 1 << 20;  // real zone files are a few kB

// The UTC year of a Unix second.
int64_t utcYear(int64_t unix_sec) { return CivilFromDays(civil_detail::floorDiv(unix_sec, kSecPerDay)).year; }

// Big-endian fields of a zone file, bounds-checked.
struct Reader {
  std::string_view d;
  size_t p = 0;
  bool ok = true;
  bool need(size_t n) {
    ok = ok && n <= d.size() - p;
    return ok;
  }
  uint64_t be(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(d[p + i]);
    p += n;
    return v;
  }
  void skip(uint64_t n) {
    if (n > d.size() - p) ok = false;
    if (ok) p += size_t(n);
  }
};

struct Header {
  char version = 0;
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};
bool readHeader(Reader& r, Header& h) {
  if (!r.need(44) || r.d.substr(r.p, 4) != "TZif") return false;
  h.version = r.d[r.p + 4];
  r.p += 20;
  h.isut = r.be(4), h.isstd = r.be(4), h.leap = r.be(4);
  h.time = r.be(4), h.type = r.be(4), h.chars = r.be(4);
  return r.ok;
}

// Decimal digits (at most max_digits of them) at the start of s.
bool number(std::string_view& s, int max_digits, int64_t& out) {
  int n = 0;
  out = 0;
  while (n < int(s.size()) && s[size_t(n)] >= '0' && s[size_t(n)] <= '9') {
    if (n == max_digits) return false;
    out = out * 10 + (s[size_t(n)] - '0');
    ++n;
  }
  s.remove_prefix(size_t(n));
  return n > 0;
}

// hh[:mm[:ss]]; with clamp the fields are capped as the C library caps offsets.
bool clockTime(std::string_view& s, bool clamp, int64_t& secs) {
  int64_t h, m = 0, sec = 0;
  if (!number(s, 3, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!number(s, 2, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!number(s, 2, sec)) return false;
    }
  }
  if (clamp) {
    h = std::min<int64_t>(h, 24);
    m = std::min<int64_t>(m, 59);
    sec = std::min<int64_t>(sec, 59);
  }
  secs = h * 3600 + m * 60 + sec;
  return true;
}

// A zone name: three or more letters, or <…> of letters, digits and signs.
bool zoneName(std::string_view& s, std::string& out) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t n = 0;
  while (n < s.size() && letter(s[n])) ++n;
  if (n >= 3) {
    out = std::string(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }
  if (s.empty() || s[0] != '<') return false;
  n = 1;
  while (n < s.size() && (letter(s[n]) || (s[n] >= '0' && s[n] <= '9') || s[n] == '+' || s[n] == '-')) ++n;
  if (n >= s.size() || s[n] != '>' || n - 1 < 3) return false;
  out = std::string(s.substr(1, n - 1));
  s.remove_prefix(n + 1);
  return true;
}

// An offset west of UTC as written ("-1", "5", "+3:30"), as seconds east.
bool westOffset(std::string_view& s, int& east) {
  bool west = true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    west = s[0] == '+';
    s.remove_prefix(1);
  }
  int64_t secs;
  if (!clockTime(s, true, secs)) return false;
  east = int(west ? -secs : secs);
  return true;
}

constexpr int kMonthYearDay[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

}  // namespace

bool ZoneRules::parseRule(std::string_view s) {
  if (!zoneName(s, rule_.std.name) || !westOffset(s, rule_.std.offset)) return false;
  if (s.empty()) return true;  // no daylight saving time
  if (!zoneName(s, rule_.dst.name)) return false;
  rule_.dst.dst = true;
  rule_.dst.offset = rule_.std.offset + 3600;
  if (!s.empty() && s[0] != ',' && !westOffset(s, rule_.dst.offset)) return false;
  // Both changes must be given: without them the C library looks for a rules file.
  for (Change* c : {&rule_.start, &rule_.end}) {
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    int64_t v;
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      int64_t w, d;
      if (!number(s, 2, v) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!number(s, 1, w) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!number(s, 1, d)) return false;
      if (v < 1 || v > 12 || w < 1 || w > 5 || d > 6) return false;
      c->kind = Change::MonthWeekDay, c->month = int(v), c->week = int(w), c->day = int(d);
    } else {
      bool julian = !s.empty() && s[0] == 'J';
      if (julian) s.remove_prefix(1);
      if (!number(s, 3, v) || v > 365 || (julian && v == 0)) return false;
      c->kind = julian ? Change::Julian1 : Change::Julian0, c->day = int(v);
    }
    c->secs = 2 * 3600;
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      bool neg = !s.empty() && s[0] == '-';
      if (neg) s.remove_prefix(1);
      if (!clockTime(s, false, c->secs)) return false;
      if (neg) c->secs = -c->secs;
    }
  }
  rule_.has_dst = true;
  return s.empty();
}

std::pair<ZoneRules, bool> ZoneRules::Parse(std::string_view data) {
  std::pair<ZoneRules, bool> out{ZoneRules(), false};
  ZoneRules& z = out.first;
  Reader r{data};
  Header h;
  // The first block has 32-bit times; the second, of version 2 on, 64-bit ones.
  if (!readHeader(r, h) || h.version < '2') return out;
  r.skip(h.time * 5 + h.type * 6 + h.chars + h.leap * 8 + h.isstd + h.isut);
  if (!r.ok || !readHeader(r, h) || h.leap != 0 || h.type == 0 || h.type > 256 || h.chars == 0) return out;
  if (h.isstd > h.type || h.isut > h.type) return out;
  if (h.time > (data.size() - r.p) / 9) return out;
  z.transitions_.resize(size_t(h.time));
  for (auto& t : z.transitions_) t = int64_t(r.be(8));
  for (size_t i = 1; i < z.transitions_.size(); ++i) {
    if (z.transitions_[i] <= z.transitions_[i - 1]) return out;
  }
  z.transTypes_.resize(size_t(h.time));
  for (auto& t : z.transTypes_) {
    t = uint8_t(r.be(1));
    if (t >= h.type) return out;
  }
  struct Raw {
    int32_t offset;
    uint8_t dst, name;
  };
  std::vector<Raw> raw(size_t(h.type));
  for (auto& t : raw) {
    t.offset = int32_t(uint32_t(r.be(4)));
    t.dst = uint8_t(r.be(1));
    t.name = uint8_t(r.be(1));
    if (t.dst > 1 || t.name >= h.chars) return out;
  }
  if (!r.need(size_t(h.chars))) return out;
  std::string_view chars = data.substr(r.p, size_t(h.chars));
  if (chars.back() != '\0') return out;
  r.skip(h.chars + h.isstd + h.isut);
  if (!r.ok) return out;
  for (const auto& t : raw) {
    std::string_view name = chars.substr(t.name);
    z.types_.push_back({t.offset, t.dst == 1, std::string(name.substr(0, name.find('\0')))});
  }
  // Before the first transition: the first standard-time type (or the first type).
  while (z.firstType_ < z.types_.size() && z.types_[z.firstType_].dst) ++z.firstType_;
  if (z.firstType_ == z.types_.size()) z.firstType_ = 0;
  // The rule text for after the last transition, between two newlines.
  std::string_view rest = data.substr(r.p);
  if (rest.size() < 2 || rest.front() != '\n' || rest.back() != '\n') return out;
  std::string_view text = rest.substr(1, rest.size() - 2);
  if (text.find('\n') != std::string_view::npos) return out;
  if (!text.empty()) {
    if (!z.parseRule(text)) return out;
    z.hasRule_ = true;
  }
  out.second = true;
  return out;
}

std::pair<const std::string*, int> ZoneRules::Lookup(int64_t unix_sec) const {
  if (transitions_.empty() || unix_sec < transitions_.front()) {
    const Type& t = types_[firstType_];
    return {&t.name, t.offset};
  }
  if (hasRule_ && unix_sec >= transitions_.back()) return ruleLookup(unix_sec);
  size_t i = size_t(std::upper_bound(transitions_.begin(), transitions_.end(), unix_sec) - transitions_.begin());
  const Type& t = types_[transTypes_[i - 1]];
  return {&t.name, t.offset};
}

std::pair<const std::string*, int> ZoneRules::ruleLookup(int64_t unix_sec) const {
  if (!rule_.has_dst) return {&rule_.std.name, rule_.std.offset};
  const int64_t year = utcYear(unix_sec);
  const int leap = IsLeapYear(year) ? 1 : 0;
  // The instant of a change in that UTC year, counted the C library's way
  // (which starts years up to 1970 at the epoch).
  auto change = [&](const Change& c, int offset) {
    int64_t t = year > 1970 ? DaysFromCivil(year, 1, 1) * kSecPerDay : 0;
    switch (c.kind) {
      case Change::Julian1:
        t += int64_t(c.day - 1) * kSecPerDay;
        if (c.day >= 60 && leap) t += kSecPerDay;
        break;
      case Change::Julian0: t += int64_t(c.day) * kSecPerDay; break;
      case Change::MonthWeekDay: {
        t += int64_t(kMonthYearDay[leap][c.month - 1]) * kSecPerDay;
        int monthDays = kMonthYearDay[leap][c.month] - kMonthYearDay[leap][c.month - 1];
        // Zeller's congruence: the weekday of the month's first day.
        int64_t m1 = (c.month + 9) % 12 + 1;
        int64_t yy0 = c.month <= 2 ? year - 1 : year;
        int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
        int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
        if (dow < 0) dow += 7;
        int64_t d = c.day - dow;
        if (d < 0) d += 7;
        for (int i = 1; i < c.week && d + 7 < monthDays; ++i) d += 7;
        t += d * kSecPerDay;
        break;
      }
    }
    return t - offset + c.secs;
  };
  int64_t start = change(rule_.start, rule_.std.offset);
  int64_t end = change(rule_.end, rule_.dst.offset);
  // Southern zones: daylight saving time spans the turn of the year.
  bool dst = start > end ? (unix_sec < end || unix_sec >= start) : (unix_sec >= start && unix_sec < end);
  const Type& t = dst ? rule_.dst : rule_.std;
  return {&t.name, t.offset};
}

// ---- the local zone ----

namespace {

// What one TZ value resolves to; made once per value and never destroyed.
struct LocalState {
  bool set = false;  // TZ is in the environment
  std::string tz;
  const ZoneRules* rules = nullptr;  // null: the C library answers
};

std::atomic<const LocalState*> g_local{nullptr};

bool sameTZ(const LocalState& s, const char* tz) { return s.set == (tz != nullptr) && (!tz || s.tz == tz); }

// The zone file the C library reads for a TZ value; empty when it reads none.
std::string zoneFilePath(const char* tz) {
  if (!tz) return "/etc/localtime";
  std::string name = *tz ? tz : "Universal";
  if (name[0] == ':') name.erase(0, 1);
  if (name.empty()) return {};
  if (name[0] == '/') return name;
  const char* dir = std::getenv("TZDIR");
  return std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
}

const ZoneRules* loadRules(const std::string& path) {
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string data;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, size_t(in.gcount()));
    if (data.size() > kMaxFileSize) return nullptr;
  }
  auto [rules, ok] = ZoneRules::Parse(data);
  if (!ok) return nullptr;
  return new ZoneRules(std::move(rules));
}

const ZoneRules* switchLocal(const char* tz_now) {
  static std::mutex mu;
  static NoDestructor<std::vector<const LocalState*>> states;
  std::lock_guard<std::mutex> lock(mu);
  const LocalState* s = nullptr;
  for (const LocalState* k : *states) {
    if (sameTZ(*k, tz_now)) s = k;
  }
  if (!s) {
    auto* n = new LocalState;
    n->set = tz_now != nullptr;
    if (tz_now) n->tz = tz_now;
    n->rules = loadRules(zoneFilePath(tz_now));
    states->push_back(n);
    s = n;
  }
  // The C library answers for this value: let it read TZ afresh.
  if (!s->rules) tzset();
  g_local.store(s, std::memory_order_release);
  return s->rules;
}

}  // namespace

const ZoneRules* LocalZoneRules() {
  const char* tz = std::getenv("TZ");
  const LocalState* s = g_local.load(std::memory_order_acquire);
  if (s && sameTZ(*s, tz)) return s->rules;
  return switchLocal(tz);
}

}  // namespace ephgate
