// The driver's clients of the debug services: the boot-log prints that no
// module mask filters, the policy time-out panic, and device paths as log
// text.
#include "DebugService.h"
#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/debugsvc/PanicMessage.h"
#include "lib/support/SystemTable.h"

namespace {

constexpr UINT64 kLogLevel = 0x80000000;
// Longer texts log as the empty string rather than be converted.
constexpr UINTN kMaximumLoggedText = 999999;
constexpr UINT32 kNvmeOverSasNodeLength = 16;

const DEVICE_PATH_NODE_OVERRIDE kTextOverrides[] = {
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, SasExNodeToText},
    {0, 0, nullptr},
};

} // namespace

UINTN EFIAPI DebugLog(const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 Written = DebugServiceCall(DebugServiceDebugPrint, kLogLevel, (UINT64)(UINTN)Format,
                                    (UINT64)(UINTN)&Args, 0, 0);
  VA_END(Args);
  return (UINTN)Written;
}

void DebugLogString(const CHAR8 *String) {
  DebugLog("%a", String);
}

void PolicyTimeoutPanic(UINTN Request) {
  SetPanicMessage(DEBUG_PANIC_KIND_DRIVER, "EFMS read timed out for EFBS %d", Request);
  // The exception handling takes over here and hands the panic on; it
  // comes back only when a debugger resumes.
  __asm__ volatile("int3" ::: "memory");
}

void SasExNodeToText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node,
                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  // A 16-byte node of this subtype is an NVMe namespace behind the
  // maker's controller, not a SAS device: namespace id and EUI.
  if (DevicePathNodeLength(Node) == kNvmeOverSasNodeLength) {
    const UINT8 *Bytes = (const UINT8 *)Node;
    DevicePathTextPrint(Text, "kNVMe(0x%X,0x%LX)", ReadUnaligned32(Bytes + 4),
                        ReadUnaligned64(Bytes + 8));
    return;
  }
  DevicePathNodeToStandardText(Text, Node, DisplayOnly, AllowShortcuts);
}

void LogDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr)
    return;
  UINTN Length = DevicePathToText(DevicePath, TRUE, TRUE, kTextOverrides, nullptr, 0);
  // The text's buffer in bytes must not wrap.
  if (Length >= MAX_UINTN / sizeof(CHAR16) - 1)
    return;
  CHAR16 *Text = nullptr;
  if (EFI_ERROR(
          gBS->AllocatePool(EfiBootServicesData, (Length + 1) * sizeof(CHAR16), (VOID **)&Text)))
    return;
  DevicePathToText(DevicePath, TRUE, TRUE, kTextOverrides, Text, Length + 1);

  // The ASCII form keeps each character's low byte; a text too long to
  // convert logs as the empty string.
  UINTN Converted = Length <= kMaximumLoggedText ? Length : 0;
  CHAR8 *Ascii = nullptr;
  if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Converted + 1, (VOID **)&Ascii))) {
    for (UINTN I = 0; I < Converted; ++I)
      Ascii[I] = (CHAR8)(UINT8)Text[I];
    Ascii[Converted] = '\0';
    DebugLogString(Ascii);
    gBS->FreePool(Ascii);
  }
  gBS->FreePool(Text);
}
