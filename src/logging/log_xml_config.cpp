#include "logging/log_xml_config.h"

#include <unistd.h>

#include <limits>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/io.h"

namespace ephgate::logging {

namespace {

constexpr const char* kDefaultFormat = "[%d %t] [%L] %M (%s)\r\n";

void printErr(const std::string& text) { WriteAllFd(STDERR_FILENO, text); }

std::string_view trimBlankCRLF(std::string_view s) {
  constexpr std::string_view cut = " \r\n";
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

// The character data directly inside an element (text and CDATA sections;
// nested elements are skipped).
std::string charData(const pugi::xml_node& n) {
  std::string s;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

// The filter level by name; false for an unknown name.
bool levelByName(const std::string& name, LogLevel& out) {
  static constexpr struct {
    std::string_view name;
    LogLevel level;
  } kLevels[] = {{"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
                 {"INFO", 4},   {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6}};
  for (const auto& l : kLevels) {
    if (name == l.name) {
      out = l.level;
      return true;
    }
  }
  return false;
}

LogOp opByName(const std::string& name) {
  if (name == "EQ") return 1;
  if (name == "LT") return 3;
  return 2;
}

std::string formatProperty(std::string_view value) {
  std::string f(trimBlankCRLF(value));
  f += "\r\n";
  return f;
}

}  // namespace

int64_t strToNumSuffix(std::string_view text, int64_t unit) {
  std::string_view s = trimBlankCRLF(text);
  int power = 0;
  if (s.size() >= 2) {
    switch (s.back()) {
      case 'K':
      case 'k': power = 1; break;
      case 'M':
      case 'm': power = 2; break;
      case 'G':
      case 'g': power = 3; break;
      default: break;
    }
    if (power > 0) s.remove_suffix(1);
  }
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Read as a magnitude up to 2^63, so the most negative value reads too.
  constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = uint64_t(c - '0');
    if (mag > (kLimit - d) / 10) return 0;
    mag = mag * 10 + d;
  }
  if (!neg && mag == kLimit) return 0;
  // The product's sign and magnitude apart, so that it saturates to its own
  // sign (a negative unit to an even power is positive) and a magnitude of
  // 2^63 that is negative in the end still fits.
  const bool negative = neg != (unit < 0 && power % 2 == 1);
  const uint64_t unitMag = unit < 0 ? 0 - uint64_t(unit) : uint64_t(unit);
  bool over = false;
  for (int i = 0; i < power && !over; ++i) over = __builtin_mul_overflow(mag, unitMag, &mag);
  if (negative) {
    if (over || mag > kLimit) return std::numeric_limits<int64_t>::min();
    return int64_t(0 - mag);  // two's complement: -2^63 fits
  }
  if (over || mag >= kLimit) return std::numeric_limits<int64_t>::max();
  return int64_t(mag);
}

std::pair<xmlLoggerConfig, Error> parseXmlLoggerConfig(std::string_view text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result res =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) return {{}, Errorf("%s at offset %d", res.description(), int64_t(res.offset))};
  const pugi::xml_node root = doc.document_element();
  if (!root) return {{}, Error::New("no root element")};
  xmlLoggerConfig cfg;
  for (const pugi::xml_node& f : root.children("filter")) {
    xmlFilter x;
    x.Enabled = f.attribute("enabled").value();
    for (const pugi::xml_node& c : f.children()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = c.name();
      // A repeated element replaces the earlier one.
      if (name == "tag") {
        x.Tag = charData(c);
      } else if (name == "level") {
        x.Level = charData(c);
      } else if (name == "levelmatch") {
        x.LevelOp = charData(c);
      } else if (name == "type") {
        x.Type = charData(c);
      } else if (name == "property") {
        x.Property.push_back({c.attribute("name").value(), charData(c)});
      }
    }
    cfg.Filter.push_back(std::move(x));
  }
  return {std::move(cfg), Error()};
}

std::shared_ptr<LoggerConsoleWriter> xmlToConsoleLogWriter(const std::string& path,
                                                           const std::vector<xmlProperty>& props) {
  std::string format = kDefaultFormat;
  for (const xmlProperty& p : props) {
    if (p.Name == "format") {
      format = formatProperty(p.Value);
    } else {
      printErr(Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n", p.Name, path));
    }
  }
  auto w = NewLoggerConsoleWriter();
  w->SetMsgFormat(std::move(format));
  return w;
}

std::shared_ptr<LoggerTypeFileWriter> xmlToFileLogWriter(const std::string& path,
                                                         const std::vector<xmlProperty>& props) {
  std::string format = kDefaultFormat;
  std::string filename;
  int64_t maxsize = 0;
  int64_t cachesize = 0;
  for (const xmlProperty& p : props) {
    if (p.Name == "format") {
      format = formatProperty(p.Value);
    } else if (p.Name == "maxsize") {
      maxsize = strToNumSuffix(p.Value, 1024);
    } else if (p.Name == "filename") {
      filename = trimBlankCRLF(p.Value);
    } else if (p.Name == "cachesize") {
      cachesize = strToNumSuffix(p.Value, 1024);
    } else {
      printErr(Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n", p.Name, path));
    }
  }
  if (filename.empty()) {
    printErr(Sprintf("LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n", "filename",
                     path));
    return nullptr;
  }
  auto w = NewLoggerTypeFileWriter(filename);
  w->SetMsgFormat(format);
  w->ConfigMaxFileSize(maxsize);
  w->ConfigFileCacheSize(cachesize);
  return w;
}

Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path) {
  auto [file, oerr] = File::Open(path);
  if (oerr) return Errorf("LoadConfiguration: Error: Could not open %q for reading: %s\n", path, oerr.Text());
  auto [contents, rerr] = ReadAll(*file);
  (void)file->Close();  // read only: nothing to lose
  if (rerr) return Errorf("LoadConfiguration: Error: Could not read %q: %s\n", path, rerr.Text());
  auto [cfg, perr] =
      parseXmlLoggerConfig(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
  if (perr) return Errorf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n", path, perr.Text());

  for (const xmlFilter& f : cfg.Filter) {
    if (f.Enabled == "false") continue;
    const LogOp op = opByName(f.LevelOp);
    LogLevel level = LevelInfo;
    if (!levelByName(f.Level, level)) {
      printErr(Sprintf("LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n",
                       "level", path, f.Level));
      level = LevelInfo;
    }
    if (f.Type == "file") {
      if (auto w = xmlToFileLogWriter(path, f.Property)) {
        w->SetLvlFilter(level, op);
        logger.AddWriter(w);
      }
    } else if (f.Type == "console") {
      auto w = xmlToConsoleLogWriter(path, f.Property);
      w->SetLvlFilter(level, op);
      logger.AddWriter(w);
    } else {
      printErr(Sprintf("LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n",
                       path, f.Type));
    }
  }
  return Error();
}

}  // namespace ephgate::logging
