// The integrated graphics controller (PCI 0:2.0): its location and the
// registers behind its memory BAR 0 that the platform driver's
// power-management bring-up waits on, and that the board's graphics model
// answers. The registers the bring-up only writes are the driver's own
// list; the host bridge's registers it reads are in PchRegisters.h.
//
//   UINT64 G = ...;                                  // BAR 0
//   MmioWrite32(G + GRAPHICS_WAKE_REQUEST, GRAPHICS_WAKE_SET);
//   // then poll GRAPHICS_WAKE_ACK until bit 0 (GRAPHICS_WAKE_ACKED) is set
#pragma once
#include "uefi/UefiBaseType.h"

#define GRAPHICS_DEVICE 2
#define GRAPHICS_FUNCTION 0

// ---- Wake handshakes -------------------------------------------------------------------

// Three request registers keep the graphics, its media and its render
// engines awake. The upper 16 bits of a write choose which of the lower 16
// it changes; the request's bit 0 is echoed in bit 0 of the matching
// acknowledge register once the engine has followed it.
#define GRAPHICS_WAKE_REQUEST 0xA188
#define GRAPHICS_WAKE_ACK 0x130044
#define GRAPHICS_MEDIA_WAKE_REQUEST 0xA270
#define GRAPHICS_MEDIA_WAKE_ACK 0xD88
#define GRAPHICS_RENDER_WAKE_REQUEST 0xA278
#define GRAPHICS_RENDER_WAKE_ACK 0xD84
#define GRAPHICS_WAKE_WRITE_MASK_SHIFT 16
#define GRAPHICS_WAKE_SET 0x00010001u   // bit 0 chosen and set
#define GRAPHICS_WAKE_CLEAR 0x00010000u // bit 0 chosen and cleared
#define GRAPHICS_WAKE_ACKED 0x1u

// ---- The power-management mailbox -------------------------------------------------------

// A command is written with bit 31 set, after its data; the controller
// clears bit 31 when it has taken the command.
#define GRAPHICS_MAILBOX 0x138124
#define GRAPHICS_MAILBOX_DATA 0x138128
#define GRAPHICS_MAILBOX_BUSY 0x80000000u

// ---- Status and fuses ---------------------------------------------------------------

// Registers named by their offset alone are read only to wait on or to
// choose a value: their meaning lies with the graphics' own firmware.
#define GRAPHICS_STATUS_138060 0x138060 // bits 0-1 both set: ready
#define GRAPHICS_STATUS_138060_READY 0x3u
#define GRAPHICS_STATUS_320F4 0x320F4 // bits 12-13 both set: ready
#define GRAPHICS_STATUS_320F4_READY 0x3000u
#define GRAPHICS_FUSES_9120 0x9120 // bits 20 and 25 choose the bring-up's 0xFDC value
