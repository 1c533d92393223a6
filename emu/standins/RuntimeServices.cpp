// The smaller runtime producers: the runtime architectural protocol with
// boot-services slot 40 (CalculateCrc32), capsules (none accepted), the
// monotonic counter (boot-services slot 27 and GetNextHighMonotonicCount)
// and ResetSystem, which ends the run.
#include <cstring>

#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "lib/support/Crc32.h"
#include "lib/support/List.h"

namespace emu::standins {

namespace {

// ---- Runtime: CalculateCrc32 ----------------------------------------------------

EFI_STATUS EFIAPI RuntimeCalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr)
    return EFI_INVALID_PARAMETER;
  *Crc32 = CalculateCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

// ---- Capsules -------------------------------------------------------------------

// This board has no capsule update: every well-formed request is refused.
EFI_STATUS EFIAPI CapsuleUpdate(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS) {
  ++StandIns().Capsule.Calls;
  if (CapsuleHeaderArray == nullptr || CapsuleCount == 0)
    return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CapsuleQueryCapabilities(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                           UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                           EFI_RESET_TYPE *ResetType) {
  ++StandIns().Capsule.Calls;
  if (CapsuleHeaderArray == nullptr || CapsuleCount == 0 || MaximumCapsuleSize == nullptr ||
      ResetType == nullptr)
    return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

// ---- Monotonic counter ----------------------------------------------------------
//
// The count is High:Low. Low starts at 0 on every boot and counts the
// boot-services calls; High is kept with the variable store and goes up
// by one on every boot, on every GetNextHighMonotonicCount and when Low
// wraps.

bool BumpHigh() {
  VariablesStandIn &V = StandIns().Variables;
  if (V.MonotonicHigh == UINT32_MAX)
    return false; // the counter is worn out: it never goes back
  ++V.MonotonicHigh;
  internal::SaveVariableStore();
  return true;
}

EFI_STATUS EFIAPI MonotonicGetNext(UINT64 *Count) {
  if (Count == nullptr)
    return EFI_INVALID_PARAMETER;
  internal::LoadVariableStoreOnce();
  MonotonicStandIn &C = StandIns().Monotonic;
  if (C.Low == UINT32_MAX && StandIns().Variables.MonotonicHigh == UINT32_MAX)
    return EFI_DEVICE_ERROR;
  *Count = (uint64_t)StandIns().Variables.MonotonicHigh << 32 | C.Low;
  if (C.Low == UINT32_MAX) {
    C.Low = 0;
    BumpHigh();
  } else {
    ++C.Low;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MonotonicGetNextHigh(UINT32 *HighCount) {
  if (HighCount == nullptr)
    return EFI_INVALID_PARAMETER;
  internal::LoadVariableStoreOnce();
  if (!BumpHigh())
    return EFI_DEVICE_ERROR;
  *HighCount = StandIns().Variables.MonotonicHigh;
  return EFI_SUCCESS;
}

// ---- Reset ----------------------------------------------------------------------

// The reset data is a NUL-terminated UTF-16 string, optionally followed by
// binary data (a GUID for a platform-specific reset). Kept as ASCII, at
// most DataSize bytes read.
std::string ResetText(UINTN DataSize, const VOID *ResetData) {
  std::string Text;
  if (ResetData == nullptr)
    return Text;
  const uint8_t *P = (const uint8_t *)ResetData;
  for (UINTN I = 0; I + 1 < DataSize && Text.size() < 256; I += 2) {
    uint16_t Unit = (uint16_t)(P[I] | P[I + 1] << 8);
    if (Unit == 0)
      break;
    Text.push_back(Unit < 0x80 ? (char)Unit : '?');
  }
  return Text;
}

void EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                        const VOID *ResetData) {
  // Read as a plain number: a caller's out-of-range type is not a value of
  // the enumeration.
  uint32_t Type;
  memcpy(&Type, &ResetType, sizeof Type);
  StandIns().Reset.Calls.push_back({Type, ResetStatus, DataSize, ResetText(DataSize, ResetData)});
  Machine &M = Machine::Current();
  switch (Type) {
  case EfiResetCold:
    M.EndRun(Outcome::ResetCold, EfiResetCold, "ResetSystem: cold reset");
  case EfiResetWarm:
    M.EndRun(Outcome::ResetWarm, EfiResetWarm, "ResetSystem: warm reset");
  case EfiResetShutdown:
    M.EndRun(Outcome::ResetShutdown, EfiResetShutdown, "ResetSystem: shutdown");
  case EfiResetPlatformSpecific:
    // The board knows no platform-specific reset but a power cycle.
    M.EndRun(Outcome::ResetCold, EfiResetPlatformSpecific,
             "ResetSystem: platform-specific reset (cold)");
  }
  // An unknown type resets nothing; the call is recorded above.
}

} // namespace

namespace internal {

void InitRuntime(RuntimeStandIn &S) {
  EFI_RUNTIME_ARCH_PROTOCOL &R = S.Protocol;
  InitializeListHead(&R.ImageHead);
  InitializeListHead(&R.EventHead);
  R.MemoryDescriptorSize = EFI_MEMORY_DESCRIPTOR_SIZE;
  R.MemoryDescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  R.MemoryMapSize = 0;
  R.MemoryMapPhysical = nullptr;
  R.MemoryMapVirtual = nullptr;
  R.VirtualMode = FALSE;
  R.AtRuntime = FALSE;
}

} // namespace internal

void StartRuntimeServices(EFI_BOOT_SERVICES *Bs) {
  Bs->CalculateCrc32 = RuntimeCalculateCrc32;
}

void StartCapsuleServices(EFI_RUNTIME_SERVICES *Rt) {
  Rt->UpdateCapsule = CapsuleUpdate;
  Rt->QueryCapsuleCapabilities = CapsuleQueryCapabilities;
}

void StartMonotonicCounter(EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *Rt) {
  MonotonicStandIn &C = StandIns().Monotonic;
  if (!C.Booted) {
    C.Booted = true;
    internal::LoadVariableStoreOnce();
    BumpHigh();
  }
  Bs->GetNextMonotonicCount = MonotonicGetNext;
  Rt->GetNextHighMonotonicCount = MonotonicGetNextHigh;
}

void StartResetServices(EFI_RUNTIME_SERVICES *Rt) {
  Rt->ResetSystem = ResetSystem;
}

} // namespace emu::standins
