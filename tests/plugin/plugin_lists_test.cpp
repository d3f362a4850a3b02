#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gnss/capture_logger.h"
#include "plugin/plugin_fakes.h"
#include "plugin/plugin_lists.h"
#include "utils/log_text.h"

using namespace ephgate;
using namespace ephgate::plugin;
using plugtest::Journal;
using plugtest::JSON;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class PluginLists : public ::testing::Test {
 protected:
  void SetUp() override { plugtest::Setup(); }
};

std::vector<std::string> warningsSince(int before) {
  std::vector<std::string> out;
  int i = 0;
  PlugWarningList().Range([&](const AnyList& e) {
    if (i++ >= before && !e.empty() && e[0].IsString()) out.push_back(e[0].Str());
    return true;
  });
  return out;
}

// One step of an id's life: the entry applied, the code and error expected,
// and the journal of the id afterwards.
struct Step {
  std::string entry;
  int64_t code;
  std::string err;  // "" none
  bool result;      // an object comes back
  std::vector<std::string> journal;
};

struct LifeCase {
  std::string name;
  std::vector<Step> steps;
};

TEST_F(PluginLists, LifeCycleTable) {
  const std::vector<LifeCase> cases = {
      {"create, keep, replace through code 1",
       {{R"({"id":"L1","type":"test.rec","conf":{"a":1}})",
         0,
         "",
         true,
         {"rec:new", "SetPlugID(L1)", "OnCreate", R"(ReloadConf({"a":1}))", "changed(obj)"}},
        {R"({"id":"L1","type":"test.rec","conf":{"a":2}})", 0, "", true, {R"(ReloadConf({"a":2}))", "changed(obj)"}},
        {R"({"id":"L1","type":"test.rec2","conf":{"a":3}})",
         0,
         "",
         true,
         {"Notify(1,holder)", "release(obj)", "rec2:new", "SetPlugID(L1)", "OnCreate", R"(ReloadConf({"a":3}))",
          "changed(obj)"}}}},
      {"close when there is no notification; NONE leaves no object",
       {{R"({"id":"L2","type":"test.close"})", 0, "", true, {"close:new", "ReloadConf(none)", "changed(obj)"}},
        {R"({"id":"L2","type":"NONE"})", 0, "", false, {"Close", "release(obj)", "changed(nil)"}},
        {R"({"id":"L2","type":"NONE"})", 0, "", false, {"changed(nil)"}}}},
      {"no type and no conf.type releases like NONE",
       {{R"({"id":"L3","type":"test.rec"})",
         0,
         "",
         true,
         {"rec:new", "SetPlugID(L3)", "OnCreate", "ReloadConf(none)", "changed(obj)"}},
        {R"({"id":"L3","conf":{"x":1}})", 0, "", false, {"Notify(1,holder)", "release(obj)", "changed(nil)"}}}},
      {"conf.type names the type",
       {{R"({"id":"L4","conf":{"type":"test.rec"}})",
         0,
         "",
         true,
         {"rec:new", "SetPlugID(L4)", "OnCreate", R"(ReloadConf({"type":"test.rec"}))", "changed(obj)"}}}},
      {"creation failure is code 0, configuration failure 503, UnChangedErr success",
       {{R"({"id":"L5","type":"test.unknown"})", 0, "[test.unknown] is not registed!", false, {}},
        {R"({"id":"L5","type":"test.ctorfail"})", 0, "ctor failed", false, {}},
        {R"({"id":"L5","type":"test.rec","conf":{"fail":"true"}})",
         503,
         "refused",
         false,
         {"rec:new", "SetPlugID(L5)", "OnCreate", R"(ReloadConf({"fail":"true"}))"}},
        {R"({"id":"L5","type":"test.rec","conf":{"unchanged":"true"}})",
         0,
         "",
         true,
         {R"(ReloadConf({"unchanged":"true"}))", "changed(obj)"}}}},
      {"second and third configuration choices",
       {{R"({"id":"L6","type":"test.setcfg","conf":{"s":1}})", 0, "", true, {R"(SetConfig({"s":1}))", "changed(obj)"}},
        {R"({"id":"L6","type":"test.notifycfg","conf":{"n":1}})",
         0,
         "",
         true,
         {"release(obj)", R"(Notify2({"n":1}))", "changed(obj)"}},
        {R"({"id":"L6","type":"test.bare","conf":{"b":1}})",
         0,
         "",
         true,
         {"Notify(1)", "release(obj)", "changed(obj)"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(s.entry);
      auto entry = JSON(s.entry);
      std::string id = entry.StringByName("id");
      PlgResult r = PlgCheckReloadFromJSON(entry);
      EXPECT_EQ(r.code, s.code);
      EXPECT_EQ(r.err.Text(), s.err);
      EXPECT_EQ(r.result != nullptr, s.result);
      EXPECT_EQ(r.result, s.result ? FindPluginByID(id) : nullptr);
      EXPECT_EQ(Journal::Get().Take(id), s.journal);
    }
  }
}

TEST_F(PluginLists, FailuresReachWarningListWithTheEntryAndChangeLogWithConfigurationErrors) {
  int before = PlugWarningList().Count();
  PlgCheckReloadFromJSON(JSON(R"({"id":"W1","type":"test.unknown","conf":{"password":"hunter2"}})"));
  PlgCheckReloadFromJSON(JSON(R"({"id":"W2","type":"test.rec","conf":{"fail":"true"}})"));
  Journal::Get().Take("W2");
  auto w = warningsSince(before);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], HasSubstr("]加载插件出现异常:"));
  EXPECT_THAT(w[0], HasSubstr("\"W1\""));
  EXPECT_THAT(w[0], HasSubstr("\"****\""));
  EXPECT_THAT(w[0], ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(w[0], ::testing::Not(HasSubstr("registed")));  // the entry, not the error
  EXPECT_THAT(w[1], HasSubstr("\"W2\""));

  auto rows = value::NewSVArray();
  ASSERT_EQ(GetPlgChangedData(rows, "W1"), 1);
  EXPECT_FALSE(rows.ValueByIndex(0).Exists("err"));  // a failed creation leaves no error in the log
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("conf").find("hunter2"), std::string::npos);
  rows = value::NewSVArray();
  ASSERT_EQ(GetPlgChangedData(rows, "W2"), 1);
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("err"), "refused");
}

TEST_F(PluginLists, ListsStopAtTheFirstFailure) {
  const char* list = R"([{"id":"A1","type":"test.rec"},{"id":"B1","type":"test.rec","conf":{"fail":"true"}},
                        {"id":"C1","type":"test.rec"}])";
  gnsstest::ScopedCapture cap;
  PlgResult r = ReloadPlgFromJSON(JSON(list));
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.err.Text(), "refused");
  EXPECT_EQ(r.result, nullptr);
  EXPECT_NE(FindPluginByID("A1"), nullptr);
  EXPECT_EQ(FindPluginByID("C1"), nullptr);
  bool logged = false;
  for (auto& rec : cap.Records()) {
    if (rec.type == "plugs" && rec.text.rfind("创建插件异常:refused, 配置:", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);

  // The same list as {"list": …} through the list reader (A2 new, so count 1).
  std::string l2 = R"({"list":[{"id":"A2","type":"test.rec"},{"id":"B2","type":"test.rec","conf":{"fail":"true"}},
                      {"id":"C2","type":"test.rec"}]})";
  PlgListResult lr = ReloadPlgFromJSONList(JSON(l2));
  EXPECT_EQ(lr.count, 1);
  EXPECT_EQ(lr.code, 503);
  EXPECT_EQ(lr.err.Text(), "refused");
  EXPECT_EQ(FindPluginByID("C2"), nullptr);
  for (auto id : {"A1", "B1", "A2", "B2"}) Journal::Get().Take(id);
}

TEST_F(PluginLists, ListForms) {
  gnsstest::ScopedCapture cap;
  // {"list": […]} is a single entry without id to ReloadPlgFromJSON.
  PlgResult r = ReloadPlgFromJSON(JSON(R"({"list":[{"id":"F1","type":"test.rec"}]})"));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.err.IsNil());
  EXPECT_EQ(FindPluginByID("F1"), nullptr);
  ASSERT_FALSE(cap.Records().empty());
  EXPECT_EQ(cap.Records().back().type, "STATE");
  EXPECT_THAT(cap.Records().back().text, HasSubstr("忽略,没有指定id"));

  PlgListResult none = ReloadPlgFromJSONList(JSON(R"({"other":1})"));
  EXPECT_EQ(none.code, 20000);
  EXPECT_EQ(none.err.Text(), "无法找到列表");

  // An object under "list" gives its members.
  PlgListResult members = ReloadPlgFromJSONList(JSON(R"({"list":{"x":{"id":"F2","type":"test.rec"}}})"));
  EXPECT_EQ(members.count, 1);
  EXPECT_NE(FindPluginByID("F2"), nullptr);
  Journal::Get().Take("F2");

  PlgResult bad = PlgCheckReloadFromJSONStr("{not json");
  EXPECT_EQ(bad.code, 503);
  EXPECT_FALSE(bad.err.IsNil());

  // A numeric id is read as its text.
  PlgResult num = PlgCheckReloadFromJSON(JSON(R"({"id":77,"type":"test.rec"})"));
  EXPECT_NE(num.result, nullptr);
  EXPECT_EQ(FindPluginByID("77"), num.result);
  Journal::Get().Take("77");
}

// Entries come from remote lists: their lines are escaped, bounded and masked.
TEST_F(PluginLists, EntryLinesAreBoundedEscapedAndMasked) {
  // The unknown type reaches the line twice, in the error and in the entry.
  const std::string longType = "http://u:hunter2@h/\n" + std::string(5000, 'x');
  auto withType = value::NewSVObject();
  withType.SetKeyString("id", "E1");
  withType.SetKeyString("type", longType);
  auto withoutId = value::NewSVObject();
  withoutId.SetKeyString("type", longType);
  struct Case {
    const char* name;
    SuperValue list;
    const char* type;
    const char* head;
  };
  auto listOf = [](const SuperValue& e) {
    auto l = value::NewSVArray();
    l.ArrayAppendValue(e);
    return l;
  };
  const std::vector<Case> cases = {
      {"creation failed", listOf(withType), "plugs", "创建插件异常:[http://****@h/\\n****...("},
      {"no id", listOf(withoutId), "STATE", "配置[{\\r\\n  \"type\":\"http://****...("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gnsstest::ScopedCapture cap;
    ReloadPlgFromJSON(c.list);
    std::vector<std::string> lines;
    for (auto& rec : cap.Records())
      if (rec.type == c.type) lines.push_back(rec.text);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with(c.head)) << line;
    if (c.type == std::string("plugs"))
      EXPECT_THAT(line, HasSubstr(" bytes), 配置:{\\r\\n  \"id\":\"E1\",\\r\\n  \"type\":\"http://****...("));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, HasSubstr(" bytes)"));
    EXPECT_LT(line.size(), 2 * utils::kLogTextLimit + 100) << line;
  }
  EXPECT_EQ(FindPluginByID("E1"), nullptr);
}

TEST_F(PluginLists, ChangeLogKeepsTheNewest1024AndNumbersRowsPerCall) {
  for (int i = 0; i < PlugListMaxSize + 1; ++i) {
    innerPlgCheckReloadConf(Sprintf("cl-%d", i), "NONE", i == 0 ? SuperValue() : JSON(R"({"k":"tcp-x"})"));
  }
  EXPECT_EQ(PlugChangedList().Count(), PlugListMaxSize);
  auto rows = value::NewSVArray();
  EXPECT_EQ(GetPlgChangedData(rows, "cl-0"), 0);  // pushed out
  rows = value::NewSVArray();
  EXPECT_EQ(GetPlgChangedData(rows, "cl-1024"), 1);
  auto row = rows.ValueByIndex(0);
  EXPECT_EQ(row.IntByName("sn"), 1);
  EXPECT_EQ(row.StringByName("id"), "cl-1024");
  EXPECT_EQ(row.StringByName("type"), "NONE");
  EXPECT_EQ(row.StringByName("t").size(), 19u);
  EXPECT_EQ(row.KeyNameByIndex(4), "conf");

  // The search matches the id or the configuration text; sn counts from 1.
  rows = value::NewSVArray();
  int64_t n = GetPlgChangedData(rows, "tcp-x");
  EXPECT_GE(n, 1000);
  EXPECT_EQ(rows.ValueByIndex(0).IntByName("sn"), 1);
  EXPECT_EQ(rows.ValueByIndex(n - 1).IntByName("sn"), n);

  // An entry without "conf" has no "conf" in its row; the switch hides it.
  innerPlgCheckReloadConf("cl-noconf", "NONE", SuperValue());
  rows = value::NewSVArray();
  ASSERT_EQ(GetPlgChangedData(rows, "cl-noconf"), 1);
  EXPECT_FALSE(rows.ValueByIndex(0).Exists("conf"));
  innerPlgCheckReloadConf("cl-hidden", "NONE", JSON(R"({"a":1})"));
  ShowChangedConf = false;
  rows = value::NewSVArray();
  GetPlgChangedData(rows, "cl-hidden");
  ShowChangedConf = true;
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("conf"), "****");
}

TEST_F(PluginLists, StoredConfigurationStaysUnmasked) {
  auto entry = JSON(R"({"id":"S1","type":"test.rec","conf":{"token":"abc","url":"ntrip://u:p@h:2101/M"}})");
  PlgCheckReloadFromJSON(entry);
  auto j = Journal::Get().Take("S1");
  ASSERT_GE(j.size(), 4u);
  EXPECT_THAT(j[3], HasSubstr("\"abc\""));
  EXPECT_THAT(j[3], HasSubstr("u:p@h"));
  auto rows = value::NewSVArray();
  GetPlgChangedData(rows, "S1");
  std::string conf = rows.ValueByIndex(rows.Count() - 1).StringByName("conf");
  EXPECT_THAT(conf, HasSubstr("\"token\":\"****\""));
  EXPECT_THAT(conf, HasSubstr("ntrip://****@h:2101/M"));
  // Searching for a secret does not reveal it.
  rows = value::NewSVArray();
  EXPECT_EQ(GetPlgChangedData(rows, "abc"), 0);
}

// Two tasks apply one id with different types: every object made is released
// exactly once, except the one held at the end, and none is made twice for
// one step.
TEST(ConcurrencyPluginLists, OneIdTwoTypes) {
  plugtest::Setup();
  const int64_t liveBefore = plugtest::liveFakes.load();
  std::atomic<bool> go{false};
  auto run = [&](const char* type) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      innerPlgCheckReloadConf("race-1", type, SuperValue());
    }
  };
  std::thread a(run, "test.rec");
  std::thread b(run, "test.rec2");
  go = true;
  a.join();
  b.join();
  auto j = Journal::Get().Take("race-1");
  int made = 0, released = 0;
  for (auto& s : j) {
    if (s == "rec:new" || s == "rec2:new") ++made;
    if (s == "Notify(1,holder)") ++released;
  }
  EXPECT_EQ(made - released, 1);
  auto held = std::dynamic_pointer_cast<plugtest::RecPlug>(FindPluginByID("race-1"));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->released.load());
  EXPECT_EQ(plugtest::liveFakes.load() - liveBefore, 1);
}

}  // namespace
