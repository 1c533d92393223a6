// What the platform policy driver meets when the operating system starts:
// the platform's ACPI NVS area (its address behind a protocol), the hooks
// other platform modules install for the OS hand-off, the HOB naming the
// SMC's MMIO base, and the layouts of the platform-data blobs it reads
// then (PlatformData.h names their keys).
//
//   PLATFORM_NVS_AREA_PROTOCOL *Nvs;
//   if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformNvsAreaProtocolGuid, nullptr, (VOID **)&Nvs)))
//     Flags = ((UINT8 *)Nvs->Area)[PLATFORM_NVS_POWER_CYCLE_REQUEST];
#pragma once
#include "hw/SmcRegisters.h"
#include "uefi/UefiBaseType.h"

// ---- The platform's ACPI NVS area ----------------------------------------------

#define PLATFORM_NVS_AREA_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0x074E1E48, 0x8132, 0x47A1, {                                                                  \
      0x8C, 0x2C, 0x3F, 0x14, 0xAD, 0x9A, 0x66, 0xDC                                               \
    }                                                                                              \
  }
struct PLATFORM_NVS_AREA_PROTOCOL {
  VOID *Area; // 0x200 bytes of ACPI NVS memory shared with the ACPI code
};
static_assert(sizeof(PLATFORM_NVS_AREA_PROTOCOL) == 8);

#define PLATFORM_NVS_AREA_SIZE 0x200
// Offsets in the area (packed, unaligned fields).
#define PLATFORM_NVS_POWER_CYCLE_REQUEST 0x0AD // UINT8: bit 0 asks for the link power cycle
#define PLATFORM_NVS_SMC_MMIO_BASE 0x0DF       // UINT32
#define PLATFORM_NVS_TOPOLOGY 0x12E            // two records of eight UINT32
#define PLATFORM_NVS_TOPOLOGY_RECORD_SIZE 0x20
#define PLATFORM_NVS_BOARD_ID 0x16F   // UINT64
#define PLATFORM_NVS_DISPLAY_ID 0x17D // UINT32: vendor id low, device id high
// The fields of one topology record, in order (UINT32 each).
#define PLATFORM_NVS_TOPOLOGY_B3_BAR 0x00 // (B3:0.0 BAR0 AND 0xFFF00000) OR 0x39854
#define PLATFORM_NVS_TOPOLOGY_B1_548 0x04 // ECAM address of B1:0.0 + 0x548
#define PLATFORM_NVS_TOPOLOGY_B1 0x08     // ECAM addresses of B1:0.0 ...
#define PLATFORM_NVS_TOPOLOGY_B2_0 0x0C   // B2:0.0
#define PLATFORM_NVS_TOPOLOGY_B3 0x10     // B3:0.0
#define PLATFORM_NVS_TOPOLOGY_B2_1 0x14   // B2:1.0
#define PLATFORM_NVS_TOPOLOGY_B2_2 0x18   // B2:2.0
#define PLATFORM_NVS_TOPOLOGY_B2_4 0x1C   // B2:4.0

// ---- Hooks of the OS hand-off ---------------------------------------------------

// Called once the maker's operating system announced its start, after the
// graphics bring-up.
#define OS_BOOT_HOOK_PROTOCOL_GUID                                                                 \
  {                                                                                                \
    0x42194176, 0x79D4, 0x416B, {                                                                  \
      0x92, 0xA5, 0xEA, 0x82, 0x62, 0x8C, 0x18, 0x2E                                               \
    }                                                                                              \
  }
typedef VOID(EFIAPI *PLATFORM_BOOT_NOTIFY)(VOID);
struct OS_BOOT_HOOK_PROTOCOL {
  PLATFORM_BOOT_NOTIFY Notify;
};

// Called at ExitBootServices when another operating system starts; any
// number of handles carry one.
#define EXIT_BOOT_SERVICES_NOTIFY_PROTOCOL_GUID                                                    \
  {                                                                                                \
    0x64ECE8E9, 0x0BFC, 0x43F0, {                                                                  \
      0xA6, 0x77, 0xDE, 0x27, 0xCC, 0x42, 0x06, 0x30                                               \
    }                                                                                              \
  }
struct EXIT_BOOT_SERVICES_NOTIFY_PROTOCOL {
  PLATFORM_BOOT_NOTIFY Notify;
};

// A hook with a revision; only revision 0x10000 is called, as
// Hook(This, 1, 2, 0, 0, 0).
#define EXIT_BOOT_SERVICES_HOOK_PROTOCOL_GUID                                                      \
  {                                                                                                \
    0xA3249A94, 0xCB66, 0x43FC, {                                                                  \
      0x92, 0xF3, 0x8B, 0xA1, 0x88, 0x9F, 0xD6, 0xC7                                               \
    }                                                                                              \
  }
#define EXIT_BOOT_SERVICES_HOOK_REVISION 0x10000u
struct EXIT_BOOT_SERVICES_HOOK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EXIT_BOOT_SERVICES_HOOK)(EXIT_BOOT_SERVICES_HOOK_PROTOCOL *This,
                                                    UINTN Phase, UINTN Kind, UINTN Arg3, UINTN Arg4,
                                                    UINTN Arg5);
struct EXIT_BOOT_SERVICES_HOOK_PROTOCOL {
  UINT32 Revision;
  UINT32 Reserved;
  EXIT_BOOT_SERVICES_HOOK Hook;
};
static_assert(OFFSET_OF(EXIT_BOOT_SERVICES_HOOK_PROTOCOL, Hook) == 8);

// ---- The SMC's MMIO base --------------------------------------------------------

// A UINT32: the base of the SMC's MMIO mailbox, handed to the ACPI code;
// without the HOB, the mailbox's default base.
#define SMC_MMIO_BASE_HOB_GUID                                                                     \
  {                                                                                                \
    0x2D450255, 0xBDE9, 0x4341, {                                                                  \
      0x8C, 0x72, 0xF0, 0x77, 0x09, 0x59, 0x76, 0x04                                               \
    }                                                                                              \
  }
#define SMC_MMIO_BASE_DEFAULT ((UINT32)SMC_MAILBOX_BASE_DEFAULT)

inline constexpr EFI_GUID gPlatformNvsAreaProtocolGuid = PLATFORM_NVS_AREA_PROTOCOL_GUID;
inline constexpr EFI_GUID gOsBootHookProtocolGuid = OS_BOOT_HOOK_PROTOCOL_GUID;
inline constexpr EFI_GUID gExitBootServicesNotifyProtocolGuid =
    EXIT_BOOT_SERVICES_NOTIFY_PROTOCOL_GUID;
inline constexpr EFI_GUID gExitBootServicesHookProtocolGuid = EXIT_BOOT_SERVICES_HOOK_PROTOCOL_GUID;
inline constexpr EFI_GUID gSmcMmioBaseHobGuid = SMC_MMIO_BASE_HOB_GUID;

// ---- Blobs read at ExitBootServices ---------------------------------------------

// PcieTopologyKey: UINT8 count, then 24-byte records (at most 16).
#define PCIE_TOPOLOGY_BUFFER_SIZE 385
#define PCIE_TOPOLOGY_MAX_RECORDS 16
#pragma pack(push, 1)
struct PCIE_CONTROLLER_RECORD {
  UINT8 Reserved0[0x10];
  UINT8 RootPortFunction;
  UINT8 RootPortDevice;
  UINT8 Reserved1[4];
  UINT8 TargetLinkWidth;
  UINT8 TargetLinkSpeed;
};
// DisplayRootPortsKey: UINT8 count, then up to four of these;
// DisplayRootPortKey: one, without a count.
struct DISPLAY_ROOT_PORT_ENTRY {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};
// PciConfigWriteListKey: UINT8 count, then up to eight of these.
struct PCI_CONFIG_WRITE_ENTRY {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Register;
  UINT8 Width; // 1, 2 or 4; another width ends the list
  UINT32 Value;
};
#pragma pack(pop)
static_assert(sizeof(PCIE_CONTROLLER_RECORD) == 24);
static_assert(OFFSET_OF(PCIE_CONTROLLER_RECORD, RootPortFunction) == 0x10);
static_assert(OFFSET_OF(PCIE_CONTROLLER_RECORD, RootPortDevice) == 0x11);
static_assert(OFFSET_OF(PCIE_CONTROLLER_RECORD, TargetLinkWidth) == 0x16);
static_assert(OFFSET_OF(PCIE_CONTROLLER_RECORD, TargetLinkSpeed) == 0x17);
static_assert(sizeof(DISPLAY_ROOT_PORT_ENTRY) == 3);
static_assert(sizeof(PCI_CONFIG_WRITE_ENTRY) == 9);
static_assert(OFFSET_OF(PCI_CONFIG_WRITE_ENTRY, Value) == 5);
static_assert(1 + PCIE_TOPOLOGY_MAX_RECORDS * sizeof(PCIE_CONTROLLER_RECORD) ==
              PCIE_TOPOLOGY_BUFFER_SIZE);

#define DISPLAY_ROOT_PORTS_BUFFER_SIZE 13
#define DISPLAY_ROOT_PORTS_MAX_ENTRIES 4
#define PCI_CONFIG_WRITE_LIST_BUFFER_SIZE 73
#define PCI_CONFIG_WRITE_LIST_MAX_ENTRIES 8
static_assert(1 + DISPLAY_ROOT_PORTS_MAX_ENTRIES * sizeof(DISPLAY_ROOT_PORT_ENTRY) ==
              DISPLAY_ROOT_PORTS_BUFFER_SIZE);
static_assert(1 + PCI_CONFIG_WRITE_LIST_MAX_ENTRIES * sizeof(PCI_CONFIG_WRITE_ENTRY) ==
              PCI_CONFIG_WRITE_LIST_BUFFER_SIZE);
