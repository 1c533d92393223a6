// Start-up of the memory services from the HOB list: the memory-type
// information the earlier phase measured, and the first tested range of
// memory, from which the core allocates until the GCD maps add the rest.
// Everything read here comes from outside the core and is checked first.
#include "core/Gcd.h"
#include "core/MemoryInternal.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"
#include "uefi/Guids.h"

namespace {

// A range shorter than this is only used when nothing better exists.
constexpr UINT64 kMinimumInitialRange = 0x10000;

// Resource attributes that must be exactly "present, initialised, tested":
// none of the protections, I/O widths or persistence.
constexpr UINT32 kTestedMemoryMask = 0x81C387;
constexpr UINT32 kTestedMemory = EFI_RESOURCE_ATTRIBUTE_PRESENT |
                                 EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;

struct Range {
  UINT64 Base = 0;
  UINT64 Length = 0;
};

// The whole pages of [Start, End): base rounded up, length rounded down.
Range PagesBetween(UINT64 Start, UINT64 End) {
  UINT64 Base;
  if (!SafeAdd(Start, EFI_PAGE_MASK, &Base))
    return Range{};
  Base &= ~EFI_PAGE_MASK;
  if (End <= Base)
    return Range{};
  return Range{Base, (End - Base) & ~EFI_PAGE_MASK};
}

// A resource HOB describing tested system memory, with its end (exclusive)
// when that does not pass 2^64.
const EFI_HOB_RESOURCE_DESCRIPTOR *TestedMemory(const void *Hob, UINT64 *End) {
  const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
  // A HOB too short for the record would have its fields read from the
  // next one.
  if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) ||
      Resource->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY ||
      (Resource->ResourceAttribute & kTestedMemoryMask) != kTestedMemory ||
      !SafeAdd(Resource->PhysicalStart, Resource->ResourceLength, End))
    return nullptr;
  return Resource;
}

// Copies the memory-type information HOB over the array. The last row is
// never overwritten: it ends the list, and every walk of the list relies
// on finding it inside the array.
void TakeMemoryTypeInformation(const void *HobStart) {
  const void *Hob = GetNextGuidHob(&gEfiMemoryTypeInformationGuid, HobStart);
  if (Hob == nullptr)
    return;
  UINTN HobLength = GET_HOB_LENGTH(Hob);
  if (HobLength <= sizeof(EFI_HOB_GUID_TYPE) ||
      HobLength > sizeof(EFI_HOB_GUID_TYPE) + sizeof(gMemoryTypeInformation))
    return;
  UINTN DataSize = HobLength - sizeof(EFI_HOB_GUID_TYPE);
  UINTN Room = sizeof(gMemoryTypeInformation) - sizeof(gMemoryTypeInformation[0]);
  CopyMem(gMemoryTypeInformation, GET_GUID_HOB_DATA(Hob), MIN(DataSize, Room));
}

// The first tested range: around the earlier phase's free memory when the
// resource holding it offers enough, else the highest other tested
// resource. *Attributes receives the chosen resource's attributes.
Range ChooseInitialRange(const void *HobStart, UINT32 *Attributes) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = (const EFI_HOB_HANDOFF_INFO_TABLE *)HobStart;
  BOOLEAN PhitValid = GET_HOB_TYPE(HobStart) == EFI_HOB_TYPE_HANDOFF &&
                      GET_HOB_LENGTH(HobStart) >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

  // The resource that holds the PHIT's free memory.
  const EFI_HOB_RESOURCE_DESCRIPTOR *Home = nullptr;
  UINT64 HomeEnd = 0;
  if (PhitValid) {
    for (const void *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobStart); Hob != nullptr;
         Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
      UINT64 End;
      const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = TestedMemory(Hob, &End);
      if (Resource != nullptr && Resource->PhysicalStart <= Phit->EfiFreeMemoryBottom &&
          Phit->EfiFreeMemoryTop <= End) {
        Home = Resource;
        HomeEnd = End;
        break;
      }
    }
  }

  Range First;
  if (Home != nullptr) {
    // Above the earlier phase's memory, then its free memory, then below
    // the HOB list; each kept inside the resource.
    UINT64 Start = Home->PhysicalStart;
    const Range Candidates[] = {
        PagesBetween(MAX(Phit->EfiMemoryTop, Start), HomeEnd),
        PagesBetween(Phit->EfiFreeMemoryBottom, Phit->EfiFreeMemoryTop),
        PagesBetween(Start, MIN((UINT64)(UINTN)HobStart, HomeEnd)),
    };
    for (const Range &Candidate : Candidates) {
      First = Candidate;
      if (First.Length >= kMinimumInitialRange)
        break;
    }
  }

  // The highest other tested resource that offers enough.
  const EFI_HOB_RESOURCE_DESCRIPTOR *Other = nullptr;
  Range Second;
  for (const void *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobStart); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
    UINT64 End;
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = TestedMemory(Hob, &End);
    if (Resource == nullptr || Resource == Home)
      continue;
    Range Pages = PagesBetween(Resource->PhysicalStart, End);
    if (Pages.Length < kMinimumInitialRange)
      continue;
    if (Other == nullptr || Resource->PhysicalStart > Other->PhysicalStart) {
      Other = Resource;
      Second = Pages;
    }
  }

  if (Other != nullptr && (First.Length < kMinimumInitialRange || Second.Base > First.Base)) {
    *Attributes = Other->ResourceAttribute;
    return Second;
  }
  if (Home != nullptr)
    *Attributes = Home->ResourceAttribute;
  return Home != nullptr ? First : Range{};
}

} // namespace

BOOLEAN SeedMemoryFromHobs(const void *HobStart, UINT64 *Base, UINT64 *Length) {
  *Base = 0;
  *Length = 0;
  InitializePoolHeads();
  if (HobStart == nullptr)
    return FALSE;
  TakeMemoryTypeInformation(HobStart);

  UINT32 Attributes = 0;
  Range Initial = ChooseInitialRange(HobStart, &Attributes);
  if (Initial.Length == 0)
    return FALSE;
  AddMemoryRegion(EfiConventionalMemory, Initial.Base, Initial.Length / EFI_PAGE_SIZE,
                  ResourceAttributesToCapabilities(EfiGcdMemoryTypeSystemMemory, Attributes));
  *Base = Initial.Base;
  *Length = Initial.Length;
  return TRUE;
}
