// The firmware-volume protocol over volume blocks: for every handle that
// gains EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL the core checks the volume
// behind it (header checksum, file system, every file's header and data),
// lists its files once, and installs EFI_FIRMWARE_VOLUME2_PROTOCOL on the
// same handle. The dispatcher finds drivers through it, the image loader
// reads images through it, and any module reads files and sections.
//
//   EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv;     // from the volume's handle
//   VOID *Buffer = NULL; UINTN Size; UINT32 Auth;
//   Status = Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Auth);
//   ...
//   FreePool(Buffer);
//
// FFS2 and FFS3 volumes are read; nothing is ever written.
#pragma once
#include "lib/support/List.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"

#define FV2_INSTANCE_SIGNATURE ((UINT64)SIGNATURE_32('_', 'F', 'V', '2'))
#define FV_FILE_ENTRY_SIGNATURE ((UINT64)SIGNATURE_32('f', 'v', 'f', 'e'))

// One listed file.
typedef struct {
  UINT64 Signature; // FV_FILE_ENTRY_SIGNATURE
  LIST_ENTRY Link;  // on the volume's FileList, in volume order
  // The file header: in the volume's file area, or in a pool copy the entry
  // owns (FileCached). Not necessarily aligned: read through copies.
  const UINT8 *FfsHeader;
  UINTN StreamHandle; // the file's section stream; 0 until first read
  BOOLEAN FileCached;
  // The sizes as the scan checked them: later reads never trust the
  // header again (the volume's memory may belong to another module).
  UINT32 FileSize;
  UINT32 HeaderSize;
} FvFileEntry;

// One accepted volume; boot-services pool, kept for the rest of boot
// services.
typedef struct {
  UINT64 Signature; // FV2_INSTANCE_SIGNATURE
  const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb;
  EFI_HANDLE Handle;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  EFI_FIRMWARE_VOLUME_HEADER *FwVolHeader; // pool copy, HeaderLength bytes
  // The file area (the volume without its header): in place when the
  // volume is memory-mapped, else a pool copy read through the blocks.
  UINT8 *CachedFv;
  UINT8 *EndOfCachedFv;
  FvFileEntry *LastKey; // the entry the last ReadFile found
  FvFileEntry *Cursor;  // the entry GetNextFile's walk returned last, or NULL
  LIST_ENTRY FileList;
  UINT32 AuthenticationStatus; // of the volume-block instance's parent
  UINT8 ErasePolarity;
  UINT8 IsFfs3Fv;
  UINT8 IsMemoryMapped;
} Fv2Instance;

// The instance behind a firmware-volume protocol pointer, or NULL when it
// is not one of the core's.
Fv2Instance *Fv2FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv);

// Reads DataSize bytes from (*Lba, *Offset) on, across block boundaries,
// and leaves (*Lba, *Offset) just behind them.
EFI_STATUS ReadFvbSpan(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_LBA *Lba, UINTN *Offset,
                       UINTN DataSize, UINT8 *Buffer);

// The volume header through the blocks: a pool copy of HeaderLength
// bytes, checked as the volume-block instances check theirs (signature,
// HeaderLength, block map). EFI_VOLUME_CORRUPTED for a header that does
// not describe a volume; a read's error; EFI_OUT_OF_RESOURCES.
EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                            EFI_FIRMWARE_VOLUME_HEADER **FwVolHeader);

// Start-up: the volume-block watch. Registers OnFvbInstalled for installs
// of the volume-block protocol and signals it once, so that the volumes
// produced before are taken too.
void WatchVolumeBlocks(void);

// ---- For tests and fuzzing ------------------------------------------------------------

// What OnFvbInstalled does for one volume, without installing anything:
// header, checksum, file system, the file scan. The instance is ready for
// the protocol's members; FreeFv2 undoes it (closing the files' section
// streams).
EFI_STATUS OpenFv2(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_HANDLE Handle,
                   Fv2Instance **Instance);
void FreeFv2(Fv2Instance *Instance);
