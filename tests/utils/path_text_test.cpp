#include "utils/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ephgate::utils {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

TEST(PathText, PathBase) {
  const PathCase cases[] = {
      {"C:\\dir\\file.txt", "file.txt"},
      {"a/b/", "b"},
      {"a/b\\\\", "b"},
      {"a\\b/c", "c"},
      {"/usr/bin/prog", "prog"},
      {"file", "file"},
      {"///", "/"},
      {"\\/\\", "/"},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.want) << c.in;
    EXPECT_EQ(ExtractFileName(c.in), c.want) << c.in;
  }
}

TEST(PathText, ExtractFilePath) {
  const PathCase cases[] = {
      {"a.txt", "."},
      {"/a.txt", "/"},
      {"a/b/c.txt", "a/b"},
      {"a//b/./c/../d/x", "a/b/d"},
      {"C:\\dir\\f.txt", "C:/dir"},
      {"a/b/", "a/b"},
      {"../x", ".."},
      {"../../x", "../.."},
      {"a/../../x", ".."},
      {"/../x", "/"},
      {"./x", "."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractFilePath(c.in), c.want) << c.in;
}

TEST(PathText, Extensions) {
  struct ExtCase {
    std::string in, ext, without, name;
  } cases[] = {
      {"a.tar.gz", ".gz", "a.tar", "a.tar"},    {"/usr/bin/prog", "", "/usr/bin/prog", "prog"},
      {"/x/y.txt", ".txt", "/x/y", "y"},        {".profile", ".profile", "", ""},
      {"dir.d/file", "", "dir.d/file", "file"}, {"C:\\d\\f.txt", ".txt", "C:\\d\\f", "f"},
      {"name.", ".", "name", "name"},           {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExt(c.in), c.ext) << c.in;
    EXPECT_EQ(DeleteFileNameExt(c.in), c.without) << c.in;
    EXPECT_EQ(ExtractFileNameWithOutPathAndExt(c.in), c.name) << c.in;
  }
}

TEST(PathText, CleanPath) {
  const PathCase cases[] = {
      {"", "."},       {"/", "/"},        {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/b/..", "a"}, {"/a/../..", "/"}, {"..", ".."},         {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ephgate::utils
