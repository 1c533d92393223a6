// The DXE core's entry point and its ordered start-up steps.
//
// DxeMain runs the steps of kStartupSteps (DxeMain.cpp) in order, once
// each, and never returns: the last step idles for ever. A step whose
// owner is not built yet is an empty function in the table, so that the
// order stays in one place and an owner only fills its step in.
//
// Tests start the real core part-way from a synthetic HOB list:
//
//   RunStartupSteps(HobList, STARTUP_STEP_EVENT_SERVICES);  // every step up to it
#pragma once
#include "uefi/UefiBaseType.h"

// Entered once by the earlier boot phase with the HOB list; never returns.
[[noreturn]] void EFIAPI DxeMain(void *HobStart);

// Step numbers that callers name.
#define STARTUP_STEP_XSAVE 1
#define STARTUP_STEP_KEEP_HOB_LIST 2
#define STARTUP_STEP_DIAGNOSTICS 3
#define STARTUP_STEP_MEMORY 4
#define STARTUP_STEP_SERVICE_TABLES 5
#define STARTUP_STEP_CORE_IMAGE 6
#define STARTUP_STEP_LIBRARY_GLOBALS 7
#define STARTUP_STEP_TSC 8
#define STARTUP_STEP_DEBUG_MASK 9
#define STARTUP_STEP_PERFORMANCE_LOG 10
#define STARTUP_STEP_DECODER_REGISTRY 11
#define STARTUP_STEP_STACK_TOP 12
#define STARTUP_STEP_SECTION_DECODERS 14
#define STARTUP_STEP_PEI_DXE_GAUGES 15
#define STARTUP_STEP_GCD_MAPS 17
#define STARTUP_STEP_CONFIGURATION_TABLES 18
#define STARTUP_STEP_ENTRY_CODE 19
#define STARTUP_STEP_DEBUG_IMAGE_INFO 20
#define STARTUP_STEP_CORE_IMAGE_DEBUG_INFO 21
#define STARTUP_STEP_EVENT_SERVICES 22
#define STARTUP_STEP_VECTOR_HANDOFF 23
#define STARTUP_STEP_DECOMPRESS_PROTOCOLS 24
#define STARTUP_STEP_ARCH_WATCH 25
#define STARTUP_STEP_VOLUMES_FROM_HOBS 26
#define STARTUP_STEP_VOLUME_BLOCK_WATCH 27
#define STARTUP_STEP_SECTION_EXTRACTION 28
#define STARTUP_STEP_DISPATCHER_INIT 29
#define STARTUP_STEP_DISPATCHER 30
#define STARTUP_STEP_MISSING_ARCH 31
#define STARTUP_STEP_BDS 32
#define STARTUP_STEP_IDLE 33
#define STARTUP_STEP_COUNT 33

// Runs the steps from the first up to LastStep (each at most once per process: a step already
// run is skipped). LastStep STARTUP_STEP_IDLE does not return.
void RunStartupSteps(void *HobStart, UINTN LastStep);

// Module state that start-up establishes.
extern void *gDxeHobList;              // the entry argument (the pool copy once the GCD maps exist)
extern EFI_HANDLE gDxeCoreImageHandle; // the handle of the core's loaded-image protocol
// The first tested memory range that STARTUP_STEP_MEMORY added (the GCD maps start from it).
extern UINT64 gInitialMemoryBase;
extern UINT64 gInitialMemoryLength;
