// A PE32+ image that exercises what crosses between the native core and a
// PE image: calls through the system table with six and more arguments, an
// EFIAPI variadic call, UCS-2 text, and hardware access through lib/hal
// with the machine table that ImageEntryStub found from the HOB list.
#include "lib/entry/ImageEntry.h"
#include "lib/hal/Hal.h"
#include "lib/support/Print.h"
#include "lib/support/SystemTable.h"
#include "tests/pe/TwoBuildsProof.h"

EFI_STATUS EFIAPI TwoBuildsProofEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The stub recorded the globals before this entry ran.
  if (gImageHandle != ImageHandle || gST != SystemTable)
    return EFI_LOAD_ERROR;
  EFI_BOOT_SERVICES *Bs = gBS;
  static const EFI_GUID ProofGuid = TWO_BUILDS_PROOF_PROTOCOL_GUID;
  TWO_BUILDS_PROOF_PROTOCOL *Proof = nullptr;
  EFI_STATUS Status = Bs->LocateProtocol(&ProofGuid, nullptr, (void **)&Proof);
  if (EFI_ERROR(Status))
    return Status;

  // Six arguments through a boot service.
  void *Interface = nullptr;
  Status = Bs->OpenProtocol(ImageHandle, &ProofGuid, &Interface, (EFI_HANDLE)0x1111,
                            (EFI_HANDLE)0x2222, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Interface != Proof)
    return EFI_PROTOCOL_ERROR;

  // A variadic service: pairs of GUID and interface, ended by NULL.
  EFI_HANDLE Handle = nullptr;
  static const EFI_GUID G1 = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static const EFI_GUID G2 = {12, 13, 14, {15, 16, 17, 18, 19, 20, 21, 22}};
  Status =
      Bs->InstallMultipleProtocolInterfaces(&Handle, &G1, (void *)0x10, &G2, (void *)0x20, nullptr);
  if (EFI_ERROR(Status))
    return Status;

  if (Proof->Many(1, 2, 3, 4, 5, 6, 7, 8) != 0x0807060504030201ULL)
    return EFI_DEVICE_ERROR;

  CHAR16 Text[64];
  UnicodeSPrint(Text, sizeof Text, u"PE image says %d and %a", 42, "hello");
  Proof->Text(Text);

  Proof->Port(IoRead8(TWO_BUILDS_PROOF_PORT));
  Proof->Cookie(StackCookie);
  return EFI_SUCCESS;
}
