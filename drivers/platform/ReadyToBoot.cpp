// ReadyToBoot: the processor's turbo-ratio limit and the kind of mass
// storage the machine has, for the operating system's loader.
#include "CpuTurboRatio.h"
#include "VendorVariable.h"
#include "drivers/platform/PlatformPolicyDxe.h"
#include "hw/Pci.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// "NvmeDetected": which kind of mass-storage controller was seen.
constexpr UINT32 kNvmeUnknown = 0;      // not yet computed
constexpr UINT32 kOtherMassStorage = 1; // a controller of subclass "other"
constexpr UINT32 kKnownNvmeOrSata = 2;  // the maker's NVMe or SATA controller
constexpr UINT32 kNoMassStorage = 3;    // neither

// The classes and the vendor that decide.
constexpr UINT8 kMassStorageClass = 0x01;
constexpr UINT8 kSataSubClass = 0x06;
constexpr UINT8 kNvmSubClass = 0x08;
constexpr UINT8 kOtherSubClass = 0x80;
constexpr UINT16 kNvmeVendorId = 0x144D;

void ApplyCpuMaxTurboRatio() {
  CPU_TURBO_RATIO_PROTOCOL *Turbo = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gCpuTurboRatioProtocolGuid, nullptr, (VOID **)&Turbo)) ||
      Turbo == nullptr)
    return;
  UINT8 Ratio = 0;
  UINTN Size = sizeof Ratio;
  if (EFI_ERROR(gRT->GetVariable(CPU_MAX_TURBO_RATIO_VARIABLE_NAME, &gVendorVariableGuid, nullptr,
                                 &Size, &Ratio)))
    Ratio = Turbo->MaximumRatio;
  // 0 is "no limit" and goes as it is; any other ratio is brought into the
  // processor's range, its minimum winning when the two disagree.
  if (Ratio != 0) {
    if (Ratio > Turbo->MaximumRatio)
      Ratio = Turbo->MaximumRatio;
    if (Ratio < Turbo->MinimumRatio)
      Ratio = Turbo->MinimumRatio;
  }
  Turbo->SetRatio(0, Ratio);
}

void ComputeNvmeDetected() {
  UINT32 Detected = kNvmeUnknown;
  UINTN Size = sizeof Detected;
  if (!EFI_ERROR(gRT->GetVariable(NVME_DETECTED_VARIABLE_NAME, &gVendorVariableGuid, nullptr, &Size,
                                  &Detected)) &&
      Detected != kNvmeUnknown)
    return;
  Detected = kNvmeUnknown;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles)))
    return;
  // The last matching function decides.
  for (UINTN I = 0; I < Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    UINT8 Header[PCI_CONFIG_HEADER_SIZE];
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, (VOID **)&PciIo)) ||
        EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, PCI_CONFIG_HEADER_SIZE, Header)))
      continue;
    if (Header[PCI_BASE_CLASS] != kMassStorageClass)
      continue;
    UINT8 SubClass = Header[PCI_SUB_CLASS];
    UINT16 VendorId = (UINT16)(Header[PCI_VENDOR_ID] | Header[PCI_VENDOR_ID + 1] << 8);
    if (SubClass == kOtherSubClass)
      Detected = kOtherMassStorage;
    else if ((SubClass == kNvmSubClass || SubClass == kSataSubClass) && VendorId == kNvmeVendorId)
      Detected = kKnownNvmeOrSata;
  }
  gBS->FreePool(Handles);
  if (Detected == kNvmeUnknown)
    Detected = kNoMassStorage;
  gRT->SetVariable(NVME_DETECTED_VARIABLE_NAME, &gVendorVariableGuid, PLATFORM_VARIABLE_NV_BS,
                   sizeof Detected, &Detected);
}

} // namespace

void EFIAPI PlatformOnReadyToBoot(EFI_EVENT, VOID *) {
  ApplyCpuMaxTurboRatio();
  ComputeNvmeDetected();
}
