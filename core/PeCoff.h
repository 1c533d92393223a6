// The core's PE/COFF engine: reads and checks the headers of a PE32, PE32+
// or TE image reached only through a read callback, copies its headers and
// sections to the address the caller chose, finds its entry point, its
// CodeView debug record and its "HII" resource, and applies its base
// relocations (recording every relocated value when asked, for runtime
// drivers).
//
// Everything the engine reads comes from the image file, so every size,
// offset and count is checked against the file and the image before use,
// in 64-bit arithmetic, even when the image's signature was never checked.
//
//   ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, Buffer, Size};
//   ImageLoadContext Context = {};
//   Context.ImageRead = ReadImageBuffer;
//   Context.Handle = &File;
//   Status = ReadImageHeaders(&Context);       // sizes, types, debug entry
//   Context.ImageAddress = Destination;         // SectionAlignment-aligned, ImageSize bytes
//   Status = LoadImageSections(&Context);       // headers, sections, entry, CodeView, HII
//   Status = RelocateImage(&Context);           // to Context.ImageAddress
//
// On failure Context.ImageError says why (IMAGE_ERROR_*).
#pragma once
#include "uefi/PeImage.h"
#include "uefi/UefiServices.h"

// ---- The image source ------------------------------------------------------------

#define IMAGE_FILE_HANDLE_SIGNATURE ((UINT64)SIGNATURE_32('i', 'm', 'g', 'f'))

// An image file in memory; the loader never frees Source.
typedef struct {
  UINT64 Signature; // IMAGE_FILE_HANDLE_SIGNATURE
  VOID *Source;
  UINTN SourceSize;
} ImageFileHandle;

// Reads *Size bytes at Offset into Buffer. A read that passes the end of
// the source returns EFI_SUCCESS with *Size shortened: callers compare.
typedef EFI_STATUS(EFIAPI *IMAGE_READ_FUNCTION)(VOID *Handle, UINTN Offset, UINTN *Size,
                                                VOID *Buffer);

// The read callback over an ImageFileHandle. EFI_INVALID_PARAMETER for a
// NULL or foreign handle, NULL Size or Buffer, or an Offset + *Size that
// passes 2^64.
EFI_STATUS EFIAPI ReadImageBuffer(VOID *Handle, UINTN Offset, UINTN *Size, VOID *Buffer);

// ---- The working record -------------------------------------------------------------

// Why the last step failed.
#define IMAGE_ERROR_SUCCESS 0
#define IMAGE_ERROR_IMAGE_READ 1            // a read failed or came back short
#define IMAGE_ERROR_INVALID_SIGNATURE 3     // neither PE nor TE, or a bad magic
#define IMAGE_ERROR_INVALID_SUBSYSTEM 4     // or a runtime driver without relocations
#define IMAGE_ERROR_INVALID_IMAGE_ADDRESS 5 // an address outside the image
#define IMAGE_ERROR_INVALID_IMAGE_SIZE 6    // image and header sizes disagree
#define IMAGE_ERROR_INVALID_SECTION_ALIGNMENT 7
#define IMAGE_ERROR_SECTION_NOT_LOADED 8
#define IMAGE_ERROR_FAILED_RELOCATION 9
#define IMAGE_ERROR_UNSUPPORTED 11 // any other structural fault

typedef struct {
  // After ReadImageHeaders the linked base (TE: ImageBase + StrippedSize -
  // 40); the caller then sets the address the image is loaded at.
  UINT64 ImageAddress;
  // Bytes the loaded image occupies (PE: SizeOfImage, plus CodeView data
  // that lies only in the file; TE: up to the end of the last section).
  UINT64 ImageSize;
  UINT64 DestinationAddress; // always 0: relocation targets ImageAddress
  UINT64 EntryPoint;         // absolute; 0 when the entry lies outside the image
  IMAGE_READ_FUNCTION ImageRead;
  VOID *Handle;
  // Runtime drivers: receives every relocated value, in entry order.
  VOID *FixupData;
  UINT32 SectionAlignment; // 0 for TE
  UINT32 PeCoffHeaderOffset;
  UINT32 DebugDirectoryEntryRva; // of the CodeView debug entry; 0: none
  VOID *CodeView;                // the CodeView record in the loaded image
  CHAR8 *PdbPointer;             // the name in it
  UINT64 SizeOfHeaders;
  UINT32 ImageCodeMemoryType;
  UINT32 ImageDataMemoryType;
  UINT32 ImageError; // IMAGE_ERROR_*
  UINT64 FixupDataSize;
  UINT16 Machine;
  UINT16 ImageType; // the subsystem
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTeImage;
  UINT64 HiiResourceData; // the "HII" resource's data in the loaded image; 0: none
} ImageLoadContext;

// ---- The engine ---------------------------------------------------------------------

// Fills the context from the headers of the image that ImageRead and
// Handle reach (the caller zeroes the rest).
EFI_STATUS ReadImageHeaders(ImageLoadContext *Context);

// The loaded image's address of Rva - TeAdjust, which must lie in
// [0, ImageSize); 0 (and IMAGE_ERROR_INVALID_IMAGE_ADDRESS) otherwise.
UINT64 ImageAddressOf(ImageLoadContext *Context, UINT64 Rva, UINT64 TeAdjust);

// Copies headers and sections to Context->ImageAddress, then finds the
// entry point, the CodeView record and the "HII" resource.
EFI_STATUS LoadImageSections(ImageLoadContext *Context);

// Applies the base relocations for the move from the linked base to
// Context->ImageAddress, recording into FixupData when it is set.
EFI_STATUS RelocateImage(ImageLoadContext *Context);

// The NUL-terminated name of the CodeView record ("RSDS", "KVXB" or
// "NB10") of the image that occupies [ImageBase, ImageBase + ImageSize);
// NULL when it has none there.
const CHAR8 *FindDebugRecordInImage(const VOID *ImageBase, UINT64 ImageSize);

// The instruction-cache flush handed to the byte-code interpreter: x86
// caches are coherent, so it only returns Address, which the interpreter
// takes as a success status.
EFI_STATUS EFIAPI IdentityAddress(EFI_PHYSICAL_ADDRESS Address, UINT64 Length);
