// PlatformDataProtocol: board-specific data blobs, each named by a key GUID,
// produced by another firmware module and found with LocateProtocol. The
// layout of each blob belongs to the driver that reads it.
//
//   PLATFORM_DATA_PROTOCOL *Data;
//   UINT8 Ports[22];
//   UINTN Size = sizeof Ports;
//   if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformDataProtocolGuid, nullptr, (VOID **)&Data)) &&
//       !EFI_ERROR(Data->GetData(Data, &gSataPortListKeyGuid, Ports, &Size)))
//     ...;  // Ports holds the blob; Size is its length
//
// GetData never writes more than the caller accepts: a blob longer than
// *Size is not copied, and a caller treats it as absent.
#pragma once
#include "uefi/UefiBaseType.h"

#define PLATFORM_DATA_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0xAC5E4829, 0xA8FD, 0x440B, {                                                                  \
      0xAF, 0x33, 0x9F, 0xFE, 0x01, 0x3B, 0x12, 0xD8                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gPlatformDataProtocolGuid = PLATFORM_DATA_PROTOCOL_GUID;

typedef struct PLATFORM_DATA_PROTOCOL PLATFORM_DATA_PROTOCOL;

// A slot of the table that no caller in this firmware uses.
typedef EFI_STATUS(EFIAPI *PLATFORM_DATA_UNUSED)(PLATFORM_DATA_PROTOCOL *This);
// On entry *Size is the number of bytes Buffer accepts; on return the blob's
// length. EFI_SUCCESS: Buffer holds the whole blob.
typedef EFI_STATUS(EFIAPI *PLATFORM_DATA_GET_DATA)(PLATFORM_DATA_PROTOCOL *This,
                                                   const EFI_GUID *Key, VOID *Buffer, UINTN *Size);
// *Size receives the blob's length; EFI_SUCCESS: the key exists.
typedef EFI_STATUS(EFIAPI *PLATFORM_DATA_GET_SIZE)(PLATFORM_DATA_PROTOCOL *This,
                                                   const EFI_GUID *Key, UINTN *Size);

struct PLATFORM_DATA_PROTOCOL {
  PLATFORM_DATA_UNUSED Unused0;
  PLATFORM_DATA_GET_DATA GetData;
  PLATFORM_DATA_GET_SIZE GetSize;
};
static_assert(sizeof(PLATFORM_DATA_PROTOCOL) == 24);
static_assert(OFFSET_OF(PLATFORM_DATA_PROTOCOL, GetData) == 8);
static_assert(OFFSET_OF(PLATFORM_DATA_PROTOCOL, GetSize) == 16);

// ---- Keys ---------------------------------------------------------------------
// The blobs this firmware reads; each reader's driver gives the layout.

// The chipset's SATA port list: a UINT8 count, then that many UINT8 port
// numbers (0xFF: none); the chipset driver reads at most 22 bytes.
#define SATA_PORT_LIST_KEY_GUID                                                                    \
  {                                                                                                \
    0x4E6C7E95, 0x8DE2, 0x437F, {                                                                  \
      0xA7, 0x73, 0xC5, 0x84, 0xA0, 0x66, 0x61, 0xF8                                               \
    }                                                                                              \
  }
// The PCIe topology of the board (385 bytes).
#define PCIE_TOPOLOGY_KEY_GUID                                                                     \
  {                                                                                                \
    0xA134BDDA, 0xD669, 0x4FE6, {                                                                  \
      0x9D, 0x67, 0x33, 0xF1, 0xFD, 0x9F, 0x06, 0xE6                                               \
    }                                                                                              \
  }
// The root ports behind which displays sit (13 bytes).
#define DISPLAY_ROOT_PORTS_KEY_GUID                                                                \
  {                                                                                                \
    0xE92D6779, 0x3737, 0x44D4, {                                                                  \
      0xAF, 0xE7, 0x16, 0x3E, 0x7D, 0x96, 0xF8, 0x9C                                               \
    }                                                                                              \
  }
// The one display root port of older boards (3 bytes).
#define DISPLAY_ROOT_PORT_KEY_GUID                                                                 \
  {                                                                                                \
    0xCBDF40A3, 0x0B9B, 0x4B0D, {                                                                  \
      0x8A, 0x7A, 0x77, 0x03, 0x8C, 0xD8, 0x04, 0x51                                               \
    }                                                                                              \
  }
// PCI configuration writes made at ExitBootServices (73 bytes).
#define PCI_CONFIG_WRITE_LIST_KEY_GUID                                                             \
  {                                                                                                \
    0x37E80165, 0x3360, 0x4059, {                                                                  \
      0x86, 0x24, 0x10, 0x23, 0x3E, 0x62, 0x6A, 0x09                                               \
    }                                                                                              \
  }
// PCI configuration patches applied on request (1,296 bytes).
#define PCI_CONFIG_PATCH_LIST_KEY_GUID                                                             \
  {                                                                                                \
    0xAA5586B9, 0xA39F, 0x48EA, {                                                                  \
      0x87, 0xA1, 0x18, 0x26, 0xB7, 0x4E, 0x55, 0x4B                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gSataPortListKeyGuid = SATA_PORT_LIST_KEY_GUID;
inline constexpr EFI_GUID gPcieTopologyKeyGuid = PCIE_TOPOLOGY_KEY_GUID;
inline constexpr EFI_GUID gDisplayRootPortsKeyGuid = DISPLAY_ROOT_PORTS_KEY_GUID;
inline constexpr EFI_GUID gDisplayRootPortKeyGuid = DISPLAY_ROOT_PORT_KEY_GUID;
inline constexpr EFI_GUID gPciConfigWriteListKeyGuid = PCI_CONFIG_WRITE_LIST_KEY_GUID;
inline constexpr EFI_GUID gPciConfigPatchListKeyGuid = PCI_CONFIG_PATCH_LIST_KEY_GUID;
