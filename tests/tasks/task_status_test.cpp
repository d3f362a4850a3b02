// Status texts of the grouped task engine and its groups.
#include <gtest/gtest.h>

#include <string>

#include "tasks/multi_group_task.h"
#include "utils/counters.h"

using namespace ephgate;
using namespace ephgate::tasks;

namespace {

class Thing : public Object {
 public:
  std::string String() const override { return "thing"; }
  std::string TypeName() const override { return "*main.Thing"; }
};

TEST(TaskStatusTest, IDTextByKind) {
  const std::string long_text(70, 'x');
  struct Case {
    Any id;
    std::string want;
  };
  const Case cases[] = {
      {Any(), "NIL"},
      {Any::Int(42), "42"},
      {Any::Int8(-8), "-8"},
      {Any::Int32(32), "32"},
      {Any::Int64(64), "64"},
      {Any::Uint(7), "7"},
      {Any::Uint8(8), "8"},
      {Any::Uint32(32), "32"},
      {Any::Float64(1.5), "1.5"},
      {Any::Float32(0.1f), "0.1"},
      {Any(long_text), std::string(64, 'x')},
      {Any("组名"), "组名"},
      {Any::Uint64(42), "uint64:42"},
      {Any::Uint16(16), "uint16:16"},
      {Any::Int16(-16), "int16:-16"},
      {Any(true), "bool:true"},
      {Any(std::make_shared<Thing>()), "*main.Thing:thing"},
  };
  for (const auto& c : cases) EXPECT_EQ(IDText(c.id), c.want) << c.want;
  // Characters, not bytes.
  std::string wide(30, 'a'), want(30, 'a');
  for (int i = 0; i < 40; ++i) wide += "群";
  for (int i = 0; i < 34; ++i) want += "群";
  EXPECT_EQ(IDText(Any(wide)), want);
}

// An engine that is not started: posted tasks stay queued.
std::shared_ptr<MultiGroupTask> idleEngine() {
  auto e = NewMultiGroupTask();
  e->WorkType = 1;
  return e;
}

TEST(TaskStatusTest, IdleEngineWithoutGroups) {
  auto e = NewMultiGroupTask();
  const std::string s = e->StatusString();
  EXPECT_EQ(s,
            "状态:开启\r\n"
            "组数量:0\r\n"
            "信号组数量:0, 信号数量:0\r\n"
            "当前工作纤程:0 (10->128)\r\n"
            "当前任务:0\r\n"
            "任务计数:push:0(s) 0, pop:0, pushfail:0\r\n"
            "chanelPool:new:0 \r\n"
            "尚未执行完成任务组(最多罗列10组):\r\n");
  EXPECT_EQ(e->StatusSimpleString(), "group:0, workers:0 (10->128), task:0, push:0(s) 0, pushfail:0");
  e->Terminate();
  EXPECT_EQ(e->StatusString().rfind("状态:停止\r\n", 0), 0u);
}

TEST(TaskStatusTest, ListsAtMostTenGroupsMostQueuedFirst) {
  auto e = idleEngine();
  for (int g = 1; g <= 15; ++g)
    for (int i = 0; i < g; ++i) ASSERT_FALSE(e->PostTaskFunc(Sprintf("grp%02d", g), [] {}));
  const std::string s = e->StatusString();
  const std::string head = "尚未执行完成任务组(最多罗列10组):\r\n";
  const std::string list = s.substr(s.find(head) + head.size());
  EXPECT_EQ(list, e->DetailsEx2(false, 10, "", ""));
  EXPECT_EQ(list.rfind("1\r\nid: grp15\n", 0), 0u) << list;
  for (int n = 1; n <= 10; ++n) {
    const std::string entry = Sprintf("%d\r\nid: grp%02d\n", n, 16 - n);
    EXPECT_NE(list.find((n == 1 ? "" : "\r\n") + entry), std::string::npos) << entry;
  }
  EXPECT_EQ(list.find("grp05"), std::string::npos);
  EXPECT_EQ(list.find("11\r\n"), std::string::npos);
  EXPECT_NE(s.find("组数量:15\r\n"), std::string::npos);
  EXPECT_NE(s.find("当前任务:120\r\n"), std::string::npos);
  EXPECT_NE(s.find("任务计数:push:0(s) 120, pop:0, pushfail:0\r\n"), std::string::npos);
}

TEST(TaskStatusTest, DetailsSelection) {
  auto e = idleEngine();
  ASSERT_FALSE(e->PostTaskFunc("abc-1", [] {}));
  ASSERT_FALSE(e->PostTaskFunc("zzz", [] {}));
  ASSERT_FALSE(e->PostTaskFunc("empty", [] {}));
  e->GetChannel("empty")->Pop();
  EXPECT_EQ(e->Details(false).find("empty"), std::string::npos);
  const std::string all = e->DetailsEx(true, 0);
  EXPECT_NE(all.find("id: empty\n"), std::string::npos);
  // Queued groups first, then by id.
  EXPECT_LT(all.find("id: abc-1"), all.find("id: zzz"));
  EXPECT_LT(all.find("id: zzz"), all.find("id: empty"));
  const std::string excl = e->DetailsEx2(true, 0, "ignored", "abc");
  EXPECT_EQ(excl.find("abc-1"), std::string::npos);
  EXPECT_NE(excl.find("id: zzz"), std::string::npos);
  EXPECT_EQ(e->DetailsEx(true, 1).find("\r\n2\r\n"), std::string::npos);
  auto fresh = NewMultiGroupTask();
  EXPECT_EQ(fresh->Details(true), "");
}

TEST(TaskStatusTest, GroupReports) {
  auto e = idleEngine();
  e->ConfigChannelMaxQueueSize(2);
  EXPECT_EQ(e->GroupStatus("nope"), "NULL");
  EXPECT_EQ(e->GroupSimpleStatus("nope"), "NULL");
  for (int i = 0; i < 3; ++i) (void)e->PostTaskFunc("g", [] {});
  auto ch = e->GetChannel("g");
  const std::string s = e->GroupStatus("g");
  EXPECT_EQ(s.rfind("id: g\nlast_exec_start_t: (0 ms)\nlast_activity:", 0), 0u) << s;
  EXPECT_NE(s.find("\nwork: 0/1(max)\ntask: 2 (remain), 1(push fail)\nlast_push_fail_callstack:\n"), std::string::npos)
      << s;
  EXPECT_EQ(s.find("last_push_callstack"), std::string::npos);
  EXPECT_EQ(s.find("lastgoid"), std::string::npos);
  EXPECT_EQ(e->GroupSimpleStatus("g"), "work: 0/1(max), task(r/f/n):2/1/2, goid:0(0 ms)");
  EXPECT_EQ(ch->String(), R"({"id":"g","current-work-n":0,"max-allow-work-n":1,"remain":2,"push-err-n":1})");
  EXPECT_EQ(e->StatusSimpleString(), "group:1, workers:0 (10->128), task:2, push:0(s) 3, pushfail:1");
}

TEST(TaskStatusTest, DebugModeRecordsWherePostsCameFrom) {
  utils::DebugMode = 1;
  auto e = idleEngine();
  ASSERT_FALSE(e->PostTaskFunc(Any::Int(3), [] {}));
  utils::DebugMode = 0;
  const std::string s = e->GroupStatus(Any::Int(3));
  EXPECT_NE(s.find("\nlast_push_callstack:["), std::string::npos) << s;
  EXPECT_TRUE(e->GetChannel(Any::Int(3))->entryInfo());
}

}  // namespace
