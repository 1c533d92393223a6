// Entry of the DXE core from the earlier boot phase: the start-up steps in
// their fixed order. No step stops the start-up; a step whose work fails
// leaves the core running with less.
#include "core/DxeMain.h"

#include "core/ArchProtocols.h"
#include "core/CoreTsc.h"
#include "core/Dispatcher.h"
#include "core/Event.h"
#include "core/FwVol.h"
#include "core/FwVolBlock.h"
#include "core/Gcd.h"
#include "core/Image.h"
#include "core/MemoryInternal.h"
#include "core/Performance.h"
#include "core/Section.h"
#include "core/ServiceTables.h"
#include "core/StartupSteps.h"
#include "core/PeDebugRecord.h"
#include "core/diag/Diagnostics.h"
#include "core/diag/ImageUuidTable.h"
#include "lib/hal/Hal.h"
#include "lib/hal/Xsave.h"
#include "lib/support/Hob.h"

constinit void *gDxeHobList = nullptr;
constinit EFI_HANDLE gDxeCoreImageHandle = nullptr;
constinit UINT64 gInitialMemoryBase = 0;
constinit UINT64 gInitialMemoryLength = 0;

namespace {

using StartupStep = void (*)(void *HobStart);

void EnableXsave(void *) {
  EnableXsaveState();
}

void KeepHobList(void *HobStart) {
  gDxeHobList = HobStart;
  SetHobList(HobStart);
}

void StartDiagnostics(void *) {
  DiagnosticsStartup(gDxeHobList);
}

void SeedMemory(void *) {
  SeedMemoryFromHobs(gDxeHobList, &gInitialMemoryBase, &gInitialMemoryLength);
}

void PerformanceLog(void *) {
  SetUpPerformanceLog();
}

// The earlier phase's time ends and the core's begins, both now.
void PeiAndDxeGauges(void *) {
  EndGaugeEx(nullptr, "PEI", nullptr, 0, 0);
  StartGaugeEx(nullptr, "DXE", nullptr, 0, 0);
}

// The GCD maps; from here on the core reads its pool copy of the HOB list.
// Room for the images to come, before any but the core is loaded.
void ImageUuidTable(void *) {
  GrowImageUuidTable(IMAGE_UUID_TABLE_INITIAL_ENTRIES, nullptr);
}

// The core is the table's first entry: its base, and the debug record it
// carries when it is a PE image (the native core has none, so its UUID is
// zero).
void CoreImageUuid(void *) {
  ImageLoadContext Core = {};
  Core.ImageAddress = gDxeCoreImage.ImageBasePage;
  Core.PdbPointer = (CHAR8 *)FindDebugRecord((const VOID *)(UINTN)Core.ImageAddress);
  RecordImageUuid(&Core);
}

void BuildGcdMaps(void *) {
  gDxeHobList = BuildGcdMapsFromHobs(gDxeHobList, gInitialMemoryBase, gInitialMemoryLength);
  SetHobList(gDxeHobList);
}

void CreateTables(void *) {
  CreateServiceTables();
}

void InstallCoreImage(void *) {
  InstallCoreImageProtocols(gDxeHobList);
}

void LibraryGlobals(void *) {
  SetLibraryGlobals();
}

void SetUpTsc(void *) {
  SetUpCoreTscFrequencyTable();
}

void DebugMask(void *) {
  SetUpCoreDebugMask(gDxeHobList);
}

void StackTop(void *) {
  RecordStackTop(gDxeHobList);
}

void ConfigurationTables(void *) {
  InstallCoreConfigurationTables(gDxeHobList);
}

void EntryCode(void *) {
  ReportDxeCoreEntry();
}

void DebugImageInfo(void *) {
  SetUpDebugImageInfoTable();
}

void CoreImageDebugInfo(void *) {
  AddCoreImageDebugInfo();
}

void StartEventServices(void *) {
  InitializeEventServices();
}

void DecoderRegistry(void *) {
  InitSectionDecoderTables();
}

void SectionDecoders(void *) {
  RegisterCoreSectionDecoders();
}

void DecompressProtocols(void *) {
  InstallDecompressProtocols();
}

void VolumesFromHobs(void *) {
  ProduceVolumesFromHobs(gDxeHobList);
}

void VolumeBlockWatch(void *) {
  WatchVolumeBlocks();
}

void SectionExtraction(void *) {
  InstallSectionExtraction();
}

// The dispatcher's two phases, each timed as a gauge of the core: the
// volumes installed so far are listed, then every driver that becomes
// ready is started. Dispatch's status is not looked at: a boot with
// nothing to dispatch goes on to report what is missing.
void InitDispatcher(void *) {
  StartGaugeEx(nullptr, "CoreInitializeDispatcher", "DxeMain", 0, 0);
  CoreInitializeDispatcher();
  EndGaugeEx(nullptr, "CoreInitializeDispatcher", "DxeMain", 0, 0);
}

void RunDispatcher(void *) {
  StartGaugeEx(nullptr, "CoreDispatcher", "DxeMain", 0, 0);
  CoreDispatcher();
  EndGaugeEx(nullptr, "CoreDispatcher", "DxeMain", 0, 0);
}

void VectorHandoff(void *) {
  InstallVectorHandoffTable(gDxeHobList);
}

void WatchArch(void *) {
  WatchArchProtocols(gArchProtocolTable);
  WatchArchProtocols(gOptionalArchProtocolTable);
}

void MissingArch(void *) {
  ReportMissingArchProtocols();
}

void Bds(void *) {
  HandOffToBds();
}

// When the boot-device selection returns, or there was none to hand over
// to, the core idles: a halt that only an interrupt ends.
[[noreturn]] void IdleForever(void *) {
  for (;;)
    CpuSleep();
}

// Index n - 1 holds step n.
constexpr StartupStep kStartupSteps[STARTUP_STEP_COUNT] = {
    EnableXsave,         // 1  processor state: SSE and AVX state saved
    KeepHobList,         // 2  the HOB list
    StartDiagnostics,    // 3  diagnostics record, IDT, boot log
    SeedMemory,          // 4  pool heads, memory-type information, first memory
    CreateTables,        // 5  system and runtime-services tables
    InstallCoreImage,    // 6  core image protocols
    LibraryGlobals,      // 7  library globals
    SetUpTsc,            // 8  TSC frequency table
    DebugMask,           // 9  core debug mask
    PerformanceLog,      // 10 performance log
    DecoderRegistry,     // 11 decoder registry
    StackTop,            // 12 stack-top record
    ImageUuidTable,      // 13 image UUID table
    SectionDecoders,     // 14 Tiano and LZMA decoders
    PeiAndDxeGauges,     // 15 PEI and DXE gauges
    CoreImageUuid,       // 16 core image UUID
    BuildGcdMaps,        // 17 GCD maps from the HOBs, HOB list copy
    ConfigurationTables, // 18 configuration tables
    EntryCode,           // 19 progress code: DXE core entry
    DebugImageInfo,      // 20 debug-image-info table
    CoreImageDebugInfo,  // 21 core image debug entry
    StartEventServices,  // 22 timer-check and idle-loop events
    VectorHandoff,       // 23 vector hand-off table
    DecompressProtocols, // 24 decompression protocols
    WatchArch,           // 25 architectural-protocol watches
    VolumesFromHobs,     // 26 firmware-volume HOBs
    VolumeBlockWatch,    // 27 volume-block watch
    SectionExtraction,   // 28 section extraction
    InitDispatcher,      // 29 dispatcher initialisation
    RunDispatcher,       // 30 dispatcher
    MissingArch,         // 31 missing architectural protocols
    Bds,                 // 32 boot-device selection
    IdleForever,         // 33 idle for ever
};

// The next step to run: each runs once.
constinit UINTN mNextStep = 1;

} // namespace

void RunStartupSteps(void *HobStart, UINTN LastStep) {
  for (; mNextStep <= LastStep && mNextStep <= STARTUP_STEP_COUNT; ++mNextStep)
    kStartupSteps[mNextStep - 1](HobStart);
}

[[noreturn]] void EFIAPI DxeMain(void *HobStart) {
  RunStartupSteps(HobStart, STARTUP_STEP_COUNT);
  IdleForever(HobStart);
}
