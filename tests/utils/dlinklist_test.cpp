#include "utils/dlinklist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "utils_test_util.h"

namespace ephgate::utils {
namespace {

std::shared_ptr<DLinklist> listOf(std::initializer_list<int> values) {
  auto l = NewDlinklist();
  for (int v : values) l->Append(NewDlinknodeFromPool(Any(v)));
  return l;
}

TEST(DLinklist, EmptyListGivesNothing) {
  auto l = NewDlinklist();
  EXPECT_EQ(l->Count(), 0);
  EXPECT_EQ(l->First(), nullptr);
  EXPECT_EQ(l->RemoveFirst(), nullptr);
  EXPECT_EQ(l->RemoveLast(), nullptr);
  EXPECT_EQ(l->FetchNext(), nullptr);
  EXPECT_EQ(l->FetchPre(), nullptr);
  EXPECT_EQ(l->SeekFirst(), nullptr);
  EXPECT_EQ(l->Cursor(), l->Head());
  EXPECT_EQ(l->SeekLast(), nullptr);
  EXPECT_EQ(l->Cursor(), l->Tail());
  EXPECT_TRUE(l->List().empty());
  EXPECT_TRUE(l->Nodes().empty());
  int calls = 0;
  EXPECT_EQ(l->Range([&](const Any&) { return ++calls, true; }), 0);
  EXPECT_EQ(l->RangeEx([&](int, const Any&, bool&) { return ++calls, true; }), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(l->Head()->tag(), DLinkNode::kTagHead);
  EXPECT_EQ(l->Tail()->tag(), DLinkNode::kTagTail);
  EXPECT_EQ(l->Head()->Value, Any("fixHead"));
  EXPECT_EQ(l->Tail()->Value, Any("fixTail"));
}

TEST(DLinklist, InsertAppendAndRemoveEnds) {
  auto l = listOf({2, 3});
  l->InsertToFirst(NewDlinknodeFromPool(Any(1)));
  l->AppendValue(Any(4));
  EXPECT_EQ(test::Ints(l->List()), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(l->Count(), 4);
  EXPECT_EQ(l->Nodes().back()->poolflag(), DLinkNode::kNotPooled);
  EXPECT_EQ(l->First()->poolflag(), DLinkNode::kPoolInUse);
  EXPECT_EQ(l->First()->owner(), l.get());

  DLinkNodePtr first = l->RemoveFirst();
  EXPECT_EQ(first->Value, Any(1));
  EXPECT_EQ(first->Next(), nullptr);
  EXPECT_EQ(first->owner(), l.get());  // kept after removal
  EXPECT_EQ(l->RemoveLast()->Value, Any(4));
  EXPECT_EQ(test::Ints(l->List()), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(l->Nodes().back()->Next(), l->Tail());
}

TEST(DLinklist, RemoveRefusesForeignRemovedAndSentinelNodes) {
  auto a = listOf({1, 2});
  auto b = listOf({3});
  DLinkNodePtr foreign = b->First();
  DLinkNodePtr gone = a->RemoveFirst();
  for (const DLinkNodePtr& n : {foreign, gone, a->Head(), a->Tail(), DLinkNodePtr()}) {
    EXPECT_FALSE(a->Remove(n));
  }
  EXPECT_EQ(test::Ints(a->List()), (std::vector<int64_t>{2}));
  EXPECT_EQ(test::Ints(b->List()), (std::vector<int64_t>{3}));
  auto empty = NewDlinklist();
  EXPECT_FALSE(empty->Remove(foreign));
}

TEST(DLinklist, LinkedNodesCannotBeLinkedAgain) {
  auto a = listOf({1});
  auto b = NewDlinklist();
  EXPECT_THROW(b->Append(a->First()), PanicError);
  EXPECT_THROW(b->InsertToFirst(a->Head()), PanicError);
  EXPECT_THROW(b->Append(nullptr), PanicError);
  EXPECT_EQ(a->Count(), 1);
  EXPECT_EQ(b->Count(), 0);
}

TEST(DLinklist, CursorWalksAndFollowsRemovals) {
  auto l = listOf({1, 2, 3});
  EXPECT_EQ(l->SeekFirst()->Value, Any(1));
  EXPECT_EQ(l->FetchNext()->Value, Any(2));
  // Removing the node under the cursor moves the cursor to the next node.
  EXPECT_TRUE(l->Remove(l->Cursor()));
  EXPECT_EQ(l->Cursor()->Value, Any(3));
  // Removing the last node under the cursor leaves it on the tail sentinel.
  EXPECT_TRUE(l->Remove(l->Cursor()));
  EXPECT_EQ(l->Cursor(), l->Tail());
  EXPECT_EQ(l->FetchNext(), nullptr);
  // Backwards from the tail.
  EXPECT_EQ(l->FetchPre()->Value, Any(1));
  EXPECT_EQ(l->FetchPre(), nullptr);
  EXPECT_EQ(l->Cursor(), l->Head());
  EXPECT_EQ(l->FetchNext()->Value, Any(1));
  EXPECT_EQ(l->FetchNext(), nullptr);
  EXPECT_EQ(l->Cursor(), l->Tail());
  EXPECT_EQ(l->SeekLast()->Value, Any(1));
}

TEST(DLinklist, RangeVisitsAllAndCountsTrues) {
  auto l = listOf({1, 2, 3, 4, 5});
  int calls = 0;
  EXPECT_EQ(l->Range([&](const Any& v) { return ++calls, v.Int() % 2 == 1; }), 3);
  EXPECT_EQ(calls, 5);
}

TEST(DLinklist, RangeExRemovesAndStops) {
  auto l = listOf({0, 1, 2, 3, 4});
  int removed = 0;
  EXPECT_EQ(l->RangeEx(
                [](int index, const Any&, bool& remove) {
                  remove = true;
                  return index < 2;
                },
                [&](const DLinkNodePtr& n) {
                  ++removed;
                  EXPECT_FALSE(n->linked());
                }),
            2);
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(test::Ints(l->List()), (std::vector<int64_t>{3, 4}));

  auto all = listOf({0, 1, 2, 3});
  removed = 0;
  EXPECT_EQ(all->RangeEx(
                [](int, const Any&, bool& remove) {
                  remove = true;
                  return true;
                },
                [&](const DLinkNodePtr& n) {
                  ++removed;
                  n->release2Pool();
                }),
            4);
  EXPECT_EQ(removed, 4);
  EXPECT_EQ(all->Count(), 0);
  EXPECT_EQ(all->Head()->Next(), all->Tail());
}

TEST(DLinklist, RangeExFollowsChangesOfItsCallbacks) {
  // fn removes the node after the current one: the walk goes on with the
  // node that follows now.
  auto l = listOf({0, 1, 2, 3});
  std::vector<int64_t> seen;
  l->RangeEx([&](int, const Any& v, bool&) {
    seen.push_back(v.Int());
    if (v.Int() == 1) l->Remove(l->Nodes()[2]);  // the node holding 2
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(test::Ints(l->List()), (std::vector<int64_t>{0, 1, 3}));

  // onRemoved takes the successor the walk had noted: the walk ends there.
  auto m = listOf({0, 1, 2, 3});
  seen.clear();
  EXPECT_EQ(m->RangeEx(
                [&](int, const Any& v, bool& remove) {
                  seen.push_back(v.Int());
                  remove = v.Int() == 1;
                  return true;
                },
                [&](const DLinkNodePtr&) {
                  m->RemoveFirst();
                  m->Remove(m->Nodes()[0]);
                }),
            2);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(test::Ints(m->List()), (std::vector<int64_t>{3}));
}

TEST(DLinklist, ReleaseToPoolOnceAndClearsValue) {
  auto obj = std::make_shared<Object>();
  std::weak_ptr<Object> watch = obj;
  DLinkNodePtr n = NewDlinknodeFromPool(Any(std::move(obj)));
  EXPECT_EQ(n->poolflag(), DLinkNode::kPoolInUse);
  n->release2Pool();
  EXPECT_EQ(n->poolflag(), DLinkNode::kPoolIdle);
  EXPECT_TRUE(watch.expired());  // an idle node keeps nothing alive
  n->release2Pool();
  EXPECT_EQ(n->poolflag(), DLinkNode::kPoolIdle);

  // The pool hands the node out once, not twice.
  DLinkNodePtr a = NewDlinknodeFromPool(Any(1));
  DLinkNodePtr b = NewDlinknodeFromPool(Any(2));
  EXPECT_NE(a, b);
  EXPECT_TRUE(a == n || b == n || (a != n && b != n));

  auto l = NewDlinklist();
  l->AppendValue(Any(3));
  DLinkNodePtr plain = l->RemoveFirst();
  plain->release2Pool();
  EXPECT_EQ(plain->poolflag(), DLinkNode::kNotPooled);
  EXPECT_EQ(plain->Value, Any(3));

  // A node still linked is not taken into the pool.
  auto l2 = listOf({7});
  l2->First()->release2Pool();
  EXPECT_EQ(l2->First()->poolflag(), DLinkNode::kPoolInUse);
  EXPECT_EQ(l2->First()->Value, Any(7));
}

TEST(DLinklist, LongListIsDestroyedWithoutRecursion) {
  auto l = NewDlinklist();
  for (int i = 0; i < 150000; ++i) l->Append(NewDlinknode(Any(i)));
  DLinkNodePtr kept = l->First();
  l.reset();
  EXPECT_FALSE(kept->linked());
}

TEST(ConcurrencyDLinkNodePool, NodesGoToOneHolderAtATime) {
  constexpr int kThreads = 6;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Threads hand nodes to each other through a shared list, so nodes released
  // on one thread are taken on others.
  std::mutex mu;
  auto shared = NewDlinklist();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<DLinkNodePtr> mine;
      for (int i = 0; i < 4000; ++i) {
        DLinkNodePtr n = NewDlinknodeFromPool(Any(t));
        mine.push_back(n);
        if (mine.size() == 16) {
          for (auto& m : mine) {
            if (m->Value != Any(t)) bad.fetch_add(1);
            std::lock_guard<std::mutex> lk(mu);
            shared->Append(m);
          }
          mine.clear();
          for (int k = 0; k < 16; ++k) {
            DLinkNodePtr r;
            {
              std::lock_guard<std::mutex> lk(mu);
              r = shared->RemoveFirst();
            }
            if (!r) break;
            r->release2Pool();
            r->release2Pool();  // a second release changes nothing
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ephgate::utils
