// Lookups in the HOB list that the earlier boot phase hands over. The walk
// is bounded: it ends at the end-of-list HOB and at any HOB too short to
// hold its own header, so a damaged list ends the search instead of looping
// or running off into memory.
//
//   SetHobList(HobList);                        // once, at entry
//   for (void *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != NULL;
//        Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
//     const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
//     ...
//   }
//   void *Guided = GetFirstGuidHob(&gMyDataHobGuid);
//   if (Guided != NULL) Data = GET_GUID_HOB_DATA(Guided);
#pragma once
#include "uefi/PiHob.h"

// The module's HOB list (NULL until set).
void SetHobList(void *HobList);
void *GetHobList(void);

// The first HOB of the given type at or after HobStart, or NULL.
void *GetNextHob(UINT16 Type, const void *HobStart);
// The first GUID-extension HOB named Guid at or after HobStart, or NULL.
void *GetNextGuidHob(const EFI_GUID *Guid, const void *HobStart);

// The same, from the start of the module's HOB list.
void *GetFirstHob(UINT16 Type);
void *GetFirstGuidHob(const EFI_GUID *Guid);
