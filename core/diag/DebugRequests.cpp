// The debugger's side of an exception: COM1 is served until the debugger
// lets the interrupted code resume. Packets are dispatched through
// DebugRequestTable; a packet that is ignored or that its handler leaves
// unfinished is skipped whole, so that none of its bytes is taken for a
// command of its own.
#include "core/diag/DebugLinkTransport.h"

#include "DebugService.h"
#include "core/diag/DebugRequestHandlers.h"
#include "lib/hal/Hal.h"

// Each request's handler and the least value of its request header's
// Length field: the request header and the payload before any data.
const DEBUG_REQUEST_ENTRY DebugRequestTable[DEBUG_REQUEST_CODE_COUNT] = {
    {DbgConnect, 12},          // 0: UINT16 reply port, UINT16 exception port, text
    {DbgDisconnect, 8},        // 1
    {DbgHostInfo, 8},          // 2
    {DbgVersion, 8},           // 3
    {DbgUnsupported, 0},       // 4
    {DbgUnsupported, 0},       // 5
    {DbgUnsupported, 0},       // 6
    {DbgReadRegisters, 16},    // 7: UINT32, UINT32 flavour
    {DbgWriteRegisters, 16},   // 8: UINT32, UINT32 flavour, values
    {DbgUnsupported, 0},       // 9
    {DbgUnsupported, 0},       // 10
    {DbgUnsupported, 0},       // 11
    {DbgResume, 12},           // 12: UINT32
    {DbgUnsupported, 0},       // 13: the stub's own exception notice
    {DbgUnsupported, 0},       // 14
    {DbgUnsupported, 0},       // 15
    {DbgUnsupported, 0},       // 16
    {DbgUnsupported, 0},       // 17
    {DbgReattach, 10},         // 18: UINT16 reply port
    {DbgReboot, 8},            // 19
    {DbgReadMemory, 20},       // 20: UINT64 address, UINT32 length
    {DbgWriteMemory, 20},      // 21: UINT64 address, UINT32 length, bytes
    {DbgSetBreakpoint, 16},    // 22: UINT64 address
    {DbgRemoveBreakpoint, 16}, // 23: UINT64 address
    {DbgVersionString, 8},     // 24
    {DbgReadPhysical, 22},     // 25: UINT64 address, UINT32 length, UINT16
    {DbgWritePhysical, 22},    // 26: UINT64 address, UINT32 length, UINT16, bytes
    {DbgReadIoPort, 14},       // 27: UINT16, UINT16 port, UINT16 width
    {DbgWriteIoPort, 14},      // 28: UINT16, UINT16 port, UINT16 width, value
    {DbgReadMsr, 14},          // 29: UINT32 index, UINT16
    {DbgWriteMsr, 14},         // 30: UINT32 index, UINT16, UINT64 value
    {DbgTextCommand, 98},      // 31: the 90-byte command
};

namespace {

// The byte that resumes the interrupted code when it comes between packets.
constexpr UINT8 kResume = 'g';

enum class SkipEnd { EndByte, NextPacket, Silence };

// Drops the rest of a packet: up to its end byte, or up to the start of the
// next packet, or until the line has been silent for a second.
SkipEnd SkipToPacketEnd(void) {
  UINT8 Byte;
  while (SerialGetByte(&Byte, DEBUGLINK_POLL_US, DEBUGLINK_POLLS)) {
    if (Byte == DEBUGLINK_END)
      return SkipEnd::EndByte;
    if (Byte == DEBUGLINK_START)
      return SkipEnd::NextPacket;
  }
  return SkipEnd::Silence;
}

const DEBUG_REQUEST_ENTRY *FindHandler(const DEBUG_REQUEST_HEADER *Request) {
  if ((Request->Code & DEBUG_REQUEST_REPLY) != 0 || Request->Code >= DEBUG_REQUEST_CODE_COUNT)
    return nullptr;
  const DEBUG_REQUEST_ENTRY *Entry = &DebugRequestTable[Request->Code];
  if (Entry->Handler == nullptr || Request->Length < Entry->MinimumLength)
    return nullptr;
  return Entry;
}

// A packet whose start byte has been read, and any that follow it without
// a gap.
void ServePackets(DIAG_RECORD *Record) {
  DEBUGLINK_PACKET *Packet = &Record->DebugLinkPacket;
  for (;;) {
    if (!DbgReceivePacket(Packet))
      return; // cut short: what came is dropped
    const DEBUG_REQUEST_ENTRY *Entry = FindHandler(&Packet->Request);
    if (Entry != nullptr && Entry->Handler(Record, Packet))
      return;
    if (SkipToPacketEnd() != SkipEnd::NextPacket)
      return;
  }
}

} // namespace

void ServeDebugger(DIAG_RECORD *Record) {
  Record->ResumeRequested = 0;
  while (Record->ResumeRequested == 0) {
    // No time-out: the handler waits here until the debugger lets go.
    while ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_DR) == 0) {
    }
    UINT8 Byte = IoRead8(COM1_BASE + UART_RBR_THR);
    if (Byte == DEBUGLINK_START) {
      ServePackets(Record);
    } else if (Byte == kResume) {
      Record->PanicKind = DEBUG_PANIC_KIND_EXCEPTION;
      Record->ResumeRequested = 1;
    }
  }
}
