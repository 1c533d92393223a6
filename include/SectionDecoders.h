// The section decoders this firmware carries beside the standard
// decompression protocol, as the core and the host tools (fvbuild,
// tiano-encode) both see them: the GUIDs that name their GUID-defined
// sections and their protocols, and the fixed sizes of their buffers.
//
//   GUID-defined section of gTianoCustomDecompressGuid:
//     data = { UINT32 CompressedSize, UINT32 DecompressedSize, bit stream }
//            (the 5-bit position-count form)
//   GUID-defined section of gLzmaCustomDecompressGuid:
//     data = { UINT8 Properties, UINT32 DictionarySize, UINT64 UncompressedSize,
//              LZMA1 range-coded stream }  (the classic .lzma header)
//
// A module that decodes another format publishes an extraction protocol
// and a configuration table, both under its section GUID.
#pragma once
#include "TianoFormat.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/UefiBaseType.h"

#define TIANO_CUSTOM_DECOMPRESS_GUID                                                               \
  {                                                                                                \
    0xFF9F47B5, 0x3EAE, 0x406F, {                                                                  \
      0xA3, 0xC6, 0xCF, 0x6B, 0x6B, 0xB8, 0x20, 0xC4                                               \
    }                                                                                              \
  }
#define LZMA_CUSTOM_DECOMPRESS_GUID                                                                \
  {                                                                                                \
    0xE774C49C, 0xB9DB, 0x4550, {                                                                  \
      0x99, 0x4B, 0x31, 0xA7, 0xCC, 0xA2, 0x15, 0x20                                               \
    }                                                                                              \
  }
// The standard decompression protocol's interface, installed a second time
// under this name: the same GetInfo and Decompress.
#define EFI_TIANO_DECOMPRESS_PROTOCOL_GUID                                                         \
  {                                                                                                \
    0x8A0225BC, 0xFF1F, 0x49BB, {                                                                  \
      0xAD, 0x95, 0x36, 0x13, 0x2A, 0x76, 0xCD, 0x7C                                               \
    }                                                                                              \
  }
#define LZMA_DECOMPRESS_PROTOCOL_GUID                                                              \
  {                                                                                                \
    0x9A44198E, 0xA4A2, 0x44E6, {                                                                  \
      0x8A, 0x1F, 0x39, 0xBE, 0xFD, 0xAC, 0x89, 0x6F                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gTianoCustomDecompressGuid = TIANO_CUSTOM_DECOMPRESS_GUID;
inline constexpr EFI_GUID gLzmaCustomDecompressGuid = LZMA_CUSTOM_DECOMPRESS_GUID;
inline constexpr EFI_GUID gEfiTianoDecompressProtocolGuid = EFI_TIANO_DECOMPRESS_PROTOCOL_GUID;
inline constexpr EFI_GUID gLzmaDecompressProtocolGuid = LZMA_DECOMPRESS_PROTOCOL_GUID;

// The LZMA decompression protocol has the standard protocol's shape:
// GetInfo, then Decompress.
typedef EFI_DECOMPRESS_PROTOCOL LZMA_DECOMPRESS_PROTOCOL;

// ---- Tiano streams (their format: TianoFormat.h) ---------------------------------

// The decoder's whole working state; GetInfo reports it, Decompress
// requires at least this much.
#define TIANO_SCRATCH_SIZE 13376U

// ---- LZMA buffers ------------------------------------------------------------------

#define LZMA_HEADER_SIZE 13U
#define LZMA_HEADER_PROPERTIES_OFFSET 0U
#define LZMA_HEADER_DICTIONARY_OFFSET 1U
#define LZMA_HEADER_SIZE_OFFSET 5U
// Reported and required as the scratch of every decode.
#define LZMA_SCRATCH_SIZE 0x10000U
// lc + 9 * (lp + 5 * pb) with lc < 9, lp < 5, pb < 5.
#define LZMA_PROPERTIES_MAX 224U
