// MessagePack and BSON against a second implementation (Python's msgpack and
// bson packages): what we write reads back there as the same values and is
// byte for byte what it writes, and what it writes reads back here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "value/binary/bson_reader.h"
#include "value/binary/bson_writer.h"
#include "value/binary/codec_test_util.h"
#include "value/binary/errors.h"
#include "value/binary/msgpack_reader.h"
#include "value/binary/msgpack_writer.h"

namespace ephgate::value {
namespace {

using testutil::BinNode;
using testutil::ExtNode;

constexpr const char* kPython = "/usr/bin/python3";

// The values both sides build; the script checks our bytes against them,
// writes its own, and checks the forms only we choose.
const char kScript[] = R"py(
import datetime, math, sys
import msgpack, bson
from msgpack import ExtType, Timestamp
from bson import Binary, Code, Decimal128, MaxKey, MinKey, ObjectId, Regex

mode, d = sys.argv[1], sys.argv[2]
def rd(n): return open(d + "/" + n, "rb").read()
def wr(n, b): open(d + "/" + n, "wb").write(b)
def check(what, got, want):
    if got != want:
        print(what, "differs:", repr(got)[:300], "want", repr(want)[:300]); sys.exit(1)

if mode == "msgpack":
    exp = {
        "ints": [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1,
                 -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
        "dbl": [1.25, -2.5e300, 0.0],
        "strs": ["", "a" * 31, "b" * 32, "c" * 255, "d" * 256, "e" * 65535, "f" * 65536, "中文"],
        "bins": [b"", b"\x00\x01", b"x" * 256, b"y" * 65536],
        "exts": [ExtType(i, b"z" * n) for i, n in enumerate([1, 2, 3, 4, 8, 16, 17, 256, 65536])],
        "times": [Timestamp(1, 0), Timestamp(1, 500000000), Timestamp(2**32, 0), Timestamp(2**33, 999999999),
                  Timestamp(2**34, 0), Timestamp(-1, 0), Timestamp(-1, 500000000)],
        "consts": [None, True, False],
        "m16": {"k%d" % i: i for i in range(16)},
        "a16": list(range(16)),
        "big": list(range(70000)),
        "wide": {"w%d" % i: i for i in range(70000)},
        "nest": {"a": [[], {}, [{"b": None}]]},
    }
    check("our bytes", msgpack.unpackb(rd("ours.bin")), exp)
    wr("theirs.bin", msgpack.packb(exp, use_bin_type=True))
    odd = msgpack.unpackb(rd("odd.bin"))
    if not (math.isnan(odd[0]) and odd[1] == math.inf):
        print("nan/inf differ:", odd[:2]); sys.exit(1)
    check("odd forms", odd[2:], [ExtType(0, b""), {"none": None}])
else:
    exp = {
        "d": 1.5, "s": "hi", "e": "", "u": "中文",
        "doc": {"a": {}}, "arr": [1, "x", None, [], {}],
        "bin0": b"\x01\x02", "bin80": Binary(b"\x01\x02", 0x80), "bigbin": b"q" * 70000,
        "oid": ObjectId("0102030405060708090a0b0c"),
        "t": True, "f": False,
        "dt": datetime.datetime(2021, 3, 4, 5, 6, 7, 123000),
        "dtneg": datetime.datetime(1960, 1, 2, 3, 4, 5, 6000),
        "n": None,
        "i32": -1, "i32min": -2**31, "i32max": 2**31 - 1, "i64": 2**31, "i64min": -2**63, "i64max": 2**63 - 1,
        "ts": bson.Timestamp(5, 7), "dec": Decimal128("1.5"),
        "wide": {"w%d" % i: i for i in range(20000)},
        "big": list(range(20000)),
    }
    check("our bytes", bson.decode(rd("ours.bin")), exp)
    wr("theirs.bin", bson.encode(exp))
    odd = bson.decode(rd("odd.bin"))
    if not (math.isnan(odd.pop("nan")) and odd.pop("inf") == math.inf):
        print("nan/inf differ"); sys.exit(1)
    check("odd forms", odd, {"a": 1, "oid3": b"\x01\x02\x03", "tag200": b"zz", "ext5empty": b"",
                             "ext9": b"\x05q", "float": 0.5, "raw": "a\tb"})
    wr("oneway.bin", bson.encode({"min": MinKey(), "max": MaxKey(), "old": Binary(b"abc", 2),
                                  "uuid": Binary(bytes(range(16)), 4)}))
    wr("regex.bin", bson.encode({"r": Regex("a.b", "i")}))
    wr("code.bin", bson.encode({"c": Code("x = 1")}))
print("ok")
)py";

class CodecPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string probe = std::string(kPython) + " -c 'import msgpack, bson' >/dev/null 2>&1";
    if (!std::filesystem::exists(kPython) || std::system(probe.c_str()) != 0) {
      GTEST_SKIP() << kPython << " lacks the msgpack or bson module";
    }
    char tmpl[] = "/tmp/ephgate-codec-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    std::ofstream(dir_ + "/peer.py") << kScript;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void put(const std::string& name, const Bytes& b) {
    std::ofstream f(dir_ + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes get(const std::string& name) {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Runs the script; its output when it fails.
  ::testing::AssertionResult runPeer(const char* mode) {
    std::string cmd = std::string(kPython) + " " + dir_ + "/peer.py " + mode + " " + dir_ + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return ::testing::AssertionFailure() << "popen failed";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status != 0 || out != "ok\n") return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
};

TqValuePtr intNode(int64_t v) {
  TqValuePtr n = NewValue(TypeInt);
  n->SetInt(v);
  return n;
}

TqValuePtr msgpackTree() {
  TqValuePtr root = NewValue(TypeObject);
  TqValuePtr ints = root->SetKey("ints", TypeArray);
  for (int64_t v : {int64_t{0},
                    int64_t{1},
                    int64_t{127},
                    int64_t{128},
                    int64_t{255},
                    int64_t{256},
                    int64_t{65535},
                    int64_t{65536},
                    int64_t{4294967295},
                    int64_t{4294967296},
                    std::numeric_limits<int64_t>::max(),
                    int64_t{-1},
                    int64_t{-32},
                    int64_t{-33},
                    int64_t{-128},
                    int64_t{-129},
                    int64_t{-32768},
                    int64_t{-32769},
                    int64_t{-2147483648},
                    int64_t{-2147483649},
                    std::numeric_limits<int64_t>::min()}) {
    ints->AppendValue(intNode(v));
  }
  TqValuePtr dbl = root->SetKey("dbl", TypeArray);
  for (double v : {1.25, -2.5e300, 0.0}) dbl->SetIndexDouble(-1, v);
  TqValuePtr strs = root->SetKey("strs", TypeArray);
  for (auto [c, n] : {std::pair{'a', 0}, {'a', 31}, {'b', 32}, {'c', 255}, {'d', 256}, {'e', 65535}, {'f', 65536}}) {
    strs->SetIndexString(-1, std::string(n, c));
  }
  strs->SetIndexString(-1, "中文");
  TqValuePtr bins = root->SetKey("bins", TypeArray);
  for (auto [c, n] : {std::pair{'x', 0}, {'x', 256}, {'y', 65536}}) {
    bins->AppendValue(BinNode(std::string(n, c)));
    if (n == 0) bins->AppendValue(BinNode(std::string("\x00\x01", 2)));
  }
  TqValuePtr exts = root->SetKey("exts", TypeArray);
  int type = 0;
  for (int n : {1, 2, 3, 4, 8, 16, 17, 256, 65536})
    exts->AppendValue(ExtNode(static_cast<uint8_t>(type++), std::string(n, 'z')));
  TqValuePtr times = root->SetKey("times", TypeArray);
  for (auto [s, ns] :
       {std::pair<int64_t, int64_t>{1, 0}, {1, 500000000}, {int64_t{1} << 32, 0}, {int64_t{1} << 33, 999999999}}) {
    times->SetIndexTime(-1, Time::Unix(s, ns));
  }
  // 2^34 s is beyond the nanoseconds of a date-time node: kept as the extension.
  times->AppendValue(ExtNode(0xff, std::string("\0\0\0\0\0\0\0\x04\0\0\0\0", 12)));
  times->SetIndexTime(-1, Time::Unix(-1, 0));
  times->SetIndexTime(-1, Time::Unix(-1, 500000000));
  TqValuePtr consts = root->SetKey("consts", TypeArray);
  for (TqValue* c : {SharedNull(), SharedTrue(), SharedFalse()}) consts->AppendValue(TqValuePtr(c));
  TqValuePtr m16 = root->SetKey("m16", TypeObject);
  TqValuePtr a16 = root->SetKey("a16", TypeArray);
  for (int i = 0; i < 16; ++i) {
    m16->SetKeyInt("k" + std::to_string(i), i);
    a16->SetIndexInt(-1, i);
  }
  TqValuePtr big = root->SetKey("big", TypeArray);
  TqValuePtr wide = root->SetKey("wide", TypeObject);
  for (int i = 0; i < 70000; ++i) {
    big->SetIndexInt(-1, i);
    strkv& e = wide->fobject().getKv();
    e.SetKey("w" + std::to_string(i));
    e.SetValue(intNode(i));
  }
  TqValuePtr a = root->ForcePath(TypeArray, {"nest", "a"});
  a->Append(TypeArray);
  a->Append(TypeObject);
  a->Append(TypeArray)->Append(TypeObject)->SetKeyValue("b", TqValuePtr(SharedNull()));
  return root;
}

TqValuePtr bsonTree() {
  TqValuePtr root = NewValue(TypeObject);
  root->SetKeyDouble("d", 1.5);
  root->SetKeyString("s", "hi");
  root->SetKeyString("e", "");
  root->SetKeyString("u", "中文");
  root->ForcePath(TypeObject, {"doc", "a"});
  TqValuePtr arr = root->SetKey("arr", TypeArray);
  arr->SetIndexInt(-1, 1);
  arr->SetIndexString(-1, "x");
  arr->AppendValue(TqValuePtr(SharedNull()));
  arr->Append(TypeArray);
  arr->Append(TypeObject);
  root->SetKeyValue("bin0", ExtNode(0x00, "\x01\x02", 5));
  root->SetKeyValue("bin80", ExtNode(0x80, "\x01\x02", 5));
  root->SetKeyValue("bigbin", ExtNode(0x00, std::string(70000, 'q'), 5));
  root->SetKeyValue("oid", BinNode("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 7));
  root->SetKeyBool("t", true);
  root->SetKeyBool("f", false);
  root->SetKeyTime("dt", Time::Date(2021, 3, 4, 5, 6, 7, 123000000, UTC()));
  root->SetKeyTime("dtneg", Time::Date(1960, 1, 2, 3, 4, 5, 6000000, UTC()));
  root->SetKeyValue("n", TqValuePtr(SharedNull()));
  root->SetKeyInt("i32", -1);
  root->SetKeyInt("i32min", -2147483648LL);
  root->SetKeyInt("i32max", 2147483647);
  root->SetKeyInt("i64", 2147483648LL);
  root->SetKeyInt("i64min", std::numeric_limits<int64_t>::min());
  root->SetKeyInt("i64max", std::numeric_limits<int64_t>::max());
  TqValuePtr ts = intNode((int64_t{5} << 32) | 7);
  ts->SetExtTypeTag(17);
  root->SetKeyValue("ts", ts);
  root->SetKeyValue("dec", BinNode(std::string("\x0f\0\0\0\0\0\0\0\0\0\0\0\0\0\x3e\x30", 16), 19));
  TqValuePtr wide = root->SetKey("wide", TypeObject);
  TqValuePtr big = root->SetKey("big", TypeArray);
  for (int i = 0; i < 20000; ++i) {
    strkv& e = wide->fobject().getKv();
    e.SetKey("w" + std::to_string(i));
    e.SetValue(intNode(i));
    big->SetIndexInt(-1, i);
  }
  return root;
}

TEST_F(CodecPeer, MsgPack) {
  TqValuePtr tree = msgpackTree();
  Bytes ours = tree->ToMsgPack();
  put("ours.bin", ours);
  TqValuePtr odd = NewValue(TypeArray);
  odd->AppendValue(TqValuePtr(SharedNaN()));
  odd->AppendValue(TqValuePtr(SharedInf()));
  odd->AppendValue(NewValue(TypeExtension));
  odd->Append(TypeObject)->SetKeyValue("none", TqValuePtr());
  put("odd.bin", odd->ToMsgPack());
  ASSERT_TRUE(runPeer("msgpack"));

  Bytes theirs = get("theirs.bin");
  EXPECT_TRUE(theirs == ours) << "the smallest forms differ";
  TqValuePtr back = NewCacheValue(TypeObject);
  ASSERT_FALSE(back->LoadFromMsgPack(theirs, false));
  EXPECT_TRUE(back->Equal(tree.get()));
}

TEST_F(CodecPeer, Bson) {
  TqValuePtr tree = bsonTree();
  Bytes ours = tree->ToBson();
  put("ours.bin", ours);
  TqValuePtr odd = NewValue(TypeObject);
  odd->SetKeyValue("nan", TqValuePtr(SharedNaN()));
  odd->SetKeyValue("inf", TqValuePtr(SharedInf()));
  odd->SetKeyInt(std::string("a\0b", 3), 1);
  odd->SetKeyValue("oid3", BinNode("\x01\x02\x03", 7));
  odd->SetKeyValue("tag200", BinNode("zz", 200));
  odd->SetKeyValue("ext5empty", NewValue(TypeExtension));
  odd->ValueByName("ext5empty")->SetExtTypeTag(5);
  odd->SetKeyValue("ext9", ExtNode(0x05, "q", 9));
  odd->SetKeyFloat("float", 0.5f);
  TqValuePtr raw = NewValue(TypeRawString);
  raw->SetRawString(R"(a\tb)");
  odd->SetKeyValue("raw", raw);
  put("odd.bin", odd->ToBson());
  ASSERT_TRUE(runPeer("bson"));

  Bytes theirs = get("theirs.bin");
  EXPECT_TRUE(theirs == ours) << "the encodings differ";
  TqValuePtr back = NewCacheValue(TypeObject);
  ASSERT_FALSE(back->LoadFromBson(theirs, false));
  EXPECT_TRUE(back->Equal(tree.get()));
  EXPECT_TRUE(back->ToBson() == ours);

  // Elements that read as something BSON-specific or not at all.
  TqValuePtr one = NewValue(TypeObject);
  ASSERT_FALSE(one->LoadFromBson(get("oneway.bin"), false));
  EXPECT_EQ(one->ValueByName("min")->Type(), TypeNull);
  EXPECT_EQ(one->ValueByName("max")->Type(), TypeNull);
  TqValue* old = one->ValueByName("old");
  ASSERT_EQ(old->Type(), TypeBinary);
  EXPECT_EQ(old->ExtType(), 0);
  EXPECT_EQ(old->BinLen(), 3);
  TqValue* uuid = one->ValueByName("uuid");
  ASSERT_EQ(uuid->Type(), TypeExtension);
  EXPECT_EQ(uuid->BinExtType(), 4);
  EXPECT_EQ(uuid->BinLen(), 16);
  EXPECT_EQ(one->LoadFromBson(get("regex.bin"), false), ErrBsonFormat);
  EXPECT_EQ(one->LoadFromBson(get("code.bin"), false), ErrBsonFormat);
}

}  // namespace
}  // namespace ephgate::value
