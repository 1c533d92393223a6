// The HOBs that the earlier boot phase hands the chipset driver: the chipset
// configuration, records for the chipset's ACPI NVS area, a pending reset,
// and the word that a global reset needs no management-engine handshake.
// Offsets are from the start of a HOB's data, behind the 24-byte
// GUID-extension header.
//
//   const void *Hob = GetFirstGuidHob(&gChipsetConfigHobGuid);
//   UINT32 Options = ReadUnaligned32(Data + CHIPSET_CONFIG_LOCK_DOWN_OPTIONS);
//
// The configuration is given as field offsets, not as a record: the 24
// root-port records overlap the fields from 0x55C on, so no record type
// could hold both.
#pragma once
#include "uefi/UefiBaseType.h"

#define CHIPSET_CONFIG_HOB_GUID                                                                    \
  {                                                                                                \
    0x524ED3CA, 0xB250, 0x49F5, {                                                                  \
      0x94, 0xD9, 0xA2, 0xBA, 0xFF, 0xC7, 0x0E, 0x14                                               \
    }                                                                                              \
  }
#define NVS_RECORDS_HOB_GUID                                                                       \
  {                                                                                                \
    0x4ECA680C, 0x660D, 0x48F8, {                                                                  \
      0xAA, 0xD8, 0x94, 0xD6, 0x56, 0x10, 0xF9, 0x86                                               \
    }                                                                                              \
  }
#define PENDING_RESET_HOB_GUID                                                                     \
  {                                                                                                \
    0xEA0597FF, 0x8858, 0x41CA, {                                                                  \
      0xBB, 0xC1, 0xFE, 0x18, 0xFC, 0xD2, 0x8E, 0x22                                               \
    }                                                                                              \
  }
#define ME_RESET_BYPASS_HOB_GUID                                                                   \
  {                                                                                                \
    0x247323AF, 0xC8F1, 0x4B8C, {                                                                  \
      0x90, 0x87, 0xAA, 0x4B, 0xA7, 0xB7, 0x6D, 0x6A                                               \
    }                                                                                              \
  }
// The reset kind of a platform-specific pending reset that asks for a
// global reset (the whole platform, management engine included).
#define CHIPSET_GLOBAL_RESET_GUID                                                                  \
  {                                                                                                \
    0x9DB31B4C, 0xF5EF, 0x48BB, {                                                                  \
      0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gChipsetConfigHobGuid = CHIPSET_CONFIG_HOB_GUID;
inline constexpr EFI_GUID gNvsRecordsHobGuid = NVS_RECORDS_HOB_GUID;
inline constexpr EFI_GUID gPendingResetHobGuid = PENDING_RESET_HOB_GUID;
inline constexpr EFI_GUID gMeResetBypassHobGuid = ME_RESET_BYPASS_HOB_GUID;
inline constexpr EFI_GUID gChipsetGlobalResetGuid = CHIPSET_GLOBAL_RESET_GUID;

// ---- ChipsetConfigHob ------------------------------------------------------------

// The data the driver reads; a HOB with less is no configuration.
#define CHIPSET_CONFIG_SIZE 0x6FC

#define CHIPSET_CONFIG_DEVICE_INTERRUPT_COUNT 0x1C // UINT8
#define CHIPSET_CONFIG_ACPI_BYTE 0x1D              // UINT8, copied into the NVS area
// {UINT8 Device, UINT8 Function, UINT8 (unused), UINT8 Interrupt} per entry.
#define CHIPSET_CONFIG_DEVICE_INTERRUPTS 0x20
#define CHIPSET_CONFIG_DEVICE_INTERRUPT_SIZE 4
// The entries that fit before the Serial-IO modes: a larger count is cut
// to this, so the table is never read past its room.
#define CHIPSET_CONFIG_DEVICE_INTERRUPT_MAX 66
// UINT8 per Serial-IO index 0..11.
#define CHIPSET_CONFIG_SERIAL_IO_MODES 0x128
#define SERIAL_IO_MODE_DISABLED 0
#define SERIAL_IO_MODE_PCI 1
#define SERIAL_IO_MODE_ACPI 2 // hidden from PCI; reached through its fixed BARs
// UINT32: bit 2 set = a Serial-IO UART is the debug port; bits 0-1 its
// UART number (Serial-IO index 9 + number).
#define CHIPSET_CONFIG_DEBUG_UART 0x134
#define CHIPSET_DEBUG_UART_ENABLED 0x4u
#define CHIPSET_DEBUG_UART_NUMBER_MASK 0x3u
// Root-port record n (0..23) at 0x14A + 0x2C n: a byte at +0 and two UINT16
// at +2 and +4 are read (whole records would overlap the fields below).
#define CHIPSET_CONFIG_ROOT_PORTS 0x14A
#define CHIPSET_CONFIG_ROOT_PORT_STRIDE 0x2C
#define CHIPSET_CONFIG_ROOT_PORT_BYTE0 0
#define CHIPSET_CONFIG_ROOT_PORT_WORD2 2
#define CHIPSET_CONFIG_ROOT_PORT_WORD4 4
#define CHIPSET_CONFIG_ROOT_PORT_COUNT 24
// UINT32 eMMC bits: 0-2 mode (5 = HS400), 3 tuning allowed, 4 switching
// without tuning allowed, 5-7 HS400 driver strength; 8, 9 for ACPI.
#define CHIPSET_CONFIG_EMMC 0x55C
#define CHIPSET_EMMC_MODE_MASK 0x7u
#define CHIPSET_EMMC_MODE_HS400 5u
#define CHIPSET_EMMC_TUNING_ALLOWED 0x8u
#define CHIPSET_EMMC_SWITCH_WITHOUT_TUNING 0x10u
#define CHIPSET_EMMC_DRIVER_STRENGTH_SHIFT 5
#define CHIPSET_EMMC_DRIVER_STRENGTH_MASK 0x7u
#define CHIPSET_CONFIG_BYTE_560 0x560 // UINT8, bit 0 for ACPI
// UINT32 lock-down options.
#define CHIPSET_CONFIG_LOCK_DOWN_OPTIONS 0x564
#define CHIPSET_LOCK_SMI_ENABLE 0x1u     // lock the SMI enable and the PMC's SMI lock
#define CHIPSET_LOCK_BIOS_INTERFACE 0x2u // BIOS interface lock, sideband and 0xC3 lock bits
#define CHIPSET_LOCK_C3_BITS 0x4u        // sideband port 0xC3, bits 3-4
#define CHIPSET_LOCK_BIOS_WRITE 0x8u     // BIOS write protection of the LPC and SPI
#define CHIPSET_CONFIG_BYTE_568 0x568    // UINT8, bits 0-3 for ACPI
// UINT8 audio options: bit 0 builds the NHLT table; bits 2-5, one per
// audio link, each clear gives the ACPI code a 2 for its link.
#define CHIPSET_CONFIG_AUDIO 0x56C
#define CHIPSET_AUDIO_BUILD_NHLT 0x1u
#define CHIPSET_AUDIO_LINK_OPTIONS_SHIFT 2
// UINT32: bit 1 makes every configured SATA port count as in use.
#define CHIPSET_CONFIG_SATA_OPTIONS 0x570
#define CHIPSET_SATA_ALL_PORTS_IN_USE 0x2u
// UINT32 per SATA port 0..7: bit 0 enabled; bits 1 and 3 count as in use.
#define CHIPSET_CONFIG_SATA_PORTS 0x574
#define CHIPSET_SATA_PORT_ENABLED 0x1u
#define CHIPSET_SATA_PORT_IN_USE 0x2u
#define CHIPSET_SATA_PORT_IN_USE_TOO 0x8u
#define CHIPSET_CONFIG_BYTE_6F4 0x6F4 // UINT8, bits 0-1 for ACPI
// UINT32, bit 0: bus mastering of the LPC bridge when its BIOS control asks.
#define CHIPSET_CONFIG_LPC_OPTIONS 0x6F8

// ---- NvsRecordsHob -----------------------------------------------------------------

// Fields for the chipset's ACPI code, named by their offsets in a record.
#pragma pack(push, 1)
struct NVS_RECORD_A {
  UINT8 Byte0;
  UINT8 Byte1;
  UINT8 Unused[2];
  UINT32 Dword4;
  UINT32 Dword8;
  UINT32 DwordC;
  UINT32 Dword10;
};
struct NVS_RECORD_B {
  UINT8 Byte0;
  UINT8 Byte1;
  UINT16 Word2;
  UINT8 Byte4;
  UINT8 Unused5[3];
  UINT32 Dword8;
  UINT16 WordC;
  UINT8 UnusedE[2];
  UINT32 Dword10;
  UINT16 Word14;
  UINT16 Word16;
  UINT16 Word18;
  UINT16 Word1A;
};
struct NVS_RECORDS_HOB_DATA {
  NVS_RECORD_A A[3];
  NVS_RECORD_B B[3];
};
#pragma pack(pop)
static_assert(sizeof(NVS_RECORD_A) == 20);
static_assert(sizeof(NVS_RECORD_B) == 28);
static_assert(OFFSET_OF(NVS_RECORD_B, Dword8) == 8);
static_assert(OFFSET_OF(NVS_RECORD_B, WordC) == 0xC);
static_assert(OFFSET_OF(NVS_RECORD_B, Dword10) == 0x10);
static_assert(OFFSET_OF(NVS_RECORD_B, Word1A) == 0x1A);
static_assert(OFFSET_OF(NVS_RECORDS_HOB_DATA, B) == 0x3C);
static_assert(sizeof(NVS_RECORDS_HOB_DATA) == 0x90);

// ---- PendingResetHob ---------------------------------------------------------------

#pragma pack(push, 1)
struct PENDING_RESET_HOB_DATA {
  UINT32 ResetType; // EFI_RESET_TYPE; above EfiResetPlatformSpecific: nothing
  UINT8 Unused[0x14];
  EFI_GUID ResetKind; // for EfiResetPlatformSpecific
};
#pragma pack(pop)
static_assert(OFFSET_OF(PENDING_RESET_HOB_DATA, ResetKind) == 0x18);
static_assert(sizeof(PENDING_RESET_HOB_DATA) == 0x28);
