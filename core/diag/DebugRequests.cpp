// The debugger's side of an exception: COM1 is served until the debugger
// lets the interrupted code resume. Packets are dispatched through
// DebugRequestTable; a packet that is ignored or that its handler leaves
// unfinished is skipped whole, so that none of its bytes is taken for a
// command of its own.
#include "core/diag/DebugLinkTransport.h"

#include "DebugService.h"
#include "lib/hal/Hal.h"

// No request has a handler yet: every packet is skipped.
const DEBUG_REQUEST_ENTRY DebugRequestTable[DEBUG_REQUEST_CODE_COUNT] = {};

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
    while ((IoRead8(COM1_LINE_STATUS) & COM1_LSR_DATA_READY) == 0) {
    }
    UINT8 Byte = IoRead8(COM1_DATA);
    if (Byte == DEBUGLINK_START) {
      ServePackets(Record);
    } else if (Byte == kResume) {
      Record->PanicKind = DEBUG_PANIC_KIND_EXCEPTION;
      Record->ResumeRequested = 1;
    }
  }
}
