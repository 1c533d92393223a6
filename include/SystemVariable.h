// SystemVariableGuid: the vendor GUID of the boot-mode variables that the
// recovery and platform drivers write for the operating system's loader
// ("internet-recovery-mode", "target-mode", "wake-failure", ...).
//
//   static const CHAR8 Mode[10] = {'E', 'N'};
//   gRT->SetVariable((CHAR16 *)u"target-mode", (EFI_GUID *)&gSystemVariableGuid,
//                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof Mode,
//                    (VOID *)Mode);
#pragma once
#include "uefi/UefiBaseType.h"

#define SYSTEM_VARIABLE_GUID                                                                       \
  {                                                                                                \
    0xFDA35482, 0x16B1, 0x4C7F, {                                                                  \
      0x84, 0x38, 0xD3, 0x10, 0xC0, 0x9E, 0x8A, 0x1F                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gSystemVariableGuid = SYSTEM_VARIABLE_GUID;
