#include "utils/bytes_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/panic.h"
#include "utils_test_util.h"

namespace ephgate::utils {
namespace {

const char kCopied[] = "utils: illegal use of non-zero BytesBuilder copied by value";

TEST(BytesBuilder, Appends) {
  BytesBuilder b;
  b.AppendLine("abc");
  EXPECT_EQ(b.String(), "abc\r\n");
  ASSERT_EQ(b.Len(), 5u);
  EXPECT_EQ(b.Bytes()[3], '\r');
  EXPECT_EQ(b.Bytes()[4], '\n');

  const uint8_t raw[] = {0, 1, 2};
  auto [n, err] = b.Write(raw, 3);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(err);
  std::tie(n, err) = b.WriteString("xy");
  EXPECT_EQ(n, 2u);
  b.AppendStr("[").AppendStr("]").AppendLine("");
  b.Appendf("%d-%s-%.2X", 7, "q", uint8_t(10));
  b.Appendf("plain%%");
  EXPECT_EQ(b.String(), std::string("abc\r\n\0\1\2xy[]\r\n7-q-0Aplain%", 26));
  EXPECT_EQ(b.Len(), 26u);
}

TEST(BytesBuilder, ServesAsAWriter) {
  BytesBuilder b;
  IWriter& w = b;
  const uint8_t raw[] = {'h', 'i'};
  w.Write(raw, 2);
  EXPECT_EQ(b.String(), "hi");
}

TEST(BytesBuilder, CopyAfterTheFirstWriteIsRefused) {
  BytesBuilder a;
  a.AppendStr("x");
  BytesBuilder copy = a;
  EXPECT_EQ(copy.String(), "x");  // reading a copy is fine
  EXPECT_EQ(test::PanicText([&] { copy.AppendStr("y"); }), kCopied);
  EXPECT_EQ(test::PanicText([&] { copy.Appendf("%d", 1); }), kCopied);
  EXPECT_EQ(test::PanicText([&] { copy.WriteString("z"); }), kCopied);
  EXPECT_EQ(copy.String(), "x") << "nothing written by the refused writes";
  a.AppendStr("y");  // the original goes on
  EXPECT_EQ(a.String(), "xy");

  BytesBuilder assigned;
  assigned = a;
  EXPECT_EQ(test::PanicText([&] { assigned.AppendLine("z"); }), kCopied);
}

TEST(BytesBuilder, CopyBeforeAnyWriteIsIndependent) {
  BytesBuilder a;
  BytesBuilder b = a;
  a.AppendStr("a");
  b.AppendStr("b");
  EXPECT_EQ(a.String(), "a");
  EXPECT_EQ(b.String(), "b");
}

TEST(BytesBuilder, MovedBuilderTakesOver) {
  BytesBuilder a;
  a.AppendStr("one");
  BytesBuilder b = std::move(a);
  b.AppendStr("two");
  EXPECT_EQ(b.String(), "onetwo");
  BytesBuilder c;
  c = std::move(b);
  c.AppendStr("!");
  EXPECT_EQ(c.String(), "onetwo!");
  EXPECT_EQ(c.TakeString(), "onetwo!");
  EXPECT_EQ(c.Len(), 0u);
  c.AppendStr("again");
  EXPECT_EQ(c.String(), "again");

  // A copy stays a copy when it is moved.
  BytesBuilder copy = c;
  BytesBuilder moved = std::move(copy);
  EXPECT_EQ(test::PanicText([&] { moved.AppendStr("x"); }), kCopied);
}

}  // namespace
}  // namespace ephgate::utils
