// The node, its shared constants, emptying, and the memory model.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "value/json/reader.h"
#include "value/json_text.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

using testutil::Json;
using testutil::Parse;

TEST(TqValue, SharedConstantNodes) {
  for (ValueType k : {TypeNull, TypeTrue, TypeFalse, TypeNaN, TypeInf}) {
    TqValuePtr a = NewValue(k), b = NewValue(k), c = NewCacheValue(k);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get(), c.get());
    EXPECT_EQ(a.get(), SharedOf(k));
    EXPECT_TRUE(a->ReadOnly());
    EXPECT_EQ(a->Type(), k);
  }
  TqValuePtr i1 = NewValue(TypeInt), i2 = NewValue(TypeInt);
  EXPECT_NE(i1.get(), i2.get());
  EXPECT_FALSE(i1->ReadOnly());
  EXPECT_EQ(i1->Int(), 0);
  EXPECT_EQ(i1->ValueCache(), nullptr);
}

TEST(TqValue, SharedNodesNeverChange) {
  TqValue* t = SharedTrue();
  t->Reset(TypeInt);
  t->SetInt(5);
  t->SetString("x");
  t->Clear();
  t->SetKeyInt("a", 1);
  t->SetIndexInt(0, 1);
  t->CopyFrom(Parse("[1]").get(), nullptr);
  EXPECT_EQ(t->LoadFromJson("[1]", false), ErrReadOnlyValue);
  EXPECT_EQ(t->Type(), TypeTrue);
  EXPECT_EQ(t->Count(), 0);
  // A node to fill is handed out, but no tree holds it.
  TqValuePtr lost = t->SetKeyCached("a", TypeInt, nullptr);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->RefCount(), 1u);
  EXPECT_EQ(t->ValueByName("a"), nullptr);
}

TEST(TqValue, ResetAndClear) {
  TqValuePtr o = Parse(R"({"a":1,"b":2,"c":3})");
  o->Reset(TypeObject);
  EXPECT_EQ(o->Type(), TypeObject);
  EXPECT_EQ(o->Count(), 0);
  o->SetKeyInt("x", 1);
  EXPECT_EQ(Json(o.get()), R"({"x":1})");

  TqValuePtr i = NewValue(TypeInt);
  i->SetInt(5);
  i->Reset(TypeDouble);
  EXPECT_EQ(i->Type(), TypeDouble);
  EXPECT_EQ(i->Double(), 0.0);

  i->SetInt(7);
  i->Clear();
  EXPECT_EQ(i->Type(), TypeInt);
  EXPECT_EQ(i->Int(), 7);

  TqValuePtr s = NewValue(TypeString);
  s->SetString("some text longer than the inline room");
  s->Clear();
  EXPECT_EQ(s->Type(), TypeString);
  EXPECT_EQ(s->StrView(), "");

  TqValuePtr b = NewValue(TypeBinary);
  b->SetExtTypeTag(7);
  const uint8_t bytes[] = {1, 2, 3};
  b->SetBinary(bytes);
  b->Clear();
  EXPECT_EQ(b->BinLen(), 0);
  EXPECT_EQ(b->ExtType(), 7);
  b->Reset(TypeBinary);
  EXPECT_EQ(b->ExtType(), 0);
}

TEST(TqValue, RepeatedKeysAndRemoval) {
  TqValuePtr o = Parse(R"({"a":1,"a":2,"b":3})");
  EXPECT_EQ(o->Count(), 3);
  EXPECT_EQ(o->IntByName("a", 0), 1);
  EXPECT_EQ(o->fobject().indexByName("b"), 2);
  o->fobject().Remove("a");
  EXPECT_EQ(o->IntByName("a", 0), 2);
  EXPECT_EQ(Json(o.get()), R"({"a":2,"b":3})");
  // Extracting an absent key changes nothing.
  EXPECT_FALSE(o->fobject().ExtractValue("zz"));
  EXPECT_EQ(o->Count(), 2);
  TqValuePtr b = o->ExtractValue("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Int(), 3);
  EXPECT_EQ(Json(o.get()), R"({"a":2})");

  strkv& kv = o->fobject().getKv();
  kv.SetKey("n");
  kv.SetValue(NewValue(TypeNull));
  EXPECT_EQ(Json(o.get()), R"({"a":2,"n":null})");
  EXPECT_THROW(NewValue(TypeInt)->fobject().getKv(), PanicError);
}

TEST(TqValue, NodesAreSharedBetweenTrees) {
  TqValuePtr a = NewObject(false), b = NewObject(false);
  TqValuePtr shared = NewObject(false);
  shared->SetKeyInt("n", 1);
  a->SetKeyValue("s", shared);
  b->SetKeyValue("s", shared);
  EXPECT_EQ(shared->RefCount(), 3u);
  a->ValueByName("s")->SetKeyInt("n", 2);
  EXPECT_EQ(b->IntByPath(0, {"s", "n"}), 2);
  a.reset();
  EXPECT_EQ(shared->RefCount(), 2u);
  EXPECT_EQ(b->IntByPath(0, {"s", "n"}), 2);
}

TEST(TqValue, HandleOutlivesItsTree) {
  for (bool cache : {false, true}) {
    TqValuePtr root = Parse(R"({"list":[{"name":"a name longer than twenty-two bytes"}],"x":1})", cache);
    TqValuePtr item(root->ValueByPath({"list", "0"}));
    root.reset();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->StringByName("name", ""), "a name longer than twenty-two bytes");
  }
}

TEST(TqValue, DeepTreeIsFreedWithoutRecursion) {
  for (bool cache : {false, true}) {
    TqValuePtr root = cache ? NewObject(true) : NewObject(false);
    TqValuePtr cur = root;
    for (int i = 0; i < 300000; ++i) {
      cur = i % 2 ? cur->SetKeyCached("k", TypeObject, root->ValueCache()) : cur->Append(TypeArray);
    }
    cur.reset();
    root.reset();  // would overflow the stack if freed recursively
  }
}

TEST(TqValue, WalksRefuseTreesDeeperThanTheirLimit) {
  TqValuePtr root = NewArray(false);
  TqValuePtr cur = root;
  for (int i = 0; i < 5000; ++i) cur = cur->Append(TypeArray);
  std::string out;
  EXPECT_THROW(Value2Json(root.get(), EscapeUnicode, true, out), PanicError);
  EXPECT_THROW(root->Clone(false), PanicError);
  EXPECT_THROW(root->Equal(root->Clone(false).get()), PanicError);
}

TEST(TqValue, ReferenceCountsAcrossTasks) {
  // Many tasks take and drop handles on shared nodes at once, and the last
  // references to nodes of a cache are dropped away from the task that built them.
  TqValuePtr doc = Parse(R"({"a":[1,2,3,{"b":"a text longer than the inline room"}],"c":true,"d":null})", true);
  std::vector<TqValuePtr> parts;
  for (int i = 0; i < 8; ++i) parts.emplace_back(doc->ValueByName("a"));
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      TqValuePtr mine = std::move(parts[t]);
      for (int i = 0; i < 20000; ++i) {
        TqValuePtr x(mine->ValueByIndex(i % 4));
        TqValuePtr c(SharedTrue());
        TqValuePtr copy = x;
        sum += copy->IntDef(0);
      }
    });
  }
  doc.reset();
  for (auto& th : ts) th.join();
  EXPECT_EQ(sum.load(), 8 * 5000 * 6);
}

}  // namespace
}  // namespace ephgate::value
