// The dispatcher: finds the drivers of every firmware volume, reads each
// one's dependency expression, and loads and starts them in the order that
// the volume's a-priori file, the BEFORE and AFTER expressions and the
// protocols the expressions wait for give. Firmware-volume image files
// become volumes of their own, whose drivers are then dispatched in turn.
//
// Start-up registers the volume notification and runs it once, then
// dispatches until a whole pass schedules nothing:
//
//   CoreInitializeDispatcher();   // every installed volume is listed
//   CoreDispatcher();             // the DXE service Dispatch
//
// Drivers run it again through the DXE services Dispatch, Schedule (a
// driver whose expression begins with SOR) and Trust (one the security
// protocol refused).
//
// Each discovered file has a DriverEntry on the discovered list; none is
// ever freed. The lists and the entries' state flags change only under
// the dispatcher's lock (TPL_HIGH_LEVEL), which is never held across
// LoadImage, StartImage, ReadSection or an evaluation: a driver started
// here may install a volume whose files join the list while it is walked.
#pragma once
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/FirmwareVolume2.h"

// Volumes in volume images are opened this many volumes deep (a volume of
// the earlier phase, or one a driver produced, counting as the first) and
// no deeper.
#define VOLUME_MAX_NESTING 8

#define DRIVER_ENTRY_SIGNATURE ((UINT64)SIGNATURE_32('d', 'r', 'v', 'r'))
#define KNOWN_VOLUME_SIGNATURE ((UINT64)SIGNATURE_32('k', 'n', 'o', 'w'))

// What became of an entry, kept beside it for reports only (the board's
// dispatch table): the dispatcher itself never looks at these.
typedef struct {
  EFI_STATUS LoadStatus;   // LoadImage's error, when it refused the image
  EFI_STATUS StartStatus;  // what StartImage returned
  EFI_STATUS VolumeStatus; // firmware-volume images: producing the volume
  BOOLEAN Started;         // StartImage was called
  BOOLEAN VolumeProcessed; // firmware-volume images: processed (produced or refused)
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

// One volume seen by the volume notification; never freed.
typedef struct {
  UINT64 Signature; // KNOWN_VOLUME_SIGNATURE
  LIST_ENTRY Link;
  EFI_HANDLE Handle;
  EFI_GUID FvName; // zero when the volume has no extended header
} KnownVolume;

// Start-up: registers the volume notification for installs of the
// firmware-volume protocol and runs it once for the volumes there already.
void CoreInitializeDispatcher(void);

// The DXE services Dispatch, Schedule and Trust.
// CoreDispatcher: EFI_SUCCESS when an image was started or a volume image
// processed, EFI_NOT_FOUND when nothing was, EFI_ALREADY_STARTED while it
// runs.
EFI_STATUS EFIAPI CoreDispatcher(void);
// The entry of that volume and name that waits for Schedule now waits for
// its expression; EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// The entry of that volume and name that the security protocol refused is
// queued again: its refused image is unloaded and the next drain loads it
// afresh. EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);

// The discovered list (DriverEntry.Link), read-only, for reports: walk it
// with the entries' links and change nothing.
const LIST_ENTRY *DiscoveredDriverList(void);
