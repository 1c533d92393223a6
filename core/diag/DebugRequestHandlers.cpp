// The debug stub's requests: the host's connection, processor and protocol
// information, registers of the interrupted code, memory, I/O ports, MSRs,
// breakpoints, resume and reboot. Reads work on every ROM; whatever
// changes or may disturb the machine acts only on a development ROM.
#include "core/diag/DebugRequestHandlers.h"

#include "core/diag/Breakpoints.h"
#include "core/diag/DebugStub.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/support/Memory.h"

namespace {

using Context = EFI_SYSTEM_CONTEXT_X64;

// HostInfo and Version answer constants the host knows this stub by.
constexpr UINT32 kHostInfoFirst = 1, kHostInfoLast = 3;
constexpr UINT32 kVersionMajor = 12, kVersionMinor = 1;

// Reset control at port 0xCF9 (PCH_RESET_CONTROL_PORT): SYS_RST first,
// then the value that resets.
constexpr UINT8 kResetPrepare = 0x02;

// Fixed payload sizes in front of the data of the memory writes: address
// and length, and for physical memory a UINT16 more.
constexpr UINT32 kWriteMemoryFixed = sizeof(DEBUG_REQUEST_HEADER) + 8 + 4;
constexpr UINT32 kWritePhysicalFixed = kWriteMemoryFixed + 2;

constexpr UINT64 kMaxAddress = ~0ULL;

// Ports are kept as the host's two bytes reversed (see DbgSendReplyHeader).
UINT16 KeptPort(UINT16 FromPayload) {
  return (UINT16)(FromPayload << 8 | FromPayload >> 8);
}

BOOLEAN GetRawByte(UINT8 *Byte) {
  return SerialGetByte(Byte, DEBUGLINK_POLL_US, DEBUGLINK_POLLS);
}

// ---- Register flavours ------------------------------------------------------------

// One value of a flavour: a member of the saved context (cut to Width
// bytes), the exception's vector, or a zero.
enum class FieldKind : UINT8 { Member, Vector, Zero };

struct RegisterField {
  FieldKind Kind;
  UINT8 Width;
  UINT64 Context::*Member;
};

constexpr RegisterField M4(UINT64 Context::*Member) {
  return {FieldKind::Member, 4, Member};
}
constexpr RegisterField M8(UINT64 Context::*Member) {
  return {FieldKind::Member, 8, Member};
}
constexpr RegisterField kVector4 = {FieldKind::Vector, 4, nullptr};
constexpr RegisterField kZero4 = {FieldKind::Zero, 4, nullptr};
constexpr RegisterField kZero8 = {FieldKind::Zero, 8, nullptr};

// The IA32 layouts are the x64 context's fields one by one, low halves
// (EFLAGS from RFLAGS): the x64 record is never read as an IA32 one.
constexpr RegisterField kIa32Registers[] = {
    M4(&Context::Rax), M4(&Context::Rbx),    M4(&Context::Rcx), M4(&Context::Rdx),
    M4(&Context::Rdi), M4(&Context::Rsi),    M4(&Context::Rbp), M4(&Context::Rsp),
    M4(&Context::Ss),  M4(&Context::Rflags), M4(&Context::Rip), M4(&Context::Cs),
    M4(&Context::Ds),  M4(&Context::Es),     M4(&Context::Fs),  M4(&Context::Gs),
};
constexpr RegisterField kIa32Exception[] = {kVector4, M4(&Context::ExceptionData),
                                            M4(&Context::Cr2)};
constexpr RegisterField kX64Registers[] = {
    M8(&Context::Rax), M8(&Context::Rbx),    M8(&Context::Rcx), M8(&Context::Rdx),
    M8(&Context::Rdi), M8(&Context::Rsi),    M8(&Context::Rbp), M8(&Context::Rsp),
    M8(&Context::R8),  M8(&Context::R9),     M8(&Context::R10), M8(&Context::R11),
    M8(&Context::R12), M8(&Context::R13),    M8(&Context::R14), M8(&Context::R15),
    M8(&Context::Rip), M8(&Context::Rflags), M8(&Context::Cs),  M8(&Context::Fs),
    M8(&Context::Gs),
};
constexpr RegisterField kX64Exception[] = {kVector4, M4(&Context::ExceptionData),
                                           M8(&Context::Cr2)};
constexpr RegisterField kIa32Debug[] = {
    M4(&Context::Dr0), M4(&Context::Dr1), M4(&Context::Dr2), M4(&Context::Dr3), kZero4, kZero4,
    M4(&Context::Dr6), M4(&Context::Dr7)};
constexpr RegisterField kX64Debug[] = {
    M8(&Context::Dr0), M8(&Context::Dr1), M8(&Context::Dr2), M8(&Context::Dr3), kZero8, kZero8,
    M8(&Context::Dr6), M8(&Context::Dr7)};

struct Flavour {
  UINT32 Id;
  const RegisterField *Fields;
  UINT32 Count;
  UINT32 ZeroBytes; // the floating-point flavours: the stub keeps no such state
};

template <UINT32 N> constexpr Flavour F(UINT32 Id, const RegisterField (&Fields)[N]) {
  return {Id, Fields, N, 0};
}

constexpr Flavour kFlavours[] = {
    F(DEBUG_FLAVOUR_IA32_REGISTERS, kIa32Registers),
    {DEBUG_FLAVOUR_IA32_FLOATING, nullptr, 0, DEBUG_FLOATING_STATE_SIZE},
    F(DEBUG_FLAVOUR_IA32_EXCEPTION, kIa32Exception),
    F(DEBUG_FLAVOUR_X64_REGISTERS, kX64Registers),
    {DEBUG_FLAVOUR_X64_FLOATING, nullptr, 0, DEBUG_FLOATING_STATE_SIZE},
    F(DEBUG_FLAVOUR_X64_EXCEPTION, kX64Exception),
    F(DEBUG_FLAVOUR_IA32_DEBUG, kIa32Debug),
    F(DEBUG_FLAVOUR_X64_DEBUG, kX64Debug),
};

const Flavour *FindFlavour(UINT32 Id) {
  for (const Flavour &Entry : kFlavours)
    if (Entry.Id == Id)
      return &Entry;
  return nullptr;
}

UINT32 FlavourBytes(const Flavour &Entry) {
  UINT32 Bytes = Entry.ZeroBytes;
  for (UINT32 I = 0; I < Entry.Count; ++I)
    Bytes += Entry.Fields[I].Width;
  return Bytes;
}

UINT64 FieldValue(const RegisterField &Field, const Context *C) {
  switch (Field.Kind) {
  case FieldKind::Member:
    return C->*Field.Member;
  case FieldKind::Vector:
    return gDebugStubState.CurrentVector;
  case FieldKind::Zero:
    break;
  }
  return 0;
}

// Reads and drops Count payload bytes.
BOOLEAN DropBytes(UINT32 Count) {
  for (UINT32 I = 0; I < Count; ++I) {
    UINT8 Byte;
    if (!DbgGetByte(&Byte))
      return FALSE;
  }
  return TRUE;
}

// ---- Memory ---------------------------------------------------------------------

// Byte I of a read at Address: 0 without reading it when it lies outside
// the read window (memory reads only) or past the top of the address
// space, where the range would wrap to address 0. Read as the processor's
// load reads it, so that a device's range (the flash) answers as it does
// the firmware's own reads, and an address nothing backs faults.
UINT8 ReadByteFor(const DIAG_RECORD *Record, UINT64 Address, UINT32 I, BOOLEAN Windowed) {
  if (I > kMaxAddress - Address)
    return 0;
  UINT64 At = Address + I;
  if (Windowed && (At < Record->ReadWindowLow || At > Record->ReadWindowHigh))
    return 0;
  return MemoryRead8(At);
}

BOOLEAN ReadMemoryRequest(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet, BOOLEAN Physical) {
  UINT64 Address;
  UINT32 Length;
  UINT16 Ignored;
  if (!DbgGetU64(&Address) || !DbgGetU32(&Length) || (Physical && !DbgGetU16(&Ignored)))
    return FALSE;
  if (!DbgGetEndByte())
    return FALSE;
  if (Length > DEBUG_READ_MEMORY_MAX) {
    DbgReplyResult(Packet, DEBUG_RESULT_TOO_LONG);
    return TRUE;
  }
  DbgBeginReply(Packet, sizeof(UINT32) + Length);
  DbgPutU32(DEBUG_RESULT_DONE);
  // An unmapped byte faults here: the handler's recovery point ends the
  // open reply and serves on.
  for (UINT32 I = 0; I < Length; ++I)
    DbgPutByte(ReadByteFor(Record, Address, I, !Physical));
  DbgEndReply();
  return TRUE;
}

BOOLEAN WriteMemoryRequest(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet, BOOLEAN Physical) {
  UINT64 Address;
  UINT32 Length;
  UINT16 Ignored;
  if (!DbgGetU64(&Address) || !DbgGetU32(&Length) || (Physical && !DbgGetU16(&Ignored)))
    return FALSE;
  // The data must lie inside the packet the request header describes, and
  // must not run past the top of the address space: a count from the host
  // would otherwise take the packets that follow for data and store them.
  UINT32 Fixed = Physical ? kWritePhysicalFixed : kWriteMemoryFixed;
  UINT32 Room = Packet->Request.Length > Fixed ? Packet->Request.Length - Fixed : 0;
  if (Length > Room || (Length != 0 && Length - 1 > kMaxAddress - Address))
    return FALSE;
  // Stored as the processor's store writes it, so that a device's range
  // takes the byte as it takes the firmware's own writes, and an address
  // nothing backs faults (no reply has begun: the host hears only the
  // recovery's line).
  BOOLEAN Store = DbgIsDevelopmentRom(Record);
  for (UINT32 I = 0; I < Length; ++I) {
    UINT8 Byte;
    if (!DbgGetByte(&Byte))
      return FALSE; // what was stored stays stored
    if (Store)
      MemoryWrite8(Address + I, Byte);
  }
  if (!DbgGetEndByte())
    return FALSE;
  DbgReplyResult(Packet, Store ? DEBUG_RESULT_DONE : DEBUG_RESULT_NOT_DEVELOPMENT);
  return TRUE;
}

BOOLEAN IsPortWidth(UINT16 Width) {
  return Width == 1 || Width == 2 || Width == 4;
}

} // namespace

// ---- What the handlers share ------------------------------------------------------

BOOLEAN DbgIsDevelopmentRom(const DIAG_RECORD *Record) {
  return Record->DevelopmentRom == 1;
}

BOOLEAN DbgGetEndByte(void) {
  UINT8 Byte;
  return GetRawByte(&Byte) && Byte == DEBUGLINK_END;
}

void DbgBeginReply(DEBUGLINK_PACKET *Packet, UINT32 PayloadBytes) {
  Packet->Request.Code |= DEBUG_REQUEST_REPLY;
  Packet->Request.Length = (UINT16)(sizeof(DEBUG_REQUEST_HEADER) + PayloadBytes);
  DbgSendReplyHeader(Packet);
}

void DbgReplyResult(DEBUGLINK_PACKET *Packet, UINT32 Result) {
  DbgBeginReply(Packet, sizeof(UINT32));
  DbgPutU32(Result);
  DbgEndReply();
}

EFI_SYSTEM_CONTEXT_X64 *DbgSavedContext(void) {
  static EFI_SYSTEM_CONTEXT_X64 Scratch;
  if (gDebugStubState.CurrentContext != nullptr)
    return gDebugStubState.CurrentContext;
  ZeroMem(&Scratch, sizeof Scratch);
  return &Scratch;
}

void DbgResetAfterReply(UINT8 Type) {
  SerialWaitTransmitterEmpty();
  IoWrite8(PCH_RESET_CONTROL_PORT, kResetPrepare);
  IoWrite8(PCH_RESET_CONTROL_PORT, Type);
}

BOOLEAN DbgFindFreeSlot(const DIAG_RECORD *Record, UINT32 *Slot) {
  for (UINT32 N = 0; N < DEBUG_STUB_FIRST_SOFTWARE_SLOT; ++N) {
    if (Record->HardwareBreakpointSlots[N].Slot.Used == 0) {
      *Slot = N;
      return TRUE;
    }
  }
  for (UINT32 I = 0; I < DEBUG_STUB_SOFTWARE_SLOTS; ++I) {
    if (gDebugStubState.SoftwareBreakpointAddresses[I] == 0) {
      *Slot = DEBUG_STUB_FIRST_SOFTWARE_SLOT + I;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN DbgPlaceBreakpoint(DIAG_RECORD *Record, UINT32 Slot, UINT64 Address, UINT32 Type,
                           UINT32 LengthCode) {
  if (Address > DEBUG_BREAKPOINT_ADDRESS_MAX)
    return FALSE;
  DIAG_BREAKPOINT_SLOT *Slots = Record->HardwareBreakpointSlots;
  if (!SetBreakpointSlot(Slots, Slot, Address, Type, LengthCode))
    return FALSE;
  if (Slot < DEBUG_STUB_FIRST_SOFTWARE_SLOT)
    Slots[Slot].Slot.Armed = 1;
  ArmBreakpoint(&gDebugStubState, Slot);
  return TRUE;
}

// ---- Requests ---------------------------------------------------------------------

BOOLEAN DbgUnsupported(DIAG_RECORD *, DEBUGLINK_PACKET *) {
  return FALSE;
}

BOOLEAN DbgConnect(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT16 ReplyPort, ExceptionPort;
  if (!DbgGetU16(&ReplyPort) || !DbgGetU16(&ExceptionPort))
    return FALSE;
  // The host's name for itself, up to its zero; it is not kept. A packet
  // that ends before the zero is dropped.
  for (;;) {
    UINT8 Byte;
    if (!GetRawByte(&Byte))
      return FALSE;
    if (Byte == DEBUGLINK_END)
      return TRUE;
    if (Byte == DEBUGLINK_ESCAPE) {
      if (!GetRawByte(&Byte))
        return FALSE;
      Byte = (UINT8)~Byte;
    }
    if (Byte == 0)
      break;
  }
  if (!DbgGetEndByte())
    return FALSE;
  Record->ReplyPort = KeptPort(ReplyPort);
  Record->ExceptionPort = KeptPort(ExceptionPort);
  Record->HostConnected = 1;
  CopyMem(&Record->HostAddress, Packet->Link.SourceAddress, sizeof Record->HostAddress);
  Record->ExceptionSequence = Packet->Request.Sequence;
  DbgReplyResult(Packet, DEBUG_RESULT_DONE);
  return TRUE;
}

BOOLEAN DbgDisconnect(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  if (!DbgGetEndByte())
    return FALSE;
  Record->HostConnected = 0;
  if ((Record->DebugFeatureFlags & DIAG_FEATURE_BREAK_AT_START) != 0) {
    Record->PanicKind = DEBUG_PANIC_KIND_EXCEPTION;
    Record->ResumeRequested = 1;
  }
  DbgBeginReply(Packet, 0);
  DbgEndReply();
  if (Record->PendingResetType != 0)
    DbgResetAfterReply(Record->PendingResetType);
  return TRUE;
}

BOOLEAN DbgHostInfo(DIAG_RECORD *, DEBUGLINK_PACKET *Packet) {
  if (!DbgGetEndByte())
    return FALSE;
  DbgBeginReply(Packet, 3 * sizeof(UINT32));
  DbgPutU32(kHostInfoFirst);
  DbgPutU32(DEBUG_HOST_PROCESSOR_X64);
  DbgPutU32(kHostInfoLast);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgVersion(DIAG_RECORD *, DEBUGLINK_PACKET *Packet) {
  if (!DbgGetEndByte())
    return FALSE;
  DbgBeginReply(Packet, 4 * sizeof(UINT32));
  DbgPutU32(kVersionMajor);
  DbgPutU32(kVersionMinor);
  DbgPutU32(0);
  DbgPutU32(0);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgReadRegisters(DIAG_RECORD *, DEBUGLINK_PACKET *Packet) {
  UINT32 Ignored, Id;
  if (!DbgGetU32(&Ignored) || !DbgGetU32(&Id) || !DbgGetEndByte())
    return FALSE;
  const Flavour *Entry = FindFlavour(Id);
  if (Entry == nullptr) {
    DbgReplyResult(Packet, DEBUG_RESULT_UNSUPPORTED);
    return TRUE;
  }
  const Context *C = DbgSavedContext();
  DbgBeginReply(Packet, sizeof(UINT32) + FlavourBytes(*Entry));
  DbgPutU32(DEBUG_RESULT_DONE);
  for (UINT32 I = 0; I < Entry->Count; ++I)
    DbgPutValue(FieldValue(Entry->Fields[I], C), Entry->Fields[I].Width);
  for (UINT32 I = 0; I < Entry->ZeroBytes; ++I)
    DbgPutByte(0);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgWriteRegisters(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT32 Ignored, Id;
  if (!DbgGetU32(&Ignored) || !DbgGetU32(&Id))
    return FALSE;
  BOOLEAN Store = DbgIsDevelopmentRom(Record);
  UINT32 Result = Store ? DEBUG_RESULT_DONE : DEBUG_RESULT_NOT_DEVELOPMENT;
  const Flavour *Entry = FindFlavour(Id);
  switch (Id) {
  case DEBUG_FLAVOUR_X64_REGISTERS: {
    // Each value goes into the saved context as it arrives; the code
    // resumes with them.
    Context *C = DbgSavedContext();
    for (UINT32 I = 0; I < Entry->Count; ++I) {
      UINT64 Value;
      if (!DbgGetU64(&Value))
        return FALSE;
      if (Store)
        C->*Entry->Fields[I].Member = Value;
    }
    break;
  }
  case DEBUG_FLAVOUR_IA32_REGISTERS:
    // Read whole, changing nothing: 32-bit values cannot stand for the
    // 64-bit registers of the interrupted code.
    if (!DropBytes(FlavourBytes(*Entry)))
      return FALSE;
    Result = DEBUG_RESULT_UNSUPPORTED;
    break;
  case DEBUG_FLAVOUR_IA32_FLOATING:
  case DEBUG_FLAVOUR_X64_FLOATING:
    if (!DropBytes(DEBUG_FLOATING_STATE_SIZE))
      return FALSE;
    break;
  default:
    // No other flavour can be written: the request ends here.
    return FALSE;
  }
  if (!DbgGetEndByte())
    return FALSE;
  DbgReplyResult(Packet, Result);
  return TRUE;
}

BOOLEAN DbgResume(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT32 Ignored;
  if (!DbgGetU32(&Ignored) || !DbgGetEndByte())
    return FALSE;
  Record->PanicKind = DEBUG_PANIC_KIND_EXCEPTION;
  Record->ResumeRequested = 1;
  DbgBeginReply(Packet, 0);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgReattach(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT16 ReplyPort;
  if (!DbgGetU16(&ReplyPort) || !DbgGetEndByte())
    return FALSE;
  Record->ReplyPort = KeptPort(ReplyPort);
  DbgBeginReply(Packet, 0);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgReboot(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  if (!DbgGetEndByte())
    return FALSE;
  if (!DbgIsDevelopmentRom(Record)) {
    DbgReplyResult(Packet, DEBUG_RESULT_NOT_DEVELOPMENT);
    return TRUE;
  }
  DbgBeginReply(Packet, 0);
  DbgEndReply();
  DbgResetAfterReply(DEBUG_RESET_WARM);
  return TRUE;
}

BOOLEAN DbgReadMemory(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  return ReadMemoryRequest(Record, Packet, FALSE);
}

BOOLEAN DbgWriteMemory(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  return WriteMemoryRequest(Record, Packet, FALSE);
}

BOOLEAN DbgReadPhysical(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  return ReadMemoryRequest(Record, Packet, TRUE);
}

BOOLEAN DbgWritePhysical(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  return WriteMemoryRequest(Record, Packet, TRUE);
}

BOOLEAN DbgSetBreakpoint(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT64 Address;
  if (!DbgGetU64(&Address) || !DbgGetEndByte())
    return FALSE;
  UINT32 Slot;
  BOOLEAN Set = DbgIsDevelopmentRom(Record) && DbgFindFreeSlot(Record, &Slot) &&
                DbgPlaceBreakpoint(Record, Slot, Address, DIAG_BREAKPOINT_TYPE_EXECUTE,
                                   DIAG_BREAKPOINT_LENGTH_1);
  DbgReplyResult(Packet, Set ? DEBUG_RESULT_DONE : DEBUG_RESULT_NO_SLOT);
  return TRUE;
}

BOOLEAN DbgRemoveBreakpoint(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT64 Address;
  if (!DbgGetU64(&Address) || !DbgGetEndByte())
    return FALSE;
  UINT32 Slot;
  BOOLEAN Found = DbgIsDevelopmentRom(Record) && Address <= DEBUG_BREAKPOINT_ADDRESS_MAX &&
                  FindBreakpointSlot(Record->HardwareBreakpointSlots, Address,
                                     DIAG_BREAKPOINT_TYPE_EXECUTE, DIAG_BREAKPOINT_LENGTH_1, &Slot);
  if (Found)
    ClearBreakpointSlot(Record->HardwareBreakpointSlots, Slot);
  DbgReplyResult(Packet, Found ? DEBUG_RESULT_DONE : DEBUG_RESULT_NOT_FOUND);
  return TRUE;
}

BOOLEAN DbgVersionString(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  if (!DbgGetEndByte())
    return FALSE;
  // The text ends in its field, whatever another phase left there.
  const CHAR8 *Text = Record->FirmwareIdText;
  UINT32 Length = 0;
  while (Length < sizeof Record->FirmwareIdText - 1 && Text[Length] != '\0')
    ++Length;
  DbgBeginReply(Packet, Length + 1);
  // Escaped like any payload: a framing byte in the text must not end the
  // packet early.
  for (UINT32 I = 0; I < Length; ++I)
    DbgPutByte((UINT8)Text[I]);
  DbgPutByte(0);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgReadIoPort(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT16 Ignored, Port, Width;
  if (!DbgGetU16(&Ignored) || !DbgGetU16(&Port) || !DbgGetU16(&Width) || !DbgGetEndByte())
    return FALSE;
  // Reading a device's port can change it (a receive buffer, a status
  // that clears): only on a development ROM.
  if (!DbgIsDevelopmentRom(Record)) {
    DbgReplyResult(Packet, DEBUG_RESULT_NOT_DEVELOPMENT);
    return TRUE;
  }
  if (!IsPortWidth(Width)) {
    DbgReplyResult(Packet, DEBUG_RESULT_UNSUPPORTED);
    return TRUE;
  }
  UINT32 Value = Width == 1 ? IoRead8(Port) : Width == 2 ? IoRead16(Port) : IoRead32(Port);
  DbgBeginReply(Packet, sizeof(UINT32) + Width);
  DbgPutU32(DEBUG_RESULT_DONE);
  DbgPutValue(Value, Width);
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgWriteIoPort(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT16 Ignored, Port, Width;
  if (!DbgGetU16(&Ignored) || !DbgGetU16(&Port) || !DbgGetU16(&Width))
    return FALSE;
  if (!IsPortWidth(Width)) {
    // No value is read: the end byte follows the width.
    if (!DbgGetEndByte())
      return FALSE;
    DbgReplyResult(Packet, DEBUG_RESULT_UNSUPPORTED);
    return TRUE;
  }
  UINT64 Value;
  if (!DbgGetValue(&Value, Width) || !DbgGetEndByte())
    return FALSE;
  if (!DbgIsDevelopmentRom(Record)) {
    DbgReplyResult(Packet, DEBUG_RESULT_NOT_DEVELOPMENT);
    return TRUE;
  }
  if (Width == 1)
    IoWrite8(Port, (UINT8)Value);
  else if (Width == 2)
    IoWrite16(Port, (UINT16)Value);
  else
    IoWrite32(Port, (UINT32)Value);
  DbgReplyResult(Packet, DEBUG_RESULT_DONE);
  return TRUE;
}

BOOLEAN DbgReadMsr(DIAG_RECORD *, DEBUGLINK_PACKET *Packet) {
  UINT32 Index;
  UINT16 Ignored;
  if (!DbgGetU32(&Index) || !DbgGetU16(&Ignored) || !DbgGetEndByte())
    return FALSE;
  DbgBeginReply(Packet, sizeof(UINT32) + sizeof(UINT64));
  DbgPutU32(DEBUG_RESULT_DONE);
  // A missing MSR faults here (#GP): the recovery point ends the reply.
  DbgPutU64(AsmReadMsr64(Index));
  DbgEndReply();
  return TRUE;
}

BOOLEAN DbgWriteMsr(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT32 Index;
  UINT16 Ignored;
  UINT64 Value;
  if (!DbgGetU32(&Index) || !DbgGetU16(&Ignored) || !DbgGetU64(&Value))
    return FALSE;
  BOOLEAN Store = DbgIsDevelopmentRom(Record);
  if (Store)
    AsmWriteMsr64(Index, Value);
  if (!DbgGetEndByte())
    return FALSE;
  DbgReplyResult(Packet, Store ? DEBUG_RESULT_DONE : DEBUG_RESULT_NOT_DEVELOPMENT);
  return TRUE;
}
