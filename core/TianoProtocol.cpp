// The Tiano decoder as the decompression protocols and as the registry
// decoder of Tiano GUID-defined sections.
#include "core/FwVolFormat.h"
#include "core/TianoDecode.h"
#include "lib/support/Memory.h"
#include "lib/support/SafeInt.h"

namespace {

// The stream header against the bytes the caller has: the bit stream it
// announces must lie inside them.
EFI_STATUS CheckStreamHeader(const VOID *Source, UINT32 SourceSize, UINT32 *DecompressedSize) {
  if (SourceSize < TIANO_HEADER_SIZE)
    return EFI_INVALID_PARAMETER;
  const UINT8 *Header = (const UINT8 *)Source;
  UINT32 CompressedSize = ReadUnaligned32(Header + OFFSET_OF(TIANO_STREAM_HEADER, CompressedSize));
  UINT32 Total;
  if (!SafeAdd(CompressedSize, TIANO_HEADER_SIZE, &Total) || Total > SourceSize)
    return EFI_INVALID_PARAMETER;
  *DecompressedSize = ReadUnaligned32(Header + OFFSET_OF(TIANO_STREAM_HEADER, DecompressedSize));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TianoGetInfo(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                               UINT32 *DestinationSize, UINT32 *ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT32 Size;
  EFI_STATUS Status = CheckStreamHeader(Source, SourceSize, &Size);
  if (EFI_ERROR(Status))
    return Status;
  *ScratchSize = TIANO_SCRATCH_SIZE;
  *DestinationSize = Size;
  return EFI_SUCCESS;
}

// How well a form's decode fits the stream, best highest: exact first,
// then bytes that pass the caller's test, then no stray position value.
UINT32 FormFit(EFI_STATUS Status, const TianoDecodeFacts &Facts, const UINT8 *Output, UINT32 Size,
               TianoOutputCheck Check) {
  if (EFI_ERROR(Status) || !Facts.Exact)
    return 0;
  UINT32 Fit = 1;
  if (Check == nullptr || Check(Output, Size))
    Fit += 2;
  if (!Facts.StrayPositionValue)
    Fit += 1;
  return Fit;
}

// The best fit possible: nothing would make another form's decode win.
constexpr UINT32 kBestFit = 4;

EFI_STATUS EFIAPI TianoDecompress(EFI_DECOMPRESS_PROTOCOL *, const VOID *Source, UINT32 SourceSize,
                                  VOID *Destination, UINT32 DestinationSize, VOID *Scratch,
                                  UINT32 ScratchSize) {
  return TianoDecompressChecked(Source, SourceSize, Destination, DestinationSize, Scratch,
                                ScratchSize, nullptr);
}

// The Tiano stream of a section: its GUID checked, DataOffset inside the
// section behind the fixed header, and the stream's header against what
// the section holds behind DataOffset.
EFI_STATUS SectionStream(const VOID *InputSection, const UINT8 **Stream, UINT32 *DecompressedSize,
                         UINT16 *Attributes) {
  UINT32 StreamSize;
  if (!GuidedSectionPayload(InputSection, &gTianoCustomDecompressGuid, 0, Stream, &StreamSize,
                            Attributes))
    return EFI_INVALID_PARAMETER;
  return CheckStreamHeader(*Stream, StreamSize, DecompressedSize);
}

} // namespace

constinit EFI_DECOMPRESS_PROTOCOL gTianoDecompress = {TianoGetInfo, TianoDecompress};

EFI_STATUS TianoDecompressChecked(const VOID *Source, UINT32 SourceSize, VOID *Destination,
                                  UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize,
                                  TianoOutputCheck Check) {
  if (Source == nullptr || Destination == nullptr || Scratch == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT32 Size;
  EFI_STATUS Status = CheckStreamHeader(Source, SourceSize, &Size);
  if (EFI_ERROR(Status))
    return Status;
  if (ScratchSize < TIANO_SCRATCH_SIZE || Size > DestinationSize)
    return EFI_INVALID_PARAMETER;
  UINT8 *Output = (UINT8 *)Destination;
  // The stream does not say which form it is in. A stream of one form
  // often decodes in the other without a bad table, into other bytes, so
  // a form counts only when its decode is exact. The Tiano form comes
  // first, as older volumes carry it in compression sections too; then the
  // standard form, over the same destination.
  //
  // A stream whose blocks hold no match can decode exactly in both (the
  // forms differ in two header bits per block, and the codes behind them
  // fall back into step within a few bytes). Two things still tell most
  // of them apart: the value of each such block's one-symbol position set,
  // 0 as written, which the other form reads shifted by the count's width;
  // and what the caller knows of the bytes. A stream that neither tells
  // apart is read in the Tiano form.
  TianoDecodeFacts Facts;
  Status = DecodeStreamFacts(Source, Destination, Scratch, TIANO_VERSION_TIANO, &Facts);
  UINT32 TianoFit = FormFit(Status, Facts, Output, Size, Check);
  if (TianoFit == kBestFit)
    return EFI_SUCCESS;
  Status = DecodeStreamFacts(Source, Destination, Scratch, TIANO_VERSION_STANDARD, &Facts);
  UINT32 StandardFit = FormFit(Status, Facts, Output, Size, Check);
  if (StandardFit == 0 && TianoFit == 0)
    return EFI_INVALID_PARAMETER;
  if (StandardFit > TianoFit)
    return EFI_SUCCESS;
  // The Tiano form fits as well or better: its bytes once more.
  return DecodeStreamFacts(Source, Destination, Scratch, TIANO_VERSION_TIANO, &Facts);
}

EFI_STATUS TianoSectionGetInfo(const VOID *InputSection, UINT32 *OutputBufferSize,
                               UINT32 *ScratchBufferSize, UINT16 *SectionAttribute) {
  const UINT8 *Stream;
  UINT32 Size;
  UINT16 Attributes;
  EFI_STATUS Status = SectionStream(InputSection, &Stream, &Size, &Attributes);
  if (EFI_ERROR(Status))
    return Status;
  *SectionAttribute = Attributes;
  *ScratchBufferSize = TIANO_SCRATCH_SIZE;
  *OutputBufferSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS TianoSectionDecode(const VOID *InputSection, VOID **OutputBuffer, VOID *ScratchBuffer,
                              UINT32 *AuthenticationStatus) {
  const UINT8 *Stream;
  UINT32 Size;
  UINT16 Attributes;
  EFI_STATUS Status = SectionStream(InputSection, &Stream, &Size, &Attributes);
  if (EFI_ERROR(Status))
    return Status;
  *AuthenticationStatus = 0;
  return DecodeCompressedStream(Stream, *OutputBuffer, ScratchBuffer, TIANO_VERSION_TIANO);
}
