#include "base/any.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/panic.h"

namespace ephgate {
namespace {

struct Thing : Object {};

struct EqCase {
  const char* what;
  Any a;
  Any b;
  bool equal;
};

std::vector<EqCase> eqCases() {
  const double nan = std::nan("");
  auto obj = std::make_shared<Thing>();
  Error err = Error::New("x");
  Any fn{AnyFunc([](const AnyList&) { return Any(); })};
  Time t = Time::Unix(1700000000, 5);
  AnyMap m1;
  m1.emplace(Any("a"), Any(1));
  m1.emplace(Any("b"), Any(AnyList{Any::Int32(2)}));
  AnyMap m2;  // same entries, other insertion order
  m2.emplace(Any("b"), Any(AnyList{Any::Int32(2)}));
  m2.emplace(Any("a"), Any(1));
  AnyMap m3 = m1;
  m3[Any("b")] = Any(AnyList{Any::Int64(2)});
  return {
      {"text 1 vs int 1", Any("1"), Any(1), false},
      {"int32 1 vs int64 1", Any::Int32(1), Any::Int64(1), false},
      {"int vs int32", Any(1), Any::Int32(1), false},
      {"int vs Int factory", Any(1), Any::Int(1), true},
      {"int64_t is int64", Any(int64_t(7)), Any::Int64(7), true},
      {"uint8 vs int8", Any::Uint8(1), Any::Int8(1), false},
      {"uint vs uint32", Any(1u), Any::Uint32(1), false},
      {"float32 vs float64", Any::Float32(1.5f), Any::Float64(1.5), false},
      {"float32 vs float32", Any(1.5f), Any::Float32(1.5f), true},
      {"NaN vs NaN", Any(nan), Any(nan), false},
      {"+0 vs -0", Any(0.0), Any(-0.0), true},
      {"nil vs nil", Any(), Any(nullptr), true},
      {"nil vs false", Any(), Any(false), false},
      {"bytes vs text", Any(Bytes{'a'}), Any("a"), false},
      {"bytes by value", Any(Bytes{1, 2}), Any(Bytes{1, 2}), true},
      {"list deep equal", Any(AnyList{Any(1), Any("a"), Any(AnyList{Any(2.0)})}),
       Any(AnyList{Any(1), Any("a"), Any(AnyList{Any(2.0)})}), true},
      {"list inner kind differs", Any(AnyList{Any(AnyList{Any(2)})}), Any(AnyList{Any(AnyList{Any::Int64(2)})}), false},
      {"list length differs", Any(AnyList{Any(1)}), Any(AnyList{Any(1), Any(1)}), false},
      {"map order-independent", Any(m1), Any(m2), true},
      {"map inner kind differs", Any(m1), Any(m3), false},
      {"empty list vs empty map", Any(AnyList{}), Any(AnyMap{}), false},
      {"same object", Any(obj), Any(obj), true},
      {"two objects", Any(std::make_shared<Thing>()), Any(std::make_shared<Thing>()), false},
      {"same error", Any(err), Any(err), true},
      {"errors with one text", Any(Error::New("x")), Any(Error::New("x")), false},
      {"same func", fn, fn, true},
      {"time in another zone", Any(t), Any(t.In(UTC())), true},
      {"durations", Any(Duration(5)), Any(Duration(5)), true},
      {"duration vs int64", Any(Duration(5)), Any::Int64(5), false},
  };
}

TEST(Any, EqualityAndHashAgree) {
  for (const auto& c : eqCases()) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(c.a.Hash(), c.b.Hash()) << c.what;
    }
  }
}

TEST(Any, KeysOfAnUnorderedMap) {
  std::unordered_map<Any, int, AnyHash> m;
  const std::vector<Any> keys = {Any("1"),     Any(1),        Any::Int32(1),        Any::Int64(1),
                                 Any::Uint(1), Any::Uint8(1), Any::Float32(1),      Any::Float64(1),
                                 Any(true),    Any(),         Any(AnyList{Any(1)}), Any(Bytes{1})};
  for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = int(i);
  ASSERT_EQ(m.size(), keys.size());  // all distinct
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(m.at(keys[i]), int(i)) << i;
  // Equal keys built anew find the same entry; -0 finds +0.
  EXPECT_EQ(m.at(Any(std::string("1"))), 0);
  EXPECT_EQ(m.at(Any(AnyList{Any(1)})), 10);
  m[Any(0.0)] = 99;
  EXPECT_EQ(m.at(Any(-0.0)), 99);
  // Objects by identity.
  auto a = std::make_shared<Thing>();
  m[Any(a)] = 7;
  EXPECT_EQ(m.count(Any(a)), 1u);
  EXPECT_EQ(m.count(Any(std::make_shared<Thing>())), 0u);
}

TEST(Any, WrongKindAccessPanics) {
  struct Case {
    const char* what;
    std::function<void()> access;
    const char* text;
  };
  const Case cases[] = {
      {"Str of int", [] { (void)Any(1).Str(); }, "interface conversion: interface {} is int, not string"},
      {"Int of text", [] { (void)Any("x").Int(); }, "interface conversion: interface {} is string, not signed integer"},
      {"Int of uint8", [] { (void)Any::Uint8(1).Int(); }, "interface {} is uint8, not signed integer"},
      {"Uint of int", [] { (void)Any(1).Uint(); }, "is int, not unsigned integer"},
      {"Float of int", [] { (void)Any(1).Float(); }, "is int, not float"},
      {"Bool of nil", [] { (void)Any().Bool(); }, "is <nil>, not bool"},
      {"List of map", [] { (void)Any(AnyMap{}).List(); }, "not []interface {}"},
      {"Obj of text", [] { (void)Any("o").Obj(); }, "not object"},
      {"time of duration", [] { (void)Any(Duration(1)).GetTime(); }, "not time.Time"},
  };
  for (const auto& c : cases) {
    try {
      c.access();
      ADD_FAILURE() << c.what << ": no panic";
    } catch (const PanicError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // The Try forms and ObjAs do not panic.
  EXPECT_EQ(Any(1).TryStr(), nullptr);
  EXPECT_EQ(Any(1).TryList(), nullptr);
  EXPECT_EQ(Any("x").ObjAs<Thing>(), nullptr);
  ASSERT_NE(Any("x").TryStr(), nullptr);
  EXPECT_EQ(*Any("x").TryStr(), "x");
}

TEST(Any, FactoriesKeepKindAndValue) {
  EXPECT_EQ(Any::OfKind(Kind::Float64, -1), Any::Float64(-1));
  EXPECT_EQ(Any::OfKind(Kind::Float32, -3), Any::Float32(-3));
  EXPECT_EQ(Any::OfKind(Kind::Int8, 5), Any::Int8(5));
  EXPECT_EQ(Any::OfKind(Kind::Uint16, 9), Any::Uint16(9));
  EXPECT_EQ(Any::OfKindU(Kind::Int64, 9), Any::Int64(9));
  EXPECT_EQ(Any::OfKindF(Kind::Float32, 0.5), Any::Float32(0.5f));
  EXPECT_THROW(Any::OfKindU(Kind::String, 1), PanicError);
  EXPECT_THROW(Any::OfKindF(Kind::Int, 1), PanicError);

  EXPECT_EQ(Any::Int32(std::numeric_limits<int32_t>::min()).Int(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Any::Uint64(std::numeric_limits<uint64_t>::max()).Uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Any::Int32(1).TypeName(), "int32");
  EXPECT_EQ(Any(Bytes{}).TypeName(), "[]uint8");
  EXPECT_EQ(Any().TypeName(), "<nil>");
  // Null references and empty functions are nil.
  EXPECT_TRUE(Any(std::shared_ptr<Thing>()).IsNil());
  EXPECT_TRUE(Any(AnyFunc()).IsNil());
  EXPECT_EQ(Any(static_cast<const char*>(nullptr)), Any(""));
}

}  // namespace
}  // namespace ephgate
