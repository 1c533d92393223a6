// HOB list walking. The list comes from outside the module, so every HOB's
// length is checked before it is used to find the next one or to read a
// record behind the header.
#include "lib/support/Hob.h"

#include "lib/support/Memory.h"

namespace {

// Constant-initialised: a lookup before SetHobList finds nothing instead of
// depending on start-up order.
void *mHobList = nullptr;

// The next HOB to look at, or NULL at the end of the list. A HOB whose
// length is below the generic header's would make no progress (a length of
// 0 loops forever) or step into its own header: it ends the walk.
const EFI_HOB_GENERIC_HEADER *Usable(const void *Hob) {
  const EFI_HOB_GENERIC_HEADER *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
  if (Header == nullptr || Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
      Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER))
    return nullptr;
  return Header;
}

const void *Next(const EFI_HOB_GENERIC_HEADER *Header) {
  return (const UINT8 *)Header + Header->HobLength;
}

} // namespace

void SetHobList(void *HobList) {
  mHobList = HobList;
}

void *GetHobList(void) {
  return mHobList;
}

void *GetNextHob(UINT16 Type, const void *HobStart) {
  for (const EFI_HOB_GENERIC_HEADER *Hob = Usable(HobStart); Hob != nullptr;
       Hob = Usable(Next(Hob))) {
    if (Hob->HobType == Type)
      return (void *)Hob;
  }
  return nullptr;
}

void *GetNextGuidHob(const EFI_GUID *Guid, const void *HobStart) {
  for (const EFI_HOB_GENERIC_HEADER *Hob = Usable(HobStart); Hob != nullptr;
       Hob = Usable(Next(Hob))) {
    // A GUID HOB too short for its name is skipped unread.
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&((const EFI_HOB_GUID_TYPE *)Hob)->Name, Guid))
      return (void *)Hob;
  }
  return nullptr;
}

void *GetFirstHob(UINT16 Type) {
  return GetNextHob(Type, mHobList);
}

void *GetFirstGuidHob(const EFI_GUID *Guid) {
  return GetNextGuidHob(Guid, mHobList);
}
