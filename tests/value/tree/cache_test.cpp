// The slab of nodes behind a tree, its root and its pool.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "value/json/reader.h"
#include "value/tree/cache.h"
#include "value/tree/json_writer.h"

namespace ephgate::value {
namespace {

TEST(ValueCache, NodeWithoutCacheOwnsNothing) {
  TqValuePtr n = getValue(nullptr, TypeInt);
  EXPECT_EQ(n->Type(), TypeInt);
  EXPECT_EQ(n->ValueCache(), nullptr);
}

TEST(ValueCache, FirstNodeIsTheRoot) {
  ValueCache* c = getCache();
  TqValuePtr root = getValue(c, TypeObject);
  TqValuePtr second = getValue(c, TypeInt);
  EXPECT_EQ(root->ValueCache(), c);
  EXPECT_EQ(second->ValueCache(), nullptr);
  EXPECT_EQ(root.get(), c->SlotAddress(0));
  EXPECT_EQ(c->LiveNodes(), 2);
}

TEST(ValueCache, SlotsKeepTheirAddressesAsTheSlabGrows) {
  ValueCache* c = getCache();
  std::vector<TqValuePtr> nodes;
  std::vector<const TqValue*> addr;
  for (int i = 0; i < 9; ++i) {
    nodes.push_back(getValue(c, TypeInt));
    nodes.back()->SetInt(i);
    addr.push_back(nodes.back().get());
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(c->SlotAddress(i), addr[i]);
    EXPECT_EQ(nodes[i]->Int(), i);
  }
}

TEST(ValueCache, FreedCacheComesBackFromThePool) {
  ValueCache* c = getCache();
  TqValuePtr root = getValue(c, TypeObject);
  root->SetKey("a", TypeInt);
  FreeValue(root.get());
  EXPECT_EQ(root->ValueCache(), nullptr);
  root.reset();
  ValueCache* again = getCache();
  EXPECT_EQ(again, c);
  TqValuePtr r2 = getValue(again, TypeArray);
  EXPECT_EQ(r2.get(), again->SlotAddress(0));
  EXPECT_EQ(r2->Type(), TypeArray);
  EXPECT_EQ(r2->Count(), 0);
  EXPECT_EQ(r2->ValueCache(), again);
}

TEST(ValueCache, ClearOfTheRootFreesTheOtherSlots) {
  ValueCache* c = getCache();
  TqValuePtr root = getValue(c, TypeObject);
  for (const char* k : {"a", "b", "c", "d"}) root->SetKeyString(k, "a text longer than the inline room");
  EXPECT_EQ(c->LiveNodes(), 5);
  root->Clear();
  EXPECT_EQ(c->LiveNodes(), 1);
  TqValuePtr next = getValue(c, TypeInt);
  EXPECT_EQ(next.get(), c->SlotAddress(1));
}

TEST(ValueCache, HeldNodesSurviveClearAndFree) {
  TqValuePtr root =
      NewValueFromJson(R"({"keep":{"name":"a text longer than the inline room"},"x":[1,2]})", true, false).first;
  ValueCache* c = root->ValueCache();
  ASSERT_NE(c, nullptr);
  TqValuePtr kept(root->ValueByName("keep"));
  root->Clear();
  EXPECT_GT(c->LiveNodes(), 1);
  // New nodes of the cache never reuse a slot still in use.
  TqValuePtr fresh = root->SetKey("y", TypeString);
  fresh->SetString("another text longer than the inline room");
  EXPECT_NE(fresh.get(), kept.get());
  EXPECT_EQ(kept->StringByName("name", ""), "a text longer than the inline room");

  FreeValue(root.get());
  root.reset();
  fresh.reset();
  EXPECT_EQ(kept->StringByName("name", ""), "a text longer than the inline room");
  // The cache is not back in the pool while one of its nodes lives.
  ValueCache* other = getCache();
  EXPECT_NE(other, c);
  ReleaseCache(other);
  kept.reset();
  EXPECT_EQ(getCache(), c);
  ReleaseCache(c);
}

TEST(ValueCache, ReadTreeIsFreedWholeOnlyWhileNothingElseHoldsIt) {
  const char* doc = R"({"a":{"b":[1,2,"a text longer than the inline room"]},"c":[true,null]})";
  auto read = [&] {
    auto [v, err] = NewValueFromJson(doc, true, false);
    EXPECT_FALSE(err);
    return v;
  };
  // Nothing else holds a node: the cache goes back to the pool whole.
  TqValuePtr r = read();
  ValueCache* c = r->ValueCache();
  r.reset();
  EXPECT_EQ(getCache(), c);
  ReleaseCache(c);

  // A second holder of an inner node.
  r = read();
  TqValuePtr inner(r->ValueByName("a"));
  TqValuePtr other = NewObject(false);
  other->SetKeyValue("shared", TqValuePtr(r->ValueByPath({"a", "b"})));
  r.reset();
  EXPECT_EQ(inner->ValueByName("b")->StringByIndex(2, ""), "a text longer than the inline room");
  EXPECT_EQ(other->ValueByName("shared")->Count(), 3);
  inner.reset();
  other.reset();

  // A node taken out of the tree.
  r = read();
  TqValuePtr taken = r->ExtractValue("c");
  r.reset();
  EXPECT_EQ(taken->Count(), 2);
  taken.reset();

  // A node of the cache made for another tree.
  r = read();
  TqValuePtr heap = NewObject(false);
  heap->SetKeyCached("x", TypeString, r->ValueCache())->SetString("a text longer than the inline room");
  r.reset();
  EXPECT_EQ(heap->StringByName("x", ""), "a text longer than the inline room");
  heap.reset();

  // A node of the tree given a child from outside.
  r = read();
  TqValuePtr outside = NewValue(TypeString);
  outside->SetString("outside");
  r->ValueByName("a")->SetKeyValue("o", outside);
  EXPECT_EQ(outside->RefCount(), 2u);
  r.reset();
  EXPECT_EQ(outside->RefCount(), 1u);
}

TEST(ValueCache, CountsNewCachesOnly) {
  ValueCache* a = getCache();
  ReleaseCache(a);
  uint32_t before = ValueCacheCount();
  ValueCache* again = getCache();  // from the pool
  EXPECT_EQ(ValueCacheCount(), before);
  ValueCache* fresh = getCache();  // the pool may be empty now, or not
  uint32_t after = ValueCacheCount();
  EXPECT_TRUE(after == before || after == before + 1);
  std::vector<ValueCache*> many;
  for (int i = 0; i < 40; ++i) many.push_back(getCache());
  EXPECT_GE(ValueCacheCount(), before + 20);
  for (ValueCache* c : many) ReleaseCache(c);
  ReleaseCache(again);
  ReleaseCache(fresh);
}

TEST(ValueCache, NodesReleasedOnOtherTasks) {
  // The owner keeps building while other tasks drop the last references to
  // nodes of its cache; their slots come back for reuse.
  TqValuePtr root = NewObject(true);
  ValueCache* c = root->ValueCache();
  for (int round = 0; round < 20; ++round) {
    std::vector<TqValuePtr> handed;
    for (int i = 0; i < 200; ++i) {
      TqValuePtr n = root->SetKey("k" + std::to_string(i), TypeString);
      n->SetString("text number " + std::to_string(i) + " of this round, long enough");
      handed.push_back(n);
    }
    std::thread t([h = std::move(handed)]() mutable {
      int64_t total = 0;
      for (auto& n : h) total += static_cast<int64_t>(n->StrView().size());
      EXPECT_GT(total, 0);
      h.clear();
    });
    for (int i = 0; i < 200; ++i) root->RemoveKey("k" + std::to_string(i));
    for (int i = 0; i < 50; ++i) root->SetKeyInt("n" + std::to_string(i), round);
    t.join();
  }
  EXPECT_EQ(c->LiveNodes(), 51);
  // Without reuse this would be 20 rounds of 200 slots.
  EXPECT_LT(c->SlotsUsed(), 700u);
  root->Clear();
  EXPECT_EQ(c->LiveNodes(), 1);
}

}  // namespace
}  // namespace ephgate::value
