// Compiles every header of include/uefi together, in the native and the
// PE32+ build: the static_asserts in the headers are the test, with a few
// more below on how the records are used. (tests/CMakeLists.txt also
// compiles each header alone, so one that leans on an include it does not
// make fails.)
#include "uefi/UefiBaseType.h"
#include "uefi/PiHob.h"
#include "uefi/DevicePath.h"
#include "uefi/UefiServices.h"
#include "uefi/PiDxe.h"
#include "uefi/PiFirmwareVolume.h"
#include "uefi/PiFirmwareFile.h"
#include "uefi/PeImage.h"
#include "uefi/DebugSupport.h"
#include "uefi/Smbios.h"
#include "uefi/Acpi.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/AcpiTable.h"
#include "uefi/Protocol/Bds.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/Capsule.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/Cpu.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverOverride.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"
#include "uefi/Protocol/GuidedSectionExtraction.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Metronome.h"
#include "uefi/Protocol/MonotonicCounter.h"
#include "uefi/Protocol/NetworkInterfaceIdentifier.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/RealTimeClock.h"
#include "uefi/Protocol/Reset.h"
#include "uefi/Protocol/Runtime.h"
#include "uefi/Protocol/Security.h"
#include "uefi/Protocol/Security2.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/Protocol/Smbios.h"
#include "uefi/Protocol/Timer.h"
#include "uefi/Protocol/Variable.h"
#include "uefi/Protocol/WatchdogTimer.h"

// Records that cross between the two builds must be standard layout, or
// OFFSET_OF and the layout checks mean nothing.
template <typename... T> constexpr bool AllStandardLayout = (__is_standard_layout(T) && ...);
static_assert(
    AllStandardLayout<EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES, EFI_RUNTIME_SERVICES, DXE_SERVICES,
                      EFI_LOADED_IMAGE_PROTOCOL, EFI_SYSTEM_CONTEXT_X64, EFI_FIRMWARE_VOLUME_HEADER,
                      EFI_FFS_FILE_HEADER2, EFI_GUID_DEFINED_SECTION2, EFI_IMAGE_NT_HEADERS64,
                      EFI_TE_IMAGE_HEADER, MEDIA_RAM_DISK_DEVICE_PATH, EFI_RUNTIME_ARCH_PROTOCOL,
                      EFI_CPU_ARCH_PROTOCOL, EFI_FIRMWARE_VOLUME2_PROTOCOL, EFI_PCI_IO_PROTOCOL,
                      EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, EFI_SMBIOS_PROTOCOL,
                      SMBIOS_TABLE_ENTRY_POINT, SMBIOS_TABLE_3_0_ENTRY_POINT, SMBIOS_TABLE_TYPE4,
                      SMBIOS_TABLE_TYPE7>);

// A service written as the firmware writes it must fit its slot without a
// cast: the slot types carry EFIAPI and the exact parameter types.
static EFI_STATUS EFIAPI LocateProtocolStub(const EFI_GUID *, VOID *, VOID **Interface) {
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}
static EFI_STATUS EFIAPI InstallMultipleStub(EFI_HANDLE *, ...) {
  return EFI_SUCCESS;
}
static void EFIAPI CopyMemStub(VOID *, const VOID *, UINTN) {}
static EFI_STATUS EFIAPI SetVariableStub(const CHAR16 *, const EFI_GUID *, UINT32, UINTN,
                                         const VOID *) {
  return EFI_SUCCESS;
}

constexpr EFI_BOOT_SERVICES BootServicesShape = [] {
  EFI_BOOT_SERVICES Bs = {};
  Bs.LocateProtocol = LocateProtocolStub;
  Bs.InstallMultipleProtocolInterfaces = InstallMultipleStub;
  Bs.CopyMem = CopyMemStub;
  return Bs;
}();
static_assert(BootServicesShape.LocateProtocol == LocateProtocolStub);

constexpr EFI_RUNTIME_SERVICES RuntimeServicesShape = [] {
  EFI_RUNTIME_SERVICES Rs = {};
  Rs.SetVariable = SetVariableStub;
  return Rs;
}();
static_assert(RuntimeServicesShape.SetVariable == SetVariableStub);

// The GUID constants are constant-initialised (no global constructor in
// either build) and usable where a const EFI_GUID * is taken.
static_assert(gEfiHobListGuid.Data1 == 0x7739F24C && gEfiHobListGuid.Data4[7] == 0x4D);
static_assert(&gEfiFirmwareVolumeBlock2ProtocolGuid == &gEfiFirmwareVolumeBlockProtocolGuid);

// Signatures are the ASCII bytes in memory order.
static_assert(EFI_SYSTEM_TABLE_SIGNATURE == 0x5453595320494249ULL);
static_assert(EFI_BOOT_SERVICES_SIGNATURE == 0x56524553544F4F42ULL);
static_assert(EFI_RUNTIME_SERVICES_SIGNATURE == 0x56524553544E5552ULL);
static_assert(EFI_FVH_SIGNATURE == 0x4856465FU);
static_assert(EFI_IMAGE_DOS_SIGNATURE == 0x5A4D && EFI_TE_IMAGE_HEADER_SIGNATURE == 0x5A56);
static_assert(EFI_IMAGE_NT_SIGNATURE == 0x00004550U);
static_assert(CODEVIEW_SIGNATURE_RSDS == 0x53445352U);

// Keeps the object non-empty for archivers that dislike empty members.
UINTN UefiHeadersCompiled() {
  return sizeof(EFI_BOOT_SERVICES);
}
