#pragma once
// Status pages: HTML pages whose script builds a table from JSON text carried
// in the page. The functions set no header; the server's sniffing gives
// "text/html; charset=utf-8".
#include <string>
#include <string_view>

#include "net/http/handler.h"
#include "value/super/super_value.h"

namespace ephgate::net {

using value::SuperValue;

// One JSON object as a two-column table (captions from title when given).
void JSON2TableRec(ResponseWriter* w, std::string_view title, std::string_view record);
// A JSON array of objects as a table, one row per object.
void JSON2Table(ResponseWriter* w, std::string_view title, std::string_view rows);
// As JSON2Table with per-column width rules from columns (objects with "id"
// and "width"); the title is used only when longer than 10 bytes.
void JSON2TableEx(ResponseWriter* w, std::string_view title, std::string_view rows, const SuperValue& columns);

// The texts of the pages, filled (for tests and other writers).
std::string JSON2TableRecPage(std::string_view title, std::string_view record);
std::string JSON2TablePage(std::string_view title, std::string_view rows, std::string_view css);
std::string JSON2TableExCss(const SuperValue& columns);

// A text as a JavaScript string literal safe inside a script element: JSON
// escapes, "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD.
std::string JSStringLiteral(std::string_view s);

}  // namespace ephgate::net
