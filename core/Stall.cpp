// The small boot services that lean on architectural protocols or on
// nothing at all: Stall on the metronome, SetWatchdogTimer on the
// watchdog, and the CopyMem and SetMem slots.
#include "core/ArchProtocols.h"
#include "core/ServiceTables.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"

namespace {

// 100 ns units in a second and in a microsecond.
constexpr UINT64 kUnitsPerSecond = 10'000'000;
constexpr UINT64 kUnitsPerMicrosecond = 10;

} // namespace

void WaitMetronomeTicks(UINT64 Ticks) {
  // WaitForTick counts in 32 bits.
  while ((Ticks >> 32) != 0) {
    gMetronome->WaitForTick(gMetronome, 0xFFFFFFFF);
    Ticks -= 0xFFFFFFFF;
  }
  gMetronome->WaitForTick(gMetronome, (UINT32)Ticks);
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  if (gMetronome == nullptr)
    return EFI_NOT_AVAILABLE_YET;
  // A metronome without a period cannot measure any time.
  UINT64 TickPeriod = gMetronome->TickPeriod;
  if (TickPeriod == 0)
    return EFI_DEVICE_ERROR;

  if (Microseconds <= MAX_UINT64 / kUnitsPerMicrosecond) {
    // The wait rounded up to whole ticks: never shorter than asked.
    UINT64 Units = Microseconds * kUnitsPerMicrosecond;
    WaitMetronomeTicks(Units / TickPeriod + (Units % TickPeriod != 0 ? 1 : 0));
  } else {
    // Too long to count in 100 ns units: a tenth of the ticks, ten times,
    // and ten more ticks when the division left a remainder.
    UINT64 Ticks = Microseconds / TickPeriod;
    for (int I = 0; I < 10; ++I)
      WaitMetronomeTicks(Ticks);
    if (Microseconds % TickPeriod != 0)
      gMetronome->WaitForTick(gMetronome, 10);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                   const CHAR16 *WatchdogData) {
  (void)WatchdogCode, (void)DataSize, (void)WatchdogData;
  if (gWatchdog == nullptr)
    return EFI_NOT_AVAILABLE_YET;
  // A timeout too long to express saturates to the longest period: wrapped,
  // it would arm the watchdog for a moment, or not at all.
  UINT64 Period = Timeout > MAX_UINT64 / kUnitsPerSecond ? MAX_UINT64 : Timeout * kUnitsPerSecond;
  if (EFI_ERROR(gWatchdog->SetTimerPeriod(gWatchdog, Period)))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

void EFIAPI CoreCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Destination == Source || Length == 0)
    return;
  CopyMem(Destination, Source, Length);
}

void EFIAPI CoreSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size == 0)
    return;
  SetMem(Buffer, Size, Value);
}
