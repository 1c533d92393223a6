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
// Each discovered file has a DriverEntry (core/DriverEntry.h) on the
// discovered list; none is ever freed. The lists and the entries' state flags change only under
// the dispatcher's lock (TPL_HIGH_LEVEL), which is never held across
// LoadImage, StartImage, ReadSection or an evaluation: a driver started
// here may install a volume whose files join the list while it is walked.
#pragma once
#include "core/DriverEntry.h"
#include "lib/support/Base.h"
#include "lib/support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/FirmwareVolume2.h"

// Volumes in volume images are opened this many volumes deep (a volume of
// the earlier phase, or one a driver produced, counting as the first) and
// no deeper.
#define VOLUME_MAX_NESTING 8

#define KNOWN_VOLUME_SIGNATURE ((UINT64)SIGNATURE_32('k', 'n', 'o', 'w'))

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
// TRUE once a Dispatch has run until a whole pass scheduled nothing, and
// none runs now: every file whose expression held has been taken. FALSE
// before start-up's dispatch has ended, and while a later Dispatch runs.
BOOLEAN DispatcherFinished(void);
// The entry of that volume and name that waits for Schedule now waits for
// its expression; EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// The entry of that volume and name that the security protocol refused is
// queued again: its refused image is unloaded and the next drain loads it
// afresh. EFI_NOT_FOUND when there is none.
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
