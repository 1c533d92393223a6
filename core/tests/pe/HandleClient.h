// The PE32+ client of the handle database test: the protocol through which
// the image reports back to the native test, and the GUIDs it installs.
// Shared by both builds.
#pragma once
#include "uefi/UefiServices.h"

// {6E0C1F2A-3B4D-4C5E-8F60-718293A4B5C6}
#define HANDLE_CLIENT_REPORT_PROTOCOL_GUID                                                         \
  {                                                                                                \
    0x6e0c1f2a, 0x3b4d, 0x4c5e, {                                                                  \
      0x8f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6                                               \
    }                                                                                              \
  }

// The protocols the image installs: HANDLE_CLIENT_GUID(1) to (4).
#define HANDLE_CLIENT_GUID(N)                                                                      \
  {                                                                                                \
    0x6e0c1f2a, 0x3b4d, 0x4c5e, {                                                                  \
      0x8f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, (N)                                                \
    }                                                                                              \
  }

// The steps the image reports the status of, in order.
enum {
  HANDLE_CLIENT_INSTALL_THREE = 1,      // three pairs on a new handle
  HANDLE_CLIENT_UNINSTALL_WRONG_PAIR,   // the second pair names the wrong interface
  HANDLE_CLIENT_INSTALL_DUPLICATE_PAIR, // a new GUID, then one the handle carries
  HANDLE_CLIENT_UNINSTALL_THREE,        // all three pairs
};

typedef struct {
  // After the first step: the new handle and the three interfaces.
  void(EFIAPI *Installed)(EFI_HANDLE Handle, const VOID *First, const VOID *Second,
                          const VOID *Third);
  void(EFIAPI *Step)(UINT32 Step, EFI_STATUS Status);
} HANDLE_CLIENT_REPORT_PROTOCOL;
