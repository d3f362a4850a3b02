#include "logging/log_record.h"

#include <atomic>

#include "base/format.h"

namespace ephgate::logging {

bool IsFilter(LogLevel filter_level, LogOp op, LogLevel record_level) {
  switch (op) {
    case 1: return record_level == filter_level;
    case 2: return record_level >= filter_level;
    case 3: return record_level <= filter_level;
    default: return true;
  }
}

LogLevel LowestLevelOf(LogLevel filter_level, LogOp op) { return op == 1 || op == 2 ? filter_level : kEveryLevel; }

namespace {
std::atomic<uint64_t> g_filter_changes{0};
}  // namespace

void NoteWriterFiltersChanged() { g_filter_changes.fetch_add(1, std::memory_order_acq_rel); }
uint64_t WriterFiltersChanges() { return g_filter_changes.load(std::memory_order_acquire); }

namespace {

constexpr std::string_view kLevelNames[8] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};

// v in decimal with at least `width` digits (zeros in front), as %0Nd does.
void appendNum(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  const bool neg = v < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) {
    out.push_back('-');
    --width;
  }
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The date of the date verbs: a four- or two-digit year, with or without '-'.
void appendDate(std::string& out, const Time::CalendarFields& c, bool longYear, bool dashes) {
  appendNum(out, longYear ? c.year : c.year % 100, longYear ? 4 : 2);
  if (dashes) out.push_back('-');
  appendNum(out, c.month, 2);
  if (dashes) out.push_back('-');
  appendNum(out, c.day, 2);
}

// "hh:mm:ss zone" (long) or "hh:mm" (short).
void appendClock(std::string& out, const Time::CalendarFields& c, bool long_) {
  appendNum(out, c.hour, 2);
  out.push_back(':');
  appendNum(out, c.minute, 2);
  if (!long_) return;
  out.push_back(':');
  appendNum(out, c.second, 2);
  out.push_back(' ');
  out.append(c.zone);
}

// The calendar fields of t, kept per task for the second and zone last asked
// for: a writer formats many records of the same second.
const Time::CalendarFields& calendarOf(const Time& t) {
  struct Cache {
    ZonePtr zone;  // held, so its address cannot stand for another zone
    int64_t abs_sec = 0;
    bool valid = false;
    Time::CalendarFields fields;
  };
  thread_local Cache c;
  if (!c.valid || c.abs_sec != t.AbsSeconds() || c.zone != t.Location()) {
    c.fields = t.Calendar();
    c.zone = t.Location();
    c.abs_sec = t.AbsSeconds();
    c.valid = true;
  }
  return c.fields;
}

void appendLevel(std::string& out, LogLevel level) {
  if (level >= 0 && level < 8) {
    out.append(kLevelNames[level]);
  } else {
    out.append("LV");
    appendNum(out, level, 1);
  }
}

}  // namespace

std::string LevelName(LogLevel level) {
  std::string s;
  appendLevel(s, level);
  return s;
}

void AppendLogRecord(std::string& out, std::string_view pattern, const LogRecord* rec) {
  if (!rec || pattern.empty()) return;
  size_t pos = pattern.find('%');
  out.append(pattern.substr(0, pos));
  const Time::CalendarFields* cal = nullptr;
  auto fields = [&]() -> const Time::CalendarFields& {
    if (!cal) cal = &calendarOf(rec->Created);
    return *cal;
  };
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    const size_t next = pattern.find('%', start);
    const std::string_view piece =
        pattern.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    pos = next;
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'D': appendDate(out, fields(), true, true); break;
      case 'E': appendDate(out, fields(), true, false); break;
      case 'd': appendDate(out, fields(), false, true); break;
      case 'e': appendDate(out, fields(), false, false); break;
      case 'T': appendClock(out, fields(), true); break;
      case 't': appendClock(out, fields(), false); break;
      case 'L': appendLevel(out, rec->Level); break;
      case 'M': out.append(rec->Msg); break;
      case 'P': out.append(rec->Typestr); break;
      case 'S': out.append(rec->Source); break;
      case 's': {
        const size_t slash = rec->Source.rfind('/');
        out.append(slash == std::string::npos ? std::string_view(rec->Source)
                                              : std::string_view(rec->Source).substr(slash + 1));
        break;
      }
      default: break;
    }
    out.append(piece.substr(1));
  }
}

Bytes FormatLogRecord(std::string_view pattern, const LogRecord* rec) {
  std::string s;
  AppendLogRecord(s, pattern, rec);
  return Bytes(s.begin(), s.end());
}

namespace {

std::string dateText(const Time& t, bool longYear, bool dashes) {
  std::string s;
  appendDate(s, t.Calendar(), longYear, dashes);
  return s;
}

std::string clockText(const Time& t, bool long_) {
  std::string s;
  appendClock(s, t.Calendar(), long_);
  return s;
}

}  // namespace

std::string FmtLongDate(const Time& t) { return dateText(t, true, true); }
std::string FmtELongDate(const Time& t) { return dateText(t, true, false); }
std::string FmtShortDate(const Time& t) { return dateText(t, false, true); }
std::string FmtEShortDate(const Time& t) { return dateText(t, false, false); }
std::string FmtLongTime(const Time& t) { return clockText(t, true); }
std::string FmtShortTime(const Time& t) { return clockText(t, false); }

// ---- Call sites ----------------------------------------------------------------

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The qualified name out of a compiler's function signature
// ("void ephgate::gnss::Frame::Decode(const Bytes&) const" -> "ephgate::gnss::Frame::Decode";
// a lambda's "ephgate::f()::<lambda(int)>" -> "ephgate::f").
std::string_view qualifiedName(std::string_view f) {
  const size_t with = f.find(" [with ");
  if (with != std::string_view::npos) f = f.substr(0, with);
  int depth = 0;  // template angle brackets
  size_t start = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f.compare(i, 8, "operator") == 0 && (i == 0 || f[i - 1] == ':' || f[i - 1] == ' ')) {
      // The operator's own symbol may hold '(', '<' or ' ': its parameter
      // list is the next '(' after it.
      size_t j = i + 8;
      if (f.compare(j, 2, "()") == 0) j += 2;
      const size_t paren = f.find('(', j);
      return f.substr(start, paren == std::string_view::npos ? std::string_view::npos : paren - start);
    }
    const char c = f[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      if (f.compare(i, 21, "(anonymous namespace)") == 0) {
        i += 20;
        continue;
      }
      return f.substr(start, i - start);
    }
  }
  return f.substr(start);
}

}  // namespace

std::string CallSiteName(std::string_view path, std::string_view function) {
  // The component: the source's folder and file name without its extension.
  // The folder above it names the module when the folder is one of the
  // module's sub-libraries (src/net/tcp/).
  std::string_view folder, parent;
  std::string_view file = path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    file = path.substr(slash + 1);
    std::string_view dir = path.substr(0, slash);
    const size_t up = dir.rfind('/');
    folder = up == std::string_view::npos ? dir : dir.substr(up + 1);
    if (up != std::string_view::npos) {
      std::string_view above = dir.substr(0, up);
      const size_t up2 = above.rfind('/');
      parent = up2 == std::string_view::npos ? above : above.substr(up2 + 1);
    }
  }
  if (size_t dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);

  std::string_view fn = qualifiedName(function);
  if (startsWith(fn, "ephgate::")) fn.remove_prefix(9);
  for (std::string_view ns : {folder, parent}) {
    if (!ns.empty() && fn.size() > ns.size() + 2 && startsWith(fn, ns) && fn.substr(ns.size(), 2) == "::") {
      fn.remove_prefix(ns.size() + 2);
      break;
    }
  }
  if (startsWith(fn, "{anonymous}::")) fn.remove_prefix(13);
  if (startsWith(fn, "(anonymous namespace)::")) fn.remove_prefix(23);

  std::string s;
  s.reserve(folder.size() + file.size() + fn.size() + 2);
  if (!folder.empty()) {
    s.append(folder);
    s.push_back('/');
  }
  s.append(file);
  if (!fn.empty()) {
    s.push_back('.');
    s.append(fn);
  }
  return s;
}

std::string CallSiteName(const std::source_location& where) {
  if (where.line() == 0) return {};
  return CallSiteName(where.file_name() ? where.file_name() : "", where.function_name() ? where.function_name() : "");
}

std::string CallSiteSource(const std::source_location& where) {
  if (where.line() == 0) return {};
  std::string s = CallSiteName(where);
  s.push_back(':');
  appendNum(s, int64_t(where.line()), 1);
  return s;
}

}  // namespace ephgate::logging
