// Timer architectural protocol: the periodic interrupt that drives the
// core's timer events. The core registers one handler, which receives the
// time elapsed since the last tick.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_TIMER_ARCH_PROTOCOL EFI_TIMER_ARCH_PROTOCOL;

// Time in 100 ns units since the previous call.
typedef void(EFIAPI *EFI_TIMER_NOTIFY)(UINT64 Time);

typedef EFI_STATUS(EFIAPI *EFI_TIMER_REGISTER_HANDLER)(EFI_TIMER_ARCH_PROTOCOL *This,
                                                       EFI_TIMER_NOTIFY NotifyFunction);
// In 100 ns units; 0 stops the timer interrupt.
typedef EFI_STATUS(EFIAPI *EFI_TIMER_SET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL *This,
                                                       UINT64 TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_TIMER_GET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL *This,
                                                       UINT64 *TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_TIMER_GENERATE_SOFT_INTERRUPT)(EFI_TIMER_ARCH_PROTOCOL *This);

struct EFI_TIMER_ARCH_PROTOCOL {
  EFI_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
  EFI_TIMER_GENERATE_SOFT_INTERRUPT GenerateSoftInterrupt;
};
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 32);
