// The probe image's module entry: it reports where its probes are. The
// table's print is the module's DebugPrint, so a test can print from the
// image through the image's own copy of the call stub.
#include "core/diag/tests/pe/ExceptionProbe.h"
#include "uefi/UefiServices.h"

EFI_STATUS EFIAPI ProbeImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  static const EFI_GUID ReportGuid = PROBE_REPORT_PROTOCOL_GUID;
  PROBE_REPORT_PROTOCOL *Report = nullptr;
  EFI_STATUS Status =
      SystemTable->BootServices->LocateProtocol(&ReportGuid, nullptr, (VOID **)&Report);
  if (EFI_ERROR(Status))
    return Status;
  Report->Probes(&ProbeTable);
  return EFI_SUCCESS;
}
