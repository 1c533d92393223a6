// The protocol through which the two-builds proof image reports back to the
// native test that loaded it. Shared by both builds.
#pragma once
#include "uefi/UefiServices.h"

// {8B2C4D6E-1F3A-4B5C-9D7E-0A1B2C3D4E5F}
#define TWO_BUILDS_PROOF_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0x8b2c4d6e, 0x1f3a, 0x4b5c, {                                                                  \
      0x9d, 0x7e, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f                                               \
    }                                                                                              \
  }

typedef struct {
  // Eight arguments: four in registers, four on the stack.
  UINT64(EFIAPI *Many)
  (UINT64 A1, UINT64 A2, UINT64 A3, UINT64 A4, UINT64 A5, UINT64 A6, UINT64 A7, UINT64 A8);
  void(EFIAPI *Text)(const CHAR16 *Text);
  // Reports what the image read from the test port.
  void(EFIAPI *Port)(UINT8 Value);
  // Reports the image's stack cookie as its entry stub seeded it.
  void(EFIAPI *Cookie)(UINT64 StackCookie);
} TWO_BUILDS_PROOF_PROTOCOL;

// The port the test claims; it reads as this value.
#define TWO_BUILDS_PROOF_PORT 0x0E80
#define TWO_BUILDS_PROOF_PORT_VALUE 0xA5
