// GCD memory space map: its lock, its (still empty) list, the conversion of
// resource attributes to capabilities, and the promotion of untested
// memory that the page allocator asks for when it runs out.
#include "core/Gcd.h"

#include "lib/support/List.h"
#include "uefi/PiHob.h"

constinit LIST_ENTRY gGcdMemorySpaceMap = INITIALIZE_LIST_HEAD_VARIABLE(gGcdMemorySpaceMap);
constinit CoreLock gGcdMemoryLock = CORE_LOCK_INIT(TPL_NOTIFY);

namespace {

struct AttributeConversion {
  UINT32 Attribute;
  UINT64 Capability;
  BOOLEAN Memory; // FALSE: applies only to ranges that are not system memory
};

constexpr AttributeConversion kResourceAttributeConversionTable[] = {
    {EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, EFI_MEMORY_UC, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED, EFI_MEMORY_UCE, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE, EFI_MEMORY_WC, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE, EFI_MEMORY_WT, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, EFI_MEMORY_WB, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE, EFI_MEMORY_RP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, EFI_MEMORY_WP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE, EFI_MEMORY_XP, TRUE},
    {EFI_RESOURCE_ATTRIBUTE_PRESENT, EFI_MEMORY_PRESENT, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_INITIALIZED, EFI_MEMORY_INITIALIZED, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_TESTED, EFI_MEMORY_TESTED, FALSE},
    {EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, EFI_MEMORY_NV, TRUE},
};

} // namespace

UINT64 ResourceAttributesToCapabilities(UINT32 GcdMemoryType, UINT32 ResourceAttributes) {
  UINT64 Capabilities = 0;
  for (const AttributeConversion &Row : kResourceAttributeConversionTable) {
    if (!Row.Memory && GcdMemoryType == EfiGcdMemoryTypeSystemMemory)
      continue;
    if ((ResourceAttributes & Row.Attribute) != 0)
      Capabilities |= Row.Capability;
  }
  return Capabilities;
}

BOOLEAN PromoteUntestedMemory(void) {
  // The map is empty until it is built from the HOB list, so there is no
  // untested range to promote yet. The walk (under gGcdMemoryLock: reserved
  // entries with present and initialised but not tested capabilities become
  // owned system memory, each added with InsertMapRange and
  // FlushMapEntryStack) belongs here with the map.
  return FALSE;
}
