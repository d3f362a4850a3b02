// Date-times written by every codec read back as the same instants, to the
// precision the format carries: JSON and BSON milliseconds (truncated toward
// zero), MessagePack nanoseconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "value/json/reader.h"
#include "value/tree/json_date.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kDay = 86400 * int64_t{1000000000};

int64_t toMs(int64_t ns) { return ns / kMs * kMs; }
int64_t exact(int64_t ns) { return ns; }

struct Codec {
  const char* name;
  std::function<TqValuePtr(const TqValue*)> trip;  // write, then read into a new tree
  int64_t (*carried)(int64_t);                     // what the format keeps of an instant
};

TqValuePtr viaJson(const TqValue* v, bool indent) {
  std::string s;
  v->ToJson(indent, EscapeUnicode, true, s);
  auto [n, err] = NewValueFromJson(s, false, false);
  EXPECT_FALSE(err) << s;
  return n;
}

TqValuePtr viaBinary(const TqValue* v, bool bson) {
  TqValuePtr n = NewObject(false);
  Error err = bson ? n->LoadFromBson(v->ToBson(), false) : n->LoadFromMsgPack(v->ToMsgPack(), false);
  EXPECT_FALSE(err) << err.Text();
  return n;
}

const Codec kCodecs[] = {
    {"json compact", [](const TqValue* v) { return viaJson(v, false); }, toMs},
    {"json indented", [](const TqValue* v) { return viaJson(v, true); }, toMs},
    {"msgpack", [](const TqValue* v) { return viaBinary(v, false); }, exact},
    {"bson", [](const TqValue* v) { return viaBinary(v, true); }, toMs},
};

// The instants as an object member each and as an array, written and read
// back twice: both reads give what the format carries.
void expectRoundTrips(const std::vector<int64_t>& instants) {
  TqValuePtr doc = NewObject(false);
  TqValuePtr arr = doc->SetKey("all", TypeArray);
  for (size_t i = 0; i < instants.size(); ++i) {
    Time t = TimeFromUnixNano(instants[i]);
    doc->SetKeyTime("k" + std::to_string(i), t);
    arr->Append(TypeDateTime)->SetTime(t);
  }
  for (const Codec& c : kCodecs) {
    TqValuePtr once = c.trip(doc.get());
    ASSERT_TRUE(once) << c.name;
    TqValuePtr twice = c.trip(once.get());
    ASSERT_TRUE(twice) << c.name;
    for (const TqValue* back : {once.get(), twice.get()}) {
      const TqValue* all = back->ValueByName("all");
      ASSERT_TRUE(all) << c.name;
      ASSERT_EQ(all->Count(), static_cast<int64_t>(instants.size())) << c.name;
      for (size_t i = 0; i < instants.size(); ++i) {
        const int64_t want = c.carried(instants[i]);
        const auto at = static_cast<int64_t>(i);
        ASSERT_EQ(back->KeyNameByIndex(at + 1), "k" + std::to_string(i)) << c.name;
        for (const TqValue* n : {back->ValueByIndex(at + 1), all->ValueByIndex(at)}) {
          ASSERT_TRUE(n) << c.name << " " << instants[i];
          ASSERT_EQ(n->Type(), TypeDateTime) << c.name << " " << instants[i];
          EXPECT_EQ(n->GoTime().UnixNano(), want) << c.name << " " << instants[i];
        }
      }
    }
  }
}

TEST(DateRoundTrip, Instants) {
  expectRoundTrips({
      -kMs,                            // 1 ms before 1970
      0,                               // 1970-01-01
      5 * int64_t{1000000000},         // 5 s: "/Date(5000)/" read as seconds before
      11 * kDay,                       // under 10^9 ms
      12 * kDay,                       // over 10^9 ms
      999999999 * kMs,                 // the largest nine-digit count
      -15000000000 * kMs + 123 * kMs,  // 1969-07-11, with milliseconds
      -kDay * 365,                     // 1969-01-01
      INT64_MAX / kMs * kMs,           // 2262-04-11, the last whole millisecond
      INT64_MIN / kMs * kMs,           // 1677-09-21, the first whole millisecond
      1600000000123 * kMs,
  });
}

// Sub-millisecond parts, kept by MessagePack, truncated toward zero by the others.
TEST(DateRoundTrip, SubMillisecondParts) {
  expectRoundTrips({1, -1, 999999, -999999, 1500000, -1500000, INT64_MAX, INT64_MIN, 1600000000123456789});
}

TEST(DateRoundTrip, RandomInstants) {
  std::mt19937_64 rng(51);
  std::uniform_int_distribution<int64_t> any(INT64_MIN, INT64_MAX);
  std::uniform_int_distribution<int64_t> near1970(-30 * kDay, 30 * kDay);
  std::vector<int64_t> instants;
  for (int i = 0; i < 2000; ++i) {
    instants.push_back(any(rng));
    instants.push_back(near1970(rng));
    instants.push_back(near1970(rng) / kMs * kMs);
  }
  expectRoundTrips(instants);
}

}  // namespace
}  // namespace ephgate::value
