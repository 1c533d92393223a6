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

// What a decode tells about the form it read the stream in.
typedef struct {
  // It wrote the declared size without cutting a match short, and its last
  // code ended in the last byte of the bit stream (the rest of that byte
  // is padding). A stream decoded in the other form than it was made in
  // seldom breaks a table, but it almost never ends exactly.
  BOOLEAN Exact;
  // A block that codes no match named a value other than 0 as the one
  // symbol of its position set. Encoders write 0 there; read in the other
  // form, the value is shifted by a bit or two and mostly reads 1 to 3.
  BOOLEAN StrayPositionValue;
} TianoDecodeFacts;

// As DecodeCompressedStream, and *Facts says how the decode ended (both
// FALSE after an error).
EFI_STATUS DecodeStreamFacts(const VOID *Source, VOID *Destination, VOID *Scratch, UINT32 Version,
                             TianoDecodeFacts *Facts);

// As DecodeCompressedStream, but only an exact decode succeeds; any other
// is EFI_INVALID_PARAMETER.
EFI_STATUS DecodeExactStream(const VOID *Source, VOID *Destination, VOID *Scratch, UINT32 Version);

// The standard decompression protocol's interface (both GUIDs).
extern EFI_DECOMPRESS_PROTOCOL gTianoDecompress;

// A test the decoded bytes of one form must pass to be taken over the
// other form's (a compression section's: they are a section stream).
typedef BOOLEAN (*TianoOutputCheck)(const UINT8 *Output, UINT32 Size);

// The protocol's Decompress with a test of the bytes (NULL: none). A
// stream does not say its form, so the forms are judged by what their
// decodes show. Only an exact decode counts; among exact ones, bytes that
// pass Check come first, then a decode with no stray position value, then
// the Tiano form. The standard form is decoded only when the Tiano form's
// result falls short in one of these, and the Tiano form once more only
// when it wins after all.
EFI_STATUS TianoDecompressChecked(const VOID *Source, UINT32 SourceSize, VOID *Destination,
                                  UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize,
                                  TianoOutputCheck Check);

// The registry decoder of TIANO_CUSTOM_DECOMPRESS_GUID sections (always
// the Tiano form).
EFI_STATUS TianoSectionGetInfo(const VOID *InputSection, UINT32 *OutputBufferSize,
                               UINT32 *ScratchBufferSize, UINT16 *SectionAttribute);
EFI_STATUS TianoSectionDecode(const VOID *InputSection, VOID **OutputBuffer, VOID *ScratchBuffer,
                              UINT32 *AuthenticationStatus);
