#include "db/datasource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace ephgate::db {
namespace {

// A driver that only counts: every handle open is one Validate, and a
// connection text holding "fail" is refused.
class CountingDriver : public sql::Driver {
 public:
  Error Validate(const std::string& conn) override {
    ++opens;
    std::lock_guard lk(mu);
    texts.push_back(conn);
    if (conn.find("fail") != std::string::npos) return Error::New("counting: refused");
    return {};
  }
  std::pair<std::unique_ptr<sql::DriverConn>, Error> Connect(const std::string&) override {
    return {nullptr, Error::New("counting: no connections")};
  }
  sql::Dialect GetDialect() const override { return sql::SQLiteDialect; }
  std::atomic<int> opens{0};
  std::mutex mu;
  std::vector<std::string> texts;
};

std::shared_ptr<CountingDriver> counting() {
  static auto d = [] {
    auto c = std::make_shared<CountingDriver>();
    EXPECT_FALSE(sql::RegisterDriver("counting", c));
    return c;
  }();
  return d;
}

// Ids of this test's own: the tables are process-wide.
std::string id(const std::string& base) {
  return base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

void registerSource(const std::string& ds, const std::string& conn) {
  RegisterDatasourceConfig({ds, conn, "counting", "mysql", "`", "`"});
}

TEST(DataSource, NotConfigured) {
  for (int i = 0; i < 2; ++i) {
    auto [db, err] = OpenDBConnEx(id("c"), id("none"), "x");
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(err.Text(), Sprintf("Datasource[%s] not config!", id("none")));
  }
}

TEST(DataSource, CachedPerConnectionIdAndName) {
  auto drv = counting();
  registerSource(id("ds"), "u:pw@unix(/s)/$dbname$?x=$dbname$");
  int before = drv->opens;
  auto [a, e1] = OpenDBConnEx(id("c1"), id("ds"), "one");
  ASSERT_FALSE(e1);
  auto [a2, e2] = OpenDBConnEx(id("c1"), id("ds"), "one");
  EXPECT_EQ(a, a2);
  EXPECT_EQ(drv->opens - before, 1) << "the second call opens nothing";
  {
    std::lock_guard lk(drv->mu);
    EXPECT_EQ(drv->texts.back(), "u:pw@unix(/s)/one?x=one");
  }
  auto cfg = GetDBConnConfig(id("c1"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->field_prefix, "`");

  auto [b, e3] = OpenDBConnEx(id("c1"), id("ds"), "two");
  EXPECT_NE(b, a);
  auto [a3, e4] = OpenDBConnEx(id("c1"), id("ds"), "one");
  EXPECT_NE(a3, a) << "a changed name opens again";
  EXPECT_EQ(drv->opens - before, 3);

  auto [other, e5] = OpenDBConnEx(id("c2"), id("ds"), "one");
  EXPECT_NE(other, a3) << "another connection id has its own handle";
  a2.reset();
  EXPECT_EQ(a.use_count(), 1) << "the cache let go of the replaced handle: its last user closes it";
}

TEST(DataSource, FailedOpensKeepTheCachedHandle) {
  auto drv = counting();
  registerSource(id("good"), "ok/$dbname$");
  registerSource(id("bad"), "fail/$dbname$");
  auto [a, e1] = OpenDBConnEx(id("c"), id("good"), "db");
  ASSERT_FALSE(e1);
  auto [x, e2] = OpenDBConnEx(id("c"), id("bad"), "db");
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(e2.Text(), "counting: refused");
  EXPECT_EQ(e2.Text().find("fail/"), std::string::npos) << "connection texts never reach errors";
  int before = drv->opens;
  EXPECT_EQ(OpenDBConnEx(id("c"), id("good"), "db").first, a);
  EXPECT_EQ(drv->opens, before);
  EXPECT_TRUE(OpenDBConnEx(id("c"), id("bad"), "db").second);
  EXPECT_EQ(drv->opens, before + 1) << "the failed ids try again";
}

TEST(DataSource, TextsAndNames) {
  auto drv = counting();
  registerSource(id("plain"), "fixed/text");
  auto [a, e1] = OpenDBConnEx(id("c"), id("plain"), "anything");
  ASSERT_FALSE(e1);
  {
    std::lock_guard lk(drv->mu);
    EXPECT_EQ(drv->texts.back(), "fixed/text");
  }
  EXPECT_FALSE(OpenDBConnEx(id("c2"), id("plain"), "").second) << "an empty name is allowed";
  for (const char* bad : {"x)/y", "a b", "db?x=1", "1db", "a'b"}) {
    auto [db, err] = OpenDBConnEx(id("c3"), id("plain"), bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(db, nullptr);
  }
  // Registering again replaces the configuration.
  registerSource(id("plain"), "second/$dbname$");
  EXPECT_FALSE(OpenDBConnEx(id("c4"), id("plain"), "n").second);
  std::lock_guard lk(drv->mu);
  EXPECT_EQ(drv->texts.back(), "second/n");
}

TEST(ConcurrencyDataSource, RacingFirstOpensOpenOnce) {
  auto drv = counting();
  registerSource(id("race"), "race/$dbname$");
  int before = drv->opens;
  constexpr int kTasks = 8;
  std::atomic<int> ready{0};
  std::vector<sql::DBPtr> got(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kTasks) std::this_thread::yield();
      got[size_t(i)] = OpenDBConnEx(id("c"), id("race"), "db").first;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(drv->opens - before, 1);
  for (const auto& d : got) EXPECT_EQ(d, got[0]);
  EXPECT_NE(got[0], nullptr);
}

}  // namespace
}  // namespace ephgate::db
