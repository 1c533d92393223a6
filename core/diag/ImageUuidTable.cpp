// The image-UUID table and the debugger's image hooks: every loaded image
// listed with its base, image UUID and debug name, and a breakpoint
// location called at each load and unload.
#include "core/diag/ImageUuidTable.h"

#include "core/Memory.h"
#include "core/ServiceTables.h"
#include "lib/support/Memory.h"
#include "uefi/PeImage.h"

constinit IMAGE_UUID_TABLE_STATE gImageUuidTable = {};
const EFI_GUID gImageUuidTableGuid = IMAGE_UUID_TABLE_GUID;

namespace {

constexpr UINTN kEntriesPerPage = EFI_PAGE_SIZE / sizeof(IMAGE_UUID_ENTRY);

// A "KVXB" record: signature, the 16-byte image UUID, then the name.
constexpr UINTN kKvxbUuid = OFFSET_OF(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY, ImageUuid);
constexpr UINTN kKvxbName = sizeof(EFI_IMAGE_DEBUG_CODEVIEW_KVXB_ENTRY);
static_assert(kKvxbUuid == 4 && kKvxbName == 20);

// A TE header is this long; the image's sections sit StrippedSize less
// than that lower than in the PE image it was made from.
constexpr UINT32 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
static_assert(kTeHeaderSize == 0x28);

UINTN PagesFor(UINTN Entries) {
  return Entries / kEntriesPerPage + (Entries % kEntriesPerPage != 0 ? 1 : 0);
}

// The image UUID of the image's "KVXB" debug record, or NULL. The loader
// sets the name only for a record it read inside the image, so a record
// without a name is not looked at. The record is the CodeView pointer; a
// context that carries only the name (the core's own) has its record 20
// bytes before it, where a "KVXB" record keeps it. (Taking the name less
// 20 for every record would read an RSDS record's GUID as the signature.)
const EFI_GUID *ImageUuidOf(const ImageLoadContext *Context) {
  if (Context->PdbPointer == nullptr)
    return nullptr;
  const UINT8 *Record = Context->CodeView != nullptr
                            ? (const UINT8 *)Context->CodeView
                            : (const UINT8 *)Context->PdbPointer - kKvxbName;
  if (ReadUnaligned32(Record) != CODEVIEW_SIGNATURE_KVXB ||
      Record + kKvxbName != (const UINT8 *)Context->PdbPointer)
    return nullptr;
  return (const EFI_GUID *)(Record + kKvxbUuid);
}

} // namespace

void GrowImageUuidTable(UINTN Capacity, IMAGE_UUID_ENTRY *OldTable) {
  IMAGE_UUID_TABLE_STATE &T = gImageUuidTable;
  // A smaller table could not take the current entries; a count this large
  // would overflow the size.
  if (Capacity == 0 || Capacity > MAX_UINTN / sizeof(IMAGE_UUID_ENTRY) ||
      (OldTable != nullptr && Capacity < T.Capacity))
    return;
  UINTN Pages = PagesFor(Capacity);
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address)) ||
      Address == 0)
    return;
  IMAGE_UUID_ENTRY *Entries = (IMAGE_UUID_ENTRY *)(UINTN)Address;
  ZeroMem(Entries, Pages * EFI_PAGE_SIZE);
  if (OldTable != nullptr && T.Entries != nullptr) {
    CopyMem(Entries, T.Entries, T.Capacity * sizeof(IMAGE_UUID_ENTRY));
    FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)T.Entries, PagesFor(T.Capacity));
  }
  T.Entries = Entries;
  T.Capacity = Capacity;
  // Replaces the entry the table had under its GUID.
  InstallConfigurationTable(&gImageUuidTableGuid, Entries);
}

void RecordImageUuid(const ImageLoadContext *Context) {
  IMAGE_UUID_TABLE_STATE &T = gImageUuidTable;
  if (T.Count >= T.Capacity)
    GrowImageUuidTable(T.Capacity * 2, T.Entries);
  // When the table could not grow the image is not listed; the debugger
  // still hears of it.
  if (T.Count < T.Capacity) {
    IMAGE_UUID_ENTRY *E = &T.Entries[T.Count];
    const EFI_GUID *Uuid = ImageUuidOf(Context);
    if (Uuid != nullptr)
      CopyMem(&E->ImageUuid, Uuid, sizeof E->ImageUuid);
    E->ImageBase = Context->ImageAddress;
    E->DebugName = (UINT64)(UINTN)Context->PdbPointer;
    ++T.Count;
  }
  ImageDebugHookLoaded(Context);
}

void RemoveImageUuidEntry(UINT64 ImageBase) {
  IMAGE_UUID_TABLE_STATE &T = gImageUuidTable;
  for (UINTN I = 0; I < T.Count; ++I) {
    if (T.Entries[I].ImageBase != ImageBase)
      continue;
    // The entries in use stay contiguous: a reader stops at the first
    // empty one.
    CopyMem(&T.Entries[I], &T.Entries[I + 1], (T.Count - I - 1) * sizeof(IMAGE_UUID_ENTRY));
    --T.Count;
    ZeroMem(&T.Entries[T.Count], sizeof(IMAGE_UUID_ENTRY));
    return;
  }
}

void ImageDebugHook(const ImageLoadContext *Context, UINT32 Action) {
  if (Context == nullptr)
    return;
  UINT32 Adjustment = 0;
  if (Context->IsTeImage) {
    // The header lies at the image's address once it is placed.
    if (Context->ImageAddress == 0)
      return;
    const EFI_TE_IMAGE_HEADER *Te = (const EFI_TE_IMAGE_HEADER *)(UINTN)Context->ImageAddress;
    Adjustment = kTeHeaderSize - (UINT32)Te->StrippedSize;
  }
  ImageDebugNotify(Action, Context->ImageAddress, ImageUuidOf(Context), Adjustment);
}

void ImageDebugHookLoaded(const ImageLoadContext *Context) {
  ImageDebugHook(Context, IMAGE_DEBUG_ACTION_LOADED);
}

void ImageDebugHookUnloaded(const ImageLoadContext *Context) {
  ImageDebugHook(Context, IMAGE_DEBUG_ACTION_UNLOADED);
}

void ImageDebugNotify(UINT32 Action, UINT64 ImageBase, const EFI_GUID *Uuid, UINT32 Adjustment) {
  ImageDebugBreakpoint(Action, ImageBase, Uuid, Adjustment);
}
