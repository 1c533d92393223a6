// The probe image: its entry hands the image handle and the system table
// to the test's hook and returns the hook's status. The table below gives
// the image absolute addresses, so that it has relocations of every kind
// its machine uses.
#include "core/tests/pe/ImageProbe.h"

namespace {

const EFI_GUID mProbeGuid = IMAGE_PROBE_PROTOCOL_GUID;
// Absolute pointers, relocated when the image is not at its linked base.
const EFI_GUID *volatile mGuids[] = {&mProbeGuid, &mProbeGuid};

} // namespace

EFI_STATUS EFIAPI ImageProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  IMAGE_PROBE_PROTOCOL *Probe = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(mGuids[1], nullptr, (VOID **)&Probe);
  if (EFI_ERROR(Status))
    return Status;
  return Probe->Entered(Probe, ImageHandle, SystemTable);
}
