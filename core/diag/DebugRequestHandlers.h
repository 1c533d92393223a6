// The debug stub's request handlers, DebugRequestTable's entries, and what
// they share. A handler is called with the request's headers read; it
// reads its own payload and the end byte, answers only when the end byte
// came, and returns TRUE when it read its packet through the end byte
// (FALSE leaves the rest of the packet to the request loop's skip):
//
//   BOOLEAN DbgHostInfo(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
//     if (!DbgGetEndByte())
//       return FALSE;
//     DbgBeginReply(Packet, 12);
//     DbgPutU32(1); DbgPutU32(DEBUG_HOST_PROCESSOR_X64); DbgPutU32(3);
//     DbgEndReply();
//     return TRUE;
//   }
//
// Every field of a request comes from the host and is checked as such:
// addresses may name any byte, lengths any count.
#pragma once
#include "core/diag/Breakpoints.h"
#include "core/diag/DebugLinkTransport.h"
#include "uefi/DebugSupport.h"

// ---- What the handlers share ------------------------------------------------------

// Whatever changes or may disturb the machine is done only on a
// development ROM (DevelopmentRom 1, from the flash marker).
BOOLEAN DbgIsDevelopmentRom(const DIAG_RECORD *Record);

// Reads the packet's end byte raw: TRUE when it is 0xFB (an escaped 0xFB
// is payload, not the end).
BOOLEAN DbgGetEndByte(void);
// Starts the reply to Packet's request with PayloadBytes after the request
// header: the reply code and length, then the headers.
void DbgBeginReply(DEBUGLINK_PACKET *Packet, UINT32 PayloadBytes);
// A whole reply holding one UINT32 result.
void DbgReplyResult(DEBUGLINK_PACKET *Packet, UINT32 Result);
// The saved context of the exception being handled (a zeroed scratch
// context when, outside any exception, there is none).
EFI_SYSTEM_CONTEXT_X64 *DbgSavedContext(void);
// Resets the board through port 0xCF9 (2, then Type) once the reply has
// left COM1.
#define DEBUG_RESET_WARM 0x06 // RST_CPU and SYS_RST
#define DEBUG_RESET_COLD 0x0E // and FULL_RST: a power cycle
void DbgResetAfterReply(UINT8 Type);

// ---- Requests ---------------------------------------------------------------------

BOOLEAN DbgUnsupported(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgConnect(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgDisconnect(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgHostInfo(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgVersion(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReadRegisters(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgWriteRegisters(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgResume(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReattach(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReboot(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReadMemory(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgWriteMemory(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgSetBreakpoint(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgRemoveBreakpoint(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgVersionString(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReadPhysical(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgWritePhysical(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReadIoPort(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgWriteIoPort(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgReadMsr(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgWriteMsr(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);
BOOLEAN DbgTextCommand(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet);

// ---- Breakpoint slots for the host's requests ------------------------------------

// The first hardware slot not in use, else the first free software slot;
// FALSE when every slot is taken.
BOOLEAN DbgFindFreeSlot(const DIAG_RECORD *Record, UINT32 *Slot);
// Records, programs and arms a slot; FALSE (nothing changed) when the slot
// refuses the address, type or length code, or the address lies above
// DEBUG_BREAKPOINT_ADDRESS_MAX.
BOOLEAN DbgPlaceBreakpoint(DIAG_RECORD *Record, UINT32 Slot, UINT64 Address, UINT32 Type,
                           UINT32 LengthCode);

// ---- CMOS ---------------------------------------------------------------------------

// The checksum of CMOS bytes 0x40-0xFF (0x58 and 0x59, where it is kept,
// counted as 0), written high byte to 0x58 and low byte to 0x59.
void UpdateCmosChecksum(void);
