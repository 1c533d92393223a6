// RecoveryImageBoot: the recovery-boot driver. Its entry installs
// QimBootProtocol (include/QimBoot.h) once per boot; VerifiedQimBoot copies
// a recovery image into a RAM disk, has the outside managers verify the
// copy against its chunk list and hands the verified copy to
// MountAndBootQim, which mounts it and starts the first boot file that the
// boot-volume policy check (CheckBootVolumePolicy, asked through SMC keys)
// does not refuse. The driver prints and panics through the debug
// services of software interrupt 0x21 (lib/debugsvc).
#pragma once
#include "QimBoot.h"
#include "RecoveryComponents.h"
#include "SmcIo.h"
#include "lib/debugsvc/DebugPrint.h"
#include "lib/support/DevicePathText.h"
#include "lib/support/SystemTable.h"

// The module's state, zero at load. Interfaces are located on first use
// and kept for the rest of the boot.
typedef struct {
  EFI_HANDLE ImageHandle; // the driver's own, recorded by the entry
  CHUNK_MANAGER_PROTOCOL *ChunkManager;
  CACHE_MANAGER_PROTOCOL *CacheManager;
  KORVA_DISK_IMAGE_PROTOCOL *KorvaDiskImage;
  KORVA_BOOT_POLICY_PROTOCOL *KorvaBootPolicy;
  SMC_IO_PROTOCOL *SmcIo;
  UINT32 RecoveryMode; // QIM_RECOVERY_MODE_*
  // Set by MountAndBootQim from RecoveryMode; read by the policy checks.
  const EFI_GUID *RecoveryVolumeUuidOverride;
} RECOVERY_MODULE_STATE;

extern RECOVERY_MODULE_STATE gRecovery;
extern QIM_BOOT_PROTOCOL gQimBootProtocol;

// The module entry (after ImageEntryStub's common start): installs the
// protocol on a new handle. EFI_ALREADY_STARTED when a copy of the driver
// installed it already; on any failure the debug-mask protocol leaves the
// image handle again.
EFI_STATUS EFIAPI RecoveryImageBootEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI VerifiedQimBoot(QIM_BOOT_PROTOCOL *This, EFI_HANDLE DeviceHandle,
                                  const CHAR16 *BasePath, QIM_START_CALLBACK PreStart,
                                  QIM_START_CALLBACK PostStart, VOID *Context,
                                  QIM_LOG_FUNCTION Log);
// C linkage: tests stand in for it at link time.
extern "C" EFI_STATUS EFIAPI MountAndBootQim(QIM_BOOT_PROTOCOL *This, EFI_HANDLE ParentImageHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *ImageFileDevicePath,
                                             QIM_START_CALLBACK PreStart,
                                             QIM_START_CALLBACK PostStart, VOID *Context,
                                             QIM_LOG_FUNCTION Log);
EFI_STATUS EFIAPI SetRecoveryMode(QIM_BOOT_PROTOCOL *This, UINTN Mode);

// ---- Module helpers --------------------------------------------------------------------

// Zeroed boot-services pool; NULL when there is none.
VOID *AllocateZeroed(UINTN Size);
void FreeIfSet(VOID *Buffer);

// Locates an interface once and keeps it in *Cache; on a failure logs
// "[RVT] Unable to locate <Name> protocol: <status>". An interface
// installed as NULL counts as not found.
template <typename T>
EFI_STATUS LocateCached(const EFI_GUID *Guid, T **Cache, const CHAR8 *Name, QIM_LOG_FUNCTION Log) {
  if (*Cache != nullptr)
    return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(Guid, nullptr, &Interface);
  if (!EFI_ERROR(Status) && Interface == nullptr)
    Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    Log(DEBUG_ERROR, "[RVT] Unable to locate %a protocol: %r\n", Name, Status);
    return Status;
  }
  *Cache = (T *)Interface;
  return EFI_SUCCESS;
}

// The SMC key I/O protocol, located on first use and kept.
EFI_STATUS LocateSmcIo();

// ---- The boot-volume policy check ------------------------------------------------------

// The coprocessor's answers: 0 none, 1 allowed, 2, 4 and 5 refused, 3
// recovery required; other values are passed on.
#define BOOT_POLICY_NO_ANSWER 0
#define BOOT_POLICY_ALLOWED 1
#define BOOT_POLICY_RECOVERY_REQUIRED 3
inline BOOLEAN IsBootPolicyRefusal(UINT32 Answer) {
  return Answer == 2 || Answer == 4 || Answer == 5;
}

// Asks the security coprocessor about booting the file FilePath names (a
// query, or with Query FALSE a boot check, which also records the volume
// and a refusal in variables). *Result: the answer (1 allowed; 2, 4, 5
// refused; 3 recovery required; 0 none); 0 whenever the check fails
// before an answer. A firmware-volume file is allowed without asking.
EFI_STATUS CheckBootVolumePolicy(BOOLEAN Query, EFI_DEVICE_PATH_PROTOCOL *FilePath, UINT32 *Result);

// ---- Device paths from outside (PolicyPaths.cpp) ----------------------------------------
// Each reads a node only within its own length; the paths must have been
// found well formed (lib/support/DevicePath.h).

// Appends the name of a file-path node (up to its NUL or the node's end)
// to Text, which holds Length characters and has room for Capacity, with a
// backslash before it when neither the text's end nor the name has one;
// returns the new length, and in *NameStart (when given) where the name
// itself begins.
UINTN AppendFilePathName(CHAR16 *Text, UINTN Length, UINTN Capacity,
                         const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN *NameStart);
// The length of Text without its last backslash and what follows it (all
// of it when it has none).
UINTN CutAtLastBackslash(const CHAR16 *Text, UINTN Length);
// A folder whose first name (after one leading backslash) is at least 36
// characters with hyphens at 8, 13 and 18 names a UUID: *Uuid is set from
// its digits (a character that is no hexadecimal digit counts as 0).
BOOLEAN FolderNamesUuid(const CHAR16 *Folder, UINTN Length, EFI_GUID *Uuid);
// Two nodes are the same: equal lengths, and the same identifying fields
// of a SAS vendor node (at least 0x2C bytes) or of a Messaging subtype
// 0x16 node (at least 16 bytes), or else the same bytes.
BOOLEAN DevicePathNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);
// Nodes before the first end node of either kind.
UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *Path);
// The first Nodes nodes of Candidate match Prefix's; a candidate that ends
// sooner does not.
BOOLEAN DevicePathBeginsWith(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                             const EFI_DEVICE_PATH_PROTOCOL *Prefix, UINTN Nodes);

// ---- The chunk list and the copy ------------------------------------------------------

// The asset's Id: the 8 bytes CHUNK_LIST_FIRST_DIGEST_SKIP bytes into the
// chunk table, whose offset is the UINT64 at CHUNK_LIST_TABLE_OFFSET_FIELD.
// EFI_VOLUME_CORRUPTED when the list cannot hold that field or the Id lies
// past its end.
EFI_STATUS ReadChunkListAssetId(const UINT8 *Buffer, UINTN Size, UINT64 *Id);

// The header of a chunk list of Size bytes read: its length, header size,
// chunk table and digest all lie within what was read (the length itself
// within Size, the rest within the length). EFI_VOLUME_CORRUPTED when any
// does not, or when Size cannot hold the header.
EFI_STATUS CheckChunkListHeader(const UINT8 *Buffer, UINTN Size);

// The image file's and the RAM disk's names, "QIM_%016x.qim" and
// "RamDisk_%016x": only the size's low 32 bits are printed.
void BuildQimNames(UINT64 ImageSize, CHAR16 ImageFileName[QIM_NAME_CHARACTERS],
                   CHAR16 RamDiskName[QIM_NAME_CHARACTERS]);

// Copies Count bytes to image offset Position of the pool: into the entry
// that holds Position, then from the start of the entries that follow.
// Stops where the entries end; returns the bytes placed.
UINTN PlaceInScatterPool(const SCATTER_POOL *Pool, UINT64 Position, const UINT8 *Bytes,
                         UINTN Count);

// ---- Debug-log clients ----------------------------------------------------------------

// The debug services' print at level 0x80000000 (the core's print mask
// filters it; the module's debug mask does not).
extern "C" UINTN EFIAPI DebugLog(const CHAR8 *Format, ...);
void DebugLogString(const CHAR8 *String);
// Sets the panic message "EFMS read timed out for EFBS <Request>" and
// breaks into the exception handling; returns only when a debugger lets
// execution go on (or exception handling is switched off).
void PolicyTimeoutPanic(UINTN Request);
// The path's display text through DebugLogString; nothing for NULL.
void LogDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The text of a Messaging node of subtype 0x16: "kNVMe(...)" for a node of
// 16 bytes, the standard SasEx form otherwise.
void SasExNodeToText(DEVICE_PATH_TEXT *Text, const EFI_DEVICE_PATH_PROTOCOL *Node,
                     BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
