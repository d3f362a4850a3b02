// MessagePack reader and writer: the format's forms, the node kinds they map
// to, the error texts, and what a failed read leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/binary/codec_test_util.h"
#include "value/binary/errors.h"
#include "value/binary/msgpack_reader.h"
#include "value/binary/msgpack_writer.h"
#include "value/json/reader.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::ExtNode;
using testutil::Hex;
using testutil::ToHex;

TqValuePtr load(const Bytes& b, Error* err = nullptr, bool share = false) {
  TqValuePtr n = NewValue(TypeObject);
  Error e = n->LoadFromMsgPack(b, share);
  if (err) *err = e;
  return n;
}

// The JSON text of the first element of a one-element array (a nested read).
std::string nestedJson(const std::string& hex) {
  Error err;
  TqValuePtr n = load(Hex("91" + hex), &err);
  EXPECT_FALSE(err) << hex << ": " << err.Text();
  return Value2Json(n->ValueByIndex(0), EscapeKeepUtf8, true);
}

TEST(MsgPack, DocumentedExamples) {
  TqValuePtr n = load(Hex("81 A1 61 01"));
  EXPECT_EQ(Value2Json(n.get(), EscapeKeepUtf8, true), R"({"a":1})");
  EXPECT_EQ(ToHex(n->ToMsgPack()), "81 A1 61 01");

  n = load(Hex("93 01 A1 61 C0"));
  EXPECT_EQ(Value2Json(n.get(), EscapeKeepUtf8, true), R"([1,"a",null])");

  n = load(Hex("C0"));
  EXPECT_EQ(n->Type(), TypeNull);
  EXPECT_FALSE(n->ReadOnly());
  n = load(Hex("A3 61 62 63"));
  EXPECT_EQ(n->Type(), TypeString);
  EXPECT_EQ(n->StrView(), "abc");
  EXPECT_EQ(load(Hex("CF FF FF FF FF FF FF FF FF"))->Int(), -1);
  EXPECT_EQ(load(Hex("CC FF"))->Int(), 255);
}

TEST(MsgPack, EmptyInputLeavesTheNodeCleared) {
  TqValuePtr n = NewValue(TypeObject);
  n->SetKeyInt("a", 1);
  EXPECT_FALSE(n->LoadFromMsgPack({}, false));
  EXPECT_EQ(n->Type(), TypeObject);
  EXPECT_EQ(n->Count(), 0);
  // Empty containers leave the node as the clearing left it, kind included.
  n->SetKeyInt("a", 1);
  EXPECT_FALSE(n->LoadFromMsgPack(Hex("90"), false));
  EXPECT_EQ(n->Type(), TypeObject);
  EXPECT_EQ(n->Count(), 0);
  EXPECT_EQ(n->LoadFromMsgPack(Hex("C0"), false), Error());
  EXPECT_EQ(SharedNull()->LoadFromMsgPack(Hex("C3"), false), ErrReadOnlyValue);
  EXPECT_EQ(SharedNull()->Type(), TypeNull);
}

TEST(MsgPack, NestedScalars) {
  struct Case {
    const char* hex;
    const char* json;
  } cases[] = {
      {"7F", "127"},
      {"E0", "-32"},
      {"FF", "-1"},
      {"CD 01 00", "256"},
      {"CE 00 01 00 00", "65536"},
      {"CF 7F FF FF FF FF FF FF FF", "9223372036854775807"},
      {"D0 80", "-128"},
      {"D1 80 00", "-32768"},
      {"D2 80 00 00 00", "-2147483648"},
      {"D3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
      {"CA 3F C0 00 00", "1.5"},
      {"CB 40 09 21 FB 54 44 2D 18", "3.141592653589793"},
      {"A0", R"("")"},
      {"D9 03 61 62 63", R"("abc")"},
      {"DA 00 02 C3 A9", R"("é")"},
      {"C2", "false"},
      {"C3", "true"},
      {"C0", "null"},
      {"80", "{}"},
      {"90", "[]"},
      {"DE 00 01 A1 6B 90", R"({"k":[]})"},
      {"DC 00 02 01 02", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(nestedJson(c.hex), c.json) << c.hex;

  TqValuePtr n = load(Hex("95 CA 3F C0 00 00 CB 3F F8 00 00 00 00 00 00 C4 02 00 FF D4 05 AA C8 00 01 07 BB"));
  EXPECT_EQ(n->ValueByIndex(0)->Type(), TypeFloat);
  EXPECT_EQ(n->ValueByIndex(1)->Type(), TypeDouble);
  TqValue* bin = n->ValueByIndex(2);
  ASSERT_EQ(bin->Type(), TypeBinary);
  EXPECT_EQ(ToHex(Bytes(bin->Binary().begin(), bin->Binary().end())), "00 FF");
  TqValue* e1 = n->ValueByIndex(3);
  ASSERT_EQ(e1->Type(), TypeExtension);
  EXPECT_EQ(e1->BinExtType(), 5);
  EXPECT_EQ(e1->BinLen(), 1);
  TqValue* e2 = n->ValueByIndex(4);
  EXPECT_EQ(e2->BinExtType(), 7);
  EXPECT_EQ(e2->BinLen(), 1);
  // Nested nil, true and false are the shared nodes.
  n = load(Hex("93 C0 C3 C2"));
  EXPECT_TRUE(n->ValueByIndex(0)->ReadOnly());
  EXPECT_EQ(n->ValueByIndex(1), SharedTrue());
}

TEST(MsgPack, Timestamps) {
  struct Case {
    const char* hex;  // nested
    int64_t ns;
  } cases[] = {
      {"D6 FF 00 00 00 01", 1000000000},
      {"D6 FF FF FF FF FF", 4294967295LL * 1000000000},
      // fixext 8: 30 bits of nanoseconds, 34 bits of seconds.
      {"D7 FF 77 35 94 00 00 00 00 01", 1500000000},
      // A nanosecond field of a second or more carries.
      {"D7 FF EE 6B 28 00 00 00 00 00", 1000000000},
      {"C7 0C FF 1D CD 65 00 FF FF FF FF FF FF FF FF", -500000000},
      {"C7 0C FF 00 00 00 00 00 00 00 00 00 00 00 02", 2000000000},
  };
  for (const Case& c : cases) {
    TqValuePtr n = load(Hex(std::string("91") + c.hex));
    TqValue* t = n->ValueByIndex(0);
    ASSERT_EQ(t->Type(), TypeDateTime) << c.hex;
    EXPECT_EQ(t->GoTime().UnixNano(), c.ns) << c.hex;
  }
  // At the top level: the day count of the instant, as a double.
  TqValuePtr top = load(Hex("D6 FF 00 00 00 01"));
  ASSERT_EQ(top->Type(), TypeDouble);
  EXPECT_DOUBLE_EQ(top->Double(), Time2DelphiTime(Time::Unix(1, 0)).Value());

  // Type -1 in other layouts, or a time beyond the node's range, stays a plain
  // extension and writes back as it came.
  for (const char* hex :
       {"D4 FF 01", "D8 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01",
        "C7 0C FF 00 00 00 00 40 00 00 00 00 00 00 00", "C7 0C FF 00 00 00 00 80 00 00 00 00 00 00 00"}) {
    TqValuePtr n = load(Hex(std::string("91") + hex));
    EXPECT_EQ(n->ValueByIndex(0)->Type(), TypeExtension) << hex;
    EXPECT_EQ(ToHex(n->ToMsgPack()), ToHex(Hex(std::string("91") + hex)));
  }
  // An ext 8 of other than 12 bytes is no timestamp and is not read past its
  // data; it is written back in its own form, not as a fixext timestamp.
  for (const char* hex : {"92 C7 08 FF 00 00 00 00 00 00 00 01 07", "92 C7 04 FF 00 00 00 01 07"}) {
    TqValuePtr n = load(Hex(hex));
    EXPECT_EQ(n->ValueByIndex(0)->Type(), TypeExtension) << hex;
    EXPECT_EQ(n->IntByIndex(1, 0), 7) << hex;
    EXPECT_EQ(ToHex(n->ToMsgPack()), ToHex(Hex(hex)));
  }
}

TEST(MsgPack, WriterForms) {
  struct Case {
    int64_t v;
    const char* hex;
  } ints[] = {
      {0, "00"},
      {127, "7F"},
      {128, "CC 80"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65535, "CD FF FF"},
      {65536, "CE 00 01 00 00"},
      {4294967295LL, "CE FF FF FF FF"},
      {4294967296LL, "CF 00 00 00 01 00 00 00 00"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-128, "D0 80"},
      {-129, "D1 FF 7F"},
      {-32768, "D1 80 00"},
      {-32769, "D2 FF FF 7F FF"},
      {-2147483648LL, "D2 80 00 00 00"},
      {-2147483649LL, "D3 FF FF FF FF 7F FF FF FF"},
  };
  for (const Case& c : ints) {
    TqValuePtr n = NewValue(TypeInt);
    n->SetInt(c.v);
    EXPECT_EQ(ToHex(n->ToMsgPack()), c.hex) << c.v;
  }

  TqValuePtr t = NewValue(TypeDateTime);
  t->SetTime(Time::Unix(1, 0));
  EXPECT_EQ(ToHex(t->ToMsgPack()), "D6 FF 00 00 00 01");
  t->SetTime(Time::Unix(1, 500000000));
  Bytes b = t->ToMsgPack();
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(ToHex(Bytes(b.begin(), b.begin() + 2)), "D7 FF");
  uint64_t d = 0;
  for (size_t i = 2; i < 10; ++i) d = d << 8 | b[i];
  EXPECT_EQ(d >> 34, 500000000u);
  EXPECT_EQ(d & ((uint64_t{1} << 34) - 1), 1u);
  t->SetTime(Time::Unix(-1, 500000000));
  EXPECT_EQ(ToHex(t->ToMsgPack()), "C7 0C FF 1D CD 65 00 FF FF FF FF FF FF FF FF");

  EXPECT_EQ(ToHex(ExtNode(5, "\xAA")->ToMsgPack()), "D4 05 AA");
  EXPECT_EQ(ToHex(ExtNode(5, "\xAA\xBB\xCC")->ToMsgPack()), "C7 03 05 AA BB CC");

  TqValuePtr obj = NewValue(TypeObject);
  for (int i = 0; i < 16; ++i) obj->SetKeyInt(std::string(1, static_cast<char>('a' + i)), i);
  EXPECT_EQ(ToHex(obj->ToMsgPack()).substr(0, 8), "DE 00 10");
  TqValuePtr k = NewValue(TypeObject);
  k->SetKeyInt(std::string(32, 'k'), 1);
  EXPECT_EQ(ToHex(k->ToMsgPack()).substr(0, 8), "81 D9 20");

  // None writes nil; a given buffer is appended to.
  EXPECT_EQ(ToHex(Value2MsgPack(nullptr)), "C0");
  EXPECT_EQ(ToHex(Value2MsgPack(SharedTrue(), Hex("01"))), "01 C3");
  EXPECT_GE(Value2MsgPack(SharedTrue()).capacity(), 256u);
}

// Kinds that MessagePack has no form of are still written as one value each.
TEST(MsgPack, KindsWithoutAForm) {
  TqValuePtr arr = NewValue(TypeArray);
  arr->AppendValue(TqValuePtr(SharedNaN()));
  arr->AppendValue(TqValuePtr(SharedInf()));
  arr->AppendValue(NewValue(TypeExtension));  // no type byte
  TqValuePtr raw = NewValue(TypeRawString);
  raw->SetRawString(R"(a\nb)");
  arr->AppendValue(raw);
  TqValuePtr obj = NewValue(TypeObject);
  obj->SetKeyValue("none", TqValuePtr());
  arr->AppendValue(obj);
  EXPECT_EQ(ToHex(arr->ToMsgPack()),
            "95 CB 7F F8 00 00 00 00 00 00 CB 7F F0 00 00 00 00 00 00 C7 00 00 A3 61 0A 62 81 A4 6E 6F 6E 65 C0");
  EXPECT_EQ(raw->Type(), TypeString);
}

TEST(MsgPack, RoundTripOfEveryKind) {
  TqValuePtr root = NewValue(TypeObject);
  root->SetKeyInt("min", std::numeric_limits<int64_t>::min());
  root->SetKeyInt("max", std::numeric_limits<int64_t>::max());
  root->SetKeyFloat("f", -0.25f);
  root->SetKeyDouble("d", 1e300);
  root->SetKeyString("s", std::string(70000, 'x'));
  root->SetKeyString("u", "中文");
  root->SetKeyValue("bin", testutil::BinNode(std::string(300, '\0')));
  root->SetKeyValue("ext", ExtNode(0x80, std::string(70000, 'e')));
  root->SetKeyTime("t1", Time::Unix(1700000000, 0));
  root->SetKeyTime("t2", Time::Unix(1700000000, 123456789));
  root->SetKeyTime("t3", Time::Unix(-1700000000, 1));
  root->SetKeyValue("null", TqValuePtr(SharedNull()));
  root->SetKeyBool("t", true);
  root->SetKeyBool("f2", false);
  TqValuePtr big = root->SetKey("big", TypeArray);
  for (int i = 0; i < 70000; ++i) big->SetIndexInt(-1, i);
  TqValuePtr wide = root->SetKey("wide", TypeObject);
  for (int i = 0; i < 70000; ++i) {
    strkv& e = wide->fobject().getKv();
    e.SetKey(std::to_string(i));
    TqValuePtr v = NewValue(TypeInt);
    v->SetInt(i);
    e.SetValue(v);
  }
  root->ForcePath(TypeArray, {"deep", "a", "b"})->AppendValue(NewValue(TypeObject));

  Bytes b = root->ToMsgPack();
  for (bool share : {false, true}) {
    for (bool cache : {false, true}) {
      TqValuePtr back = cache ? NewCacheValue(TypeObject) : NewValue(TypeObject);
      ASSERT_FALSE(back->LoadFromMsgPack(b, share));
      EXPECT_TRUE(back->Equal(root.get())) << share << cache;
      EXPECT_EQ(back->ToMsgPack(), b);
      if (cache) {
        EXPECT_GT(back->ValueCache()->LiveNodes(), 140000);
      }
    }
  }
}

TEST(MsgPack, ShareModeOutlivesTheInput) {
  TqValuePtr n = NewValue(TypeArray);
  {
    Bytes in =
        Hex("93 D9 20" + std::string(64, 'A') + "C4 20" + std::string(64, 'B') + "C7 20 09" + std::string(64, 'C'));
    ASSERT_FALSE(n->LoadFromMsgPack(in, true));
    std::fill(in.begin(), in.end(), 0);
  }
  EXPECT_EQ(n->StringByIndex(0, ""), std::string(32, '\xAA'));
  EXPECT_EQ(n->ValueByIndex(1)->Binary()[31], 0xBB);
  EXPECT_EQ(n->ValueByIndex(2)->BinExtType(), 9);
  EXPECT_EQ(n->ValueByIndex(2)->Binary()[31], 0xCC);
}

TEST(MsgPack, RepeatedKeysReplaceInPlace) {
  TqValuePtr n = load(Hex("83 A1 61 01 A1 62 02 A1 61 03"));
  EXPECT_EQ(Value2Json(n.get(), EscapeKeepUtf8, true), R"({"a":3,"b":2})");
  // Beyond a few keys as well: 40 keys, each written three times.
  Bytes b = Hex("DE 00 78");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      std::string k = "k" + std::to_string(i);
      b.push_back(static_cast<uint8_t>(0xa0 + k.size()));
      b.insert(b.end(), k.begin(), k.end());
      b.push_back(static_cast<uint8_t>(round));
    }
  }
  n = load(b);
  ASSERT_EQ(n->Count(), 40);
  EXPECT_EQ(n->KeyNameByIndex(39), "k39");
  EXPECT_EQ(n->IntByName("k7", -1), 2);
  // Keys after the first may be bin.
  EXPECT_EQ(Value2Json(load(Hex("82 A1 61 01 C4 01 62 02")).get(), EscapeKeepUtf8, true), R"({"a":1,"b":2})");
}

TEST(MsgPack, Errors) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"81 01 01", "currently only string can be a map key"},
      {"91 C1", "msgpack: invalidate msgpack code"},
      {"C1", "msgpack: invalidate msgpack code"},
      {"91", "msgpack: readCode Error"},
      {"82 A1 61 01", "msgpack: readCode Error"},
      {"81 A1 61", "msgpack: readCode Error"},
      {"DD FF FF FF FF", "msgpack: readCode Error"},
      {"DF FF FF FF FF", "msgpack: readCode Error"},
      {"CD 01", "msgpack: parse integer error"},
      {"D3 00 00", "msgpack: parse integer error"},
      {"CA 00 00", "msgpack: parse integer error"},
      {"CB 00", "msgpack: parse integer error"},
      {"C4", "msgpack: parse integer error"},
      {"C9 00 00", "msgpack: parse integer error"},
      {"DC 00", "msgpack: parse integer error"},
      {"DE 00", "msgpack: parse Object length Error"},
      {"D9", "msgpack: parse Object length Error"},
      {"82 A1 61 01 01 01", "msgpack: parse Object length Error"},
      {"A3 61", "msgpack: string data truncated,totalen=3,realLen=1"},
      {"DB FF FF FF FF 61", "msgpack: string data truncated,totalen=4294967295,realLen=1"},
      {"81 A2 61", "msgpack: string data truncated,totalen=2,realLen=1"},
      {"C4 05 01", "msgpack: binay data truncated,totalen=5,realLen=1"},
      {"D4", "msgpack: binay data truncated,totalen=1,realLen=0"},
      {"D6 FF 00 00", "msgpack: binay data truncated,totalen=4,realLen=3"},
      {"C7 0C FF 00", "msgpack: binay data truncated,totalen=12,realLen=2"},
  };
  for (const Case& c : cases) {
    Error err;
    load(Hex(c.hex), &err);
    EXPECT_EQ(err.Text(), c.text) << c.hex;
  }
  Error err;
  load(Hex("92 C1 01"), &err);
  EXPECT_EQ(err, ErrMsgpackCode);
}

TEST(MsgPack, FailedReadKeepsWhatCameBefore) {
  // Top level: the members before the bad one stay; no half-read node is left.
  TqValuePtr n = NewValue(TypeObject);
  EXPECT_TRUE(n->LoadFromMsgPack(Hex("83 A1 61 01 A1 62 92 01 C1 A1 63 03"), false));
  EXPECT_EQ(Value2Json(n.get(), EscapeKeepUtf8, true), R"({"a":1})");
  EXPECT_TRUE(n->LoadFromMsgPack(Hex("93 01 02 A5 61"), false));
  EXPECT_EQ(Value2Json(n.get(), EscapeKeepUtf8, true), "[1,2]");
}

TEST(MsgPack, NestingLimit) {
  Bytes ok(kMaxMsgPackDepth, 0x91);
  ok.push_back(0xc0);
  TqValuePtr n = NewValue(TypeObject);
  EXPECT_FALSE(n->LoadFromMsgPack(ok, false));
  EXPECT_EQ(n->ToMsgPack(), ok);
  Bytes deep(200000, 0x81);
  for (size_t i = 1; i < deep.size(); i += 2) deep[i] = 0xa0;  // {"": {"": …}}
  EXPECT_EQ(n->LoadFromMsgPack(deep, false), ErrMsgpackTooDeep);
  Bytes arr(kMaxMsgPackDepth + 1, 0x91);
  arr.push_back(0xc0);
  EXPECT_EQ(n->LoadFromMsgPack(arr, false), ErrMsgpackTooDeep);
}

}  // namespace
}  // namespace ephgate::value
