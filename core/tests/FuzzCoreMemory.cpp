// The machine and the core's memory for fuzz targets.
#include "core/tests/FuzzCoreMemory.h"

#include <cstdlib>
#include <string>

#include "core/Memory.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/HobBuilder.h"
#include "lib/hal/Hal.h"

namespace {

// Below, the kernel puts the (non-PIE) program's heap; above lies the
// sanitizer's shadow memory.
constexpr uint64_t kRamBase = 0x50000000;
constexpr uint64_t kRamSize = 64ULL << 20;

} // namespace

const void *StartFuzzCoreMemory() {
  emu::Machine &M = emu::Machine::Create();
  std::string Error;
  if (!emu::MapRam(kRamBase, kRamSize, &Error))
    abort();
  HalSetMachineTable(M.HalTable());
  emu::HobBuilder B(kRamBase, kRamBase + (1ULL << 20));
  B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                    EFI_RESOURCE_ATTRIBUTE_TESTED,
                kRamBase, kRamSize);
  const void *HobList = B.Finish();
  UINT64 Base, Length;
  if (!SeedMemoryFromHobs(HobList, &Base, &Length))
    abort();
  return HobList;
}
