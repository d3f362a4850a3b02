// Setters, children by key and position, paths, copies, merging, payloads.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/hex.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::Json;
using testutil::Parse;

TEST(ValueWrite, KeySettersOnAnArray) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"a", R"({"a":5})"}, {"1", "[1,5]"}, {"-5", "[1,2,5]"}, {"7", "[1,2,5]"}, {"-1", R"({"-1":5})"},
  };
  for (const auto& c : cases) {
    TqValuePtr a = Parse("[1,2]");
    a->SetKeyInt(c.key, 5);
    EXPECT_EQ(Json(a.get()), c.want) << c.key;
  }
}

TEST(ValueWrite, KeySetters) {
  TqValuePtr o = Parse(R"({"n":null,"i":1})");
  o->SetKeyString("n", "text");
  EXPECT_EQ(SharedNull()->Type(), TypeNull);
  o->SetKeyString("i", "one");  // another kind: changed in place
  o->SetKeyDouble("d", 1.5);
  o->SetKeyFloat("f", 0.5f);
  o->SetKeyBool("b", true);
  o->SetKeyTime("t", Time::UnixMilli(1600000000123));
  EXPECT_EQ(Json(o.get()), R"({"n":"text","i":"one","d":1.5,"f":0.5,"b":true,"t":"/Date(1600000000123)/"})");
  EXPECT_EQ(o->ValueByName("b"), SharedTrue());

  TqValuePtr child = o->SetKey("i", TypeString);
  EXPECT_EQ(child->StrView(), "one");  // same kind: unchanged
  o->SetKeyValue("i", nullptr);
  EXPECT_EQ(o->ValueByName("i"), nullptr);
  EXPECT_EQ(Json(o.get()), R"({"n":"text","i":null,"d":1.5,"f":0.5,"b":true,"t":"/Date(1600000000123)/"})");
  TqValuePtr s = NewValue(TypeInt);
  s->SetInt(3);
  o->SetKeyValue("i", s);
  EXPECT_EQ(o->ValueByName("i"), s.get());

  TqValuePtr n = NewValue(TypeInt);
  n->SetKeyInt("x", 1);  // a scalar becomes an object
  EXPECT_EQ(Json(n.get()), R"({"x":1})");
}

TEST(ValueWrite, OwnValueSetters) {
  TqValuePtr n = NewValue(TypeObject);
  n->SetKeyInt("a", 1);
  n->SetString("s");
  EXPECT_EQ(n->Type(), TypeString);
  n->SetBool(false);
  EXPECT_EQ(n->Type(), TypeFalse);
  n->SetDelphiTime(1.5);
  EXPECT_TRUE(n->GoTime().Equal(Time::Date(1899, 12, 31, 12, 0, 0, 0, Local())));
  // A date-time node given a double holds that double.
  n->SetDouble(2.25);
  EXPECT_EQ(n->Type(), TypeDouble);
  EXPECT_EQ(n->Double(), 2.25);
  n->SetString(n->StrView());  // its own text
  EXPECT_EQ(n->StrView(), "");
  n->SetString("a text longer than the inline room");
  n->SetString(n->StrView().substr(2));
  EXPECT_EQ(n->StrView(), "text longer than the inline room");
}

TEST(ValueWrite, IndexSetters) {
  TqValuePtr a = Parse("[1,2,3]");
  a->SetIndexInt(10, 4);
  EXPECT_EQ(Json(a.get()), "[1,2,3,4]");
  a->SetIndexString(0, "x");
  a->SetIndexBool(1, true);
  a->SetIndexDouble(-1, 0.25);
  EXPECT_EQ(Json(a.get()), R"(["x",true,3,4,0.25])");
  TqValuePtr b = Parse("[true]");
  TqValuePtr got = b->SetIndex(0, TypeFalse);  // a shared node is replaced by the shared node of the kind
  EXPECT_EQ(got.get(), SharedFalse());
  got = b->SetIndex(0, TypeInt);
  EXPECT_FALSE(got->ReadOnly());
  EXPECT_EQ(Json(b.get()), "[0]");

  TqValuePtr c = Parse("[1,2]");
  c->InsertValue(-3, TypeString)->SetString("first");
  c->InsertValue(9, TypeNull);
  c->Append(TypeArray);
  EXPECT_EQ(Json(c.get()), R"(["first",1,2,null,[]])");
  c->RemoveIndex(1);
  c->RemoveIndex(9);
  EXPECT_EQ(Json(c.get()), R"(["first",2,null,[]])");
  TqValuePtr o = Parse(R"({"a":1,"b":2})");
  o->RemoveIndex(0);
  o->RemoveKey("zz");
  EXPECT_EQ(Json(o.get()), R"({"b":2})");
  TqValuePtr v = NewValue(TypeInt);
  c->SetIndexValue(0, v);
  EXPECT_EQ(c->ValueByIndex(0), v.get());
}

TEST(ValueWrite, ForcePath) {
  TqValuePtr o = NewObject(false);
  TqValuePtr arr = o->ForcePath(TypeArray, {"a", "b", "c"});
  EXPECT_EQ(arr->Type(), TypeArray);
  EXPECT_EQ(Json(o.get()), R"({"a":{"b":{"c":[]}}})");
  EXPECT_EQ(o->ForcePath(TypeInt, {}).get(), o.get());

  TqValuePtr p = Parse(R"({"a":5})");
  p->ForcePath(TypeInt, {"a", "b"})->SetInt(1);
  EXPECT_EQ(Json(p.get()), R"({"a":{"b":1}})");

  TqValuePtr e = NewArray(false);
  e->ForcePath(TypeString, {"3", "x"})->SetString("v");
  EXPECT_EQ(Json(e.get()), R"([{"x":"v"}])");

  TqValuePtr q = Parse("[1]");
  q->ForcePath(TypeInt, {"k", "x"});
  EXPECT_EQ(Json(q.get()), R"({"k":{"x":0}})");

  TqValuePtr lost = SharedNull()->ForcePath(TypeInt, {"a", "b"});
  ASSERT_TRUE(lost);
  EXPECT_EQ(SharedNull()->Type(), TypeNull);
}

TEST(ValueWrite, CloneSharesWhatIsImmutable) {
  for (bool cache : {false, true}) {
    TqValuePtr o = Parse(R"({"k":"a value text longer than the inline room","t":true,"n":null})", cache);
    TqValuePtr c = o->Clone(cache);
    EXPECT_EQ(Json(c.get()), Json(o.get()));
    EXPECT_NE(c.get(), o.get());
    EXPECT_EQ(c->ValueByName("t"), SharedTrue());
    EXPECT_NE(c->ValueByName("n"), SharedNull());  // a private null
    EXPECT_EQ(c->ValueByName("n")->Type(), TypeNull);
    EXPECT_EQ(c->ValueCache() != nullptr, cache);
    o.reset();
    EXPECT_EQ(c->StringByName("k", ""), "a value text longer than the inline room");
  }
}

TEST(ValueWrite, CopiesKeepBinaryPayloads) {
  TqValuePtr b = NewValue(TypeBinary);
  const uint8_t bytes[] = {1, 2, 3};
  b->SetBinary(bytes);
  b->SetExtTypeTag(5);
  TqValuePtr c = b->Clone(false);
  EXPECT_EQ(c->BinLen(), 3);
  EXPECT_EQ(c->ExtType(), 5);
  TqValuePtr d = NewValue(TypeInt);
  d->CopyFrom(b.get(), nullptr);
  EXPECT_EQ(d->Type(), TypeBinary);
  EXPECT_EQ(d->BinLen(), 3);
  EXPECT_EQ(d->ExtType(), 5);

  TqValuePtr e = NewValue(TypeExtension);
  e->SetExtType(9);
  e->SetBinary(bytes);
  TqValuePtr ec = e->Clone(true);
  EXPECT_EQ(ec->BinExtType(), 9);
  EXPECT_EQ(ec->BinLen(), 3);
}

TEST(ValueWrite, CopyFrom) {
  // Copying a node onto itself changes nothing, whatever the kind.
  for (const char* j : {R"({"a":1})", "[1,2]", R"("text")", "7"}) {
    TqValuePtr n = Parse(j);
    n->CopyFrom(n.get(), nullptr);
    EXPECT_EQ(Json(n.get()), j);
  }
  TqValuePtr src = Parse(R"({"a":[1,{"b":"x"}],"c":null})");
  TqValuePtr dst = NewValue(TypeInt);
  dst->CopyFrom(src.get(), nullptr);
  EXPECT_EQ(Json(dst.get()), Json(src.get()));
  EXPECT_NE(dst->ValueByName("a"), src->ValueByName("a"));
  // A node copied from inside its own tree.
  dst->CopyFrom(dst->ValueByName("a"), nullptr);
  EXPECT_EQ(Json(dst.get()), R"([1,{"b":"x"}])");
  TqValuePtr t = NewValue(TypeString);
  t->CopyFrom(SharedTrue(), nullptr);
  EXPECT_EQ(t->Type(), TypeTrue);
  EXPECT_FALSE(t->ReadOnly());
}

TEST(ValueWrite, AddFrom) {
  TqValuePtr o = Parse(R"({"a":1})");
  o->AddFrom(Parse(R"({"a":2,"b":3})").get(), nullptr);
  EXPECT_EQ(Json(o.get()), R"({"a":1,"a":2,"b":3})");
  o->AddFrom(o.get(), nullptr);
  EXPECT_EQ(o->Count(), 6);
  TqValuePtr a = Parse("[1]");
  a->AddFrom(Parse("[2,3]").get(), nullptr);
  a->AddFrom(Parse(R"({"x":1})").get(), nullptr);  // another kind: nothing
  EXPECT_EQ(Json(a.get()), "[1,2,3]");
}

TEST(ValueWrite, MergeWith) {
  TqValuePtr d = Parse(R"({"a":1,"o":{"x":1}})");
  d->MergeWith(Parse(R"({"a":2,"o":{"y":2},"z":3})").get(), nullptr);
  EXPECT_EQ(Json(d.get()), R"({"a":[1,2],"o":{"x":1,"y":2},"z":3})");

  std::vector<std::string> paths;
  TqValuePtr d2 = Parse(R"({"a":1,"o":{"x":1},"only":1})");
  d2->MergeWith(Parse(R"({"a":2,"o":{"x":2},"new":1})").get(), [&](std::string_view p, TqValue*, TqValue*) {
    paths.emplace_back(p);
    return MergeCombine;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "o", "o/x"}));

  TqValuePtr arr = Parse("[1,2]");
  arr->MergeWith(Parse("[2,3,3]").get(), nullptr);
  EXPECT_EQ(Json(arr.get()), "[1,2,3,3]");
  arr->MergeWith(Parse(R"({"a":1})").get(), nullptr);  // kinds differ: nothing
  EXPECT_EQ(Json(arr.get()), "[1,2,3,3]");

  // Replace puts a copy in place of the reference; a node other trees share is not reset.
  TqValuePtr shared = Parse(R"({"v":1})");
  TqValuePtr d3 = NewObject(false);
  d3->SetKeyValue("s", shared);
  d3->MergeWith(Parse(R"({"s":{"w":2}})").get(), [](std::string_view, TqValue*, TqValue*) { return MergeReplace; });
  EXPECT_EQ(Json(d3.get()), R"({"s":{"w":2}})");
  EXPECT_EQ(Json(shared.get()), R"({"v":1})");

  TqValuePtr keep = Parse(R"({"a":1})");
  keep->MergeWith(Parse(R"({"a":2})").get(), [](std::string_view, TqValue*, TqValue*) { return MergeOp(9); });
  EXPECT_EQ(Json(keep.get()), R"({"a":1})");

  TqValuePtr self = Parse(R"({"a":1,"o":{"b":[1]}})");
  self->MergeWith(self.get(), nullptr);
  EXPECT_EQ(Json(self.get()), R"({"a":[1,1],"o":{"b":[1]}})");
}

TEST(ValueWrite, BinaryAndExtensionPayloads) {
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  TqValuePtr e = NewValue(TypeExtension);
  e->SetBinary(bytes);  // an empty extension becomes binary
  EXPECT_EQ(e->Type(), TypeBinary);
  EXPECT_EQ(e->BinLen(), 4);

  TqValuePtr x = NewValue(TypeExtension);
  EXPECT_EQ(x->BinLen(), 0);
  EXPECT_EQ(x->BinExtType(), 0);
  x->SetExtType(3);
  EXPECT_EQ(x->BinExtType(), 3);
  EXPECT_EQ(x->BinLen(), 0);
  x->SetBinary(bytes);
  EXPECT_EQ(x->BinLen(), 4);
  EXPECT_EQ(x->Binary()[0], 0xDE);
  x->SetExtType(4);
  EXPECT_EQ(x->BinExtType(), 4);
  EXPECT_EQ(x->BinLen(), 4);

  TqValuePtr i = NewValue(TypeInt);
  i->SetBinary(bytes);
  EXPECT_EQ(i->Type(), TypeInt);
  EXPECT_EQ(i->BinLen(), 0);
}

TEST(ValueWrite, PayloadFiles) {
  std::string dir = testing::TempDir() + "/value_files_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  TqValuePtr x = NewValue(TypeExtension);
  x->SetExtType(3);
  ASSERT_FALSE(x->SaveBinaryToFile(dir + "/empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/empty.bin"), 0u);

  TqValuePtr b = NewValue(TypeBinary);
  std::string big(1000, 'z');
  b->SetBinary(FastString2Byte(big));
  ASSERT_FALSE(b->SaveBinaryToFile(dir + "/big.bin"));
  TqValuePtr r = NewValue(TypeBinary);
  ASSERT_FALSE(r->SetBinaryFromFile(dir + "/big.bin"));
  EXPECT_EQ(r->BinLen(), 1000);
  EXPECT_TRUE(r->Equal(b.get()));
  Error err = r->SetBinaryFromFile(dir + "/missing.bin");
  EXPECT_TRUE(err);
  EXPECT_EQ(r->BinLen(), 1000);  // unchanged on error
  EXPECT_FALSE(NewValue(TypeInt)->SaveBinaryToFile(dir + "/none.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.bin"));
  EXPECT_TRUE(b->SaveBinaryToFile(dir + "/no/such/dir/x.bin"));
  auto [data, rerr] = ReadFile(dir + "/big.bin");
  EXPECT_FALSE(rerr);
  EXPECT_EQ(data.size(), 1000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ephgate::value
