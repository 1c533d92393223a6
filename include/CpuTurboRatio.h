// CpuTurboRatioProtocol: the platform's control of the processor's highest
// turbo ratio, produced by another firmware module. The limits it reports
// are plain bytes of the interface; SetRatio takes no This.
//
//   CPU_TURBO_RATIO_PROTOCOL *Turbo;
//   if (!EFI_ERROR(gBS->LocateProtocol(&gCpuTurboRatioProtocolGuid, nullptr, (VOID **)&Turbo)))
//     Turbo->SetRatio(0, Turbo->MaximumRatio);
#pragma once
#include "uefi/UefiBaseType.h"

#define CPU_TURBO_RATIO_PROTOCOL_GUID                                                              \
  {                                                                                                \
    0x83F2AFF4, 0x8F8C, 0x43BC, {                                                                  \
      0xAF, 0xF9, 0x45, 0x66, 0x8E, 0x04, 0x30, 0x21                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gCpuTurboRatioProtocolGuid = CPU_TURBO_RATIO_PROTOCOL_GUID;

// Ratio 0: no limit. What the first argument selects is the producer's; this
// firmware passes 0.
typedef EFI_STATUS(EFIAPI *CPU_TURBO_SET_RATIO)(UINTN Selector, UINT8 Ratio);

// Only the fields below are this interface; the other bytes are the
// producer's.
typedef struct {
  UINT8 Reserved0[4];
  UINT8 MaximumRatio;
  UINT8 Reserved5[2];
  UINT8 MinimumRatio;
  UINT8 Reserved8[8];
  CPU_TURBO_SET_RATIO SetRatio;
} CPU_TURBO_RATIO_PROTOCOL;
static_assert(OFFSET_OF(CPU_TURBO_RATIO_PROTOCOL, MaximumRatio) == 4);
static_assert(OFFSET_OF(CPU_TURBO_RATIO_PROTOCOL, MinimumRatio) == 7);
static_assert(OFFSET_OF(CPU_TURBO_RATIO_PROTOCOL, SetRatio) == 0x10);
