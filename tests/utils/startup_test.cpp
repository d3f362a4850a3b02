#include "utils/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "utils/file_path.h"

namespace ephgate::utils {
namespace {

TEST(StartupValues, Fixed) {
  EXPECT_EQ(LogDir(), "log/");
  EXPECT_EQ(PathSeparator, "/");
  EXPECT_EQ(ZeroDuration, Duration(0));
  EXPECT_EQ(ShellPath(), FileIsExists("/bin/bash") ? "/bin/bash" : "/bin/sh");
  EXPECT_EQ(&LogDir(), &LogDir());  // made once
}

TEST(StartupValues, AppStartTimeIsTheLocalStartTime) {
  const Time& t = AppStartTime();
  EXPECT_FALSE(t.IsZero());
  EXPECT_FALSE(t.After(Now()));
  EXPECT_LT(Now().Sub(t), Hour);
  EXPECT_EQ(t.Location(), Local());
  EXPECT_TRUE(AppStartTime() == t);  // the same on every read
}

TEST(MachineId, DigestOfTheHostName) {
  EXPECT_EQ(MachineIdOfHost("localhost"), (MachineIdBytes{0x42, 0x1a, 0xa9}));
  EXPECT_EQ(MachineIdOfHost(""), (MachineIdBytes{0xd4, 0x1d, 0x8c}));
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The same host gives the same id on every start.
  EXPECT_EQ(MachineId(), MachineIdOfHost(host));
  EXPECT_EQ(readMachineId(), MachineId());
}

TEST(TypeFactory, RegisterAndLookUp) {
  auto f = NewTypeFactory();
  EXPECT_EQ(f->Len(), 0u);
  EXPECT_FALSE(f->Lookup("int").second);
  f->Register("int", Any(0));
  f->Register("text", Any("sample"));
  f->Register("int", Any::Int64(0));  // replaces
  auto [v, ok] = f->Lookup("int");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.kind(), Kind::Int64);
  EXPECT_EQ(f->Len(), 2u);
  EXPECT_EQ(&DefaultTypeFactory(), &DefaultTypeFactory());
}

TEST(TypeFactory, ConcurrentUse) {
  TypeFactory f;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&f, t] {
      for (int i = 0; i < 200; i++) {
        f.Register(std::to_string(t * 1000 + i), Any(i));
        f.Lookup(std::to_string(i));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.Len(), 800u);
}

}  // namespace
}  // namespace ephgate::utils
