#include "net/http/json_table.h"

#include "base/ascii.h"
#include "base/panic.h"
#include "utils/utf8.h"

namespace ephgate::net {

using namespace ephgate::value;

namespace {

const char kStyleTable[] = "table{padding:0;margin:0;border-collapse:collapse;}\n";

const char kRecPage[] =
    "\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
    "<title></title>\n"
    "<style type=\"text/css\">\n"
    "@@TABLE@@"
    "td{border-bottom:1px solid #f0f0f0;padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;}\n"
    "td.title{text-align:right;background:#f0f0f0;border-bottom:0px;}\n"
    "</style>\n"
    "<script type=\"text/javascript\">\n"
    "function cellText(v) {\n"
    "  if (v === null || v === undefined) return \"\";\n"
    "  if (typeof v === \"object\") return JSON.stringify(v);\n"
    "  return String(v);\n"
    "}\n"
    "function buildRecTable(titles, rec, id) {\n"
    "  var t = document.createElement(\"table\");\n"
    "  for (var k in rec) {\n"
    "    if (!Object.prototype.hasOwnProperty.call(rec, k)) continue;\n"
    "    var tr = document.createElement(\"tr\");\n"
    "    var c1 = document.createElement(\"td\");\n"
    "    c1.className = \"title\";\n"
    "    var cap = titles && titles[k] ? cellText(titles[k]) : \"\";\n"
    "    c1.appendChild(document.createTextNode(cap !== \"\" ? cap : k));\n"
    "    var c2 = document.createElement(\"td\");\n"
    "    c2.appendChild(document.createTextNode(cellText(rec[k])));\n"
    "    tr.appendChild(c1);\n"
    "    tr.appendChild(c2);\n"
    "    t.appendChild(tr);\n"
    "  }\n"
    "  document.getElementById(id).appendChild(t);\n"
    "}\n"
    "</script>\n"
    "<script type=\"text/javascript\">\n"
    "var confJson = @@JSON@@;\n"
    "var confTitle = @@TITLE@@;\n"
    "var rec = JSON.parse(confJson);\n"
    "var titles = confTitle.length > 2 ? JSON.parse(confTitle) : null;\n"
    "window.onload = function () { buildRecTable(titles, rec, \"data\"); };\n"
    "</script>\n"
    "</head>\n"
    "<body>\n"
    "<div id=\"data\"></div>\n"
    "</body>\n"
    "</html>\n";

const char kRowsPage[] =
    "\n\n"
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
    "<title></title>\n"
    "<style type=\"text/css\">\n"
    "@@TABLE@@"
    "td{border:1px solid #009999;padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;}\n"
    "td.title{text-align:center;background:#f0f0f0;}\n"
    "$css$\n"
    "</style>\n"
    "<script type=\"text/javascript\">\n"
    "function cellText(v) {\n"
    "  if (v === null || v === undefined) return \"\";\n"
    "  if (typeof v === \"object\") return JSON.stringify(v);\n"
    "  return String(v);\n"
    "}\n"
    "function buildRowsTable(titles, rows, id) {\n"
    "  var t = document.createElement(\"table\");\n"
    "  var cols = null;\n"
    "  if (titles) {\n"
    "    cols = [];\n"
    "    var hr = document.createElement(\"tr\");\n"
    "    for (var k in titles) {\n"
    "      if (!Object.prototype.hasOwnProperty.call(titles, k)) continue;\n"
    "      var th = document.createElement(\"td\");\n"
    "      th.className = \"title title-\" + k;\n"
    "      th.appendChild(document.createTextNode(cellText(titles[k])));\n"
    "      hr.appendChild(th);\n"
    "      cols.push(k);\n"
    "    }\n"
    "    t.appendChild(hr);\n"
    "  }\n"
    "  for (var i = 0; i < rows.length; i++) {\n"
    "    var row = rows[i] || {};\n"
    "    if (cols === null) {\n"
    "      cols = [];\n"
    "      var hr2 = document.createElement(\"tr\");\n"
    "      for (var k2 in row) {\n"
    "        if (!Object.prototype.hasOwnProperty.call(row, k2)) continue;\n"
    "        var th2 = document.createElement(\"td\");\n"
    "        th2.className = \"title\";\n"
    "        th2.appendChild(document.createTextNode(k2));\n"
    "        hr2.appendChild(th2);\n"
    "        cols.push(k2);\n"
    "      }\n"
    "      t.appendChild(hr2);\n"
    "    }\n"
    "    var tr = document.createElement(\"tr\");\n"
    "    for (var j = 0; j < cols.length; j++) {\n"
    "      var td = document.createElement(\"td\");\n"
    "      var has = Object.prototype.hasOwnProperty.call(row, cols[j]);\n"
    "      td.appendChild(document.createTextNode(has ? cellText(row[cols[j]]) : \"\"));\n"
    "      tr.appendChild(td);\n"
    "    }\n"
    "    t.appendChild(tr);\n"
    "  }\n"
    "  document.getElementById(id).appendChild(t);\n"
    "}\n"
    "</script>\n"
    "<script type=\"text/javascript\">\n"
    "var confRows = @@ROWS@@;\n"
    "var confTitle = @@TITLE@@;\n"
    "var rows = JSON.parse(confRows);\n"
    "var titles = confTitle.length > 2 ? JSON.parse(confTitle) : null;\n"
    "window.onload = function () { buildRowsTable(titles, rows, \"data\"); };\n"
    "</script>\n"
    "</head>\n"
    "<body>\n"
    "<div id=\"data\"></div>\n"
    "</body>\n"
    "</html>\n";

// Fills the placeholders of a page in one pass, so a filled text is never
// scanned again.
std::string fill(std::string_view page, std::initializer_list<std::pair<std::string_view, std::string>> vals) {
  std::string out;
  size_t i = 0;
  while (i < page.size()) {
    size_t at = page.find("@@", i);
    if (at == std::string_view::npos) {
      out.append(page.substr(i));
      break;
    }
    out.append(page.substr(i, at - i));
    size_t end = page.find("@@", at + 2);
    if (end == std::string_view::npos) {
      out.append(page.substr(at));
      break;
    }
    std::string_view key = page.substr(at + 2, end - at - 2);
    bool done = false;
    for (const auto& [k, v] : vals) {
      if (k == key) {
        out += v;
        done = true;
        break;
      }
    }
    if (!done) out.append(page.substr(at, end + 2 - at));
    i = end + 2;
  }
  return out;
}

void writePage(ResponseWriter* w, const std::string& page) {
  if (w) w->WriteString(page);
}

}  // namespace

std::string JSStringLiteral(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    utils::DecodedRune d = utils::DecodeRune(s, i);
    char32_t r = d.rune;
    size_t n = d.size > 0 ? static_cast<size_t>(d.size) : 1;
    if (!d.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string JSON2TableRecPage(std::string_view title, std::string_view record) {
  return fill(kRecPage, {{"TABLE", kStyleTable}, {"JSON", JSStringLiteral(record)}, {"TITLE", JSStringLiteral(title)}});
}

std::string JSON2TablePage(std::string_view title, std::string_view rows, std::string_view css) {
  if (css.find("{{") != std::string_view::npos) {
    // Rules holding template marks cannot make a page.
    Panic(Any("template: escape: column rules hold template action marks"));
  }
  // The rules go in after filling, so text inside them is never taken for a
  // placeholder.
  const std::string_view page(kRowsPage);
  const size_t marker = page.find("$css$");
  const std::initializer_list<std::pair<std::string_view, std::string>> vals = {
      {"TABLE", kStyleTable}, {"ROWS", JSStringLiteral(rows)}, {"TITLE", JSStringLiteral(title)}};
  return fill(page.substr(0, marker), vals) + std::string(css) + fill(page.substr(marker + 5), vals);
}

std::string JSON2TableExCss(const SuperValue& columns) {
  std::string css;
  if (columns.IsEmpty()) return css;
  columns.Range([&](const std::string&, const SuperValue& col) {
    css += "td.title-" + col.StringByName("id", "") + "{";
    if (col.Exists("width")) {
      std::string wv = col.StringByName("width", "");
      css += "max-width:" + wv + ";min-width:" + wv + ";";
    }
    css += "}\n";
    return true;
  });
  return css;
}

void JSON2TableRec(ResponseWriter* w, std::string_view title, std::string_view record) {
  writePage(w, JSON2TableRecPage(title, record));
}

void JSON2Table(ResponseWriter* w, std::string_view title, std::string_view rows) {
  writePage(w, JSON2TablePage(title, rows, ""));
}

void JSON2TableEx(ResponseWriter* w, std::string_view title, std::string_view rows, const SuperValue& columns) {
  writePage(w, JSON2TablePage(title.size() > 10 ? title : std::string_view(), rows, JSON2TableExCss(columns)));
}

}  // namespace ephgate::net
