#include "db/sql_value.h"

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "tasks/capture_fd.h"

namespace ephgate::db {
namespace {

SqlValue V(Any a) { return SqlValue(std::move(a)); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Time kDef = Time::Date(2000, 1, 2, 3, 4, 5, 0, Local());

// One row per cell kind, one column per conversion (defaults: "d", -9, -1.5, true).
TEST(SqlValue, ConversionMatrix) {
  struct Case {
    const char* what;
    Any cell;
    std::string asString;
    int64_t asInt64;
    double asFloat64;
    bool asBool;
    bool refusedInt, refusedFloat, refusedBool;
  };
  const Time t = Time::Date(1970, 1, 1, 1, 0, 1, 0, Local());  // 1 s after the epoch in Berlin
  const Case cases[] = {
      {"null", Any(), "d", -9, -1.5, true, false, false, false},
      {"byte 0", Any(Bytes{0}), "false", -9, -1.5, false, false, false, false},
      {"byte 1", Any(Bytes{1}), "true", -9, -1.5, true, false, false, false},
      {"char one", Any(Bytes{'1'}), "1", 1, 1.0, true, false, false, false},
      {"char zero", Any(Bytes{'0'}), "0", 0, 0.0, false, false, false, false},
      {"bytes text", Any(Bytes{'1', '2'}), "12", 12, 12.0, false, false, false, false},
      {"bad bytes", Any(Bytes{'x'}), "x", -9, -1.5, false, false, false, false},
      {"text number", Any("42"), "42", 42, 42.0, false, false, false, false},
      {"text float", Any("2.5"), "2.5", -9, 2.5, false, false, false, false},
      {"text yes", Any("yes"), "yes", -9, -1.5, true, false, false, false},
      {"text 是", Any("是"), "是", -9, -1.5, true, false, false, false},
      {"empty text", Any(""), "", -9, -1.5, true, false, false, false},
      {"digits then a letter", Any("12a"), "12a", -9, -1.5, false, false, false, false},
      {"beyond int64", Any("9223372036854775808"), "9223372036854775808", -9, 9223372036854775808.0, false, false,
       false, false},
      {"int64", Any::Int64(7), "7", 7, 7.0, true, false, false, false},
      {"int8 zero", Any::Int8(0), "0", 0, 0.0, false, false, false, false},
      {"minus one", Any::Int64(-1), "-1", -1, -1.0, false, false, false, false},
      {"two", Any::Int32(2), "2", 2, 2.0, true, false, false, false},
      {"uint 0", Any::Uint64(0), "0", -9, -1.5, false, true, true, false},
      {"uint 7", Any::Uint8(7), "7", -9, -1.5, true, true, true, false},
      {"float64", Any::Float64(1e6), "1e+06", -9, 1e6, true, true, false, true},
      {"float32", Any::Float32(0.5f), "0.5", -9, 0.5, true, true, false, true},
      {"bool", Any(true), "true", -9, -1.5, true, true, true, true},
      {"time", Any(t), "1970-01-01 01:00:01 +0100 CET", 1000000000, -1.5, false, false, true, false},
      {"zero time", Any(Time()), "0001-01-01 00:00:00 +0000 UTC", Time().UnixNano(), -1.5, true, false, true, false},
  };
  for (const auto& c : cases) {
    SqlValue v = V(c.cell);
    testutil::CaptureFd err(2);
    EXPECT_EQ(v.AsString("d"), c.asString) << c.what;
    EXPECT_EQ(testutil::CountOf(err.Text(), "UNKONW:"), 0) << c.what;
    EXPECT_EQ(v.AsInt64(-9), c.asInt64) << c.what;
    EXPECT_EQ(testutil::CountOf(err.Text(), "UNKONW:"), c.refusedInt ? 1 : 0) << c.what;
    EXPECT_EQ(v.AsFloat64(-1.5), c.asFloat64) << c.what;
    EXPECT_EQ(testutil::CountOf(err.Text(), "UNKONW:"), (c.refusedInt ? 1 : 0) + (c.refusedFloat ? 1 : 0)) << c.what;
    EXPECT_EQ(v.AsBool(true), c.asBool) << c.what;
    EXPECT_EQ(testutil::CountOf(err.Text(), "UNKONW:"),
              (c.refusedInt ? 1 : 0) + (c.refusedFloat ? 1 : 0) + (c.refusedBool ? 1 : 0))
        << c.what;
    if (c.refusedBool) {
      EXPECT_NE(err.Text().find("UNKONW:" + c.cell.TypeName()), std::string::npos) << err.Text();
    }
  }
}

TEST(SqlValue, VarDateTimeBytesAndNarrowing) {
  EXPECT_EQ(V(Any(Bytes{1})).AsVar(Any("d")), Any(true));
  EXPECT_EQ(V(Any(Bytes{0})).AsVar(Any("d")), Any(false));
  EXPECT_EQ(V(Any(Bytes{'a', 'b'})).AsVar(Any("d")), Any("ab"));
  EXPECT_EQ(V(Any()).AsVar(Any("d")), Any("d"));
  EXPECT_EQ(V(Any::Uint8(3)).AsVar(Any()), Any::Uint8(3));

  EXPECT_EQ(V(Any("2024-03-05")).AsDateTime(kDef), Time::Date(2024, 3, 5, 0, 0, 0, 0, Local()));
  EXPECT_EQ(V(Any("not a date")).AsDateTime(kDef), kDef);
  EXPECT_EQ(V(Any(Bytes{'2', '0'})).AsDateTime(kDef), kDef);
  EXPECT_EQ(V(Any::Int64(5)).AsDateTime(kDef), kDef);
  EXPECT_EQ(V(Any(kDef)).AsDateTime(Time()), kDef);

  EXPECT_EQ(V(Any()).AsBytes(), Bytes());
  EXPECT_EQ(V(Any("ab")).AsBytes(), (Bytes{'a', 'b'}));
  EXPECT_EQ(V(Any(kDef)).AsBytes(), B("2000-01-02 03:04:05"));
  EXPECT_EQ(V(Any(Time())).AsBytes(), Bytes());
  EXPECT_EQ(V(Any::Float64(2.5)).AsBytes(), B("2.500000"));
  EXPECT_EQ(V(Any::Uint64(5)).AsBytes(), Bytes());

  EXPECT_EQ(V(Any::Int64(300)).AsByte(0), 44);
  EXPECT_EQ(V(Any::Int64((int64_t(1) << 32) + 1)).AsInt32(0), 1);
  EXPECT_EQ(V(Any::Int64(5)).AsInt(0), 5);
  EXPECT_FLOAT_EQ(V(Any("0.25")).AsFloat32(0), 0.25f);
}

struct Person {
  int64_t id = -1;
  std::string name = "unset";
  int32_t age = -1;  // 32-bit signed: not copied
  uint32_t score = 0;
  int16_t level = 0;
  double weight = 0;
  Time born;
  bool active = false;  // not copied
};

}  // namespace
}  // namespace ephgate::db

template <>
const ephgate::RecordDesc& ephgate::DescribeRecord<ephgate::db::Person>() {
  using ephgate::db::Person;
  static const RecordDesc d = RecordDesc::For<Person>("Person")
                                  .Field("Id", &Person::id, R"(id:"pid")")
                                  .Field("Name", &Person::name, R"(field:"full_name" id:"nm")")
                                  .Field("Age", &Person::age)
                                  .Field("Score", &Person::score)
                                  .Field("Level", &Person::level)
                                  .Field("Weight", &Person::weight)
                                  .Field("Born", &Person::born)
                                  .Field("Active", &Person::active);
  return d;
}

namespace ephgate::db {
namespace {

TEST(AssignObjFromRec, CopiesByColumnName) {
  const std::vector<std::string> cols = {"Name",  "full_name", "pid",  "Age",   "Score",
                                         "Level", "Weight",    "Born", "Active"};
  const SqlRow row = {V(Any("own name")),
                      V(Any("tagged")),
                      V(Any::Int64(7)),
                      V(Any::Int64(40)),
                      V(Any::Int64(4294967297LL)),
                      V(Any("12")),
                      V(Any("2.5")),
                      V(Any("2024-03-05 07:08:09")),
                      V(Any::Int64(1))};
  Person p;
  testutil::CaptureFd err(2);
  EXPECT_FALSE(AssignObjFromRec(&p, row, cols));
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.name, "tagged") << "the field tag wins over the field's own name";
  EXPECT_EQ(p.age, -1);
  EXPECT_EQ(p.score, 1u);
  EXPECT_EQ(p.level, 12);
  EXPECT_EQ(p.weight, 2.5);
  EXPECT_EQ(p.born, Time::Date(2024, 3, 5, 7, 8, 9, 0, Local()));
  EXPECT_FALSE(p.active);
  EXPECT_EQ(testutil::CountOf(err.Text(), "unkown type:int32"), 1) << err.Text();
  EXPECT_EQ(testutil::CountOf(err.Text(), "unkown type:bool"), 1) << err.Text();
  EXPECT_EQ(testutil::CountOf(err.Text(), "unkown type:"), 2) << err.Text();
}

TEST(AssignObjFromRec, ShortRowsAndNonRecords) {
  Person p;
  EXPECT_FALSE(AssignObjFromRec(&p, {V(Any::Int64(3))}, {"pid", "full_name"}));
  EXPECT_EQ(p.id, 3);
  EXPECT_EQ(p.name, "unset") << "the missing cell leaves the field alone";
  EXPECT_EQ(AssignObjFromRec(static_cast<Person*>(nullptr), {}, {}).Text(), "obj必须为结构体指针");
  EXPECT_EQ(AssignObjFromRec(Any::Int(3), {}, {}).Text(), "obj必须为结构体指针");
  Any boxed = BoxRecord(Person{});
  EXPECT_FALSE(AssignObjFromRec(boxed, {V(Any::Int64(9))}, {"pid"}));
  EXPECT_EQ(RecordOf(boxed).As<Person>()->id, 9);
}

}  // namespace
}  // namespace ephgate::db
