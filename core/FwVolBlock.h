// Volume-block instances over memory buffers: how every firmware volume the
// core reads becomes a handle. The earlier phase's volumes (start-up, from
// their HOBs), the volumes the dispatcher extracts from volume-image files
// and the buffers other modules hand to ProcessFirmwareVolume each get a
// read-only EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL and a device path naming
// the volume, on a new handle. Installing them wakes the volume
// notification, which puts EFI_FIRMWARE_VOLUME2_PROTOCOL on the same
// handle when the volume's files check out.
//
//   // a volume extracted from a file of the volume on FvHandle:
//   Status = ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Buffer, BufferSize,
//                             FvHandle, AuthenticationStatus, nullptr);
//
// The buffer must stay in place for the rest of boot services: the
// instance reads it on every call.
#pragma once
#include "uefi/DevicePath.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"

#define BUFFER_FVB_SIGNATURE ((UINT64)SIGNATURE_32('_', 'F', 'V', 'B'))

// One block of the volume: its offset from the volume's start (the header
// is in block 0) and its size.
typedef struct {
  UINT64 Base;
  UINT64 Length;
} LbaCacheEntry;

// One produced volume; boot-services pool, kept for the rest of boot
// services once its protocol is installed.
typedef struct {
  UINT64 Signature; // BUFFER_FVB_SIGNATURE
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath; // the instance's own pool copy
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
  UINT64 NumBlocks;
  LbaCacheEntry *LbaCache; // NumBlocks entries
  UINT32 FvbAttributes;    // the header's Attributes as found
  const EFI_FIRMWARE_VOLUME_HEADER *BaseAddress;
  UINT32 AuthenticationStatus; // handed in with a parent; 0 without one
  // The block map as it was checked (pool copy, runs then the end pair):
  // GetBlockSize answers from it, so a buffer changed after the check
  // cannot change the geometry.
  EFI_FV_BLOCK_MAP_ENTRY *BlockMap;
} BufferFvbInstance;

// The instance behind a volume-block protocol pointer, or NULL when the
// protocol is not one of the core's memory-buffer instances.
BufferFvbInstance *BufferFvbFromProtocol(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb);

// Produces the volume at FvHeader, whose buffer holds BufferSize bytes.
// EFI_VOLUME_CORRUPTED (one line in the boot log) when the header does not
// describe a volume inside the buffer or the address misses the required
// alignment; EFI_OUT_OF_RESOURCES; the install's error (nothing is left
// behind then). *FvbHandle, when given, receives the handle.
EFI_STATUS ProduceBufferFvb(const EFI_FIRMWARE_VOLUME_HEADER *FvHeader, UINT64 BufferSize,
                            EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                            EFI_HANDLE *FvbHandle);

// The DXE service: a volume produced for the caller's buffer, which must
// then carry EFI_FIRMWARE_VOLUME2_PROTOCOL; otherwise EFI_VOLUME_CORRUPTED.
// A well-formed volume of a file system the core does not read stays
// installed without it (its handle passed out, its buffer kept in place);
// of any other volume nothing stays installed and the caller may free its
// buffer. Called at TPL_CALLBACK or above, where the volume cannot be
// checked yet, a volume whose header describes its buffer stays installed
// and its handle is passed out with EFI_VOLUME_CORRUPTED: the file protocol
// comes onto that handle when the level drops, and the buffer must stay.
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID *FirmwareVolumeHeader, UINTN Size,
                                        EFI_HANDLE *FirmwareVolumeHandle);

// Start-up: a volume for each firmware-volume HOB of the long form that
// does not opt out, each recorded as a trusted source.
void ProduceVolumesFromHobs(const void *HobStart);

// ---- For tests and fuzzing ----------------------------------------------------------

// The instance ProduceBufferFvb would install, made but not installed
// (checks, LbaCache, block map and device path included); and its undoing.
EFI_STATUS CreateBufferFvb(const EFI_FIRMWARE_VOLUME_HEADER *FvHeader, UINT64 BufferSize,
                           EFI_HANDLE ParentHandle, UINT32 AuthenticationStatus,
                           BufferFvbInstance **Instance);
void FreeBufferFvb(BufferFvbInstance *Instance);
