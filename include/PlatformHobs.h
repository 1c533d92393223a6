// The HOBs in which the earlier boot phase hands the platform driver what
// it learnt about the board: its code and revision, whether the integrated
// graphics' power management is to be brought up, and the SMBIOS records
// it prepared. Each is a GUID-extension HOB; the offsets below count from
// the start of its data (right after the 24-byte HOB header).
//
//   const void *Hob = GetFirstGuidHob(&gBoardRevisionHobGuid);
//   if (Hob != nullptr && GET_GUID_HOB_DATA_SIZE(Hob) >= BOARD_REVISION_HOB_DATA_SIZE)
//     Revision = ReadUnaligned32(GET_GUID_HOB_DATA(Hob));
//
// Both sides go by these sizes: the producer writes at least this much,
// the reader treats a shorter HOB as absent.
#pragma once
#include "uefi/UefiBaseType.h"

// ---- Board identity -------------------------------------------------------------

// 8 bytes: the ASCII board code in the first four ("w407"), the rest the
// producer's.
#define BOARD_ID_HOB_GUID                                                                          \
  {                                                                                                \
    0xC78F061E, 0x0290, 0x4E4F, {                                                                  \
      0x8D, 0xDC, 0x5B, 0xDA, 0xAC, 0x83, 0x7D, 0xE5                                               \
    }                                                                                              \
  }
#define BOARD_ID_HOB_DATA_SIZE 8
#define BOARD_ID_CODE_SIZE 4

// A UINT32 board revision.
#define BOARD_REVISION_HOB_GUID                                                                    \
  {                                                                                                \
    0x3153EA3F, 0x1A3E, 0x47AC, {                                                                  \
      0x89, 0x54, 0x71, 0x90, 0xEF, 0xEA, 0xE5, 0xF4                                               \
    }                                                                                              \
  }
#define BOARD_REVISION_HOB_DATA_SIZE 4

// The byte at data offset 0x10, not 0, asks for the graphics
// power-management bring-up.
#define GRAPHICS_PM_HOB_GUID                                                                       \
  {                                                                                                \
    0x52A821FB, 0x70EA, 0x4D07, {                                                                  \
      0xBC, 0x4B, 0xA3, 0xE2, 0x79, 0x6A, 0xF8, 0x3C                                               \
    }                                                                                              \
  }
#define GRAPHICS_PM_HOB_FLAG_OFFSET 0x10
#define GRAPHICS_PM_HOB_DATA_SIZE 0x11

// ---- SMBIOS ---------------------------------------------------------------------

// Complete SMBIOS records (formatted area and string set), packed one after
// another to the end of the data.
#define SMBIOS_RECORDS_HOB_GUID                                                                    \
  {                                                                                                \
    0x798E722E, 0x15B2, 0x4E13, {                                                                  \
      0x8A, 0xE9, 0x6B, 0xA3, 0x0F, 0xF7, 0xF1, 0x67                                               \
    }                                                                                              \
  }

// One cache of one socket: the socket index, then the cache record's own
// fields at the offsets they have in the record, then its string set.
#define CACHE_INFO_HOB_GUID                                                                        \
  {                                                                                                \
    0xD805B74E, 0x1460, 0x4755, {                                                                  \
      0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7                                               \
    }                                                                                              \
  }
#define CACHE_INFO_HOB_SOCKET 0x00     // UINT16
#define CACHE_INFO_HOB_FIELDS 0x04     // the record's bytes 0x04 to 0x12
#define CACHE_INFO_HOB_FIELDS_END 0x13 // first byte after them
#define CACHE_INFO_HOB_STRINGS 0x1B    // the record's string set, to the end
// The fields and the smallest string set ("\0\0").
#define CACHE_INFO_HOB_MIN_DATA_SIZE (CACHE_INFO_HOB_STRINGS + 2)

// One processor socket: the fields the processor record takes, and the
// manufacturer and version texts as two NUL-terminated strings at 0x20
// (the string indices say which is which).
#define PROCESSOR_INFO_HOB_GUID                                                                    \
  {                                                                                                \
    0xE6D73D92, 0xFF56, 0x4146, {                                                                  \
      0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71                                               \
    }                                                                                              \
  }
#define PROCESSOR_INFO_HOB_SOCKET 0x02          // UINT16
#define PROCESSOR_INFO_HOB_TYPE 0x04            // UINT8
#define PROCESSOR_INFO_HOB_FAMILY 0x05          // UINT16
#define PROCESSOR_INFO_HOB_MANUFACTURER 0x07    // UINT8 string index, 1 = first string
#define PROCESSOR_INFO_HOB_ID 0x08              // UINT64
#define PROCESSOR_INFO_HOB_VERSION 0x10         // UINT8 string index, 1 = first string
#define PROCESSOR_INFO_HOB_VOLTAGE 0x11         // UINT8
#define PROCESSOR_INFO_HOB_EXTERNAL_CLOCK 0x12  // UINT16
#define PROCESSOR_INFO_HOB_CURRENT_SPEED 0x14   // UINT16
#define PROCESSOR_INFO_HOB_STATUS 0x16          // UINT8
#define PROCESSOR_INFO_HOB_UPGRADE 0x17         // UINT8
#define PROCESSOR_INFO_HOB_CORE_COUNT 0x18      // UINT16
#define PROCESSOR_INFO_HOB_CORES_ENABLED 0x1A   // UINT16
#define PROCESSOR_INFO_HOB_THREAD_COUNT 0x1C    // UINT16
#define PROCESSOR_INFO_HOB_CHARACTERISTICS 0x1E // UINT16
#define PROCESSOR_INFO_HOB_STRINGS 0x20

// Sockets the cache and processor records are kept for.
#define PLATFORM_MAX_SOCKETS 8
#define PLATFORM_CACHE_LEVELS 3

inline constexpr EFI_GUID gBoardIdHobGuid = BOARD_ID_HOB_GUID;
inline constexpr EFI_GUID gBoardRevisionHobGuid = BOARD_REVISION_HOB_GUID;
inline constexpr EFI_GUID gGraphicsPmHobGuid = GRAPHICS_PM_HOB_GUID;
inline constexpr EFI_GUID gSmbiosRecordsHobGuid = SMBIOS_RECORDS_HOB_GUID;
inline constexpr EFI_GUID gCacheInfoHobGuid = CACHE_INFO_HOB_GUID;
inline constexpr EFI_GUID gProcessorInfoHobGuid = PROCESSOR_INFO_HOB_GUID;
