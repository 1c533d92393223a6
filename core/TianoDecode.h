// The Tiano decoder: LZ77 with static Huffman codes per block, the
// standard algorithm (4-bit position-set count) and its Tiano form (5-bit
// count). The core offers it three ways: EFI_DECOMPRESS_PROTOCOL (also
// installed as EFI_TIANO_DECOMPRESS_PROTOCOL), the registry decoder of
// Tiano GUID-defined sections, and DecodeCompressedStream underneath both.
//
//   UINT32 Size, ScratchSize;
//   if (!EFI_ERROR(gTianoDecompress.GetInfo(&gTianoDecompress, Src, SrcSize, &Size,
//                                           &ScratchSize))) {
//     ... allocate Size and ScratchSize bytes ...
//     Status = gTianoDecompress.Decompress(&gTianoDecompress, Src, SrcSize, Dst, Size,
//                                          Scratch, ScratchSize);
//   }
//
// The decoder keeps all its state in the caller's scratch, so decodes do
// not interfere, and it never writes more than DecompressedSize bytes nor
// reads more than CompressedSize bytes of bit stream.
#pragma once
#include "SectionDecoders.h"
#include "uefi/Protocol/Decompress.h"

// Decodes the stream at Source (header included) into Destination, which
// holds the header's DecompressedSize bytes; Scratch holds
// TIANO_SCRATCH_SIZE. Version TIANO_VERSION_STANDARD or TIANO_VERSION_TIANO.
// Source is not bounded here: the caller has checked CompressedSize
// against its buffer. EFI_SUCCESS, or EFI_INVALID_PARAMETER for data that
// is not a valid stream (what was written so far stays in Destination).
EFI_STATUS DecodeCompressedStream(const VOID *Source, VOID *Destination, VOID *Scratch,
                                  UINT32 Version);

// As DecodeCompressedStream, but only an exact decode succeeds: it writes
// the declared size without cutting a match short, and its last code ends
// in the last byte of the bit stream (the rest of that byte is padding).
// A stream decoded in the other form than it was made in seldom breaks a
// table, but it does not end exactly: EFI_INVALID_PARAMETER.
EFI_STATUS DecodeExactStream(const VOID *Source, VOID *Destination, VOID *Scratch, UINT32 Version);

// The standard decompression protocol's interface (both GUIDs).
extern EFI_DECOMPRESS_PROTOCOL gTianoDecompress;

// The registry decoder of TIANO_CUSTOM_DECOMPRESS_GUID sections (always
// the Tiano form).
EFI_STATUS TianoSectionGetInfo(const VOID *InputSection, UINT32 *OutputBufferSize,
                               UINT32 *ScratchBufferSize, UINT16 *SectionAttribute);
EFI_STATUS TianoSectionDecode(const VOID *InputSection, VOID **OutputBuffer, VOID *ScratchBuffer,
                              UINT32 *AuthenticationStatus);
