#include "utils/file_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace ephgate::utils {
namespace {

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ephgate-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    ASSERT_FALSE(WriteFile(path(name), content));
  }
  std::string read(const std::string& name) const {
    auto [b, err] = ReadFile(path(name));
    EXPECT_FALSE(err) << err.Text();
    return std::string(b.begin(), b.end());
  }
  void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }

  std::string dir_;
};

TEST_F(FileHelpers, ExistenceAndSize) {
  write("f", "hello");
  mkdir("d");
  EXPECT_TRUE(FileIsExists(path("f")));
  EXPECT_TRUE(FileIsExists(path("d")));
  EXPECT_FALSE(FileIsExists(path("missing")));
  EXPECT_FALSE(FileIsExists(path("f/child")));

  auto [ok, err] = PathExists(path("d"));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  std::tie(ok, err) = PathExists(path("missing"));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err) << "a missing path is no error";
  // Any failure other than "does not exist" is reported.
  std::tie(ok, err) = PathExists(path("f/child"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.Text(), "stat " + path("f/child") + ": not a directory");
  std::tie(ok, err) = PathExists(path(std::string(NAME_MAX + 1, 'x')));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err);

  auto [size, serr] = FileSize(path("f"));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(serr);
  std::tie(size, serr) = FileSize(path("missing"));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(serr.Text(), "stat " + path("missing") + ": no such file or directory");
}

TEST_F(FileHelpers, PathExistsReportsADirectoryWithoutSearchPermission) {
  mkdir("locked");
  write("locked/f", "x");
  ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
  const std::string target = path("locked/f");
  auto denied = [&target] {
    auto [ok, err] = PathExists(target);
    return !ok && err.Text() == "stat " + target + ": permission denied";
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(denied());
  } else {
    // Root is not stopped by permissions: look as an ordinary user.
    EXPECT_EXIT(
        {
          if (setuid(65534) != 0) std::_Exit(2);
          std::_Exit(denied() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  chmod(path("locked").c_str(), 0755);
}

TEST_F(FileHelpers, ForceCreatePath) {
  EXPECT_TRUE(ForceCreatePath(path("a/b/c")));
  struct stat st;
  ASSERT_EQ(stat(path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ForceCreatePath(path("a/b/c")));   // already there
  EXPECT_TRUE(ForceCreatePath(path("a/b/c/")));  // trailing slash
  write("file", "x");
  EXPECT_FALSE(ForceCreatePath(path("file")));      // a file in the way
  EXPECT_FALSE(ForceCreatePath(path("file/sub")));  // below a file
  EXPECT_FALSE(ForceCreatePath(""));

  std::string deep = path("deep");
  for (int i = 0; i < 100; i++) deep += "/d";
  EXPECT_TRUE(ForceCreatePath(deep));
  EXPECT_TRUE(FileIsExists(deep));
  // Names longer than the system takes.
  EXPECT_FALSE(ForceCreatePath(path("long/") + std::string(NAME_MAX + 1, 'n')));
  std::string too_long = path("x");
  while (too_long.size() <= PATH_MAX) too_long += "/abcdefgh";
  EXPECT_FALSE(ForceCreatePath(too_long));
  EXPECT_FALSE(FileIsExists(path("x")));
}

TEST_F(FileHelpers, ForceCreateFilePath) {
  EXPECT_FALSE(ForceCreateFilePath(path("x/y/app.log")));
  EXPECT_TRUE(FileIsExists(path("x/y")));
  EXPECT_FALSE(FileIsExists(path("x/y/app.log")));
  EXPECT_FALSE(ForceCreateFilePath(path("x/y/app.log")));  // exists: nothing to do
  write("plain", "x");
  Error err = ForceCreateFilePath(path("plain/sub/app.log"));
  EXPECT_EQ(err.Text(), "mkdir " + path("plain") + ": not a directory");
}

TEST_F(FileHelpers, CopyFile) {
  const std::string content(70000, 'q');
  write("src", content);
  write("dst", std::string(100000, 'z'));  // longer: must be emptied first
  auto [n, err] = CopyFile(path("src"), path("dst"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 70000);
  EXPECT_EQ(read("dst"), content);

  std::tie(n, err) = CopyFile(path("missing"), path("dst2"));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_FALSE(FileIsExists(path("dst2")));

  std::tie(n, err) = CopyFile(path("src"), path("nodir/dst"));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
}

TEST_F(FileHelpers, CopyFileOntoItselfLosesNothing) {
  write("src", "precious");
  ASSERT_EQ(link(path("src").c_str(), path("hard").c_str()), 0);
  for (const std::string& dst : {path("src"), dir_ + "/./src", path("hard")}) {
    auto [n, err] = CopyFile(path("src"), dst);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(err) << dst;
    EXPECT_EQ(read("src"), "precious") << dst;
  }
}

// Hands out its data in pieces of a fixed size, then an optional error.
class PieceReader : public IReader {
 public:
  PieceReader(std::string data, size_t piece, Error end = ErrEOF, bool eof_with_data = false)
      : data_(std::move(data)), piece_(piece), end_(std::move(end)), eof_with_data_(eof_with_data) {}
  std::pair<size_t, Error> Read(uint8_t* p, size_t n) override {
    const size_t k = std::min({n, piece_, data_.size() - off_});
    std::copy(data_.begin() + off_, data_.begin() + off_ + k, p);
    off_ += k;
    if (off_ == data_.size() && (k == 0 || eof_with_data_)) return {k, end_};
    return {k, Error()};
  }

 private:
  std::string data_;
  size_t off_ = 0, piece_;
  Error end_;
  bool eof_with_data_;
};

TEST_F(FileHelpers, NewFileFromReader) {
  std::string data;
  for (int i = 0; i < 3000; i++) data.push_back(char('a' + i % 26));
  for (size_t piece : {size_t(1), size_t(700), size_t(1024), size_t(5000)}) {
    PieceReader r(data, piece);
    auto [n, err] = NewFileFromReader(path("out"), r);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, 3000);
    EXPECT_EQ(read("out"), data) << piece;
  }
  // Bytes that come together with the end are kept.
  PieceReader last(data, 5000, ErrEOF, true);
  auto [n, err] = NewFileFromReader(path("out"), last);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3000);
  EXPECT_EQ(read("out"), data);
}

TEST_F(FileHelpers, NewFileFromReaderReturnsTheReadErrorWithTheTotal) {
  const Error broken = Error::New("broken pipe");
  PieceReader r(std::string(2500, 'x'), 1000, broken);
  auto [n, err] = NewFileFromReader(path("out"), r);
  EXPECT_EQ(err, broken);
  EXPECT_EQ(n, 2500);
  EXPECT_EQ(read("out"), std::string(2500, 'x'));

  PieceReader r2("abc", 10);
  std::tie(n, err) = NewFileFromReader(path("no/such/dir"), r2);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
}

std::vector<std::string> lines(IReader& r, int64_t* count = nullptr, Error* err = nullptr, int64_t stop_at = -1) {
  std::vector<std::string> got;
  auto [n, e] = ReadPerLine(r, [&](int64_t i, std::string_view line) {
    EXPECT_EQ(i, int64_t(got.size()));
    got.emplace_back(line);
    return i != stop_at;
  });
  if (count) *count = n;
  if (err) *err = e;
  return got;
}

TEST(ReadPerLine, Lines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\rb\r\n", {"a\rb"}},
      {"end\r", {"end\r"}},
      {"x\r\n\r\ny", {"x", "", "y"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
      PieceReader r(c.in, piece);
      int64_t n = -1;
      Error err;
      EXPECT_EQ(lines(r, &n, &err), c.want) << c.in << " piece " << piece;
      EXPECT_EQ(n, int64_t(c.want.size()));
      EXPECT_FALSE(err);
    }
  }
}

TEST(ReadPerLine, StopsWhenTheCallbackSaysSo) {
  PieceReader r("a\nb\nc\n", 100);
  int64_t n = -1;
  EXPECT_EQ(lines(r, &n, nullptr, 0), std::vector<std::string>{"a"});
  EXPECT_EQ(n, 0);
  PieceReader r2("a\nb\nc\n", 100);
  EXPECT_EQ(lines(r2, &n, nullptr, 1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n, 1);
}

TEST(ReadPerLine, LongLinesComeInPiecesOfTheBuffer) {
  const std::string big(10000, 'L');
  PieceReader r(big + "\nshort\n", 777);
  int64_t n = 0;
  auto got = lines(r, &n);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].size(), 4096u);
  EXPECT_EQ(got[1].size(), 4096u);
  EXPECT_EQ(got[0] + got[1] + got[2], big);
  EXPECT_EQ(got[3], "short");
  EXPECT_EQ(n, 4);

  // A "\r\n" that straddles the end of the buffer is still a line end.
  PieceReader r2(std::string(4095, 'x') + "\r\ny", 4096);
  got = lines(r2, &n);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), std::string(4095, 'x'));
  EXPECT_EQ(got.back(), "y");
  for (const auto& g : got) EXPECT_EQ(g.find('\r'), std::string::npos);
}

TEST(ReadPerLine, ReadErrorEndsAfterTheLinesReadSoFar) {
  const Error broken = Error::New("connection reset");
  PieceReader r("a\nb", 100, broken);
  int64_t n = -1;
  Error err;
  EXPECT_EQ(lines(r, &n, &err), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err, broken);
}

TEST(ReadPerLine, UsesABufferedReaderDirectlyWithoutLosingItsBytes) {
  for (size_t size : {size_t(16), size_t(8192)}) {
    PieceReader src("0123456789\nsecond\n", 5);
    BufReader br(src, size);
    uint8_t two[2];
    ASSERT_EQ(br.Read(two, 2).first, 2u);
    EXPECT_EQ(lines(br), (std::vector<std::string>{"23456789", "second"})) << size;
  }
}

TEST_F(FileHelpers, NewFileNameIfExistsThenIncSN) {
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(path("a.txt")), path("a.txt"));
  write("a.txt", "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(path("a.txt")), path("a.1.txt"));
  write("a.1.txt", "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(path("a.txt")), path("a.2.txt"));
  write("x", "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(path("x")), path("x.1"));
  write("t.tar.gz", "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(path("t.tar.gz")), path("t.tar.1.gz"));

  // Without a directory the name goes to ".".
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string got = NewFileNameIfExistsThenIncSN("a.txt");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(got, "./a.2.txt");
}

TEST_F(FileHelpers, CheckRotateFileOfAMissingPathDoesNothing) {
  write("app.log.1", "old");
  EXPECT_FALSE(CheckRotateFile(path("app.log")));
  EXPECT_EQ(read("app.log.1"), "old");
  EXPECT_FALSE(FileIsExists(path("app.log.2")));
}

TEST_F(FileHelpers, CheckRotateFileShiftsTheNumberedCopies) {
  write("app.log", "live");
  write("app.log.1", "one");
  write("app.log.3", "three");
  write("app.log.99", "ninety-nine");
  write("app.log.100", "dropped");
  EXPECT_FALSE(CheckRotateFile(path("app.log")));
  EXPECT_FALSE(FileIsExists(path("app.log")));
  EXPECT_EQ(read("app.log.1"), "live");
  EXPECT_EQ(read("app.log.2"), "one");
  EXPECT_FALSE(FileIsExists(path("app.log.3")));
  EXPECT_EQ(read("app.log.4"), "three");
  EXPECT_EQ(read("app.log.100"), "ninety-nine");
  EXPECT_FALSE(FileIsExists(path("app.log.101")));
}

TEST_F(FileHelpers, CheckRotateFileReportsFailedRenames) {
  // f.2 is a dangling link, so it does not count as present and stays; the
  // non-empty directory f.1 cannot replace it, and then f cannot replace f.1.
  write("f", "live");
  mkdir("f.1");
  write("f.1/keep", "1");
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("f.2").c_str()), 0);
  ::testing::internal::CaptureStderr();
  Error err = CheckRotateFile(path("f"));
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("]CheckRotateFile, errcnt:1, last err:rename " + path("f.1") + " " + path("f.2") +
                         ": not a directory\r\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.substr(0, 1), "[");
  EXPECT_EQ(err.Text(), "CheckRotateFile Rename: rename " + path("f") + " " + path("f.1") + ": is a directory\n");
  EXPECT_EQ(read("f"), "live");
  EXPECT_EQ(read("f.1/keep"), "1");
}

TEST_F(FileHelpers, RedirectStderr) {
  const std::string target = path("stderr.txt");
  EXPECT_EXIT(
      {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
        if (fd < 0) std::_Exit(3);
        RedirectStderr(fd);
        std::fputs("to the file", stderr);
        std::fflush(stderr);
        std::_Exit((::fcntl(2, F_GETFL) & O_NONBLOCK) ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read("stderr.txt"), "to the file");
}

TEST(RedirectStderrDeath, FailureEndsTheProcess) {
  EXPECT_EXIT(RedirectStderr(-1), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Failed to redirect stderr to file: bad file descriptor");
}

TEST(HumanFilesize, Units) {
  const uint64_t KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1024 B"},  // 1024 / 1024 is not greater than 1
      {1025, "1.00 KB "},
      {1536, "1.50 KB "},
      {MB, "1024.00 KB "},
      {GB, "1024.00 MB "},
      {3 * GB, "3.00 GB "},
      {TB + TB / 2, "1.50 TB "},
      {UINT64_MAX, "16777216.00 TB "},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanFilesizeU(c.n), c.want) << c.n;
  EXPECT_EQ(HumanFilesize(1536), "1.50 KB ");
  EXPECT_EQ(HumanFilesize(-1), "16777216.00 TB ");  // taken as unsigned
}

}  // namespace
}  // namespace ephgate::utils
