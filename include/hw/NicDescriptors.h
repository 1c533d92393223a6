// The network controller's DMA descriptors: the 16-byte records of the
// receive and transmit rings (NicRegisters.h places the rings) and the bits
// the controller and the driver hand each other in them. The driver fills
// and reads them in host memory; the controller model reads and writes the
// same bytes through the function's DMA window.
//
//   NIC_TX_DESCRIPTOR *D = ...;               // a slot of the transmit ring
//   D->Address = BufferDeviceAddress;
//   D->Command = ((Length << NIC_TX_LENGTH_SHIFT) & NIC_TX_LENGTH_MASK) | NIC_TX_END_OF_FRAME;
//   ... move the tail past it, then wait for (D->Command & NIC_TX_DONE) ...
#pragma once
#include "uefi/UefiBaseType.h"

#define NIC_DESCRIPTOR_SIZE 16

// Receive: the driver writes the buffer's device address; the controller
// writes the frame into the buffer, then the status (done, and the error
// bits of a bad frame) and the frame's whole length, which may exceed the
// buffer it was cut to.
#define NIC_RX_STATUS_DONE 0x0001
#define NIC_RX_STATUS_ERRORS 0x001C // bits 2-4
typedef struct {
  UINT64 Address;
  UINT16 Status;
  UINT16 Length;
  UINT32 Reserved;
} NIC_RX_DESCRIPTOR;

// Transmit: a frame is the buffers of the descriptors up to the one that
// ends it; the controller sets done in each once the frame has left. The
// payload word of a frame's first descriptor holds the frame's length from
// bit 14 up.
#define NIC_TX_LENGTH_SHIFT 4
#define NIC_TX_LENGTH_MASK 0x000FFFF0u // bits 4-19
#define NIC_TX_DONE (1u << 20)
#define NIC_TX_END_OF_FRAME (1u << 21)
#define NIC_TX_WHOLE_FRAME 0x08200001u // bit 0, end of frame, bit 27
#define NIC_TX_PAYLOAD_SHIFT 14
typedef struct {
  UINT64 Address;
  UINT32 Command;
  UINT32 Payload;
} NIC_TX_DESCRIPTOR;

static_assert(sizeof(NIC_RX_DESCRIPTOR) == NIC_DESCRIPTOR_SIZE);
static_assert(OFFSET_OF(NIC_RX_DESCRIPTOR, Status) == 8);
static_assert(OFFSET_OF(NIC_RX_DESCRIPTOR, Length) == 10);
static_assert(sizeof(NIC_TX_DESCRIPTOR) == NIC_DESCRIPTOR_SIZE);
static_assert(OFFSET_OF(NIC_TX_DESCRIPTOR, Command) == 8);
static_assert(OFFSET_OF(NIC_TX_DESCRIPTOR, Payload) == 12);
