#include "utils/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/panic.h"
#include "utils/program_path.h"

namespace ephgate::utils {
namespace {

using Args = std::vector<std::string>;

struct StartupCase {
  Args args;
  const char* cmd_addr;
  const char* config_file;
};

class TolerantParse : public ::testing::TestWithParam<StartupCase> {};

TEST_P(TolerantParse, ReadsWhatItCanAndNeverComplains) {
  const auto& c = GetParam();
  std::string cmd = "unset", conf = "unset";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  TryFlagParseArgs(c.args, [&](FlagSet& fs) {
    EXPECT_EQ(fs.Name(), "flag-parse");
    EXPECT_EQ(fs.Mode(), ContinueOnErrorQuiet);
    fs.StringVar(&cmd, "cmd-addr", "", "");
    fs.StringVar(&conf, "config-file", "", "");
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cmd, c.cmd_addr);
  EXPECT_EQ(conf, c.config_file);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, TolerantParse,
    ::testing::Values(StartupCase{{"-cmd-addr", ":8080", "-config-file", "plugs.json"}, ":8080", "plugs.json"},
                      StartupCase{{"-cmd-addr=:8080"}, ":8080", ""},
                      StartupCase{{"--config-file", "plugs.json"}, "", "plugs.json"},
                      StartupCase{{"--cmd-addr=", "-config-file=a=b"}, "", "a=b"},
                      StartupCase{{"-other", "-cmd-addr", ":8080"}, ":8080", ""},
                      StartupCase{{"-other=1", "-cmd-addr", ":8080"}, ":8080", ""},
                      StartupCase{{"plugs.json", "-cmd-addr", ":8080"}, "", ""},
                      StartupCase{{"--", "-cmd-addr", ":8080"}, "", ""},
                      StartupCase{{"-", "-cmd-addr", ":8080"}, "", ""}, StartupCase{{"-cmd-addr"}, "", ""},
                      StartupCase{{"---x", "-cmd-addr", ":8080"}, ":8080", ""},
                      StartupCase{{"-=x", "--=y", "-cmd-addr", ":8080"}, ":8080", ""},
                      // A value is taken whatever it looks like.
                      StartupCase{{"-cmd-addr", "-config-file", "x"}, "-config-file", ""}, StartupCase{{}, "", ""}));

TEST(FlagSetHelp, TolerantHelpPrintsUsageAndGoesOn) {
  for (const char* h : {"-h", "-help", "--help"}) {
    std::string cmd, conf;
    testing::internal::CaptureStderr();
    TryFlagParseArgs({h, "-cmd-addr", ":8080"}, [&](FlagSet& fs) {
      fs.StringVar(&cmd, "cmd-addr", "", "");
      fs.StringVar(&conf, "config-file", "", "");
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Usage of flag-parse:\n"
              "  -cmd-addr string\n"
              "    \t\n"
              "  -config-file string\n"
              "    \t\n")
        << h;
    EXPECT_EQ(cmd, ":8080") << h;
  }
}

// A kind the parser does not know.
class ListValue : public Value {
 public:
  Error Set(const std::string& s) override {
    items_.push_back(s);
    return Error();
  }
  std::string String() const override {
    std::string out;
    for (const auto& i : items_) out += (out.empty() ? "" : ",") + i;
    return out;
  }

 private:
  std::vector<std::string> items_;
};

TEST(FlagSetUsage, PrintDefaultsLayout) {
  FlagSet fs("demo", ContinueOnError);
  BytesBuffer out;
  fs.SetOutput(&out);
  bool v = false, debug = false;
  int n = 0;
  std::string name;
  Duration wait;
  uint64_t u = 9;
  double f = 0;
  fs.BoolVar(&v, "v", false, "verbose");
  fs.BoolVar(&debug, "debug", true, "debug mode");
  fs.IntVar(&n, "n", 5, "count");
  fs.StringVar(&name, "name", "x y", "a `file` to read");
  fs.DurationVar(&wait, "wait", Millisecond * 1500, "wait time\nsecond line");
  fs.Uint64Var(&u, "u", 0, "");
  fs.Float64Var(&f, "f", 0.25, "ratio");
  fs.Var(std::make_shared<ListValue>(), "z", "items");
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(name, "x y");
  EXPECT_TRUE(debug);
  fs.PrintDefaults();
  EXPECT_EQ(out.String(),
            "  -debug\n    \tdebug mode (default true)\n"
            "  -f float\n    \tratio (default 0.25)\n"
            "  -n int\n    \tcount (default 5)\n"
            "  -name file\n    \ta file to read (default \"x y\")\n"
            "  -u uint\n    \t\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \twait time\n    \tsecond line (default 1.5s)\n"
            "  -z value\n    \titems\n");

  std::vector<std::string> names;
  fs.VisitAll([&](const Flag& fl) { names.push_back(fl.Name); });
  EXPECT_EQ(names, (std::vector<std::string>{"debug", "f", "n", "name", "u", "v", "wait", "z"}));
}

TEST(FlagSetUsage, UnnamedSetAndOwnUsage) {
  FlagSet fs("", ContinueOnError);
  BytesBuffer out;
  fs.SetOutput(&out);
  int x = 0;
  fs.IntVar(&x, "x", 0, "");
  EXPECT_EQ(fs.Parse({"-h"}), ErrHelp);
  EXPECT_EQ(out.String(), "Usage:\n  -x int\n    \t\n");

  int calls = 0;
  fs.Usage = [&] { ++calls; };
  (void)fs.Parse({"-nope"});
  EXPECT_EQ(calls, 1);
}

struct ErrorCase {
  Args args;
  const char* err;
  Args left;  // what stays unconsumed
};

class ReturnMode : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReturnMode, ReportsTheErrorWithUsage) {
  const auto& c = GetParam();
  FlagSet fs("m0", ContinueOnError);
  BytesBuffer out;
  fs.SetOutput(&out);
  bool b = false;
  int n = 0;
  std::string s;
  fs.BoolVar(&b, "b", false, "");
  fs.IntVar(&n, "n", 0, "");
  fs.StringVar(&s, "s", "", "");
  const Error err = fs.Parse(c.args);
  EXPECT_EQ(err.Text(), c.err);
  EXPECT_EQ(fs.Args(), c.left);
  EXPECT_EQ(out.String(), std::string(c.err) + "\nUsage of m0:\n  -b\t\n  -n int\n    \t\n  -s string\n    \t\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ReturnMode,
    ::testing::Values(ErrorCase{{"---x", "y"}, "bad flag syntax: ---x", {"---x", "y"}},
                      ErrorCase{{"-=x"}, "bad flag syntax: -=x", {"-=x"}},
                      ErrorCase{{"-other", "y"}, "flag provided but not defined: -other", {"y"}},
                      ErrorCase{{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", {}},
                      ErrorCase{{"-n"}, "flag needs an argument: -n", {}},
                      ErrorCase{{"-n", "abc", "rest"}, "invalid value \"abc\" for flag -n: parse error", {"rest"}},
                      ErrorCase{
                          {"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range", {}}));

TEST(FlagSetParse, ValuesAndAccessors) {
  FlagSet fs("p", ContinueOnError);
  bool b = false;
  int n = 0;
  int64_t big = 0;
  unsigned u = 0;
  double f = 0;
  Duration d;
  std::string s;
  fs.BoolVar(&b, "b", false, "");
  fs.IntVar(&n, "n", 0, "");
  fs.Int64Var(&big, "big", 0, "");
  fs.UintVar(&u, "u", 0, "");
  fs.Float64Var(&f, "f", 0, "");
  fs.DurationVar(&d, "d", Duration(), "");
  fs.StringVar(&s, "s", "", "");
  EXPECT_FALSE(fs.Parsed());
  ASSERT_FALSE(fs.Parse({"-b", "-n=0x1F", "--big", "-9223372036854775808", "-u", "0b101", "-f", "2.5e3", "-d", "1h30m",
                         "-s", "", "tail", "-n", "1"}));
  EXPECT_TRUE(fs.Parsed());
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 31);
  EXPECT_EQ(big, INT64_MIN);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(f, 2500.0);
  EXPECT_EQ(d, Hour + Minute * 30);
  EXPECT_EQ(s, "");
  EXPECT_EQ(fs.NFlag(), 7);
  EXPECT_EQ(fs.NArg(), 3);
  EXPECT_EQ(fs.Arg(0), "tail");
  EXPECT_EQ(fs.Arg(3), "");
  EXPECT_EQ(fs.Arg(-1), "");

  EXPECT_FALSE(fs.Set("n", "010"));
  EXPECT_EQ(n, 8);  // a leading 0 is octal
  EXPECT_EQ(fs.Set("n", "-0x").Text(), "parse error");
  EXPECT_EQ(fs.Set("u", "-1").Text(), "parse error");
  EXPECT_EQ(fs.Set("u", "4294967296").Text(), "value out of range");
  EXPECT_EQ(fs.Set("f", "1e999").Text(), "value out of range");
  EXPECT_EQ(fs.Set("d", "soon").Text(), "parse error");
  EXPECT_EQ(fs.Set("missing", "1").Text(), "no such flag -missing");
  EXPECT_EQ(n, 8);
}

TEST(FlagSetParse, PanicModePanicsWithTheError) {
  FlagSet fs("m2", PanicOnError);
  BytesBuffer out;
  fs.SetOutput(&out);
  try {
    (void)fs.Parse({"-zzz"});
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    ASSERT_EQ(e.Value().kind(), Kind::Error);
    EXPECT_EQ(e.Value().GetError().Text(), "flag provided but not defined: -zzz");
  }
}

TEST(FlagSetParse, ExitModeEndsTheProcess) {
  EXPECT_EXIT(
      {
        FlagSet fs("m1", ExitOnError);
        (void)fs.Parse({"-zzz"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -zzz\nUsage of m1:\n");
  EXPECT_EXIT(
      {
        FlagSet fs("m1", ExitOnError);
        (void)fs.Parse({"-help"});
      },
      ::testing::ExitedWithCode(0), "Usage of m1:\n");
}

TEST(FlagSetDefine, RedefinitionPanics) {
  struct Case {
    const char* set;
    const char* msg;
  };
  for (const Case& c : {Case{"named", "named flag redefined: a"}, Case{"", "flag redefined: a"}}) {
    FlagSet fs(c.set, ContinueOnError);
    BytesBuffer out;
    fs.SetOutput(&out);
    std::string a, b;
    fs.StringVar(&a, "a", "first", "");
    try {
      fs.StringVar(&b, "a", "second", "");
      FAIL() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.Value(), Any(c.msg));
    }
    EXPECT_EQ(out.String(), std::string(c.msg) + "\n");
  }
}

TEST(FlagSetDefine, CommandLineSet) {
  FlagSet& fs = CommandLineFlagSet();
  EXPECT_EQ(&fs, &CommandLineFlagSet());
  ASSERT_FALSE(ProgramArgs().empty());
  EXPECT_EQ(fs.Name(), ProgramArgs()[0]);
  EXPECT_EQ(fs.Mode(), ExitOnError);
  EXPECT_FALSE(fs.Parsed());
  EXPECT_EQ(ErrHelp.Text(), "flag: help requested");
  EXPECT_EQ(errParse.Text(), "parse error");
  EXPECT_EQ(errRange.Text(), "value out of range");
}

}  // namespace
}  // namespace ephgate::utils
