#include "utils/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/record.h"

namespace ephgate::utils {
namespace {

struct CacheRow {
  int64_t id = 0;
  std::string name;
  bool loaded = false;
  std::string note;
  Time at;
};

}  // namespace
}  // namespace ephgate::utils

namespace ephgate {
template <>
const RecordDesc& DescribeRecord<utils::CacheRow>() {
  static const RecordDesc d = RecordDesc::For<utils::CacheRow>("CacheRow")
                                  .Field("Id", &utils::CacheRow::id, R"(db:"id")")
                                  .Field("Name", &utils::CacheRow::name, R"(db:"name" type:"")")
                                  .Field("Loaded", &utils::CacheRow::loaded, R"(type:"loadflag")")
                                  .Field("Note", &utils::CacheRow::note, R"(type:"other")")
                                  .Field("At", &utils::CacheRow::at, R"(db:"at")");
  return d;
}
}  // namespace ephgate

namespace ephgate::utils {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Convert, GetInt32Value) {
  const Time t = Time::Unix(1700000000, 5);
  const struct {
    const char* name;
    Any v;
    int32_t want;
  } cases[] = {
      {"float 2.5", Any(2.5), 3},
      {"float -2.5", Any(-2.5), -3},
      {"float32 1.4", Any(1.4f), 1},
      {"text 6.5", Any("6.5"), 7},
      {"text abc", Any("abc"), 99},
      {"text with a blank", Any(" 1"), 99},
      {"nil", Any(), 0},
      {"uint32 max", Any::Uint32(UINT32_MAX), 0},
      {"uint32 5", Any::Uint32(5), 5},
      {"int64 2^32+1", Any::Int64((int64_t(1) << 32) + 1), 1},
      {"int 2^31", Any::Int(int64_t(1) << 31), INT32_MIN},
      {"uint64 max", Any::Uint64(UINT64_MAX), -1},
      {"uint 7", Any::Uint(7), 7},
      {"int8 -5", Any::Int8(-5), -5},
      {"int16 -300", Any::Int16(-300), -300},
      {"uint8 200", Any::Uint8(200), 200},
      {"uint16 65535", Any::Uint16(65535), 65535},
      {"int32 min", Any::Int32(INT32_MIN), INT32_MIN},
      {"true", Any(true), 1},
      {"false", Any(false), 0},
      {"time", Any(t), 1700000000},
      {"duration", Any(Second), 0},
      {"list", Any(AnyList{Any(1)}), 0},
      // Out of range and not-a-number have a defined result.
      {"float 1e20", Any(1e20), INT32_MAX},
      {"float -1e20", Any(-1e20), INT32_MIN},
      {"float inf", Any(kInf), INT32_MAX},
      {"float nan", Any(kNaN), 0},
      {"text 1e20", Any("1e20"), INT32_MAX},
      {"text nan", Any("nan"), 0},
      {"text 1e400", Any("1e400"), 99},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt32Value(c.v, 99), c.want) << c.name;
}

TEST(Convert, GetInt64Value) {
  const Time t = Time::Unix(1700000000, 5);
  const struct {
    const char* name;
    Any v;
    int64_t want;
  } cases[] = {
      {"int64 2^32+1", Any::Int64((int64_t(1) << 32) + 1), (int64_t(1) << 32) + 1},
      {"uint64 max", Any::Uint64(UINT64_MAX), -1},
      {"uint32 max", Any::Uint32(UINT32_MAX), int64_t(UINT32_MAX)},
      {"int32 -1", Any::Int32(-1), -1},
      {"float -2.5", Any(-2.5), -3},
      {"text 6.5", Any("6.5"), 7},
      {"text abc", Any("abc"), 99},
      {"nil", Any(), 0},
      {"time", Any(t), 1700000000000000005},
      {"bool", Any(true), 1},
      {"float 1e30", Any(1e30), INT64_MAX},
      {"float -1e30", Any(-1e30), INT64_MIN},
      {"float 2^63", Any(9223372036854775808.0), INT64_MAX},
      {"float nan", Any(kNaN), 0},
      {"float -inf", Any(-kInf), INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt64Value(c.v, 99), c.want) << c.name;
}

TEST(Convert, GetFloat64Value) {
  const struct {
    const char* name;
    Any v;
    double want;
  } cases[] = {
      {"uint8 7", Any::Uint8(7), -1},
      {"text 1e3", Any("1e3"), 1000},
      {"text x", Any("x"), -1},
      {"float32", Any(0.5f), 0.5},
      {"float64", Any(2.25), 2.25},
      {"int", Any(3), 3},
      {"int8", Any::Int8(-3), -3},
      {"int64", Any::Int64(1LL << 40), double(1LL << 40)},
      {"bool", Any(true), -1},
      {"nil", Any(), -1},
      {"time", Any(Time::Unix(5, 0)), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFloat64Value(c.v, -1), c.want) << c.name;
}

TEST(Convert, GetStrValue) {
  const struct {
    const char* name;
    Any v;
    std::string want;
  } cases[] = {
      {"text", Any("abc"), "abc"},
      {"bytes", Any(Bytes{'h', 'i'}), "hi"},
      {"int", Any(-12), "-12"},
      {"int8", Any::Int8(-5), "-5"},
      {"int64", Any::Int64(INT64_MIN), "-9223372036854775808"},
      {"float 1.5", Any(1.5), "1.500000"},
      {"float32 0.1", Any(0.1f), "0.100000"},
      {"time", Any(Time::Date(2024, 3, 5, 7, 8, 9, 0, Local())), "2024-03-05 07:08:09"},
      {"zero time", Any(Time()), ""},
      {"true", Any(true), "def"},
      {"uint", Any::Uint(5), "def"},
      {"nil", Any(), "def"},
      {"list", Any(AnyList{}), "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetStrValue(c.v, "def"), c.want) << c.name;
}

TEST(Convert, MakeVarsAndVarList) {
  const AnyList l = MakeVars(1, "a", 2.5);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], Any(1));
  EXPECT_EQ(l[1], Any("a"));
  EXPECT_TRUE(MakeVars().empty());

  auto vl = NewVarList();
  EXPECT_TRUE(vl->lst.empty());
  EXPECT_TRUE(vl->GetValueCycle(3).IsNil());  // an empty list has no entry
  std::vector<int64_t> calls;
  vl->RandVars(3, [&](int64_t i) {
      calls.push_back(i);
      return Any("t" + std::to_string(i));
    }).RandVars(3, [](int64_t i) { return Any("topic" + std::to_string(i)); });
  EXPECT_EQ(calls, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(vl->GetValueCycle(7), Any("topic1"));
  EXPECT_EQ(vl->GetValueCycle(0), Any("topic0"));
  EXPECT_EQ(vl->GetValueCycle(-1), Any("topic2"));
  vl->RandVars(0, [](int64_t) { return Any(1); });
  EXPECT_TRUE(vl->lst.empty());
}

TEST(Convert, FieldNameByTag) {
  CacheRow row;
  EXPECT_EQ(GetObjectFieldNameByTag(&row, "type", {"loadflag"}), "Loaded");
  // An empty annotation never matches, not even an empty text in the list.
  EXPECT_EQ(GetObjectFieldNameByTag(&row, "type", {"", "other"}), "Note");
  EXPECT_EQ(GetObjectFieldNameByTag(&row, "type", {""}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(&row, "db", {"at", "name"}), "Name");  // declaration order
  EXPECT_EQ(GetObjectFieldNameByTag(&row, "type", {"LoadFlag"}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(static_cast<CacheRow*>(nullptr), "type", {"loadflag"}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(Any(5), "type", {"loadflag"}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(BoxRecord(row), "type", {"loadflag"}), "Loaded");
}

TEST(Convert, GetAndSetFields) {
  CacheRow row;
  row.name = "n1";
  EXPECT_EQ(GetObjectVal(&row, "Name", Any("def")), Any("n1"));
  EXPECT_EQ(GetObjectVal(&row, "name", Any("def")), Any("def"));  // exact names only
  EXPECT_EQ(GetObjectVal(Any(1), "Name", Any("def")), Any("def"));

  EXPECT_FALSE(SetObjectVal(&row, "Loaded", Any(true)));
  EXPECT_TRUE(row.loaded);
  EXPECT_FALSE(SetObjectVal(RecordRef::Of(row), "Id", Any::Int64(42)));
  EXPECT_EQ(row.id, 42);

  Error e = SetObjectVal(&row, "Nope", Any(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "obj找不对对应的字段[Nope]");

  // Not a reference to a record: a value of another kind, nothing, a null pointer.
  for (const Any& notRef : {Any(5), Any(), Any("CacheRow"), Any(std::make_shared<Object>())}) {
    Error e2 = SetObjectVal(notRef, "Id", Any::Int64(1));
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2.Text(), "obj必须为结构体指针");
  }
  EXPECT_EQ(SetObjectVal(static_cast<CacheRow*>(nullptr), "Id", Any::Int64(1)).Text(), "obj必须为结构体指针");

  // A value the field cannot hold is refused and leaves the field as it was.
  Error e3 = SetObjectVal(&row, "Id", Any("x"));
  EXPECT_TRUE(e3);
  EXPECT_EQ(row.id, 42);

  // A record object inside an Any is reached by reference.
  Any boxed = BoxRecord(row);
  EXPECT_FALSE(SetObjectVal(boxed, "Note", Any("changed")));
  EXPECT_EQ(GetObjectVal(boxed, "Note", Any()), Any("changed"));
  EXPECT_EQ(row.note, "");
}

TEST(Convert, TimeFieldsAreRecognised) {
  const RecordDesc& d = DescribeRecord<CacheRow>();
  EXPECT_TRUE(IsTimeType(d.Find("At")->Type()));
  EXPECT_FALSE(IsTimeType(d.Find("Id")->Type()));
}

}  // namespace
}  // namespace ephgate::utils
