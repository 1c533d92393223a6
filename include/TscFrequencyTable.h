// TscFrequencyTable: the rate of the processor's time-stamp counter in ticks
// per second, shared so that it is measured at most once per boot. The same
// GUID names the configuration table (VendorTable points to a UINT64 in
// boot-services pool, left allocated for the boot-services phase) and the
// earlier phase's GUID HOB (the UINT64 is the first eight bytes of data).
//
//   UINT64 *Rate;
//   if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gTscFrequencyTableGuid, (void **)&Rate)))
//     TicksPerMicrosecond = *Rate / 1000000;
#pragma once
#include "uefi/UefiBaseType.h"

#define TSC_FREQUENCY_TABLE_GUID                                                                   \
  {                                                                                                \
    0x674ABEA3, 0x0FE5, 0x11E5, {                                                                  \
      0x98, 0x8E, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gTscFrequencyTableGuid = TSC_FREQUENCY_TABLE_GUID;
