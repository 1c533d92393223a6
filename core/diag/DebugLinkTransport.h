// Inside the debug stub: COM1, the remote debugger's attach, and the
// DebugLink transport (escaped bytes, packet headers, replies). Everything
// polls: it runs inside the exception handler with interrupts disabled.
//
//   UINT8 Byte;
//   if (DbgReceivePacket(&Record->DebugLinkPacket)) ...  // after a raw 0xFA
//   Packet->Request.Code |= DEBUG_REQUEST_REPLY;
//   Packet->Request.Length = sizeof(DEBUG_REQUEST_HEADER) + 4;
//   DbgSendReplyHeader(Packet);
//   DbgPutU32(0);
//   DbgEndReply();
#pragma once
#include "DebugLink.h"
#include "DiagRecord.h"
#include "hw/Uart16550Registers.h"

// Time-outs: a packet byte within one second (10000 polls, 100 us apart);
// a character of the terminal's answer within 50 ms (50 polls, 1 ms apart).
#define DEBUGLINK_POLL_US 100
#define DEBUGLINK_POLLS 10000
#define TERMINAL_POLL_US 1000
#define TERMINAL_POLLS 50

// AttachDebugger flags and result bits.
#define ATTACH_ASK_SMC 0x01         // read STDK first
#define ATTACH_TRY_TERMINAL 0x02    // go on with MOJO and the terminal query
#define ATTACH_RESULT_ATTACHED 0x01 // a terminal parameter other than "L"
#define ATTACH_RESULT_PARAMETER_L 0x02

// ---- COM1 ------------------------------------------------------------------------

// TRUE when a byte arrived within Polls looks at the line status, IntervalUs
// apart; the byte is read into *Byte when Byte is given.
BOOLEAN SerialGetByte(UINT8 *Byte, UINT32 IntervalUs, UINT32 Polls);
// Writes one byte raw, once the transmit holding register is empty.
void SerialPutByte(UINT8 Byte);
void SerialPutString(const CHAR8 *Text);
// Waits until the last byte written has left the transmitter (line status
// bit 6): before a reset, so that a reply is not cut off.
void SerialWaitTransmitterEmpty(void);
// Resets the receive FIFO and drops what is still readable.
void FlushSerialInput(void);

// ---- Attach --------------------------------------------------------------------

// Asks the SMC (key STDK) whether it has turned the serial debug console
// on. FALSE when STDK cannot be read; otherwise TRUE, with *Attached set
// to 1 and *Result to STDK's low byte when it is on.
BOOLEAN EnableSerialFromSmc(UINT8 *Attached, UINT8 *Result);

// ---- Transport --------------------------------------------------------------------

// One byte without its escape, or 2, 4, 8 bytes little-endian; FALSE on a
// one-second time-out.
BOOLEAN DbgGetByte(UINT8 *Byte);
BOOLEAN DbgGetU16(UINT16 *Value);
BOOLEAN DbgGetU32(UINT32 *Value);
BOOLEAN DbgGetU64(UINT64 *Value);
// Size bytes (at most 8) little-endian.
BOOLEAN DbgGetValue(UINT64 *Value, UINT32 Size);
// One byte escaped as needed, or 4, 8 or Size bytes little-endian.
void DbgPutByte(UINT8 Byte);
void DbgPutU32(UINT32 Value);
void DbgPutU64(UINT64 Value);
void DbgPutValue(UINT64 Value, UINT32 Size);

// Reads the two headers of a packet whose start byte the caller consumed.
// TRUE when all 50 bytes arrived. A raw start byte in place of header byte
// 4 begins a newer packet, whose headers are read instead.
BOOLEAN DbgReceivePacket(DEBUGLINK_PACKET *Packet);
// Starts a reply in Packet's bytes (ReplyOpen set, start byte, both
// headers). The caller has set the reply's code and length; an exception
// notice (code 13) goes to the host's exception port, anything else to
// the requester's reply port.
void DbgSendReplyHeader(DEBUGLINK_PACKET *Packet);
// Ends the reply: the raw end byte, ReplyOpen cleared.
void DbgEndReply(void);

// ---- Requests ---------------------------------------------------------------------

// A request handler reads its payload and the end byte with the readers
// above and answers only when the end byte arrived. It returns TRUE when
// it consumed its packet through the end byte, FALSE when it left bytes of
// it unread (the caller then skips to the packet's end).
typedef BOOLEAN (*DEBUG_REQUEST_HANDLER)(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);

typedef struct {
  DEBUG_REQUEST_HANDLER Handler; // NULL: the code is ignored
  UINT16 MinimumLength;          // of the request header's Length field
} DEBUG_REQUEST_ENTRY;

// Indexed by request code.
extern const DEBUG_REQUEST_ENTRY DebugRequestTable[DEBUG_REQUEST_CODE_COUNT];

// Serves COM1 until the debugger lets the interrupted code resume
// (ResumeRequested): packets go to their handlers, a "g" between packets
// resumes, anything else is dropped.
void ServeDebugger(DIAG_RECORD *Record);
