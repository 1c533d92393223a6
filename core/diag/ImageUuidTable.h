// The image-UUID table and the debugger's image hooks, as the image loader
// and DxeMain use them (the table's format: include/ImageUuid.h).
//
//   GrowImageUuidTable(512, nullptr);              // start-up: 4 pages
//   RecordImageUuid(&Image->ImageContext);         // each image, once placed
//   ...
//   RemoveImageUuidEntry(Image->ImageContext.ImageAddress);
//   ImageDebugHookUnloaded(&Image->ImageContext);  // on release
#pragma once
#include "ImageUuid.h"
#include "core/PeCoff.h"

// Entries the table starts with; it doubles when full.
#define IMAGE_UUID_TABLE_INITIAL_ENTRIES 512

typedef struct {
  IMAGE_UUID_ENTRY *Entries; // boot-services data pages; NULL before start-up
  UINTN Capacity;            // entries the pages hold
  UINTN Count;               // entries in use, from the first
} IMAGE_UUID_TABLE_STATE;

extern IMAGE_UUID_TABLE_STATE gImageUuidTable;
extern const EFI_GUID gImageUuidTableGuid;

// Moves the table into new pages that hold Capacity entries (zeroed) and
// installs it as the configuration table. With OldTable (the current one)
// its entries come along and its pages are freed. Nothing changes when the
// pages cannot be had, or for a capacity of 0 or one below the current.
void GrowImageUuidTable(UINTN Capacity, IMAGE_UUID_ENTRY *OldTable);

// An image at its final address: its entry (when the table has room, or
// can grow to make it), then the debugger's hook with action "loaded".
void RecordImageUuid(const ImageLoadContext *Context);
// Removes the first entry at ImageBase; the later ones move down.
void RemoveImageUuidEntry(UINT64 ImageBase);

// The debugger's hooks: ImageDebugNotify with the action, the image base,
// its UUID (or NULL) and the TE adjustment (0x28 less the TE header's
// stripped size, 0 for a PE image). A TE image not placed yet is not told.
void ImageDebugHook(const ImageLoadContext *Context, UINT32 Action);
void ImageDebugHookLoaded(const ImageLoadContext *Context);
void ImageDebugHookUnloaded(const ImageLoadContext *Context);
void ImageDebugNotify(UINT32 Action, UINT64 ImageBase, const EFI_GUID *Uuid, UINT32 Adjustment);

// Does nothing and returns: a host debugger sets its breakpoint here and
// reads the four arguments in RCX, RDX, R8 and R9 (ImageDebugBreakpoint.S).
extern "C" void EFIAPI ImageDebugBreakpoint(UINT32 Action, UINT64 ImageBase, const EFI_GUID *Uuid,
                                            UINT32 Adjustment);
