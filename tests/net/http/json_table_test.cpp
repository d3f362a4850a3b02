#include "net/http/json_table.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/panic.h"

#include "net/http/response_recorder.h"
#include "net/http/test_util.h"

namespace ephgate::net {
namespace {

using namespace ephgate::value;

TEST(JSONTable, EscaperGolden) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {std::string("\n\r\t\x01\x1f", 5), "\"\\n\\r\\t\\u0001\\u001f\""},
      {"bad\xff\xfe", "\"bad\\ufffd\\ufffd\""},
      {"中文", "\"中文\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSStringLiteral(c.in), c.want) << c.in;
}

TEST(JSONTable, PagesAndThresholds) {
  std::string rec = JSON2TableRecPage("", "{\"a\":1}");
  EXPECT_EQ(rec.rfind("\n<!DOCTYPE html PUBLIC", 0), 0u);
  EXPECT_NE(rec.find("var confJson = \"{\\\"a\\\":1}\";"), std::string::npos);
  EXPECT_NE(rec.find("var confTitle = \"\";"), std::string::npos);
  EXPECT_NE(rec.find("confTitle.length > 2"), std::string::npos);
  EXPECT_NE(rec.find("<div id=\"data\"></div>"), std::string::npos);

  std::string rows = JSON2TablePage("", "[]", "");
  EXPECT_EQ(rows.rfind("\n\n<!DOCTYPE html PUBLIC", 0), 0u);
  EXPECT_EQ(rows.find("$css$"), std::string::npos);

  auto cols = NewSVArray();
  cols.AppendObject().SetKeyValues("id", "state", "width", "120px");
  cols.AppendObject().SetKeyValues("id", "name");
  EXPECT_EQ(JSON2TableExCss(cols), "td.title-state{max-width:120px;min-width:120px;}\ntd.title-name{}\n");
  EXPECT_EQ(JSON2TableExCss(SuperValue()), "");

  // JSON2TableEx takes the title only above 10 bytes.
  ResponseRecorder w1, w2;
  JSON2TableEx(&w1, "{\"a\":\"A\"}", "[]", cols);    // 9 bytes
  JSON2TableEx(&w2, "{\"a\":\"AAA\"}", "[]", cols);  // 11 bytes
  EXPECT_NE(w1.Body().find("var confTitle = \"\";"), std::string::npos);
  EXPECT_NE(w2.Body().find("var confTitle = \"{\\\"a\\\":\\\"AAA\\\"}\";"), std::string::npos);
  EXPECT_NE(w2.Body().find("td.title-state{max-width:120px;min-width:120px;}"), std::string::npos);
  EXPECT_EQ(w1.Result().Get("Content-Type"), "text/html; charset=utf-8");  // sniffed

  auto bad = NewSVArray();
  bad.AppendObject().SetKeyValues("id", "{{.x}}");
  EXPECT_THROW(JSON2TableEx(&w1, "", "[]", bad), PanicError);
}

// Column ids are free text: whatever they hold lands in the style rules as
// written and leaves the placeholders after them alone.
TEST(JSONTable, ColumnRulesAreNotFilled) {
  for (const std::string id : {"@@ROWS@@", "a@@b", "@@TITLE", "$css$"}) {
    auto cols = NewSVArray();
    cols.AppendObject().SetKeyValues("id", id);
    const std::string page = JSON2TablePage("{\"a\":\"AAAAAAAAAA\"}", "[1]", JSON2TableExCss(cols));
    EXPECT_NE(page.find("td.title-" + id + "{}\n\n</style>"), std::string::npos) << id;
    EXPECT_NE(page.find("var confRows = \"[1]\";"), std::string::npos) << id;
    EXPECT_NE(page.find("var confTitle = \"{\\\"a\\\":\\\"AAAAAAAAAA\\\"}\";"), std::string::npos) << id;
  }
}

std::string run(const std::string& cmd) { return testing::RunOutput(cmd); }

// Headless Chromium builds the tables from the served pages.
TEST(JSONTable, ChromiumBuildsTables) {
  if (!testing::HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed";
  auto h = MakeHandler([](ResponseWriter& w, Request& r) {
    const std::string p = r.URL.Path;
    if (p == "/rec") JSON2TableRec(&w, "", R"({"name":"</script><b>x</b>","n":5})");
    if (p == "/rows") JSON2Table(&w, R"({"a":"Col A","b":"Col B"})", R"([{"a":1,"b":"\"q\""},{"a":2}])");
    if (p == "/ex") {
      auto cols = NewSVArray();
      cols.AppendObject().SetKeyValues("id", "a", "width", "120px");
      JSON2TableEx(&w, "{}", R"([{"a":"x","c":"y"},{"a":"z","d":"hidden"}])", cols);
    }
  });
  testing::TestServer s(h);
  char tmpl[] = "/tmp/ephgate-chrome-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string base = "timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + dir +
                     " --virtual-time-budget=2000 ";
  struct {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/rec",
       {"<td class=\"title\">name</td><td>&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;</td>",
        "<td class=\"title\">n</td><td>5</td>"}},
      {"/rows",
       {"<td class=\"title title-a\">Col A</td><td class=\"title title-b\">Col B</td>",
        "<tr><td>1</td><td>\"q\"</td></tr>", "<tr><td>2</td><td></td></tr>"}},
      {"/ex", {"<td class=\"title\">a</td><td class=\"title\">c</td>", "<tr><td>z</td><td></td></tr>"}},
  };
  for (const auto& c : cases) {
    std::string dom = run(base + "--dump-dom " + s.Url(c.path) + " 2>/dev/null");
    for (const auto& want : c.want) EXPECT_NE(dom.find(want), std::string::npos) << c.path << "\n" << dom;
    EXPECT_EQ(dom.find("<td>hidden</td>"), std::string::npos) << c.path;
  }
  std::string png = dir + "/shot.png";
  run(base + "--window-size=400,300 --screenshot=" + png + " " + s.Url("/rows") + " 2>/dev/null");
  std::error_code ec;
  auto size = std::filesystem::file_size(png, ec);
  EXPECT_FALSE(ec) << "no screenshot";
  // A blank 400x300 PNG compresses to a few hundred bytes; a table does not.
  EXPECT_GT(size, 1500u);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace ephgate::net
