// The DebugLink transport on COM1: the UART routines, the remote
// debugger's attach (asked of the SMC, or a terminal detected on the line),
// the escaped byte readers and writers, and the packet headers.
#include "core/diag/DebugLinkTransport.h"

#include "core/diag/DebugStub.h"
#include "lib/hal/Hal.h"
#include "lib/smc/Smc.h"
#include "lib/support/Memory.h"

namespace {

// Line settings of the attach: 115200 baud (divisor 1), 8 data bits, no
// parity, one stop bit, FIFOs on, DTR and RTS raised.
constexpr UINT8 kDivisor115200 = 1;
// Written to the scratch register and read back: only a UART keeps it.
constexpr UINT8 kScratchProbe = 0x21;

// The terminal query (ESC [ c) and the answer's fixed prefix (ESC [ ?).
const CHAR8 kTerminalQuery[] = "\x1b[c";
const UINT8 kAnswerPrefix[] = {0x1B, '[', '?'};

// What zDBG and SCIL say about COM1.
constexpr UINT8 kDebugStubHoldsCom1 = 2;
constexpr UINT8 kDebugStubGaveUp = 0;
constexpr UINT8 kMojoAsk = 1;

// FlushSerialInput drops at most this many bytes: a peer that never stops
// sending (or a port with nothing behind it, which reads all ones) cannot
// hold the stub in the flush.
constexpr UINT32 kFlushLimit = 4096;

// Only the fifth header byte is looked at raw: a start byte there means the
// packet was cut short and a newer one begins (the host resends after its
// own time-out).
constexpr UINT32 kRestartPosition = 4;

UINT8 Complement(UINT8 Byte) {
  return (UINT8)~Byte;
}

BOOLEAN NeedsEscape(UINT8 Byte) {
  return Byte == DEBUGLINK_START || Byte == DEBUGLINK_END || Byte == DEBUGLINK_ESCAPE ||
         Byte == DEBUGLINK_LINE_FEED;
}

BOOLEAN GetRawPacketByte(UINT8 *Byte) {
  return SerialGetByte(Byte, DEBUGLINK_POLL_US, DEBUGLINK_POLLS);
}

// A FIFO reset: the register is written with what IIR reads (its FIFO bits
// say whether the FIFOs are on) and the reset bit, so the FIFOs stay on.
void ResetFifo(UINT8 ResetBit) {
  IoWrite8(COM1_BASE + UART_IIR_FCR, (UINT8)(IoRead8(COM1_BASE + UART_IIR_FCR) | ResetBit));
}

void WriteSmcByte(SmcKey Key, UINT8 Value, BOOLEAN *AllOk) {
  if (!SmcWriteKey(Key, 1, &Value))
    *AllOk = FALSE;
}

// The terminal's answer to ESC [ c: ESC [ ? then one-character parameters
// separated by ";" and ended by "c". Returns the parameter bits, or 0 when
// the answer is not of that form or stops for 50 ms.
UINT8 ReadTerminalAnswer(void) {
  UINT8 Character;
  for (UINT8 Expected : kAnswerPrefix) {
    if (!SerialGetByte(&Character, TERMINAL_POLL_US, TERMINAL_POLLS) || Character != Expected)
      return 0;
  }
  UINT8 Bits = 0;
  for (;;) {
    if (!SerialGetByte(&Character, TERMINAL_POLL_US, TERMINAL_POLLS) || Character == ';' ||
        Character == 'c')
      return 0;
    Bits |= Character == 'L' ? ATTACH_RESULT_PARAMETER_L : ATTACH_RESULT_ATTACHED;
    if (!SerialGetByte(&Character, TERMINAL_POLL_US, TERMINAL_POLLS))
      return 0;
    if (Character == 'c')
      return Bits;
    if (Character != ';')
      return 0;
  }
}

// Programs COM1 and asks a terminal on it who it is. 0 when no UART keeps
// the scratch value or no terminal answers.
UINT8 QueryTerminal(void) {
  IoWrite8(COM1_BASE + UART_LCR, UART_LCR_DLAB);
  IoWrite8(COM1_BASE + UART_DLM, 0);
  IoWrite8(COM1_BASE + UART_DLL, kDivisor115200);
  IoWrite8(COM1_BASE + UART_IIR_FCR, UART_FCR_FIFO_ENABLE);
  IoWrite8(COM1_BASE + UART_LCR, UART_LCR_WORD_LENGTH_8);
  IoWrite8(COM1_BASE + UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
  IoWrite8(COM1_BASE + UART_SCR, kScratchProbe);
  if (IoRead8(COM1_BASE + UART_SCR) != kScratchProbe)
    return 0;
  ResetFifo(UART_FCR_TX_RESET);
  SerialWaitTransmitterEmpty();
  FlushSerialInput();
  SerialPutString(kTerminalQuery);
  return ReadTerminalAnswer();
}

} // namespace

// ---- COM1 ------------------------------------------------------------------------

BOOLEAN SerialGetByte(UINT8 *Byte, UINT32 IntervalUs, UINT32 Polls) {
  for (UINT32 Poll = 0; Poll < Polls; ++Poll) {
    if ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_DR) != 0) {
      UINT8 Received = IoRead8(COM1_BASE + UART_RBR_THR);
      if (Byte != nullptr)
        *Byte = Received;
      return TRUE;
    }
    PmTimerStall(IntervalUs);
  }
  return FALSE;
}

void SerialPutByte(UINT8 Byte) {
  while ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_THRE) == 0) {
  }
  IoWrite8(COM1_BASE + UART_RBR_THR, Byte);
}

void SerialWaitTransmitterEmpty(void) {
  while ((IoRead8(COM1_BASE + UART_LSR) & UART_LSR_TEMT) == 0) {
  }
}

void SerialPutString(const CHAR8 *Text) {
  while (*Text != '\0')
    SerialPutByte((UINT8)*Text++);
}

void FlushSerialInput(void) {
  ResetFifo(UART_FCR_RX_RESET);
  for (UINT32 Dropped = 0;
       Dropped < kFlushLimit && (IoRead8(COM1_BASE + UART_LSR) & UART_LSR_DR) != 0; ++Dropped)
    (void)IoRead8(COM1_BASE + UART_RBR_THR);
}

// ---- Attach --------------------------------------------------------------------

BOOLEAN EnableSerialFromSmc(UINT8 *Attached, UINT8 *Result) {
  // Zeroed first: an SMC whose STDK is one byte long fills only the first
  // byte, and the second must then read as "off", not as whatever the
  // stack held.
  UINT8 Console[2] = {0, 0};
  if (!SmcReadKey(SMC_KEY_STDK, sizeof Console, Console))
    return FALSE;
  if (Console[0] == 0 && Console[1] == 0)
    return TRUE;
  *Attached = 1;
  *Result = Console[0];
  // The SMC has set the line up; only the FIFOs are emptied.
  ResetFifo(UART_FCR_TX_RESET);
  SerialWaitTransmitterEmpty();
  FlushSerialInput();
  return TRUE;
}

UINT64 AttachDebugger(UINT8 *Result, UINT32 Flags) {
  UINT8 Ignored = 0;
  if (Result == nullptr)
    Result = &Ignored;
  if ((Flags & ATTACH_ASK_SMC) != 0) {
    UINT8 Attached = 0;
    BOOLEAN Known = EnableSerialFromSmc(&Attached, Result);
    if (Known && Attached)
      return 1;
    if (Known && (Flags & ATTACH_TRY_TERMINAL) == 0)
      return 0;
  } else if ((Flags & ATTACH_TRY_TERMINAL) == 0) {
    return 0;
  }

  // An SMC that answers MOJO decides through STDK alone.
  UINT8 Mojo = kMojoAsk;
  (void)SmcWriteKey(SMC_KEY_MOJO, 1, &Mojo);
  if (SmcReadKey(SMC_KEY_MOJO, 1, &Mojo)) {
    UINT8 Attached = 0;
    (void)EnableSerialFromSmc(&Attached, Result);
    return Attached;
  }

  // The stub takes COM1 from the SMC, for as long as a terminal answers.
  UINT8 Previous;
  if (!SmcReadKey(SMC_KEY_ZDBG, 1, &Previous))
    return 0;
  BOOLEAN Taken = TRUE;
  WriteSmcByte(SMC_KEY_ZDBG, kDebugStubHoldsCom1, &Taken);
  if (Taken)
    WriteSmcByte(SMC_KEY_SCIL, kDebugStubHoldsCom1, &Taken);
  UINT8 Bits = Taken ? QueryTerminal() : 0;
  *Result = Bits;
  UINT64 Attached = (Bits & ATTACH_RESULT_ATTACHED) != 0 ? 1 : 0;
  if (!Attached) {
    // Given back, also when taking it failed half-way.
    BOOLEAN Ignore = TRUE;
    WriteSmcByte(SMC_KEY_ZDBG, kDebugStubGaveUp, &Ignore);
    WriteSmcByte(SMC_KEY_SCIL, kDebugStubGaveUp, &Ignore);
  }
  return Attached;
}

// ---- Transport --------------------------------------------------------------------

BOOLEAN DbgGetByte(UINT8 *Byte) {
  UINT8 Raw;
  if (!GetRawPacketByte(&Raw))
    return FALSE;
  if (Raw == DEBUGLINK_ESCAPE) {
    if (!GetRawPacketByte(&Raw))
      return FALSE;
    Raw = Complement(Raw);
  }
  *Byte = Raw;
  return TRUE;
}

BOOLEAN DbgGetValue(UINT64 *Value, UINT32 Size) {
  UINT64 V = 0;
  for (UINT32 I = 0; I < Size && I < sizeof V; ++I) {
    UINT8 Byte;
    if (!DbgGetByte(&Byte))
      return FALSE;
    V |= (UINT64)Byte << (8 * I);
  }
  *Value = V;
  return TRUE;
}

BOOLEAN DbgGetU16(UINT16 *Value) {
  UINT64 V;
  if (!DbgGetValue(&V, 2))
    return FALSE;
  *Value = (UINT16)V;
  return TRUE;
}

BOOLEAN DbgGetU32(UINT32 *Value) {
  UINT64 V;
  if (!DbgGetValue(&V, 4))
    return FALSE;
  *Value = (UINT32)V;
  return TRUE;
}

BOOLEAN DbgGetU64(UINT64 *Value) {
  return DbgGetValue(Value, 8);
}

void DbgPutByte(UINT8 Byte) {
  if (NeedsEscape(Byte)) {
    SerialPutByte(DEBUGLINK_ESCAPE);
    SerialPutByte(Complement(Byte));
  } else {
    SerialPutByte(Byte);
  }
}

void DbgPutValue(UINT64 Value, UINT32 Size) {
  for (UINT32 I = 0; I < Size && I < sizeof Value; ++I)
    DbgPutByte((UINT8)(Value >> (8 * I)));
}

void DbgPutU32(UINT32 Value) {
  DbgPutValue(Value, 4);
}

void DbgPutU64(UINT64 Value) {
  DbgPutValue(Value, 8);
}

BOOLEAN DbgReceivePacket(DEBUGLINK_PACKET *Packet) {
  UINT8 *Header = (UINT8 *)&Packet->Link;
  UINT8 *Request = (UINT8 *)&Packet->Request;
  for (UINT32 I = 0; I < kRestartPosition; ++I) {
    if (!DbgGetByte(&Header[I]))
      return FALSE;
  }
  UINT8 Raw;
  if (!GetRawPacketByte(&Raw))
    return FALSE;
  UINT32 Next = kRestartPosition + 1;
  if (Raw == DEBUGLINK_START) {
    Next = 0;
  } else if (Raw == DEBUGLINK_ESCAPE) {
    if (!GetRawPacketByte(&Raw))
      return FALSE;
    Header[kRestartPosition] = Complement(Raw);
  } else {
    Header[kRestartPosition] = Raw;
  }
  for (UINT32 I = Next; I < sizeof(DEBUGLINK_HEADER); ++I) {
    if (!DbgGetByte(&Header[I]))
      return FALSE;
  }
  for (UINT32 I = 0; I < sizeof(DEBUG_REQUEST_HEADER); ++I) {
    if (!DbgGetByte(&Request[I]))
      return FALSE;
  }
  return TRUE;
}

void DbgSendReplyHeader(DEBUGLINK_PACKET *Packet) {
  DIAG_RECORD *Record = gDiagRecord;
  DEBUGLINK_HEADER *Link = &Packet->Link;
  Link->EtherType[0] = DEBUGLINK_ETHERTYPE_IPV4_0;
  Link->EtherType[1] = DEBUGLINK_ETHERTYPE_IPV4_1;
  Link->VersionAndLength = DEBUGLINK_IPV4_VERSION_IHL;
  Link->Protocol = DEBUGLINK_IPV4_PROTOCOL_UDP;
  // The ports are kept with their bytes reversed: written big-endian, they
  // go out as the host sent them.
  UINT16 Port;
  if (Packet->Request.Code == DEBUG_REQUEST_EXCEPTION_NOTICE) {
    CopyMem(Link->DestinationAddress, &Record->HostAddress, sizeof Link->DestinationAddress);
    Port = Record->ExceptionPort;
  } else {
    CopyMem(Link->DestinationAddress, Link->SourceAddress, sizeof Link->DestinationAddress);
    Port = Record->ReplyPort;
  }
  Link->DestinationPort[0] = (UINT8)(Port >> 8);
  Link->DestinationPort[1] = (UINT8)Port;
  ZeroMem(Link->SourceAddress, sizeof Link->SourceAddress);
  Link->SourcePort[0] = (UINT8)(DEBUGLINK_STUB_PORT >> 8);
  Link->SourcePort[1] = (UINT8)DEBUGLINK_STUB_PORT;
  UINT32 UdpLength = (UINT32)Packet->Request.Length + 8;
  Link->UdpLength[0] = (UINT8)(UdpLength >> 8);
  Link->UdpLength[1] = (UINT8)UdpLength;
  Link->UdpChecksum[0] = 0;
  Link->UdpChecksum[1] = 0;

  Record->ReplyOpen = 1;
  SerialPutByte(DEBUGLINK_START);
  const UINT8 *Bytes = (const UINT8 *)Packet;
  for (UINT32 I = 0; I < sizeof *Packet; ++I)
    DbgPutByte(Bytes[I]);
}

void DbgEndReply(void) {
  SerialPutByte(DEBUGLINK_END);
  gDiagRecord->ReplyOpen = 0;
}
