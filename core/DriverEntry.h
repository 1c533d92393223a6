// The dispatcher's record of each file it discovered, and the list that
// holds them in discovery order. The dispatcher keeps them; the host's
// dispatch table reads a copy of each through core/HostView.h
// (InspectDiscoveredFile), and the core's own tests walk the list:
//
//   const LIST_ENTRY *List = DiscoveredDriverList();
//   for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
//     const DriverEntry *Entry = BASE_CR(Link, DriverEntry, Link);
//     ...
//   }
#pragma once
#include "core/Depex.h"
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/FirmwareVolume2.h"

#define DRIVER_ENTRY_SIGNATURE ((UINT64)SIGNATURE_32('d', 'r', 'v', 'r'))

// What became of an entry, kept beside it for reports only (the board's
// dispatch table): the dispatcher itself never looks at these.
typedef struct {
  EFI_STATUS LoadStatus;   // LoadImage's error, when it refused the image
  EFI_STATUS StartStatus;  // what StartImage returned
  EFI_STATUS VolumeStatus; // firmware-volume images: producing the volume
  BOOLEAN Started;         // StartImage was called
  BOOLEAN VolumeProcessed; // firmware-volume images: processed (produced or refused)
  BOOLEAN DepexRead;       // the file's expression was read, and walked:
  DEPEX_WALK DepexWalk;    // what the walk found of it as the file holds it
} DriverEntryReport;

typedef struct {
  UINT64 Signature;         // DRIVER_ENTRY_SIGNATURE
  LIST_ENTRY Link;          // on the discovered list, in discovery order
  LIST_ENTRY ScheduledLink; // on the scheduled queue while Scheduled
  EFI_HANDLE FvHandle;      // the volume that holds the file
  EFI_GUID FileName;
  EFI_DEVICE_PATH_PROTOCOL *FvFileDevicePath; // volume path + file node; NULL without one
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv;
  UINT8 *Depex; // the expression (pool, owned); NULL when the file has none
  UINTN DepexSize;
  BOOLEAN Before; // the expression is BEFORE BeforeAfterGuid
  BOOLEAN After;  // ... AFTER BeforeAfterGuid
  EFI_GUID BeforeAfterGuid;
  BOOLEAN Dependent;          // waits for its expression
  BOOLEAN Unrequested;        // waits for Schedule (SOR)
  BOOLEAN Scheduled;          // on the scheduled queue
  BOOLEAN Untrusted;          // LoadImage refused it for security; waits for Trust
  BOOLEAN Initialized;        // off the queue for good
  BOOLEAN DepexProtocolError; // its expression waits for a section extractor
  EFI_HANDLE ImageHandle;     // NULL until LoadImage
  BOOLEAN IsFvImage;          // a firmware-volume image file
  DriverEntryReport Report;
} DriverEntry;

// The discovered list (DriverEntry.Link), read-only, for the host view
// and the core's tests: walk it with the entries' links and change
// nothing.
const LIST_ENTRY *DiscoveredDriverList(void);
