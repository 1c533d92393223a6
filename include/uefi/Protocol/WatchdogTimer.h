// Watchdog timer architectural protocol: the core's SetWatchdogTimer arms
// it; when it expires the registered handler runs, and the platform is
// reset if no handler is registered.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL EFI_WATCHDOG_TIMER_ARCH_PROTOCOL;

typedef void(EFIAPI *EFI_WATCHDOG_TIMER_NOTIFY)(UINT64 Time);

typedef EFI_STATUS(EFIAPI *EFI_WATCHDOG_TIMER_REGISTER_HANDLER)(
    EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *This, EFI_WATCHDOG_TIMER_NOTIFY NotifyFunction);
// In 100 ns units; 0 disarms.
typedef EFI_STATUS(EFIAPI *EFI_WATCHDOG_TIMER_SET_TIMER_PERIOD)(
    EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *This, UINT64 TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_WATCHDOG_TIMER_GET_TIMER_PERIOD)(
    EFI_WATCHDOG_TIMER_ARCH_PROTOCOL *This, UINT64 *TimerPeriod);

struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL {
  EFI_WATCHDOG_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_WATCHDOG_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_WATCHDOG_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
};
static_assert(sizeof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL) == 24);
