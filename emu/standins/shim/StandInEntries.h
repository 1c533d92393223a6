// The entry HOB: how a stand-in group's PE shim finds the group's native
// entry. The earlier-phase stand-in lists every group of the board in one
// GUID HOB, a row per group; the shim built for a group looks its own
// file name up and calls the entry it finds with its image handle and the
// system table.
//
//   const VOID *Hob = GetFirstGuidHob(&gStandInEntriesHobGuid);
//   EFI_IMAGE_ENTRY_POINT Entry = FindStandInEntry((const UINT8 *)GET_GUID_HOB_DATA(Hob),
//                                                  GET_GUID_HOB_DATA_SIZE(Hob), &MyGroup);
//   return Entry != NULL ? Entry(ImageHandle, SystemTable) : EFI_NOT_FOUND;
//
// Shared by the shims (PE images) and the board (native).
#pragma once
#include "uefi/UefiServices.h"

// {215E2D7B-01EE-47BA-9A29-6166F92D36C9}
#define STAND_IN_ENTRIES_HOB_GUID                                                                  \
  {                                                                                                \
    0x215E2D7B, 0x01EE, 0x47BA, {                                                                  \
      0x9A, 0x29, 0x61, 0x66, 0xF9, 0x2D, 0x36, 0xC9                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gStandInEntriesHobGuid = STAND_IN_ENTRIES_HOB_GUID;

// One row of the HOB's data: the group's shim file and its native entry.
typedef struct {
  EFI_GUID Group;
  UINT64 Entry; // an EFI_IMAGE_ENTRY_POINT
} STAND_IN_ENTRY;
static_assert(sizeof(STAND_IN_ENTRY) == 24);

// The entry of Group among the whole rows of the Size bytes at Data (a
// trailing part row is ignored); NULL when no row names it or its entry
// is 0.
EFI_IMAGE_ENTRY_POINT FindStandInEntry(const UINT8 *Data, UINTN Size, const EFI_GUID *Group);
