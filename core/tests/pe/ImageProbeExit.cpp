// The exit probe: reports to the test's hook, then leaves through Exit
// itself, with the hook's status and IMAGE_PROBE_EXIT_DATA.
#include "core/tests/pe/ImageProbe.h"

namespace {

const EFI_GUID mProbeGuid = IMAGE_PROBE_PROTOCOL_GUID;
CHAR16 mExitData[] = IMAGE_PROBE_EXIT_DATA;

} // namespace

EFI_STATUS EFIAPI ImageProbeExitEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  IMAGE_PROBE_PROTOCOL *Probe = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&mProbeGuid, nullptr, (VOID **)&Probe);
  if (EFI_ERROR(Status))
    return Status;
  Status = Probe->Entered(Probe, ImageHandle, SystemTable);
  SystemTable->BootServices->Exit(ImageHandle, Status, sizeof(mExitData), mExitData);
  // Exit does not return to a running image.
  return EFI_ABORTED;
}
