// The intrusive doubly linked list of the firmware. A list head and its
// nodes are LIST_ENTRY fields; CR() gets back from a node to the record that
// holds it. Nothing here allocates.
//
//   typedef struct {
//     UINT32 Signature;
//     LIST_ENTRY Link;
//     UINTN Value;
//   } MY_RECORD;
//   #define MY_RECORD_SIGNATURE SIGNATURE_32('m', 'y', 'r', 'c')
//
//   static LIST_ENTRY mRecords = INITIALIZE_LIST_HEAD_VARIABLE(mRecords);
//   InsertTailList(&mRecords, &Record->Link);
//   for (LIST_ENTRY *Node = GetFirstNode(&mRecords); !IsNull(&mRecords, Node);
//        Node = GetNextNode(&mRecords, Node)) {
//     MY_RECORD *R = CR(Node, MY_RECORD, Link, MY_RECORD_SIGNATURE);
//   }
//
// Node states: a node that is in no list has NULL links (zeroed memory, or
// after RemoveEntryList) or links to itself (InitializeListHead). With
// assertions on, inserting a node that is in a list, and removing one that
// is not, fail at once; so does a removal whose neighbours do not point
// back at the node (a node freed or overwritten while linked).
#pragma once
#include "uefi/UefiBaseType.h"
#include "lib/support/Debug.h"

// LIST_ENTRY itself (ForwardLink, BackLink) is in uefi/UefiBaseType.h: protocol
// records embed it too.

// Constant initialiser of a module-global head: valid before any code runs.
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead)                                                    \
  { &(ListHead), &(ListHead) }

// The record of type Type whose field Field is Record. With assertions on,
// the record's Signature field must equal TestSignature.
#if FW_ASSERTS_ENABLED
#define CR(Record, Type, Field, TestSignature)                                                     \
  (BASE_CR(Record, Type, Field)->Signature == (TestSignature)                                      \
       ? BASE_CR(Record, Type, Field)                                                              \
       : (DebugAssert(DEBUG_FILE_NAME, __LINE__, "CR has bad signature"),                          \
          BASE_CR(Record, Type, Field)))
#else
#define CR(Record, Type, Field, TestSignature) BASE_CR(Record, Type, Field)
#endif

inline LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

// TRUE when Entry is in a list with at least one other node. A list head
// counts as linked while its list is not empty.
inline BOOLEAN IsNodeLinked(const LIST_ENTRY *Entry) {
  return Entry->ForwardLink != nullptr && Entry->ForwardLink != Entry ? TRUE : FALSE;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink == ListHead ? TRUE : FALSE;
}

inline LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  ASSERT(!IsNodeLinked(Entry));
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  ListHead->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

inline LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  ASSERT(!IsNodeLinked(Entry));
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  ListHead->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

// Unlinks Entry and returns the node that followed it. Entry's links become
// NULL, so a second removal or a use as a list is caught.
inline LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  ASSERT(IsNodeLinked(Entry));
  ASSERT(Entry->ForwardLink->BackLink == Entry && Entry->BackLink->ForwardLink == Entry);
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  Entry->ForwardLink = nullptr;
  Entry->BackLink = nullptr;
  return Next;
}

inline LIST_ENTRY *GetFirstNode(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink;
}

inline LIST_ENTRY *GetNextNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->ForwardLink;
}

inline LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->BackLink;
}

// TRUE when Node is the head itself: the walk has gone round the list.
inline BOOLEAN IsNull(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return Node == ListHead ? TRUE : FALSE;
}

// TRUE when Node is the last node of the list (and not the head).
inline BOOLEAN IsNodeAtEnd(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return !IsNull(ListHead, Node) && Node->ForwardLink == ListHead ? TRUE : FALSE;
}

// Exchanges the places of two linked nodes, of one list or of two. Returns
// SecondEntry.
inline LIST_ENTRY *SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry) {
  if (FirstEntry == SecondEntry)
    return SecondEntry;
  if (FirstEntry->ForwardLink == SecondEntry) {
    // Neighbours: moving the first behind the second is the whole swap.
    RemoveEntryList(FirstEntry);
    InsertHeadList(SecondEntry, FirstEntry);
  } else if (SecondEntry->ForwardLink == FirstEntry) {
    RemoveEntryList(SecondEntry);
    InsertHeadList(FirstEntry, SecondEntry);
  } else {
    // Not neighbours, so each predecessor stays in place while both move.
    LIST_ENTRY *BeforeFirst = FirstEntry->BackLink;
    LIST_ENTRY *BeforeSecond = SecondEntry->BackLink;
    RemoveEntryList(FirstEntry);
    RemoveEntryList(SecondEntry);
    InsertHeadList(BeforeSecond, FirstEntry);
    InsertHeadList(BeforeFirst, SecondEntry);
  }
  return SecondEntry;
}
