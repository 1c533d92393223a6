// The chipset's policy protocols: each interface is a config-block table,
// a header followed by blocks one after the other, each named by a GUID.
// Other modules of the platform produce them; the chipset driver looks
// blocks up by name (FindPolicyConfigBlock) and reads fields of a block
// only when the block's size covers them.
//
//   header (0x24 bytes): UINT16 total size at +2, UINT16 block count at +0x1E
//   block: UINT16 size at +2, EFI_GUID name at +8, fields from +0x18
#pragma once
#include "uefi/UefiBaseType.h"

#define CHIPSET_POLICY_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x595E7762, 0xA094, 0x4253, {                                                                  \
      0xA4, 0x29, 0x62, 0x2D, 0xBD, 0x9D, 0x0A, 0xDE                                               \
    }                                                                                              \
  }
#define AUX_POLICY_PROTOCOL_GUID                                                                   \
  {                                                                                                \
    0x95A86743, 0x8C7E, 0x423A, {                                                                  \
      0x9D, 0x65, 0x95, 0xC1, 0xA6, 0xBC, 0x1B, 0xDC                                               \
    }                                                                                              \
  }
#define HD_AUDIO_CONFIG_BLOCK_GUID                                                                 \
  {                                                                                                \
    0x22EFC2DE, 0x66EB, 0x412D, {                                                                  \
      0x97, 0x17, 0xE7, 0x7A, 0xA1, 0x4E, 0x87, 0x76                                               \
    }                                                                                              \
  }
#define CHIPSET_ACPI_CONFIG_BLOCK_GUID                                                             \
  {                                                                                                \
    0x06985984, 0xAFA3, 0x429C, {                                                                  \
      0x80, 0xCD, 0x69, 0x43, 0xF3, 0x38, 0x31, 0x4D                                               \
    }                                                                                              \
  }
#define AUX_POLICY_BLOCK_GUID                                                                      \
  {                                                                                                \
    0x7CE5F5EF, 0x4EF1, 0x4F9F, {                                                                  \
      0x8E, 0x29, 0x5F, 0xF4, 0x5F, 0x2F, 0xD8, 0xAF                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gChipsetPolicyProtocolGuid = CHIPSET_POLICY_PROTOCOL_GUID;
inline constexpr EFI_GUID gAuxPolicyProtocolGuid = AUX_POLICY_PROTOCOL_GUID;
inline constexpr EFI_GUID gHdAudioConfigBlockGuid = HD_AUDIO_CONFIG_BLOCK_GUID;
inline constexpr EFI_GUID gChipsetAcpiConfigBlockGuid = CHIPSET_ACPI_CONFIG_BLOCK_GUID;
inline constexpr EFI_GUID gAuxPolicyBlockGuid = AUX_POLICY_BLOCK_GUID;

#pragma pack(push, 1)
struct CONFIG_BLOCK_TABLE_HEADER {
  UINT16 Revision;
  UINT16 TotalSize; // header and blocks
  UINT8 Reserved4[0x1A];
  UINT16 NumberOfBlocks;
  UINT8 Reserved20[4];
};
struct CONFIG_BLOCK_HEADER {
  UINT16 Revision;
  UINT16 Size; // the whole block, header included
  UINT32 Attributes;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(CONFIG_BLOCK_TABLE_HEADER) == 0x24);
static_assert(OFFSET_OF(CONFIG_BLOCK_TABLE_HEADER, TotalSize) == 2);
static_assert(OFFSET_OF(CONFIG_BLOCK_TABLE_HEADER, NumberOfBlocks) == 0x1E);
static_assert(sizeof(CONFIG_BLOCK_HEADER) == 0x18);
static_assert(OFFSET_OF(CONFIG_BLOCK_HEADER, Size) == 2);
static_assert(OFFSET_OF(CONFIG_BLOCK_HEADER, Guid) == 8);

// Fields of the blocks the chipset driver reads (offsets in the block).
#define HD_AUDIO_ENDPOINT_SELECTION 0x1C // UINT32
#define HD_AUDIO_FEATURE_MASK 0x20       // UINT32, copied into the NVS area
#define CHIPSET_ACPI_CONFIG_OPTIONS 0x1C // UINT8, bit 0 into the NVS area
#define AUX_POLICY_DWORD_POINTER 0x28    // UINT32 *, the dword for the NVS area
