#pragma once
// The rules of a zone read from a compiled zone file (TZif version 2 or
// later), evaluated the way the C library evaluates them: transitions first,
// then the rule text at the file's end for instants after the last one. Local
// lookups go through these instead of localtime_r, which takes a process-wide
// lock and does more work per call.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ephgate {

class ZoneRules {
 public:
  // The rules of a zone file's contents; false for anything this reader does
  // not take (version 1 only, leap seconds, malformed or truncated data, a
  // rule text it cannot read), where the C library must answer instead.
  static std::pair<ZoneRules, bool> Parse(std::string_view data);

  // Abbreviation and offset east of UTC in seconds at a Unix second whose
  // year fits an int (callers fold far instants into range first).
  std::pair<const std::string*, int> Lookup(int64_t unix_sec) const;

 private:
  struct Type {
    int offset = 0;
    bool dst = false;
    std::string name;
  };
  // A change of the rule text: a day of the year and the local time of day.
  struct Change {
    enum Kind { Julian0, Julian1, MonthWeekDay } kind = Julian0;
    int day = 0, month = 0, week = 0;  // day: 0..365 / 1..365 / weekday 0..6
    int64_t secs = 0;
  };
  // The rule text: standard time, optionally daylight time with its two changes.
  struct Rule {
    Type std, dst;
    bool has_dst = false;
    Change start, end;
  };

  bool parseRule(std::string_view text);
  std::pair<const std::string*, int> ruleLookup(int64_t unix_sec) const;

  std::vector<int64_t> transitions_;  // strictly increasing
  std::vector<uint8_t> transTypes_;   // type of the period each transition starts
  std::vector<Type> types_;
  size_t firstType_ = 0;  // before the first transition
  bool hasRule_ = false;
  Rule rule_;
};

// The rules of the local zone that TZ names now (unset: /etc/localtime; a
// name relative to TZDIR or the system zone folder), read once per TZ value
// and kept for the process. Null when the C library must answer, which then
// has read TZ afresh.
const ZoneRules* LocalZoneRules();

}  // namespace ephgate
