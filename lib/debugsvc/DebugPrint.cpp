// The module's debug print over the debug-service gate, its debug mask and
// the mask's protocol.
#include "lib/debugsvc/DebugPrint.h"

#include "DebugService.h"
#include "lib/support/Hob.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

// Constant-initialised: a module may print before its entry set the mask.
constinit UINT32 mDebugMask = DEBUG_MASK_DEFAULT;

// The generic-variable HOB that carries a mask: a GUID HOB header and the
// UINT32 behind it, nothing more.
constexpr UINT16 kDebugMaskHobLength = sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32);
static_assert(kDebugMaskHobLength == 0x1C);

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN *CurrentDebugMask) {
  (void)This;
  if (CurrentDebugMask == nullptr)
    return EFI_INVALID_PARAMETER;
  *CurrentDebugMask = mDebugMask;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL *This, UINTN NewDebugMask) {
  (void)This;
  mDebugMask = (UINT32)NewDebugMask;
  return EFI_SUCCESS;
}

} // namespace

constinit EFI_DEBUG_MASK_PROTOCOL gDebugMaskProtocol = {EFI_DEBUG_MASK_PROTOCOL_REVISION,
                                                        GetDebugMask, SetDebugMask};

UINTN EFIAPI DebugPrint(UINTN Level, const CHAR8 *Format, ...) {
  if ((Level & mDebugMask) == 0)
    return 0;
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 Written = DebugServiceCall(DebugServicePrintFormatted, Level, (UINT64)(UINTN)Format,
                                    (UINT64)(UINTN)&Args, 0, 0);
  VA_END(Args);
  return (UINTN)Written;
}

BOOLEAN FindDebugMaskHob(const void *HobStart, UINT32 *Mask) {
  const void *Hob = GetNextGuidHob(&gEfiGenericVariableGuid, HobStart);
  // Only the first HOB of the name counts, and only at its exact length:
  // a longer or shorter one is not a mask.
  if (Hob == nullptr || GET_HOB_LENGTH(Hob) != kDebugMaskHobLength)
    return FALSE;
  *Mask = ReadUnaligned32((const UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE));
  return TRUE;
}

void InstallModuleDebugMask(EFI_HANDLE ImageHandle) {
  gDebugMaskProtocol.SetDebugMask(&gDebugMaskProtocol, DEBUG_MASK_DEFAULT);
  if (gBS != nullptr && ImageHandle != nullptr) {
    EFI_HANDLE Handle = ImageHandle;
    gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDebugMaskProtocolGuid, &gDebugMaskProtocol,
                                           nullptr);
  }
  UINT32 Mask;
  if (GetHobList() != nullptr && FindDebugMaskHob(GetHobList(), &Mask))
    gDebugMaskProtocol.SetDebugMask(&gDebugMaskProtocol, Mask);
}

void UninstallModuleDebugMask(EFI_HANDLE ImageHandle) {
  if (gBS != nullptr && ImageHandle != nullptr)
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDebugMaskProtocolGuid,
                                             &gDebugMaskProtocol, nullptr);
}
