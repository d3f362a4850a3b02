#include "base/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/panic.h"

namespace ephgate {
namespace {

struct Peer : Object {};
struct Stranger : Object {};

enum class Color : uint8_t { Red = 1, Blue = 2 };

struct Inner {
  int32_t a = 0;
  std::string s;
};

struct Node {
  std::string name;
  std::vector<Node> kids;  // a record that holds itself
};

struct Rec {
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::string name;
  Bytes raw;
  Time when;
  Duration span;
  Error err;
  Color color = Color::Red;
  std::vector<int32_t> list;
  std::map<std::string, int64_t> counts;
  std::optional<int32_t> opt;
  Inner inner;
  std::vector<Inner> inners;
  Any any;
  std::shared_ptr<Peer> peer;
  int hidden = 0;  // not declared: not a field
};

struct Derived : Inner {
  int32_t extra = 0;
};

struct Conf : RecordObject<Conf> {
  int32_t port = 0;
};

struct Bad {
  int32_t x = 0;
};

}  // namespace

template <>
const RecordDesc& DescribeRecord<Inner>() {
  static const RecordDesc d =
      RecordDesc::For<Inner>("Inner").Field("A", &Inner::a, R"(json:"a")").Field("S", &Inner::s);
  return d;
}

template <>
const RecordDesc& DescribeRecord<Node>() {
  static const RecordDesc d =
      RecordDesc::For<Node>("Node").Field("Name", &Node::name).Field("Kids", &Node::kids, R"(json:"kids,omitempty")");
  return d;
}

template <>
const RecordDesc& DescribeRecord<Rec>() {
  static const RecordDesc d = RecordDesc::For<Rec>("Rec")
                                  .Field("I8", &Rec::i8)
                                  .Field("U16", &Rec::u16)
                                  .Field("I32", &Rec::i32, R"(json:"i32,omitempty,string" db:"col_i32")")
                                  .Field("I64", &Rec::i64)
                                  .Field("U64", &Rec::u64)
                                  .Field("F32", &Rec::f32)
                                  .Field("F64", &Rec::f64)
                                  .Field("Flag", &Rec::flag, R"(type:"loadflag")")
                                  .Field("Name", &Rec::name, R"(json:"" note:"say \"hi\"\t\u4e2d")")
                                  .Field("Raw", &Rec::raw)
                                  .Field("When", &Rec::when)
                                  .Field("Span", &Rec::span)
                                  .Field("Err", &Rec::err)
                                  .Field("Color", &Rec::color)
                                  .Field("List", &Rec::list)
                                  .Field("Counts", &Rec::counts)
                                  .Field("Opt", &Rec::opt)
                                  .Field("Inner", &Rec::inner)
                                  .Field("Inners", &Rec::inners)
                                  .Field("Any", &Rec::any)
                                  .Field("Peer", &Rec::peer);
  return d;
}

template <>
const RecordDesc& DescribeRecord<Derived>() {
  static const RecordDesc d =
      RecordDesc::For<Derived>("Derived").Embed<Inner>("Inner").Field("Extra", &Derived::extra).Field("A", &Derived::a);
  return d;
}

template <>
const RecordDesc& DescribeRecord<Bad>() {
  static const RecordDesc d = RecordDesc::For<Bad>("Bad").Field("X", &Bad::x);
  return d;
}

template <>
const RecordDesc& DescribeRecord<Conf>() {
  static const RecordDesc d = RecordDesc::For<Conf>("Conf").Field("Port", &Conf::port);
  return d;
}

namespace {

TEST(Record, FieldsInDeclarationOrderWithExactKinds) {
  const RecordDesc& d = DescribeRecord<Rec>();
  EXPECT_EQ(d.Name(), "Rec");
  struct Want {
    const char* name;
    Kind kind;
    Shape shape;
    const char* type;
  };
  const Want want[] = {
      {"I8", Kind::Int8, Shape::Scalar, "int8"},
      {"U16", Kind::Uint16, Shape::Scalar, "uint16"},
      {"I32", Kind::Int32, Shape::Scalar, "int32"},
      {"I64", Kind::Int64, Shape::Scalar, "int64"},
      {"U64", Kind::Uint64, Shape::Scalar, "uint64"},
      {"F32", Kind::Float32, Shape::Scalar, "float32"},
      {"F64", Kind::Float64, Shape::Scalar, "float64"},
      {"Flag", Kind::Bool, Shape::Scalar, "bool"},
      {"Name", Kind::String, Shape::Scalar, "string"},
      {"Raw", Kind::Bytes, Shape::Scalar, "[]uint8"},
      {"When", Kind::Time, Shape::Scalar, "time.Time"},
      {"Span", Kind::Duration, Shape::Scalar, "time.Duration"},
      {"Err", Kind::Error, Shape::Scalar, "*errors.errorString"},
      {"Color", Kind::Uint8, Shape::Scalar, "uint8"},
      {"List", Kind::List, Shape::List, "[]int32"},
      {"Counts", Kind::Map, Shape::Map, "map[string]int64"},
      {"Opt", Kind::Int32, Shape::Optional, "*int32"},
      {"Inner", Kind::Object, Shape::Record, "Inner"},
      {"Inners", Kind::List, Shape::List, "[]Inner"},
      {"Any", Kind::Nil, Shape::Dynamic, "interface {}"},
      {"Peer", Kind::Object, Shape::Object, "*ephgate::(anonymous namespace)::Peer"},
  };
  ASSERT_EQ(d.Fields().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const FieldDesc& f = d.Fields()[i];
    EXPECT_EQ(f.Name(), want[i].name);
    EXPECT_EQ(f.kind(), want[i].kind) << want[i].name;
    EXPECT_EQ(f.Type().shape, want[i].shape) << want[i].name;
    EXPECT_EQ(f.Type().Name(), want[i].type) << want[i].name;
    EXPECT_EQ(d.Find(want[i].name), &f);
  }
  EXPECT_EQ(d.Find("hidden"), nullptr);
  EXPECT_EQ(d.Find("i32"), nullptr);  // names are exact
  EXPECT_EQ(d.Find("Inner")->Record(), &DescribeRecord<Inner>());
  EXPECT_EQ(&TypeOf<int>(), &TypeOf<int32_t>());  // one type, one description
}

TEST(Record, Annotations) {
  const RecordDesc& d = DescribeRecord<Rec>();
  const FieldDesc& i32 = *d.Find("I32");
  EXPECT_EQ(i32.Tag("json"), "i32,omitempty,string");
  EXPECT_EQ(i32.TagName("json"), "i32");
  EXPECT_TRUE(i32.TagOption("json", "omitempty"));
  EXPECT_TRUE(i32.TagOption("json", "string"));
  EXPECT_FALSE(i32.TagOption("json", "i32"));
  EXPECT_EQ(i32.Tag("db"), "col_i32");
  EXPECT_EQ(i32.Tag("xml"), "");
  EXPECT_FALSE(i32.HasTag("xml"));
  EXPECT_EQ(i32.RawTags(), R"(json:"i32,omitempty,string" db:"col_i32")");
  ASSERT_EQ(i32.Tags().size(), 2u);
  EXPECT_EQ(i32.Tags()[1].first, "db");

  const FieldDesc& name = *d.Find("Name");
  EXPECT_TRUE(name.HasTag("json"));  // present, empty
  EXPECT_EQ(name.Tag("json"), "");
  EXPECT_EQ(name.Tag("note"), "say \"hi\"\t中");

  // The first field whose annotation under "type" is "loadflag".
  std::string found;
  for (const auto& f : d.Fields()) {
    if (f.Tag("type") == "loadflag") {
      found = f.Name();
      break;
    }
  }
  EXPECT_EQ(found, "Flag");
}

TEST(Record, MalformedAnnotationOrRepeatedNamePanics) {
  for (const char* tags : {"json:x", "json", ":\"x\"", "json:\"x", "json:\"x\"db:\"y\"", "json:\"\\q\""}) {
    try {
      RecordDesc d = RecordDesc::For<Bad>("Bad").Field("X", &Bad::x, tags);
      ADD_FAILURE() << "accepted " << tags;
    } catch (const PanicError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("record Bad.X: malformed annotation `") + tags + "`");
    }
  }
  try {
    RecordDesc d = RecordDesc::For<Bad>("Bad").Field("X", &Bad::x).Field("X", &Bad::x);
    ADD_FAILURE();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "record Bad: duplicate field X");
  }
}

struct SetCase {
  const char* field;
  Any value;
  bool ok;
  Any after;  // the field's value afterwards (unchanged when refused)
};

TEST(Record, SettersConvertOnlyWithoutLoss) {
  const double nan = std::nan("");
  const auto imax = std::numeric_limits<int64_t>::max();
  const auto umax = std::numeric_limits<uint64_t>::max();
  auto peer = std::make_shared<Peer>();
  const SetCase cases[] = {
      {"I8", Any(127), true, Any::Int8(127)},
      {"I8", Any(128), false, Any::Int8(0)},
      {"I8", Any::Int32(-128), true, Any::Int8(-128)},
      {"I8", Any::Uint64(5), true, Any::Int8(5)},
      {"I8", Any(3.0), true, Any::Int8(3)},
      {"I8", Any(3.5), false, Any::Int8(0)},
      {"I8", Any(nan), false, Any::Int8(0)},
      {"I8", Any("1"), false, Any::Int8(0)},
      {"I8", Any(true), false, Any::Int8(0)},
      {"I8", Any(), false, Any::Int8(0)},
      {"U16", Any(-1), false, Any::Uint16(0)},
      {"U16", Any(65535), true, Any::Uint16(65535)},
      {"U16", Any::Float32(-0.0f), true, Any::Uint16(0)},
      {"I64", Any::Uint64(uint64_t(imax) + 1), false, Any::Int64(0)},
      {"I64", Any(-9223372036854775808.0), true, Any::Int64(std::numeric_limits<int64_t>::min())},
      {"I64", Any(9223372036854775808.0), false, Any::Int64(0)},
      {"I64", Any(INFINITY), false, Any::Int64(0)},
      {"U64", Any::Uint64(umax), true, Any::Uint64(umax)},
      {"U64", Any(18446744073709551616.0), false, Any::Uint64(0)},
      {"U64", Any(-1.0), false, Any::Uint64(0)},
      {"F32", Any(0.1), true, Any::Float32(0.1f)},
      {"F32", Any(1e300), false, Any::Float32(0)},
      {"F32", Any(INFINITY), true, Any::Float32(INFINITY)},
      {"F32", Any(16777216), true, Any::Float32(16777216.0f)},
      {"F32", Any(16777217), false, Any::Float32(0)},
      {"F64", Any::Int64(int64_t(1) << 53), true, Any::Float64(9007199254740992.0)},
      {"F64", Any::Int64(imax), false, Any::Float64(0)},
      {"F64", Any::Uint64(umax), false, Any::Float64(0)},
      {"F64", Any::Float32(1.5f), true, Any::Float64(1.5)},
      {"F64", Any("1.5"), false, Any::Float64(0)},
      {"Flag", Any(true), true, Any(true)},
      {"Flag", Any(1), false, Any(false)},
      {"Name", Any("hi"), true, Any("hi")},
      {"Name", Any(Bytes{'h'}), false, Any("")},
      {"Name", Any(), false, Any("")},
      {"Raw", Any(Bytes{1, 2}), true, Any(Bytes{1, 2})},
      {"Raw", Any("12"), false, Any(Bytes{})},
      {"Span", Any(Second), true, Any(Second)},
      {"Span", Any::Int64(5), true, Any(Duration(5))},
      {"Span", Any(5.0), false, Any(Duration(0))},
      {"Err", Any(ErrEOF), true, Any(ErrEOF)},
      {"Err", Any("EOF"), false, Any(Error())},
      {"Color", Any::Uint8(2), true, Any::Uint8(2)},
      {"Color", Any(256), false, Any::Uint8(1)},
      {"List", Any(AnyList{Any(1), Any::Int64(2)}), true, Any(AnyList{Any::Int32(1), Any::Int32(2)})},
      {"List", Any(AnyList{Any(1), Any("x")}), false, Any(AnyList{})},
      {"List", Any(AnyMap{}), false, Any(AnyList{})},
      {"Counts", Any(AnyMap{{Any("a"), Any(1)}}), true, Any(AnyMap{{Any("a"), Any::Int64(1)}})},
      {"Counts", Any(AnyMap{{Any(1), Any(1)}}), false, Any(AnyMap{})},
      {"Opt", Any(3), true, Any::Int32(3)},
      {"Opt", Any(), true, Any()},
      {"Opt", Any("3"), false, Any()},
      {"Any", Any("anything"), true, Any("anything")},
      {"Peer", Any(peer), true, Any(peer)},
      {"Peer", Any(std::make_shared<Stranger>()), false, Any()},
      {"Peer", Any(), true, Any()},
      {"Inner", Any(5), false, Any()},  // `after` unused for records
      {"Inner", BoxRecord(Node{"n", {}}), false, Any()},
  };
  const RecordDesc& d = DescribeRecord<Rec>();
  for (const auto& c : cases) {
    Rec r;
    const FieldDesc& f = *d.Find(c.field);
    EXPECT_EQ(f.Set(&r, c.value), c.ok) << c.field << " <- " << c.value.TypeName();
    if (f.Type().shape != Shape::Record) {
      EXPECT_EQ(f.Get(&r), c.after) << c.field << " <- " << c.value.TypeName();
    }
  }
}

TEST(Record, NestedRecordsTravelAsObjects) {
  Rec r;
  RecordRef ref = RecordRef::Of(r);
  ASSERT_TRUE(ref.Set("Inner", BoxRecord(Inner{4, "four"})));
  EXPECT_EQ(r.inner.a, 4);
  EXPECT_EQ(r.inner.s, "four");

  // Reading gives a copy inside an IRecord object.
  Any got = ref.Get("Inner");
  ASSERT_EQ(got.kind(), Kind::Object);
  RecordRef in = RecordOf(got);
  ASSERT_TRUE(in);
  EXPECT_EQ(in.Desc(), &DescribeRecord<Inner>());
  EXPECT_EQ(in.Get("A"), Any::Int32(4));
  ASSERT_TRUE(in.Set("A", Any(5)));
  EXPECT_EQ(r.inner.a, 4);  // the copy changed, not r
  EXPECT_EQ(in.As<Inner>()->a, 5);
  EXPECT_EQ(in.As<Rec>(), nullptr);

  // Lists of records, set from boxed records and walked in place.
  ASSERT_TRUE(ref.Set("Inners", Any(AnyList{BoxRecord(Inner{1, "x"}), BoxRecord(Inner{2, "y"})})));
  ASSERT_EQ(r.inners.size(), 2u);
  EXPECT_EQ(r.inners[1].s, "y");
  const FieldDesc& inners = *ref.Field("Inners");
  const TypeDesc& lt = inners.Type();
  void* list = inners.Ptr(&r);
  EXPECT_EQ(lt.list_size(list), 2u);
  lt.list_resize(list, 3);
  EXPECT_EQ(lt.list_at(list, 3), nullptr);
  RecordRef third(lt.list_at(list, 2), *lt.elem->Record());
  ASSERT_TRUE(third.Set("S", Any("z")));
  EXPECT_EQ(r.inners[2].s, "z");
  EXPECT_FALSE(ref.Set("Inners", Any(AnyList{BoxRecord(Inner{}), Any(1)})));
  EXPECT_EQ(r.inners.size(), 3u);  // all or nothing

  // Missing fields and empty handles.
  EXPECT_EQ(ref.Get("Nope", Any("dflt")), Any("dflt"));
  EXPECT_FALSE(ref.Set("Nope", Any(1)));
  EXPECT_FALSE(RecordOf(Any(1)));
  EXPECT_FALSE(RecordOf(Any(std::make_shared<Peer>())));
  EXPECT_EQ(RecordRef().Get("A", Any(9)), Any(9));
  EXPECT_FALSE(RecordRef().Set("A", Any(9)));
}

TEST(Record, RecursiveEmbeddedAndObjectRecords) {
  Node root{"root", {Node{"kid", {}}}};
  RecordRef ref = RecordRef::Of(root);
  Any kids = ref.Get("Kids");
  ASSERT_EQ(kids.List().size(), 1u);
  EXPECT_EQ(RecordOf(kids.List()[0]).Get("Name"), Any("kid"));
  EXPECT_EQ(ref.Field("Kids")->Type().Name(), "[]Node");
  EXPECT_TRUE(ref.Field("Kids")->TagOption("json", "omitempty"));

  Derived dv;
  dv.a = 3;
  RecordRef dref = RecordRef::Of(dv);
  EXPECT_EQ(RecordOf(dref.Get("Inner")).Get("A"), Any::Int32(3));
  ASSERT_TRUE(dref.Set("A", Any(8)));  // a field of the base, declared on the derived record
  EXPECT_EQ(dv.a, 8);
  ASSERT_TRUE(dref.Set("Inner", BoxRecord(Inner{1, "base"})));
  EXPECT_EQ(dv.s, "base");
  EXPECT_EQ(dv.a, 1);

  auto conf = std::make_shared<Conf>();
  Any obj(conf);
  RecordRef cref = RecordOf(obj);
  ASSERT_TRUE(cref.Set("Port", Any(8080)));
  EXPECT_EQ(conf->port, 8080);

  auto fresh = DescribeRecord<Inner>().New();
  EXPECT_EQ(RecordOf(*fresh).Get("S"), Any(""));
  Inner src{6, "six"};
  auto boxed = DescribeRecord<Inner>().Box(&src);
  EXPECT_EQ(RecordOf(*boxed).Get("A"), Any::Int32(6));
}

}  // namespace
}  // namespace ephgate
