// The image-UUID table: a configuration table that lists every loaded image
// with its base address, the image UUID of its "KVXB" debug record and the
// address of that record's file name, for host debuggers. Its data pointer
// names an array of IMAGE_UUID_ENTRY; the entries in use come first, and
// one with image base 0 ends the list for a reader:
//
//   const IMAGE_UUID_ENTRY *E = (const IMAGE_UUID_ENTRY *)Table->VendorTable;
//   for (; E->ImageBase != 0; ++E) ...
//
// A debugger learns of each change at once through a breakpoint at the
// core's ImageDebugBreakpoint, whose arguments (in RCX, RDX, R8 and R9) are
// the action, the image base, a pointer to the image UUID (or NULL) and
// the TE adjustment.
#pragma once
#include "uefi/UefiBaseType.h"

#define IMAGE_UUID_TABLE_GUID                                                                      \
  {                                                                                                \
    0x026c0f80, 0x22ec, 0x11e2, {                                                                  \
      0xaa, 0x02, 0x3c, 0x07, 0x54, 0x0e, 0x73, 0xb4                                               \
    }                                                                                              \
  }

// ImageDebugBreakpoint's actions.
#define IMAGE_DEBUG_ACTION_UNLOADED 0
#define IMAGE_DEBUG_ACTION_LOADED 1

typedef struct {
  EFI_GUID ImageUuid; // from the image's "KVXB" record; zero when it has none
  UINT64 ImageBase;
  UINT64 DebugName; // address of the record's zero-terminated file name; 0: none
} IMAGE_UUID_ENTRY;

static_assert(sizeof(IMAGE_UUID_ENTRY) == 32);
static_assert(OFFSET_OF(IMAGE_UUID_ENTRY, ImageBase) == 16);
static_assert(OFFSET_OF(IMAGE_UUID_ENTRY, DebugName) == 24);
