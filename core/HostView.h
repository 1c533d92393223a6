// What the host reads of the DXE core from outside it: the run report of
// dxe-emu after a run, and the board's stand-ins checking memory the
// firmware hands them. Every function here reads; none changes the core.
//
// A run may stop anywhere, even inside an edit of the memory map or the
// protocol database. Check InspectMemoryReadable and
// InspectProtocolDatabaseReadable before calling the services or walking
// anything those guard:
//
//   if (InspectMemoryReadable() && InspectProtocolDatabaseReadable()) {
//     VOID *Interface = NULL;
//     gInspectServices.LocateProtocol(&Guid, NULL, &Interface);
//   }
//
// The services are the core's own, called straight: after
// ExitBootServices the boot-services table is empty, while the core's
// state is still there to be read.
#pragma once
#include "DiagRecord.h"
#include "core/Depex.h"
#include "uefi/DebugSupport.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/UefiServices.h"

// ---- Whether the state may be read -----------------------------------------------------

// FALSE when the run stopped inside an edit of the memory map or a pool.
BOOLEAN InspectMemoryReadable(void);
// FALSE when the run stopped inside an edit of the protocol database.
BOOLEAN InspectProtocolDatabaseReadable(void);

// ---- The core's services ---------------------------------------------------------------

typedef struct {
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_FREE_POOL FreePool;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
} CORE_INSPECT_SERVICES;

extern const CORE_INSPECT_SERVICES gInspectServices;

// ---- Memory ----------------------------------------------------------------------------

// Bytes in allocated pool blocks of every UEFI memory type, the blocks'
// headers and tails included.
UINT64 InspectPoolBytesInUse(void);

// When Buffer is the start of an allocated pool block's data inside the
// map range [RangeStart, RangeEnd): TRUE, and *Size the bytes the caller
// may use. The block's header before Buffer and its tail at the block's
// end must both lie in the range and name the same size.
BOOLEAN InspectPoolBlock(UINT64 Buffer, UINT64 RangeStart, UINT64 RangeEnd, UINT64 *Size);

// ---- Start-up's records ----------------------------------------------------------------

// The system table, or NULL before the core made it.
EFI_SYSTEM_TABLE *InspectSystemTable(void);
// The HOB list the core keeps (its own copy once its GCD maps exist), or
// NULL before start-up kept one.
VOID *InspectHobList(void);
// The handle of the core's own loaded image, and of the PE image loader;
// NULL until they are installed.
EFI_HANDLE InspectCoreImageHandle(void);
EFI_HANDLE InspectImageLoaderHandle(void);
// The diagnostics record (valid when its Signature is DIAG_RECORD_SIGNATURE).
const DIAG_RECORD *InspectDiagRecord(void);

// ---- Architectural protocols -----------------------------------------------------------

BOOLEAN InspectBdsInstalled(void);
// The name of the Index-th protocol a boot needs (in the order they are
// reported missing) and whether it came; NULL past the last.
const CHAR8 *InspectArchProtocol(UINTN Index, BOOLEAN *Present);

// ---- The dispatcher --------------------------------------------------------------------

// One file the dispatcher discovered, copied out of its record: which file,
// its image, where it stands in the dispatcher's queues and what became of
// it. The dispatch report reads these; the record itself stays the core's.
//
//   CORE_INSPECT_DISCOVERED_FILE File;
//   for (UINTN Index = 0; InspectDiscoveredFile(Index, &File); ++Index)
//     ... File.FileName, File.Started, File.StartStatus ...
typedef struct {
  EFI_GUID FileName;
  // The volume that holds the file; its other sections (the user-interface
  // name) are read through it. NULL without one.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv;
  EFI_HANDLE ImageHandle; // NULL until LoadImage
  BOOLEAN IsFvImage;      // a firmware-volume image file
  // Where it stands.
  BOOLEAN Unrequested;        // waits for Schedule (SOR)
  BOOLEAN Scheduled;          // on the scheduled queue
  BOOLEAN Untrusted;          // LoadImage refused it for security; waits for Trust
  BOOLEAN Initialized;        // off the queue for good
  BOOLEAN DepexProtocolError; // its expression waits for a section extractor
  // What became of it.
  EFI_STATUS LoadStatus;   // LoadImage's error, when it refused the image
  BOOLEAN Started;         // StartImage was called
  EFI_STATUS StartStatus;  // what StartImage returned
  BOOLEAN VolumeProcessed; // firmware-volume images: processed (produced or refused)
  EFI_STATUS VolumeStatus; // firmware-volume images: producing the volume
  // What the dispatcher's walk found of the file's dependency expression
  // when it read it (DepexNeverHolds says whether it is malformed); no
  // walk when the file has none or it could not be read.
  BOOLEAN DepexRead;
  DEPEX_WALK DepexWalk;
} CORE_INSPECT_DISCOVERED_FILE;

// The Index-th file the dispatcher discovered, in discovery order: TRUE,
// and *File its copy. FALSE past the last, and from the first record on
// the list that does not carry the dispatcher's signature.
BOOLEAN InspectDiscoveredFile(UINTN Index, CORE_INSPECT_DISCOVERED_FILE *File);

// Whether the dispatcher had finished when the run ended: a Dispatch ran
// until a whole pass scheduled nothing, and none was running. A run that
// ended before (its time limit, say) ended with files still to dispatch.
BOOLEAN InspectDispatchFinished(void);

// ---- Images ----------------------------------------------------------------------------

// The debug-image-info table and the number of slots it has room for.
const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER *InspectDebugImageInfoTable(UINT32 *Capacity);
// The file name in the debug record of the image at ImageBase, or NULL.
const CHAR8 *InspectImageDebugName(const VOID *ImageBase);
// When Fvb is one of the core's volume-block instances over a memory
// buffer: TRUE, and *Base the buffer's address.
BOOLEAN InspectVolumeBlockBase(const VOID *Fvb, UINT64 *Base);

// ---- The debug stub --------------------------------------------------------------------

// The saved context of the exception the debug stub is handling (a debug
// service call is none), and its vector; NULL when there is none.
EFI_SYSTEM_CONTEXT_X64 *InspectStoppedContext(UINT64 *Vector);
// Whether the stub's port-0x80 watch is armed: the record's slot and Dr7.
BOOLEAN InspectPostCodeWatchArmed(const DIAG_RECORD *Record, UINT64 Dr7);
