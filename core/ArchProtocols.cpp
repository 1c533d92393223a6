// Module pointers of the architectural protocols. The install watches that
// fill them in come with the architectural-protocol table; until then every
// user sees NULL (or the runtime template) and works without them.
#include "core/ArchProtocols.h"

#include "lib/support/List.h"

EFI_CPU_ARCH_PROTOCOL *gCpu = nullptr;
EFI_TIMER_ARCH_PROTOCOL *gTimer = nullptr;
EFI_SMM_BASE2_PROTOCOL *gSmmBase2 = nullptr;

// Constant-initialised: events created before the runtime driver starts
// are linked here, whenever that is.
EFI_RUNTIME_ARCH_PROTOCOL gRuntimeTemplate = {
    INITIALIZE_LIST_HEAD_VARIABLE(gRuntimeTemplate.ImageHead),
    INITIALIZE_LIST_HEAD_VARIABLE(gRuntimeTemplate.EventHead),
    EFI_MEMORY_DESCRIPTOR_SIZE,
    EFI_MEMORY_DESCRIPTOR_VERSION,
    0,
    nullptr,
    nullptr,
    FALSE,
    FALSE,
};

EFI_RUNTIME_ARCH_PROTOCOL *gRuntime = &gRuntimeTemplate;
