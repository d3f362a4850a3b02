// BSON reader and writer: element types and the node kinds they map to, the
// error texts, and what a failed read leaves behind.
#include <gtest/gtest.h>

#include <limits>

#include "value/binary/bson_reader.h"
#include "value/binary/bson_writer.h"
#include "value/binary/codec_test_util.h"
#include "value/binary/errors.h"
#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/json_date.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::BinNode;
using testutil::ExtNode;
using testutil::Hex;
using testutil::Json;
using testutil::ToHex;

// A document around the given elements.
Bytes Doc(const Bytes& elems) {
  Bytes d;
  uint32_t n = static_cast<uint32_t>(elems.size() + 5);
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(n >> (8 * i)));
  d.insert(d.end(), elems.begin(), elems.end());
  d.push_back(0);
  return d;
}
Bytes Doc(const std::string& hex) { return Doc(Hex(hex)); }

TEST(Bson, DocumentedExamples) {
  TqValuePtr n = NewValue(TypeObject);
  n->SetKeyInt("x", 1);
  EXPECT_FALSE(n->LoadFromBson(Hex("05 00 00 00 00"), false));
  EXPECT_EQ(n->Type(), TypeObject);
  EXPECT_EQ(n->Count(), 0);

  TqValuePtr o = NewValue(TypeObject);
  o->SetKey("a", TypeObject);
  EXPECT_EQ(ToHex(o->ToBson()), "0D 00 00 00 03 61 00 05 00 00 00 00 00");
  EXPECT_FALSE(n->LoadFromBson(o->ToBson(), false));
  EXPECT_EQ(Json(n.get()), R"({"a":{}})");

  Bytes hi = Hex("16 00 00 00 02 61 00 03 00 00 00 68 69 00 10 62 00 FF FF FF FF 00");
  EXPECT_FALSE(n->LoadFromBson(hi, false));
  EXPECT_EQ(Json(n.get()), R"({"a":"hi","b":-1})");
  EXPECT_EQ(n->ToBson(), hi);

  Bytes short_doc = Hex("64 00 00 00");
  short_doc.resize(20, 0);
  EXPECT_EQ(n->LoadFromBson(short_doc, false), ErrBsonDocumentSize);
  EXPECT_EQ(n->LoadFromBson(Doc("04 61 00 08 00 00 00 0A 78 00 00"), false), ErrBsonArrayIndex);

  Bytes bin = Doc("05 62 00 02 00 00 00 80 01 02");
  EXPECT_FALSE(n->LoadFromBson(bin, false));
  TqValue* b = n->ValueByName("b");
  ASSERT_EQ(b->Type(), TypeExtension);
  EXPECT_EQ(b->ExtType(), 5);
  EXPECT_EQ(ToHex(Bytes(b->Binary().begin(), b->Binary().end())), "01 02");
  EXPECT_EQ(b->BinExtType(), 0x80);
  EXPECT_EQ(n->ToBson(), bin);

  Bytes oid = Doc("07 6F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C");
  EXPECT_FALSE(n->LoadFromBson(oid, false));
  EXPECT_EQ(n->ValueByName("o")->Type(), TypeBinary);
  EXPECT_EQ(n->ValueByName("o")->ExtType(), 7);
  EXPECT_EQ(n->ValueByName("o")->BinLen(), 12);
  EXPECT_EQ(n->ToBson(), oid);
}

TEST(Bson, WriterForms) {
  struct Case {
    TqValuePtr v;
    const char* elem;  // the element "v" of a one-element document
  };
  auto i = [](int64_t x) {
    TqValuePtr n = NewValue(TypeInt);
    n->SetInt(x);
    return n;
  };
  auto t = [](int64_t ns) {
    TqValuePtr n = NewValue(TypeDateTime);
    n->SetTime(TimeFromUnixNano(ns));
    return n;
  };
  TqValuePtr f = NewValue(TypeFloat);
  f->SetFloat(1.5f);
  TqValuePtr ts = i((int64_t{5} << 32) | 7);
  ts->SetExtTypeTag(17);
  TqValuePtr raw = NewValue(TypeRawString);
  raw->SetRawString(R"(a\tb)");
  Case cases[] = {
      {i(2147483648LL), "12 76 00 00 00 00 80 00 00 00 00"},
      {i(-2147483648LL), "10 76 00 00 00 00 80"},
      {ts, "11 76 00 07 00 00 00 05 00 00 00"},
      {f, "01 76 00 00 00 00 00 00 00 F8 3F"},
      {t(1999000000), "09 76 00 CF 07 00 00 00 00 00 00"},
      {t(-500000), "09 76 00 00 00 00 00 00 00 00 00"},
      {raw, "02 76 00 04 00 00 00 61 09 62 00"},
      {TqValuePtr(SharedTrue()), "08 76 00 01"},
      {TqValuePtr(SharedNull()), "0A 76 00"},
      {TqValuePtr(), "0A 76 00"},
      {BinNode("\x01\x02"), "05 76 00 02 00 00 00 00 01 02"},
      {BinNode(std::string(16, '\x11'), 19), "13 76 00 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"},
      // Forms BSON has no element for stay well-formed.
      {TqValuePtr(SharedNaN()), "01 76 00 00 00 00 00 00 00 F8 7F"},
      {TqValuePtr(SharedInf()), "01 76 00 00 00 00 00 00 00 F0 7F"},
      {BinNode("\x01\x02\x03", 7), "05 76 00 03 00 00 00 00 01 02 03"},
      {BinNode("zz", 200), "05 76 00 02 00 00 00 00 7A 7A"},
      {ExtNode(0x05, "q"), "05 76 00 02 00 00 00 00 05 71"},
      {NewValue(TypeExtension), "05 76 00 00 00 00 00 00"},
  };
  for (Case& c : cases) {
    TqValuePtr o = NewValue(TypeObject);
    o->SetKeyValue("v", c.v);
    Bytes out = o->ToBson();
    EXPECT_EQ(ToHex(out), ToHex(Doc(c.elem))) << c.elem;
    TqValuePtr back = NewValue(TypeObject);
    EXPECT_FALSE(back->LoadFromBson(out, false)) << c.elem;
  }
  EXPECT_EQ(raw->Type(), TypeString);

  TqValuePtr k = NewValue(TypeObject);
  k->SetKeyInt(std::string("a\0b", 3), 1);
  EXPECT_EQ(ToHex(k->ToBson()), ToHex(Doc("10 61 00 01 00 00 00")));

  // Bare values of nodes that are no container.
  TqValuePtr s = NewValue(TypeString);
  s->SetString("hi");
  EXPECT_EQ(ToHex(s->ToBson()), "03 00 00 00 68 69 00");
  EXPECT_EQ(ToHex(i(5)->ToBson(Hex("AA"))), "AA 05 00 00 00");
  EXPECT_TRUE(SharedNull()->ToBson().empty());

  TqValuePtr arr = NewValue(TypeArray);
  arr->SetIndexInt(-1, 1);
  arr->AppendValue(NewValue(TypeObject));
  EXPECT_EQ(ToHex(arr->ToBson()), ToHex(Doc("10 30 00 01 00 00 00 03 31 00 05 00 00 00 00")));
}

TEST(Bson, ElementTypes) {
  struct Case {
    const char* elem;
    ValueType kind;
    uint8_t ext;
    const char* json;
  } cases[] = {
      {"01 76 00 00 00 00 00 00 00 F8 BF", TypeDouble, 0, "-1.5"},
      {"02 76 00 01 00 00 00 00", TypeString, 0, R"("")"},
      {"02 76 00 03 00 00 00 C3 A9 00", TypeString, 0, R"("é")"},
      {"05 76 00 07 00 00 00 02 03 00 00 00 61 62 63", TypeBinary, 0, ""},
      {"05 76 00 00 00 00 00 00", TypeExtension, 5, ""},
      {"06 76 00", TypeNull, 0, "null"},
      {"08 76 00 01", TypeTrue, 0, "true"},
      {"08 76 00 02", TypeFalse, 0, "false"},
      {"09 76 00 18 FC FF FF FF FF FF FF", TypeDateTime, 0, ""},
      {"0A 76 00", TypeNull, 0, "null"},
      {"7F 76 00", TypeNull, 0, "null"},
      {"FF 76 00", TypeNull, 0, "null"},
      {"10 76 00 FE FF FF FF", TypeInt, 0, "-2"},
      {"11 76 00 01 00 00 00 02 00 00 00", TypeInt, 17, "8589934593"},
      {"12 76 00 00 00 00 00 00 00 00 80", TypeInt, 0, "-9223372036854775808"},
      {"13 76 00 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 3E 30", TypeBinary, 19, ""},
  };
  for (const Case& c : cases) {
    TqValuePtr n = NewValue(TypeObject);
    ASSERT_FALSE(n->LoadFromBson(Doc(c.elem), false)) << c.elem;
    TqValue* v = n->ValueByName("v");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Type(), c.kind) << c.elem;
    EXPECT_EQ(v->ExtType(), c.ext) << c.elem;
    EXPECT_FALSE(v->ReadOnly()) << c.elem;
    if (*c.json) {
      EXPECT_EQ(Json(v), c.json) << c.elem;
    }
  }
  TqValuePtr n = NewValue(TypeObject);
  ASSERT_FALSE(
      n->LoadFromBson(Doc("05 76 00 07 00 00 00 02 03 00 00 00 61 62 63 09 74 00 18 FC FF FF FF FF FF FF"), false));
  EXPECT_EQ(ToHex(Bytes(n->ValueByName("v")->Binary().begin(), n->ValueByName("v")->Binary().end())), "61 62 63");
  EXPECT_EQ(n->ValueByName("t")->GoTime().UnixNano(), -1000000000);
  // Date-times beyond the node's range are held at its limits.
  ASSERT_FALSE(n->LoadFromBson(Doc("09 61 00 FF FF FF FF FF FF FF 7F 09 62 00 00 00 00 00 00 00 00 80"), false));
  EXPECT_EQ(n->ValueByName("a")->GoTime().UnixNano(), std::numeric_limits<int64_t>::max());
  // (The low limit is checked through the writer: the milliseconds of the most negative nanoseconds.)
  EXPECT_EQ(ToHex(n->ToBson()), ToHex(Doc("09 61 00 F6 5A D0 7B 63 08 00 00 09 62 00 0A A5 2F 84 9C F7 FF FF")));
}

TEST(Bson, Errors) {
  struct Case {
    Bytes in;
    Error want;
  } cases[] = {
      {Hex("05 00 00"), ErrBsonDocumentSize},
      {Hex("04 00 00 00 00"), ErrBsonDocumentSize},
      {Hex("FF FF FF FF 00"), ErrBsonDocumentSize},
      {Doc("03 64 00 20 00 00 00 00"), ErrBsonDocumentSize},  // larger than what encloses it
      {Doc("03 64 00 FF FF FF FF 00"), ErrBsonDocumentSize},  // negative
      {Hex("08 00 00 00 0A 61 62 63"), ErrBsonFormat},        // name without its end
      {Hex("06 00 00 00 0A 61 00 00"), ErrBsonFormat},        // a name running out of the document
      {Doc("02 73 00 00 00 00 00"), ErrBsonFormat},           // string length 0
      {Doc("02 73 00 FF FF FF FF"), ErrBsonFormat},           // negative string length
      {Doc("02 73 00 10 00 00 00 61 00"), ErrBsonFormat},     // string past the document
      {Doc("05 62 00 FF FF FF FF 00"), ErrBsonFormat},        // negative binary length
      {Doc("05 62 00 10 00 00 00 00 01"), ErrBsonFormat},     // binary past the document
      {Doc("05 62 00 04 00 00 00 02 FF FF FF FF"), ErrBsonFormat},
      {Doc("05 62 00 08 00 00 00 02 10 00 00 00 61 62 63 64"), ErrBsonFormat},
      {Doc("12 69 00 01 02 03"), ErrBsonFormat},
      {Doc("07 69 00 01 02 03"), ErrBsonFormat},
      {Doc("0B 72 00 61 00 00"), ErrBsonFormat},  // regular expression
      {Doc("0C 72 00 02 00 00 00 61 00"), ErrBsonFormat},
      {Doc("0D 72 00 02 00 00 00 61 00"), ErrBsonFormat},
      {Doc("0E 72 00 02 00 00 00 61 00"), ErrBsonFormat},
      {Doc("0F 72 00 0E 00 00 00 02 00 00 00 61 00 05 00 00 00 00"), ErrBsonFormat},
      {Doc("14 72 00"), ErrBsonFormat},
      {Doc("04 61 00 09 00 00 00 0A 2D 31 00 00"), ErrBsonArrayIndex},
  };
  for (Case& c : cases) {
    TqValuePtr n = NewValue(TypeObject);
    EXPECT_EQ(n->LoadFromBson(c.in, false), c.want) << ToHex(c.in);
  }
}

TEST(Bson, RepeatedNamesAndFailedReads) {
  TqValuePtr n = NewValue(TypeObject);
  ASSERT_FALSE(n->LoadFromBson(Doc("10 61 00 01 00 00 00 10 62 00 02 00 00 00 10 61 00 03 00 00 00"), false));
  EXPECT_EQ(Json(n.get()), R"({"a":3,"b":2})");
  // A nested document under a repeated name is read into the earlier one.
  ASSERT_FALSE(n->LoadFromBson(
      Doc("03 64 00 0C 00 00 00 10 78 00 01 00 00 00 00 03 64 00 0C 00 00 00 10 79 00 02 00 00 00 00"), false));
  EXPECT_EQ(Json(n.get()), R"({"d":{"x":1,"y":2}})");
  // Array positions: beyond the end appends, within it replaces.
  ASSERT_FALSE(n->LoadFromBson(
      Doc("04 61 00 1A 00 00 00 10 30 00 01 00 00 00 10 35 00 02 00 00 00 10 31 00 03 00 00 00 00"), false));
  EXPECT_EQ(Json(n.get()), R"({"a":[1,3]})");
  // A bad element stores nothing: the earlier value under its name survives.
  EXPECT_EQ(n->LoadFromBson(Doc("10 61 00 01 00 00 00 10 62 00 02 00 00 00 02 61 00 09 00 00 00 78"), false),
            ErrBsonFormat);
  EXPECT_EQ(Json(n.get()), R"({"a":1,"b":2})");
  EXPECT_EQ(SharedTrue()->LoadFromBson(Hex("05 00 00 00 00"), false), ErrReadOnlyValue);
}

TEST(Bson, RoundTripOfEveryKind) {
  TqValuePtr root = NewValue(TypeObject);
  root->SetKeyDouble("d", -0.1);
  root->SetKeyString("s", std::string(70000, 's'));
  root->SetKeyString("u", "中文");
  root->SetKeyValue("bin", ExtNode(0x00, std::string(300, '\x01'), 5));
  root->SetKeyValue("oid", BinNode("0123456789ab", 7));
  root->SetKeyValue("dec", BinNode("0123456789abcdef", 19));
  root->SetKeyBool("t", true);
  root->SetKeyBool("f", false);
  root->SetKeyTime("dt", Time::UnixMilli(-1234567890123));
  root->SetKeyValue("n", TqValuePtr(SharedNull()));
  root->SetKeyInt("i32", std::numeric_limits<int32_t>::min());
  root->SetKeyInt("i64", std::numeric_limits<int64_t>::max());
  root->SetKey("ts", TypeInt)->SetExtTypeTag(17);
  TqValuePtr big = root->SetKey("big", TypeArray);
  for (int i = 0; i < 70000; ++i) big->SetIndexInt(-1, i);
  TqValuePtr wide = root->SetKey("wide", TypeObject);
  for (int i = 0; i < 70000; ++i) {
    strkv& e = wide->fobject().getKv();
    e.SetKey("k" + std::to_string(i));
    TqValuePtr v = NewValue(TypeString);
    v->SetString(std::to_string(i));
    e.SetValue(v);
  }
  root->ForcePath(TypeArray, {"deep", "a", "b"})->AppendValue(NewValue(TypeArray));

  Bytes b = root->ToBson();
  for (bool share : {false, true}) {
    for (bool cache : {false, true}) {
      TqValuePtr back = cache ? NewCacheValue(TypeObject) : NewValue(TypeObject);
      ASSERT_FALSE(back->LoadFromBson(b, share));
      EXPECT_TRUE(back->Equal(root.get())) << share << cache;
      EXPECT_EQ(back->ToBson(), b);
      if (cache) {
        EXPECT_GT(back->ValueCache()->LiveNodes(), 140000);
      }
    }
  }
  // An array node reads an array document back as an array.
  TqValuePtr arr = NewValue(TypeArray);
  ASSERT_FALSE(arr->LoadFromBson(big->ToBson(), false));
  EXPECT_TRUE(arr->Equal(big.get()));
}

TEST(Bson, ShareModeOutlivesTheInput) {
  TqValuePtr n = NewValue(TypeObject);
  {
    Bytes in = Doc("02 73 00 21 00 00 00" + std::string(64, 'A') + "00 05 62 00 20 00 00 00 80" + std::string(64, 'B'));
    ASSERT_FALSE(n->LoadFromBson(in, true));
    std::fill(in.begin(), in.end(), 0);
  }
  EXPECT_EQ(n->StringByName("s", ""), std::string(32, '\xAA'));
  EXPECT_EQ(n->ValueByName("b")->BinExtType(), 0x80);
  EXPECT_EQ(n->ValueByName("b")->Binary()[31], 0xBB);
}

TEST(Bson, NestingLimit) {
  auto nest = [](int levels) {
    Bytes d = Hex("05 00 00 00 00");
    for (int i = 1; i < levels; ++i) {
      Bytes e = Hex("03 61 00");
      e.insert(e.end(), d.begin(), d.end());
      d = Doc(e);
    }
    return d;
  };
  TqValuePtr n = NewValue(TypeObject);
  Bytes ok = nest(kMaxBsonDepth);
  EXPECT_FALSE(n->LoadFromBson(ok, false));
  EXPECT_EQ(n->ToBson(), ok);
  EXPECT_EQ(n->LoadFromBson(nest(kMaxBsonDepth + 1), false), ErrBsonTooDeep);
}

}  // namespace
}  // namespace ephgate::value
