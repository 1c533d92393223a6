// An index of live records beside the list that holds them: an
// open-addressed hash set of record addresses (its first table inside the
// index, larger ones in pool), so that "is this value a live record?"
// costs the same with ten records as with a hundred thousand. The list
// keeps the order the services report in; the index only answers
// membership (or finds the record of a key). It is guarded by the same
// lock as its list.
//
// Adding never fails half-way: Reserve makes room first (doubling the
// table), and only then is the record linked and inserted. A table that
// cannot grow leaves the index as it was, and the caller refuses the
// operation that would have made the record (EFI_OUT_OF_RESOURCES), so a
// live record is never missing from its index. Removing never allocates.
//
//   constinit RecordIndex<AddressKey> gThingIndex = {};
//
//   if (!gThingIndex.Reserve())            // lock held
//     return EFI_OUT_OF_RESOURCES;
//   InsertTailList(&gThingList, &Thing->Link);
//   gThingIndex.Insert(Thing);
//   ...
//   if (!gThingIndex.Contains(CallerValue))  // never dereferenced
//     return EFI_INVALID_PARAMETER;
//   ...
//   gThingIndex.Remove(Thing);
//
// A kind of key is a small traits type: Key (what a lookup passes),
// HashKey (Key), HashRecord (the live record: the hash of its own key) and
// Matches (record, Key). AddressKey indexes records by their address and
// reads nothing behind a looked-up value.
#pragma once
#include "core/Lock.h"
#include "core/Memory.h"
#include "lib/support/Debug.h"

// Records indexed by their own address.
struct AddressKey {
  typedef const VOID *Key;
  static UINT64 HashKey(Key Value) { return (UINT64)(UINTN)Value; }
  static UINT64 HashRecord(const VOID *Record) { return (UINT64)(UINTN)Record; }
  static BOOLEAN Matches(const VOID *Record, Key Value) { return Record == Value; }
};

template <typename Traits> struct RecordIndex {
  typedef typename Traits::Key Key;

  // The first table lives in the index itself: a small database (and
  // every start-up) never takes pool for its index; beyond half of it the
  // table moves to pool, doubling each time it is half full.
  static constexpr UINTN kInlineSlots = 256;

  VOID **Slots;   // Capacity slots, NULL when free; NULL before the first record
  UINTN Capacity; // 0 or a power of two, at least twice Count
  UINTN Count;    // records in the index
  UINT32 Shift;   // 64 - log2(Capacity)
  VOID *Inline[kInlineSlots];

  // The record of Key, or NULL.
  VOID *Find(Key Value) const {
    if (Count == 0)
      return nullptr;
    for (UINTN Slot = Home(Traits::HashKey(Value));; Slot = (Slot + 1) & (Capacity - 1)) {
      VOID *Record = Slots[Slot];
      if (Record == nullptr)
        return nullptr;
      if (Traits::Matches(Record, Value))
        return Record;
    }
  }

  BOOLEAN Contains(Key Value) const { return Find(Value) != nullptr ? TRUE : FALSE; }

  // The pool table size that gives room for one more record, or 0 when
  // there is room already (the inline table is taken into use here).
  UINTN CapacityForOneMore() {
    if (Capacity == 0)
      Adopt(Inline, kInlineSlots);
    return (Count + 1) * 2 <= Capacity ? 0 : Capacity * 2;
  }

  // Room for one more record: grows the table by doubling when it is half
  // full. FALSE when pool cannot supply the larger table; the index is
  // then unchanged. Allocates and frees pool, so the lock held must be at
  // TPL_NOTIFY or below (see AcquireWithRoom for a higher one).
  BOOLEAN Reserve() {
    UINTN NewCapacity = CapacityForOneMore();
    if (NewCapacity == 0)
      return TRUE;
    VOID **NewSlots = NewTable(NewCapacity);
    if (NewSlots == nullptr)
      return FALSE;
    if (VOID **Old = Adopt(NewSlots, NewCapacity))
      FreePool(Old);
    return TRUE;
  }

  // Moves every record into NewSlots (zeroed, NewCapacity slots, a power
  // of two with room for them) and returns the old pool table for the
  // caller to free (NULL when there is none to free).
  VOID **Adopt(VOID **NewSlots, UINTN NewCapacity) {
    ASSERT(NewCapacity != 0 && (NewCapacity & (NewCapacity - 1)) == 0 && Count * 2 < NewCapacity);
    VOID **Old = Slots;
    UINTN OldCapacity = Capacity;
    Slots = NewSlots;
    Capacity = NewCapacity;
    Shift = (UINT32)__builtin_clzll((UINT64)NewCapacity) + 1;
    for (UINTN I = 0; I < OldCapacity; ++I) {
      if (Old[I] != nullptr)
        Place(Old[I]);
    }
    return Old != Inline ? Old : nullptr;
  }

  // Adds a record after Reserve made room for it.
  void Insert(VOID *Record) {
    ASSERT(Record != nullptr && (Count + 1) * 2 <= Capacity);
    Place(Record);
    ++Count;
  }

  // Takes the record (by its address) out of the index; nothing when it
  // is not there. The records after it in its probe run move back, so no
  // lookup ever has to step over a hole.
  void Remove(const VOID *Record) {
    if (Count == 0 || Record == nullptr)
      return;
    UINTN Hole = Home(Traits::HashRecord(Record));
    while (Slots[Hole] != Record) {
      if (Slots[Hole] == nullptr)
        return;
      Hole = (Hole + 1) & (Capacity - 1);
    }
    Slots[Hole] = nullptr;
    --Count;
    for (UINTN Next = (Hole + 1) & (Capacity - 1); Slots[Next] != nullptr;
         Next = (Next + 1) & (Capacity - 1)) {
      // A record may fill the hole when its home is not in (Hole, Next]:
      // from its home, a probe would then pass the hole to reach it.
      UINTN Want = Home(Traits::HashRecord(Slots[Next]));
      BOOLEAN HomeBetween =
          Hole <= Next ? (Hole < Want && Want <= Next) : (Hole < Want || Want <= Next);
      if (!HomeBetween) {
        Slots[Hole] = Slots[Next];
        Slots[Next] = nullptr;
        Hole = Next;
      }
    }
  }

  // A zeroed table of Capacity slots from pool, or NULL.
  static VOID **NewTable(UINTN TableCapacity) {
    return (VOID **)AllocateZeroPool(TableCapacity * sizeof(VOID *));
  }

private:
  // Fibonacci hashing: the top bits of the key times 2^64 / phi, so that
  // addresses that differ only in their low (aligned) bits spread evenly.
  UINTN Home(UINT64 Hash) const { return (UINTN)((Hash * 0x9E3779B97F4A7C15ULL) >> Shift); }

  void Place(VOID *Record) {
    UINTN Slot = Home(Traits::HashRecord(Record));
    while (Slots[Slot] != nullptr)
      Slot = (Slot + 1) & (Capacity - 1);
    Slots[Slot] = Record;
  }
};

// Takes Lock with room in Index for one more record, for a lock whose level
// is above the one at which pool may be used: the larger table is
// allocated, and the old one freed, with the lock released. FALSE, with
// the lock released and the index unchanged, when pool cannot supply it.
template <typename Traits> BOOLEAN AcquireWithRoom(RecordIndex<Traits> *Index, CoreLock *Lock) {
  for (;;) {
    AcquireCoreLock(Lock);
    UINTN Wanted = Index->CapacityForOneMore();
    if (Wanted == 0)
      return TRUE;
    ReleaseCoreLock(Lock);
    VOID **Table = RecordIndex<Traits>::NewTable(Wanted);
    if (Table == nullptr)
      return FALSE;
    // Someone may have grown the index meanwhile: the larger table wins.
    AcquireCoreLock(Lock);
    VOID **Spare = Index->Capacity < Wanted ? Index->Adopt(Table, Wanted) : Table;
    ReleaseCoreLock(Lock);
    if (Spare != nullptr)
      FreePool(Spare);
  }
}
