// The callbacks of the operating system's start: the OS-boot notification
// and the two ExitBootServices callbacks. The entry registers them; their
// work (the SMC reports, the graphics bring-up, the PCIe and display facts
// for the ACPI code, the platform's hooks) is not built yet, so each
// returns at once.
#include "drivers/platform/PlatformPolicyDxe.h"

void EFIAPI PlatformOnOsBoot(EFI_EVENT, VOID *) {}

void EFIAPI PlatformOnExitBootServices(EFI_EVENT, VOID *) {}

void EFIAPI PlatformOnExitBootServicesForeignOs(EFI_EVENT, VOID *) {}
