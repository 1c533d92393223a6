// The boot application: the PE32+ application of the boot volume that the
// BDS stand-in starts when the board has no disk to boot from. It does
// what an operating-system loader does at the end of the boot: it takes
// the memory map, calls ExitBootServices (once more with a fresh map key
// when the first call finds its key stale) and hands over. The hand-over
// is the board's: BDS puts the address of its routine in the
// application's load options, and the routine ends the run with the
// outcome "OS hand-off"; it never returns into the boot services, as an
// operating system would not.
//
//   // BDS, after LoadImage:
//   static BOOT_APPLICATION_OPTIONS Options = {(UINT64)(UINTN)OsHandOffRoutine};
//   Loaded->LoadOptions = &Options;
//   Loaded->LoadOptionsSize = sizeof Options;
#pragma once
#include "uefi/UefiServices.h"

// Called once ExitBootServices has succeeded: the image, and how many
// ExitBootServices calls it took (1, or 2 after a stale key).
typedef VOID(EFIAPI *BOOT_APPLICATION_HAND_OFF)(EFI_HANDLE ImageHandle,
                                                UINTN ExitBootServicesCalls);

// The load options the application expects (exactly this size).
typedef struct {
  UINT64 HandOff; // a BOOT_APPLICATION_HAND_OFF
} BOOT_APPLICATION_OPTIONS;
static_assert(sizeof(BOOT_APPLICATION_OPTIONS) == 8);

// How many times the application calls ExitBootServices at most.
#define BOOT_APPLICATION_EXIT_ATTEMPTS 2
