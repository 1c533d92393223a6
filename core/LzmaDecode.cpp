// LZMA decoding through liblzma's raw LZMA1 decoder, its memory taken from
// boot-services pool.
#include "core/LzmaDecode.h"

#include <lzma.h>

#include "core/FwVolFormat.h"
#include "core/Memory.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// The range decoder's first five bytes must be there.
constexpr UINTN kMinimumStream = 5;
// liblzma's smallest dictionary.
constexpr UINT32 kMinimumDictionary = 4096;
// liblzma decodes no stream whose lc + lp is above this.
constexpr UINT32 kMaxLiteralBits = 4;

void *PoolAlloc(void *, size_t Count, size_t Size) {
  UINTN Bytes;
  VOID *Buffer;
  if (!SafeMul((UINTN)Count, (UINTN)Size, &Bytes) ||
      EFI_ERROR(AllocatePool(EfiBootServicesData, Bytes, &Buffer)))
    return nullptr;
  return Buffer;
}

void PoolFree(void *, void *Buffer) {
  if (Buffer != nullptr)
    FreePool(Buffer);
}

// One decode of the stream behind the header into Size bytes of
// Destination with the given filter. LZMA_STREAM_END when it ended as the
// filter requires; *Produced is how many bytes it wrote.
lzma_ret RunDecoder(lzma_vli Filter, lzma_options_lzma *Options, const UINT8 *Stream,
                    UINTN StreamSize, UINT8 *Destination, UINT32 Size, UINT32 *Produced) {
  lzma_allocator Allocator = {PoolAlloc, PoolFree, nullptr};
  lzma_filter Filters[] = {{Filter, Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Decoder = LZMA_STREAM_INIT;
  Decoder.allocator = &Allocator;
  lzma_ret Result = lzma_raw_decoder(&Decoder, Filters);
  if (Result != LZMA_OK)
    return Result;
  UINT8 Nothing;
  Decoder.next_in = Stream;
  Decoder.avail_in = StreamSize;
  Decoder.next_out = Size != 0 ? Destination : &Nothing;
  Decoder.avail_out = Size;
  // Each call makes progress or ends: liblzma answers a call without
  // progress with LZMA_BUF_ERROR.
  do {
    Result = lzma_code(&Decoder, LZMA_FINISH);
  } while (Result == LZMA_OK);
  *Produced = (UINT32)(Size - Decoder.avail_out);
  lzma_end(&Decoder);
  return Result;
}

EFI_STATUS EFIAPI LzmaProtocolGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source,
                                      UINT32 SourceSize, UINT32 *DestinationSize,
                                      UINT32 *ScratchSize) {
  // The size lies in the header: it must be there to be read.
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr ||
      SourceSize < LZMA_HEADER_SIZE)
    return EFI_INVALID_PARAMETER;
  *DestinationSize = LzmaDecodedSize(Source);
  *ScratchSize = LZMA_SCRATCH_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LzmaProtocolDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source,
                                         UINT32 SourceSize, VOID *Destination,
                                         UINT32 DestinationSize, VOID *Scratch,
                                         UINT32 ScratchSize) {
  if (Source == nullptr || Destination == nullptr || Scratch == nullptr ||
      ScratchSize < LZMA_SCRATCH_SIZE || SourceSize < LZMA_HEADER_SIZE ||
      LzmaDecodedSize(Source) > DestinationSize)
    return EFI_INVALID_PARAMETER;
  return LzmaDecodeBuffer(Source, SourceSize, Destination, Scratch);
}

} // namespace

constinit LZMA_DECOMPRESS_PROTOCOL gLzmaDecompress = {LzmaProtocolGetInfo, LzmaProtocolDecompress};

UINT32 LzmaDecodedSize(const VOID *Source) {
  return ReadUnaligned32((const UINT8 *)Source + LZMA_HEADER_SIZE_OFFSET);
}

EFI_STATUS LzmaDecodeBuffer(const VOID *Source, UINTN SourceSize, VOID *Destination, VOID *Scratch,
                            UINT32 *Produced) {
  const UINT8 *Bytes = (const UINT8 *)Source;
  if (Source == nullptr || Scratch == nullptr || SourceSize < LZMA_HEADER_SIZE ||
      SourceSize - LZMA_HEADER_SIZE < kMinimumStream)
    return EFI_INVALID_PARAMETER;
  UINT32 Properties = Bytes[LZMA_HEADER_PROPERTIES_OFFSET];
  if (Properties > LZMA_PROPERTIES_MAX)
    return EFI_INVALID_PARAMETER;
  UINT32 Size = LzmaDecodedSize(Source);
  if (Size != 0 && Destination == nullptr)
    return EFI_INVALID_PARAMETER;

  lzma_options_lzma Options = {};
  Options.lc = Properties % 9;
  Options.lp = Properties / 9 % 5;
  Options.pb = Properties / 45;
  if (Options.lc + Options.lp > kMaxLiteralBits)
    return EFI_INVALID_PARAMETER;
  // The output is all the history a match can reach: a larger dictionary
  // than the decoded size would only take memory.
  UINT32 Dictionary = ReadUnaligned32(Bytes + LZMA_HEADER_DICTIONARY_OFFSET);
  UINT32 Cap = Size > kMinimumDictionary ? Size : kMinimumDictionary;
  Options.dict_size = Dictionary < kMinimumDictionary ? kMinimumDictionary
                      : Dictionary > Cap              ? Cap
                                                      : Dictionary;
  // The stream ends at the decoded size, with or without an end marker
  // there.
  Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options.ext_size_low = Size;
  Options.ext_size_high = 0;

  const UINT8 *Stream = Bytes + LZMA_HEADER_SIZE;
  UINTN StreamSize = SourceSize - LZMA_HEADER_SIZE;
  UINT32 Written = 0;
  lzma_ret Result = RunDecoder(LZMA_FILTER_LZMA1EXT, &Options, Stream, StreamSize,
                               (UINT8 *)Destination, Size, &Written);
  // An end marker before the decoded size: the plain decoder, bounded to
  // that size, accepts it and leaves the rest of the destination alone.
  if (Result == LZMA_DATA_ERROR)
    Result = RunDecoder(LZMA_FILTER_LZMA1, &Options, Stream, StreamSize, (UINT8 *)Destination, Size,
                        &Written);
  if (Produced != nullptr)
    *Produced = Written;
  return Result == LZMA_STREAM_END ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The LZMA buffer of a section: its 13-byte header must lie behind
// DataOffset before the size in it is read.
EFI_STATUS LzmaSectionGetInfo(const VOID *InputSection, UINT32 *OutputBufferSize,
                              UINT32 *ScratchBufferSize, UINT16 *SectionAttribute) {
  const UINT8 *Buffer;
  UINT32 BufferSize;
  UINT16 Attributes;
  if (!GuidedSectionPayload(InputSection, &gLzmaCustomDecompressGuid, LZMA_HEADER_SIZE, &Buffer,
                            &BufferSize, &Attributes))
    return EFI_INVALID_PARAMETER;
  *SectionAttribute = Attributes;
  *OutputBufferSize = LzmaDecodedSize(Buffer);
  *ScratchBufferSize = LZMA_SCRATCH_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS LzmaSectionDecode(const VOID *InputSection, VOID **OutputBuffer, VOID *ScratchBuffer,
                             UINT32 *AuthenticationStatus) {
  const UINT8 *Buffer;
  UINT32 BufferSize;
  UINT16 Attributes;
  if (!GuidedSectionPayload(InputSection, &gLzmaCustomDecompressGuid, LZMA_HEADER_SIZE, &Buffer,
                            &BufferSize, &Attributes))
    return EFI_INVALID_PARAMETER;
  *AuthenticationStatus = 0;
  // The extraction hands this buffer on to be parsed as sections, and it
  // comes from pool unfilled: what an early end marker leaves behind the
  // data is zeroed, never what the pool held before.
  UINT32 Produced = 0;
  EFI_STATUS Status = LzmaDecodeBuffer(Buffer, BufferSize, *OutputBuffer, ScratchBuffer, &Produced);
  UINT32 Size = LzmaDecodedSize(Buffer);
  if (!EFI_ERROR(Status) && Produced < Size)
    ZeroMem((UINT8 *)*OutputBuffer + Produced, Size - Produced);
  return Status;
}
