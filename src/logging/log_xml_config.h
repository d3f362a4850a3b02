#pragma once
// Logger configuration from log.xml.
//
// The root element (any name) holds "filter" elements; each enabled filter
// becomes one console or one per-type file writer with a level filter:
//
//   <logging>
//     <filter enabled="true">
//       <tag>file</tag>                  (read, not used)
//       <level>INFO</level>              FINEST FINE DEBUG TRACE INFO WARNING ERROR CRITICAL
//       <levelmatch>GE</levelmatch>      EQ, LT, anything else: at least the level
//       <type>file</type>                console or file
//       <property name="filename">log/app-%E.log</property>
//       <property name="format">[%D %T] [%L] %M (%S)</property>
//       <property name="maxsize">10M</property>
//       <property name="cachesize">64k</property>
//     </filter>
//   </logging>
//
// Element texts are taken as written; property values are trimmed of blanks,
// CR and LF. Problems of one filter or property are reported on standard
// error ("LoadConfiguration: …") and loading goes on with the next.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/console_writer.h"
#include "logging/safe_logger.h"
#include "logging/type_file_writer.h"

namespace ephgate::logging {

struct xmlProperty {
  std::string Name;   // attribute "name"
  std::string Value;  // the element's character data
};

struct xmlFilter {
  std::string Enabled;  // attribute "enabled"
  std::string Tag;      // child "tag"
  std::string Level;    // child "level"
  std::string LevelOp;  // child "levelmatch"
  std::string Type;     // child "type"
  std::vector<xmlProperty> Property;
};

struct xmlLoggerConfig {
  std::vector<xmlFilter> Filter;
};

// Parses the text of a log.xml; the error is the parser's description.
std::pair<xmlLoggerConfig, Error> parseXmlLoggerConfig(std::string_view text);

// Reads the file at path and adds its writers to the logger, in file order.
// An unopenable, unreadable or unparsable file adds nothing and returns the
// "LoadConfiguration: Error: …" text (ending in a line feed).
Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path);

// A console writer from a filter's properties (the "format" property).
std::shared_ptr<LoggerConsoleWriter> xmlToConsoleLogWriter(const std::string& path,
                                                           const std::vector<xmlProperty>& props);
// A file writer from a filter's properties ("filename" required, "format",
// "maxsize", "cachesize"); null when the file name is missing.
std::shared_ptr<LoggerTypeFileWriter> xmlToFileLogWriter(const std::string& path,
                                                         const std::vector<xmlProperty>& props);

// A size text: trimmed of blanks, CR and LF; a last character K/k, M/m or G/g
// (in a text of two or more characters) multiplies by unit, unit² or unit³;
// the rest is a decimal integer with an optional sign. Anything unreadable,
// out of range included, counts 0; a product beyond the 64-bit range
// saturates to the product's sign.
int64_t strToNumSuffix(std::string_view text, int64_t unit);

}  // namespace ephgate::logging
