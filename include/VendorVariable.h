// VendorVariableGuid: the vendor GUID of the platform's own UEFI variables,
// which the network and platform drivers read and write.
//
//   UINT8 Skip = 0;
//   UINTN Size = sizeof Skip;
//   Status = gRT->GetVariable((CHAR16 *)u"SkipXgbe", (EFI_GUID *)&gVendorVariableGuid, nullptr,
//                             &Size, &Skip);
#pragma once
#include "uefi/UefiBaseType.h"

#define VENDOR_VARIABLE_GUID                                                                       \
  {                                                                                                \
    0x421AB1AE, 0xC1C5, 0x4375, {                                                                  \
      0x8E, 0x3E, 0x00, 0x4F, 0x19, 0x98, 0xB7, 0x71                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gVendorVariableGuid = VENDOR_VARIABLE_GUID;
