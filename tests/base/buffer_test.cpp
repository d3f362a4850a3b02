#include "base/buffer.h"

#include <gtest/gtest.h>

namespace ephgate {
namespace {

TEST(SharedBytes, CopiesShareOneImmutableBuffer) {
  SharedBytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.str(), "");
  EXPECT_TRUE(empty.view().empty());

  Bytes src{'r', 't', 'c', 'm'};
  const uint8_t* raw = src.data();
  SharedBytes a(std::move(src));
  SharedBytes b = a;
  EXPECT_EQ(a.data(), raw);  // taken over, not copied
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(b.str(), "rtcm");
  EXPECT_EQ(a.ptr().use_count(), 2);
  EXPECT_EQ(SharedBytes::Copy("rtcm"), a);
  EXPECT_NE(SharedBytes::Copy("rtcm").data(), a.data());
}

}  // namespace
}  // namespace ephgate
