// The intrusive list and its misuse checks.
#include <gtest/gtest.h>

#include <vector>

#include "lib/support/List.h"

namespace {

// Each Item stores this signature, and CR checks it when it turns a link back into its Item; the
// last death test zeroes it so that check fails.
#define ITEM_SIGNATURE SIGNATURE_32('i', 't', 'e', 'm')

// Link is not the first member, so getting an Item back from a node takes the offset arithmetic of
// CR or BASE_CR; a plain cast would not work.
struct Item {
  UINT32 Signature;
  LIST_ENTRY Link;
  int Value;
};

// Module-global head, as the core keeps them: valid without any code.
LIST_ENTRY gGlobalHead = INITIALIZE_LIST_HEAD_VARIABLE(gGlobalHead);

// Walks forward from the head, then checks the back links against that walk. For the list 0,1,2
// the backward walk visits 2,1,0, and putting each value at the front rebuilds 0,1,2.
std::vector<int> Values(LIST_ENTRY *Head) {
  std::vector<int> Result;
  for (LIST_ENTRY *Node = GetFirstNode(Head); !IsNull(Head, Node); Node = GetNextNode(Head, Node))
    Result.push_back(CR(Node, Item, Link, ITEM_SIGNATURE)->Value);
  // The back links must describe the same list in reverse.
  std::vector<int> Reverse;
  // BASE_CR does no signature check, so this pass tests only the links.
  for (LIST_ENTRY *Node = Head->BackLink; Node != Head; Node = GetPreviousNode(Head, Node))
    Reverse.insert(Reverse.begin(), BASE_CR(Node, Item, Link)->Value);
  EXPECT_EQ(Result, Reverse);
  return Result;
}

class ListTest : public testing::Test {
protected:
  // Each test starts with an empty Head and five items holding Values 0 to 4. Their null links
  // mark them as in no list, which the insert death test relies on.
  void SetUp() override {
    InitializeListHead(&Head);
    for (int I = 0; I < 5; ++I)
      Items[I] = Item{ITEM_SIGNATURE, {nullptr, nullptr}, I};
  }
  LIST_ENTRY Head;
  Item Items[5];
};

TEST_F(ListTest, InsertRemoveAndWalk) {
  EXPECT_TRUE(IsListEmpty(&gGlobalHead));
  EXPECT_TRUE(IsListEmpty(&Head));
  InsertTailList(&Head, &Items[1].Link);
  InsertTailList(&Head, &Items[2].Link);
  InsertHeadList(&Head, &Items[0].Link);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), Values(&Head));
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Items[1].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));

  // RemoveEntryList returns the node that followed the removed one, and it nulls the removed
  // node's links.
  EXPECT_EQ(&Items[2].Link, RemoveEntryList(&Items[1].Link));
  EXPECT_EQ(nullptr, Items[1].Link.ForwardLink);
  EXPECT_EQ(nullptr, Items[1].Link.BackLink);
  // Removing the last node returns the head itself.
  EXPECT_EQ(&Head, RemoveEntryList(&Items[2].Link));
  EXPECT_EQ((std::vector<int>{0}), Values(&Head));
  // A removed node can go into a list again.
  InsertHeadList(&Head, &Items[2].Link);
  EXPECT_EQ((std::vector<int>{2, 0}), Values(&Head));
  RemoveEntryList(&Items[2].Link);
  RemoveEntryList(&Items[0].Link);
  EXPECT_TRUE(IsListEmpty(&Head));

  // The statically initialized global head takes inserts the same way as one set up by
  // InitializeListHead.
  InsertTailList(&gGlobalHead, &Items[3].Link);
  EXPECT_EQ((std::vector<int>{3}), Values(&gGlobalHead));
}

TEST_F(ListTest, SwapNeighboursDistantNodesAndAcrossLists) {
  for (Item &I : Items)
    InsertTailList(&Head, &I.Link);
  SwapListEntries(&Items[1].Link, &Items[2].Link); // neighbours
  EXPECT_EQ((std::vector<int>{0, 2, 1, 3, 4}), Values(&Head));
  // The arguments may come in either order and may be the two ends: 0,2,1,3,4 becomes 4,2,1,3,0.
  SwapListEntries(&Items[4].Link, &Items[0].Link); // last and first, reversed order
  EXPECT_EQ((std::vector<int>{4, 2, 1, 3, 0}), Values(&Head));
  SwapListEntries(&Items[2].Link, &Items[3].Link); // one node apart
  EXPECT_EQ((std::vector<int>{4, 3, 1, 2, 0}), Values(&Head));

  LIST_ENTRY Other;
  InitializeListHead(&Other);
  Item Stranger = {ITEM_SIGNATURE, {nullptr, nullptr}, 9};
  InsertTailList(&Other, &Stranger.Link);
  // A swap across lists puts each node in the other's place. Items[1] ends up alone in Other, and
  // Stranger sits between 3 and 2 in Head.
  SwapListEntries(&Items[1].Link, &Stranger.Link);
  EXPECT_EQ((std::vector<int>{4, 3, 9, 2, 0}), Values(&Head));
  EXPECT_EQ((std::vector<int>{1}), Values(&Other));
}

// The misuse checks exist only where assertions are compiled in.
class ListDeathTest : public ListTest {
protected:
  // The skip happens before the fixture setup, so nothing is built when assertions are compiled
  // out.
  void SetUp() override {
    if (!FW_ASSERTS_ENABLED)
      GTEST_SKIP() << "assertions are compiled out";
    ListTest::SetUp();
  }
};

TEST_F(ListDeathTest, InsertingALinkedNodeTraps) {
  InsertTailList(&Head, &Items[0].Link);
  LIST_ENTRY Other;
  InitializeListHead(&Other);
  // Items[0] is still linked into Head, so inserting it again traps, whether into another list or
  // into Head.
  EXPECT_DEATH(InsertTailList(&Other, &Items[0].Link), "");
  EXPECT_DEATH(InsertHeadList(&Head, &Items[0].Link), "");
}

TEST_F(ListDeathTest, RemovingAnUnlinkedNodeTraps) {
  InsertTailList(&Head, &Items[0].Link);
  RemoveEntryList(&Items[0].Link);
  // The first removal nulled the node's links, so a second removal traps.
  EXPECT_DEATH(RemoveEntryList(&Items[0].Link), "");
  EXPECT_DEATH(RemoveEntryList(&Head), ""); // the head of an empty list
}

TEST_F(ListDeathTest, RemovingFromACorruptedListTraps) {
  InsertTailList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[1].Link);
  // Items[1] overwritten while still linked (freed and reused, say).
  Items[1].Link.BackLink = &Items[2].Link;
  // Items[0] itself is intact and only its neighbour's back link is wrong, yet the removal still
  // traps instead of relinking.
  EXPECT_DEATH(RemoveEntryList(&Items[0].Link), "");
}

TEST_F(ListDeathTest, BadSignatureInContainerOfTraps) {
  InsertTailList(&Head, &Items[0].Link);
  // With the signature cleared, CR's check fails as it converts the first node.
  Items[0].Signature = 0;
  EXPECT_DEATH((void)CR(GetFirstNode(&Head), Item, Link, ITEM_SIGNATURE), "");
}

} // namespace
