// The core started for the fuzz targets.
#include "core/tests/FuzzCore.h"

#include <cstdlib>
#include <string>

#include "core/Event.h"
#include "core/Image.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "core/ServiceTables.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/HobBuilder.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/hal/Hal.h"
#include "lib/support/Hob.h"

namespace fuzzcore {

namespace {
// Test RAM as the core tests place it: below, the kernel puts the
// (non-PIE) program's heap; above lies the sanitizer's shadow memory.
constexpr uint64_t kRamBase = 0x50000000;
constexpr uint64_t kRamSize = 64ULL << 20;
} // namespace

void StartCore(bool Decoders) {
  emu::Machine &M = emu::Machine::Create();
  std::string Error;
  if (!emu::MapRam(kRamBase, kRamSize, &Error))
    abort();
  HalSetMachineTable(M.HalTable());
  // Prints go through the debug services' software interrupt, which needs
  // the exception bridge: none are made.
  gDebugMaskProtocol.SetDebugMask(&gDebugMaskProtocol, 0);
  emu::HobBuilder B(kRamBase, kRamBase + (1ULL << 20));
  B.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                    EFI_RESOURCE_ATTRIBUTE_TESTED,
                kRamBase, kRamSize);
  void *HobList = B.Finish();
  SetHobList(HobList);
  UINT64 Base, Length;
  if (!SeedMemoryFromHobs(HobList, &Base, &Length))
    abort();
  CreateServiceTables();
  InstallCoreImageProtocols(HobList);
  InitializeEventServices();
  if (!Decoders)
    return;
  InitSectionDecoderTables();
  RegisterCoreSectionDecoders();
  InstallDecompressProtocols();
  InstallSectionExtraction();
}

} // namespace fuzzcore
