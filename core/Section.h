// Section streams: a file's data is a sequence of sections, and
// compression and GUID-defined sections hold further sections once they
// are decoded. A stream is parsed lazily into child records as searches go
// through it; the decoded contents of an encapsulation become a stream of
// their own, kept for later reads, and each stream's authentication status
// reaches the sections found in it.
//
//   UINTN Handle;
//   SectionStreamOpen(DataSize, FileData, FALSE, 0, &Handle);  // not copied
//   ...
//   SectionStream *Stream;
//   SectionStreamLookup(Handle, &Stream);
//   UINTN Instance = 1;           // the first match
//   SectionChild *Child; SectionStream *Where; UINT32 Auth;
//   Status = SectionChildFind(Stream, EFI_SECTION_PE32, &Instance, &Child, &Where, &Auth);
//
// The decoder registry maps section GUIDs to the decoders that the core's
// own extraction interface uses; start-up registers the Tiano and LZMA
// decoders and installs that interface under every registered GUID. Other
// modules add decoders by installing an extraction protocol and a
// configuration table under their section GUID.
#pragma once
#include "lib/support/List.h"
#include "uefi/PiFirmwareFile.h"
#include "uefi/Protocol/GuidedSectionExtraction.h"
#include "uefi/UefiServices.h"

#define SECTION_STREAM_SIGNATURE SIGNATURE_32('S', 'X', 'S', 'S')
#define SECTION_CHILD_SIGNATURE SIGNATURE_32('S', 'X', 'C', 'S')

// Encapsulations are followed at most this deep below a file's own stream:
// sections nested deeper are found as sections, never opened.
#define SECTION_MAX_NESTING 32

typedef struct SectionStream SectionStream;
typedef struct ExtractionWait ExtractionWait;

// One parsed section.
typedef struct {
  UINT32 Signature; // SECTION_CHILD_SIGNATURE
  LIST_ENTRY Link;  // on the parent stream's Children, in stream order
  UINT32 Type;
  UINT32 Size; // the whole section, header included
  UINT32 OffsetInStream;
  // The stream over the decoded contents; 0 for leaves and for a
  // GUID-defined section still waiting for its extractor.
  UINTN EncapsulatedStreamHandle;
  EFI_GUID EncapsulationGuid; // GUID-defined: the section's definition GUID
  EFI_EVENT Event;            // the extractor watch of a waiting section
  ExtractionWait *Wait;       // its context
} SectionChild;

struct SectionStream {
  UINT32 Signature; // SECTION_STREAM_SIGNATURE
  LIST_ENTRY Link;  // on the stream list
  UINTN StreamHandle;
  UINT8 *StreamBuffer;
  UINTN StreamLength;
  LIST_ENTRY Children;
  UINT32 AuthenticationStatus;
  UINT32 Depth; // 0 for a file's own stream; one more per encapsulation
};

// ---- Streams ---------------------------------------------------------------------------

// Opens a stream over Length bytes: a pool copy of them (AllocateBuffer),
// or Buffer itself, which the stream then owns when closed with
// FreeStreamBuffer. EFI_OUT_OF_RESOURCES.
EFI_STATUS SectionStreamOpen(UINTN Length, VOID *Buffer, BOOLEAN AllocateBuffer,
                             UINT32 AuthenticationStatus, UINTN *StreamHandle);
EFI_STATUS SectionStreamLookup(UINTN StreamHandle, SectionStream **Stream);
// Closes the stream and, through its children, every stream decoded from
// it (their buffers freed); its own buffer only with FreeStreamBuffer.
void SectionStreamClose(UINTN StreamHandle, BOOLEAN FreeStreamBuffer);

// The *SectionInstance-th section of SearchType (0: any) in a depth-first
// walk of the stream and everything decoded from it; the counter counts
// down across the whole tree. *AuthenticationStatus is the status of the
// stream the section was found in. EFI_NOT_FOUND; EFI_PROTOCOL_ERROR when a
// section waiting for its extractor may hide the answer; a decoder's error.
EFI_STATUS SectionChildFind(SectionStream *Stream, UINT8 SearchType, UINTN *SectionInstance,
                            SectionChild **FoundChild, SectionStream **FoundStream,
                            UINT32 *AuthenticationStatus);

// ---- Decoder registry ------------------------------------------------------------------

// The sizes a decoder needs for one section, read from the section.
typedef EFI_STATUS (*SectionDecoderGetInfo)(const VOID *InputSection, UINT32 *OutputBufferSize,
                                            UINT32 *ScratchBufferSize, UINT16 *SectionAttribute);
// Decodes into *OutputBuffer (OutputBufferSize bytes from GetInfo), or
// points *OutputBuffer at the data elsewhere (inside the section).
typedef EFI_STATUS (*SectionDecoderDecode)(const VOID *InputSection, VOID **OutputBuffer,
                                           VOID *ScratchBuffer, UINT32 *AuthenticationStatus);

// Start-up: room for the first 16 decoders.
EFI_STATUS InitSectionDecoderTables(void);
// Registers (or replaces) the decoder of a section GUID; a new GUID is also
// published as a configuration table holding the GUID.
EFI_STATUS RegisterSectionDecoder(const EFI_GUID *SectionGuid, SectionDecoderGetInfo GetInfo,
                                  SectionDecoderDecode Decode);
// Start-up: registers the Tiano and the LZMA section decoders.
void RegisterCoreSectionDecoders(void);
// Start-up: EFI_DECOMPRESS_PROTOCOL and EFI_TIANO_DECOMPRESS_PROTOCOL (the
// Tiano decoder) and LzmaDecompressProtocol, on one new handle.
void InstallDecompressProtocols(void);
// Start-up: the core's extraction interface under every registered GUID,
// last registered first, on one handle.
void InstallSectionExtraction(void);

// The registry as it stands (for tests).
UINT32 SectionDecoderCount(void);
UINT32 SectionDecoderCapacity(void);

// The core's extraction interface: decodes a GUID-defined section with the
// registered decoder of its own GUID into a new pool buffer.
extern EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL gCoreSectionExtraction;

// An extractor for SectionGuid that some module published: a configuration
// table of that GUID holding the GUID, and a protocol of that GUID.
BOOLEAN FindGuidedExtractor(const EFI_GUID *SectionGuid,
                            EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL **Extraction);
