// A PE32+ image that installs and uninstalls interfaces through the
// variadic boot services, several pairs per call (more arguments than the
// four registers carry), and reports each result to the native test.
#include "core/tests/pe/HandleClient.h"

namespace {

// Only the addresses of these four interfaces are passed; the duplicate-pair step installs mFourth
// under two GUIDs in one call.
UINT32 mFirst, mSecond, mThird, mFourth;
const EFI_GUID mReportGuid = HANDLE_CLIENT_REPORT_PROTOCOL_GUID;
const EFI_GUID mGuid1 = HANDLE_CLIENT_GUID(1);
const EFI_GUID mGuid2 = HANDLE_CLIENT_GUID(2);
const EFI_GUID mGuid3 = HANDLE_CLIENT_GUID(3);
const EFI_GUID mGuid4 = HANDLE_CLIENT_GUID(4);

} // namespace

EFI_STATUS EFIAPI HandleClientEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  HANDLE_CLIENT_REPORT_PROTOCOL *Report = nullptr;
  // Without the report protocol the image has nowhere to report, so it returns the lookup's
  // status.
  EFI_STATUS Status = Bs->LocateProtocol(&mReportGuid, nullptr, (VOID **)&Report);
  if (EFI_ERROR(Status))
    return Status;

  // Handle starts NULL, so the first install creates a new handle and writes it back here.
  EFI_HANDLE Handle = nullptr;
  // Three GUID/interface pairs and the terminating NULL make seven arguments, so those past the
  // fourth go on the stack.
  Status = Bs->InstallMultipleProtocolInterfaces(&Handle, &mGuid1, &mFirst, &mGuid2, &mSecond,
                                                 &mGuid3, &mThird, nullptr);
  Report->Step(HANDLE_CLIENT_INSTALL_THREE, Status);
  if (EFI_ERROR(Status))
    return Status;
  Report->Installed(Handle, &mFirst, &mSecond, &mThird);

  // The second pair gives mThird for mGuid2, which was installed with mSecond; the status is
  // reported and not checked.
  Report->Step(
      HANDLE_CLIENT_UNINSTALL_WRONG_PAIR,
      Bs->UninstallMultipleProtocolInterfaces(Handle, &mGuid1, &mFirst, &mGuid2, &mThird, nullptr));
  // This reuses Handle, which already carries mGuid2 from the first step.
  Report->Step(HANDLE_CLIENT_INSTALL_DUPLICATE_PAIR,
               Bs->InstallMultipleProtocolInterfaces(&Handle, &mGuid4, &mFourth, &mGuid2, &mFourth,
                                                     nullptr));
  Report->Step(HANDLE_CLIENT_UNINSTALL_THREE,
               Bs->UninstallMultipleProtocolInterfaces(Handle, &mGuid1, &mFirst, &mGuid2, &mSecond,
                                                       &mGuid3, &mThird, nullptr));
  // Returns success whatever the later steps gave; their statuses reach the test only through
  // Step.
  return EFI_SUCCESS;
}
