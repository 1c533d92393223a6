// LZMA sections: the buffer behind an LZMA GUID-defined section (or handed
// to LzmaDecompressProtocol) is a classic .lzma header and an LZMA1 range-
// coded stream. liblzma does the decoding; this wrapper checks the header,
// bounds the decode to the announced size and gives liblzma boot-services
// pool for its state.
//
//   Properties (lc + 9 * (lp + 5 * pb)), DictionarySize, UncompressedSize
//   (only its low 32 bits count), then the stream.
//
// The stream either ends at the announced size (with or without an end
// marker there) or with an end marker earlier; bytes of the destination
// behind an early end are left as they were.
#pragma once
#include "SectionDecoders.h"

// Decodes SourceSize bytes of LZMA buffer into Destination (the decoded
// size from its header). Scratch holds LZMA_SCRATCH_SIZE bytes, the size
// the interface reports and requires. EFI_SUCCESS or EFI_INVALID_PARAMETER;
// *Produced (when given) is how many bytes were written, fewer than the
// decoded size after an early end marker.
EFI_STATUS LzmaDecodeBuffer(const VOID *Source, UINTN SourceSize, VOID *Destination, VOID *Scratch,
                            UINT32 *Produced = nullptr);

// The decoded size of an LZMA buffer: the low 32 bits of its header's
// UncompressedSize.
UINT32 LzmaDecodedSize(const VOID *Source);

extern LZMA_DECOMPRESS_PROTOCOL gLzmaDecompress;

// The registry decoder of LZMA_CUSTOM_DECOMPRESS_GUID sections.
EFI_STATUS LzmaSectionGetInfo(const VOID *InputSection, UINT32 *OutputBufferSize,
                              UINT32 *ScratchBufferSize, UINT16 *SectionAttribute);
EFI_STATUS LzmaSectionDecode(const VOID *InputSection, VOID **OutputBuffer, VOID *ScratchBuffer,
                             UINT32 *AuthenticationStatus);
