// Metronome architectural protocol: a fixed-period busy wait, on which the
// core builds Stall.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_METRONOME_ARCH_PROTOCOL EFI_METRONOME_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_METRONOME_WAIT_FOR_TICK)(EFI_METRONOME_ARCH_PROTOCOL *This,
                                                        UINT32 TickNumber);

struct EFI_METRONOME_ARCH_PROTOCOL {
  EFI_METRONOME_WAIT_FOR_TICK WaitForTick;
  UINT32 TickPeriod; // in 100 ns units; a wait may end up to one period late
};
static_assert(sizeof(EFI_METRONOME_ARCH_PROTOCOL) == 16);
static_assert(OFFSET_OF(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);
