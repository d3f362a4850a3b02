#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ephgate {
namespace {

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ephgate-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(IoTest, ErrorTextsNameOperationAndPath) {
  struct Case {
    const char* what;
    std::function<Error()> op;
    std::string text;
  };
  ASSERT_FALSE(WriteFile(path("exists"), std::string_view("x")));
  const std::vector<Case> cases = {
      {"open missing", [&] { return File::Open(path("no/such")).second; },
       "open " + path("no/such") + ": no such file or directory"},
      {"read missing", [&] { return ReadFile(path("none")).second; },
       "open " + path("none") + ": no such file or directory"},
      {"exclusive create",
       [&] { return File::OpenFile(path("exists"), File::OpenWrite | File::OpenCreate | File::OpenExcl).second; },
       "open " + path("exists") + ": file exists"},
      {"read a directory", [&] { return ReadFile(dir_).second; }, "read " + dir_ + ": is a directory"},
      {"write into missing dir", [&] { return WriteFile(path("no/x"), std::string_view("x")); },
       "open " + path("no/x") + ": no such file or directory"},
      {"write to read-only",
       [&] {
         auto [f, err] = File::Open(path("exists"));
         return err ? err : f->WriteString("y").second;
       },
       "write " + path("exists") + ": bad file descriptor"},
  };
  for (const auto& c : cases) {
    Error err = c.op();
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.text) << c.what;
  }
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(PathError("dial", "", ECONNREFUSED).Text(), "dial: connection refused");
}

TEST_F(IoTest, ReadToEofThenClosedFileErrors) {
  ASSERT_FALSE(WriteFile(path("f"), Bytes{'a', 'b', 'c'}));
  auto [f, err] = File::Open(path("f"));
  ASSERT_FALSE(err);
  uint8_t buf[2];
  auto [n1, e1] = f->Read(buf, 2);
  EXPECT_EQ(n1, 2u);
  EXPECT_FALSE(e1);
  auto [n2, e2] = f->Read(buf, 2);
  EXPECT_EQ(n2, 1u);
  EXPECT_FALSE(e2);
  auto [n3, e3] = f->Read(buf, 2);
  EXPECT_EQ(n3, 0u);
  EXPECT_EQ(e3, ErrEOF);  // the sentinel itself
  EXPECT_FALSE(f->Read(buf, 0).second);

  EXPECT_FALSE(f->Close());
  EXPECT_EQ(f->Close().Text(), "close " + path("f") + ": file already closed");
  EXPECT_EQ(f->Read(buf, 1).second.Text(), "read " + path("f") + ": file already closed");
  EXPECT_EQ(f->WriteString("x").second.Text(), "write " + path("f") + ": file already closed");
}

TEST_F(IoTest, CreateTruncatesAppendAppendsAndWriteFileSetsMode) {
  ASSERT_FALSE(WriteFile(path("log"), std::string_view("old content"), 0600));
  struct stat st{};
  ASSERT_EQ(stat(path("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto [f, err] = File::Create(path("log"));
    ASSERT_FALSE(err);
    EXPECT_FALSE(f->WriteString("one\n").second);
  }  // closed by the destructor
  for (const char* line : {"two\n", "three\n"}) {
    auto [f, err] = File::OpenFile(path("log"), File::OpenWrite | File::OpenAppend);
    ASSERT_FALSE(err);
    EXPECT_FALSE(f->Seek(0, 0).second);  // appends go to the end regardless
    auto [n, werr] = f->WriteString(line);
    EXPECT_EQ(n, std::string_view(line).size());
    EXPECT_FALSE(werr);
    EXPECT_FALSE(f->Sync());
    EXPECT_FALSE(f->Close());
  }
  auto [data, err] = ReadFile(path("log"));
  ASSERT_FALSE(err);
  EXPECT_EQ(str(data), "one\ntwo\nthree\n");
}

TEST_F(IoTest, ReadFileOfLargeAndProcFiles) {
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_FALSE(WriteFile(path("big"), big));
  auto [data, err] = ReadFile(path("big"));
  ASSERT_FALSE(err);
  EXPECT_EQ(data, big);
  // /proc files report size 0 but have content.
  auto [self, perr] = ReadFile("/proc/self/status");
  ASSERT_FALSE(perr);
  EXPECT_NE(str(self).find("Name:"), std::string::npos);
}

// A reader that hands out one byte per call and then fails.
struct Dribble : IReader {
  std::string data;
  size_t pos = 0;
  Error fail;
  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
    if (n == 0) return {0, {}};
    if (pos == data.size()) return {0, fail ? fail : ErrEOF};
    p[0] = uint8_t(data[pos++]);
    return {1, {}};
  }
};

TEST(Io, ReadAllAndCopyStopAtEofOrKeepTheError) {
  Dribble d;
  d.data = "hello";
  auto [all, err] = ReadAll(d);
  EXPECT_FALSE(err);
  EXPECT_EQ(str(all), "hello");

  Dribble bad;
  bad.data = "par";
  bad.fail = Error::New("connection reset");
  auto [part, perr] = ReadAll(bad);
  EXPECT_EQ(perr, bad.fail);
  EXPECT_EQ(str(part), "par");

  Dribble src;
  src.data = "copy me";
  BytesBuffer dst;
  auto [n, cerr] = Copy(dst, src);
  EXPECT_FALSE(cerr);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(dst.String(), "copy me");
}

TEST(BytesBuffer, WriteAppendsReadConsumes) {
  BytesBuffer b(std::string_view("ab"));
  b.WriteString("cd");
  b.WriteByte('e');
  EXPECT_EQ(b.Len(), 5u);
  uint8_t buf[3];
  auto [n, err] = b.Read(buf, 3);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  EXPECT_EQ(b.String(), "de");
  EXPECT_EQ(b.Bytes().size(), 2u);
  EXPECT_EQ(b.Read(buf, 3).first, 2u);
  EXPECT_FALSE(b.Read(buf, 0).second);  // nothing asked, no EOF
  EXPECT_EQ(b.Read(buf, 3), (std::pair<size_t, Error>{0, ErrEOF}));
  b.WriteString("x");
  EXPECT_EQ(b.String(), "x");
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.String(), "");
}

TEST(BytesBuffer, InterleavedUseKeepsEveryByte) {
  BytesBuffer b;
  std::string want, got;
  uint8_t chunk[3000];
  for (int round = 0; round < 20; ++round) {
    std::string piece(5000 + round, char('a' + round));
    b.WriteString(piece);
    want += piece;
    auto [n, err] = b.Read(chunk, sizeof chunk);
    ASSERT_FALSE(err);
    got.append(reinterpret_cast<char*>(chunk), n);
  }
  Bytes rest = b.Take();
  got.append(rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.Len(), 0u);
}

}  // namespace
}  // namespace ephgate
