// The debug stub's text commands (request 31): a 90-byte command word with
// its arguments in, a 90-byte answer out ("OK!" or "NO!" and data, the
// rest zero). Boot log, SMC keys, CPUID, stub and ROM information, the
// interrupted code's position, watchpoints, the reset for the next boot,
// and the debug feature flags and memory options.
#include "core/diag/Breakpoints.h"
#include "core/diag/DebugRequestHandlers.h"
#include "core/diag/DebugStub.h"
#include "hw/CmosRtcRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/smc/Smc.h"
#include "lib/support/Memory.h"

namespace {

// An SMC value fits the answer behind "OK!" and its length byte.
constexpr UINT8 kSmcValueMax = DEBUG_TEXT_COMMAND_SIZE - 4;

// "watchpoint!" flags: remove, the DR7 type, the DR7 length code.
constexpr UINT8 kWatchRemove = 0x80;
constexpr UINT32 kWatchTypeShift = 4, kWatchTypeMask = 7, kWatchLengthMask = 0xF;
constexpr UINT32 kDr7CodeMax = 3;

// "reset!": the letter for the next boot goes into CMOS 0xAC through the
// upper bank's ports; the reset itself happens at the host's disconnect.
constexpr UINT8 kCmosResetLetter = 0xAC;

// The bytes of CMOS that the checksum covers and where it is kept; they
// are not to be touched while the clock updates (RTC_A_UIP).
constexpr UINT8 kChecksumFirst = 0x40, kChecksumHigh = 0x58, kChecksumLow = 0x59;
constexpr UINT16 kChecksumFeedback = 0x2001;
constexpr UINT32 kChecksumShifts = 7;
// An update keeps the flag set for about 2 ms at most; a clock that never
// clears it is waited for no longer than this.
constexpr UINT32 kRtcPollUs = 10, kRtcPolls = 1000;

// The answer being built: "OK!" or "NO!" in bytes 0-2, data from byte 3.
class Answer {
public:
  explicit Answer(UINT8 *Bytes) : Bytes_(Bytes) {}
  void Ok() { Mark("OK!"); }
  void No() { Mark("NO!"); }
  void U8(UINT8 Value) { Put(Value, 1); }
  void U16(UINT16 Value) { Put(Value, 2); }
  void U32(UINT32 Value) { Put(Value, 4); }
  void U64(UINT64 Value) { Put(Value, 8); }

private:
  void Mark(const CHAR8 *Text) {
    CopyMem(Bytes_, Text, 3);
    At_ = 3;
  }
  // Every command's data fits the answer; a write past it is dropped.
  void Put(UINT64 Value, UINT32 Size) {
    for (UINT32 I = 0; I < Size && At_ < DEBUG_TEXT_COMMAND_SIZE; ++I)
      Bytes_[At_++] = (UINT8)(Value >> (8 * I));
  }
  UINT8 *Bytes_;
  UINT32 At_ = 0;
};

// Little-endian arguments at fixed places of the 90-byte command.
UINT32 ArgU32(const UINT8 *Command, UINT32 At) {
  return ReadUnaligned32(Command + At);
}
UINT64 ArgU64(const UINT8 *Command, UINT32 At) {
  return ReadUnaligned64(Command + At);
}

using CommandFunction = void (*)(DIAG_RECORD *Record, const UINT8 *Command, Answer &A);

// ---- Commands ----------------------------------------------------------------------

void BootLog(DIAG_RECORD *Record, const UINT8 *, Answer &A) {
  BOOLEAN Region = Record->PanicRegionPointer != 0;
  A.Ok();
  A.U64(Region ? (UINT64)(UINTN)gPanicRegion.Ring : (UINT64)(UINTN)Record->EarlyRing);
  A.U32(Region ? PANIC_REGION_RING_SIZE : DIAG_EARLY_RING_SIZE);
  A.U32(Record->BootLogWriteIndex);
}

// The key: payload bytes 11-14, little-endian (its first character last).
constexpr UINT32 kSmcKeyArgument = 11;

void SmcKeyInfo(DIAG_RECORD *, const UINT8 *Command, Answer &A) {
  UINT8 Length, Attribute;
  UINT32 Type;
  if (!SmcGetKeyInfo(ArgU32(Command, kSmcKeyArgument), &Length, &Type, &Attribute)) {
    A.No();
    return;
  }
  A.Ok();
  A.U32(Type);
  A.U8(Length);
  A.U8(Attribute);
}

void SmcKeyRead(DIAG_RECORD *, const UINT8 *Command, Answer &A) {
  SmcKey Key = ArgU32(Command, kSmcKeyArgument);
  UINT8 Length, Attribute, Value[kSmcValueMax];
  UINT32 Type;
  if (!SmcGetKeyInfo(Key, &Length, &Type, &Attribute) || Length > kSmcValueMax ||
      !SmcReadKey(Key, Length, Value)) {
    A.No();
    return;
  }
  A.Ok();
  A.U8(Length);
  for (UINT8 I = 0; I < Length; ++I)
    A.U8(Value[I]);
}

void Cpuid(DIAG_RECORD *, const UINT8 *Command, Answer &A) {
  UINT32 Leaf = ArgU32(Command, 6);
  UINT32 Eax, Ebx, Ecx, Edx;
  AsmCpuidEx(Leaf, Leaf, &Eax, &Ebx, &Ecx, &Edx);
  A.Ok();
  A.U32(Eax);
  A.U32(Ebx);
  A.U32(Ecx);
  A.U32(Edx);
}

// The saved context's address and its control and descriptor-table
// registers. "IA32" gives the same x64 values cut to 32 bits (a base as
// UINT32, a limit as UINT16): this stub keeps no IA32 record.
void StubInfo(DIAG_RECORD *, const UINT8 *Command, Answer &A) {
  const EFI_SYSTEM_CONTEXT_X64 *C = DbgSavedContext();
  UINT32 Address = (UINT32)(UINTN)C;
  const UINT8 *Selector = Command + 9;
  if (CompareMem(Selector, "X64", 3) == 0) {
    A.Ok();
    A.U64(Address);
    A.U64(C->Cr0);
    A.U64(C->Cr1);
    A.U64(C->Cr3);
    A.U64(C->Cr4);
    A.U64(C->Cr8);
    A.U16((UINT16)C->Ds);
    A.U16((UINT16)C->Es);
    A.U16((UINT16)C->Ss);
    A.U64(C->Idtr[1]);
    A.U16((UINT16)C->Idtr[0]);
    A.U64(C->Gdtr[1]);
    A.U16((UINT16)C->Gdtr[0]);
  } else if (CompareMem(Selector, "IA32", 4) == 0) {
    A.Ok();
    A.U32(Address);
    A.U32((UINT32)C->Cr0);
    A.U32((UINT32)C->Cr1);
    A.U32((UINT32)C->Cr3);
    A.U32((UINT32)C->Cr4);
    A.U32((UINT32)C->Idtr[1]);
    A.U16((UINT16)C->Idtr[0]);
    A.U32((UINT32)C->Gdtr[1]);
    A.U16((UINT16)C->Gdtr[0]);
  } else {
    A.No();
  }
}

// Flags (bit 7 remove, bits 4-6 the DR7 type, bits 0-3 the DR7 length
// code), then the address. Only codes DR7 has are taken, and an execution
// breakpoint only with length code 0, as the processor requires.
void Watchpoint(DIAG_RECORD *Record, const UINT8 *Command, Answer &A) {
  UINT8 Flags = Command[11];
  UINT64 Address = ArgU64(Command, 12);
  UINT32 Type = (Flags >> kWatchTypeShift) & kWatchTypeMask;
  UINT32 LengthCode = Flags & kWatchLengthMask;
  if (!DbgIsDevelopmentRom(Record) || Type > kDr7CodeMax || LengthCode > kDr7CodeMax ||
      (Type == DIAG_BREAKPOINT_TYPE_EXECUTE && LengthCode != DIAG_BREAKPOINT_LENGTH_1)) {
    A.No();
    return;
  }
  UINT32 Slot;
  if ((Flags & kWatchRemove) != 0) {
    if (Address > DEBUG_BREAKPOINT_ADDRESS_MAX ||
        !FindBreakpointSlot(Record->HardwareBreakpointSlots, Address, Type, LengthCode, &Slot)) {
      A.No();
      return;
    }
    ClearBreakpointSlot(Record->HardwareBreakpointSlots, Slot);
    A.Ok();
    return;
  }
  // A slot that refuses (a data watch offered a software slot, an address
  // above 4 GiB) is a refusal, not a watch.
  if (!DbgFindFreeSlot(Record, &Slot) ||
      !DbgPlaceBreakpoint(Record, Slot, Address, Type, LengthCode)) {
    A.No();
    return;
  }
  A.Ok();
}

// The ROM-info text in flash; its length is counted only as far as the
// text may reach.
void RomInfo(DIAG_RECORD *, const UINT8 *, Answer &A) {
  UINT64 Text = 0;
  UINT32 Length = 0;
  if (MmioRead64(ROM_INFO_BLOCK_ADDRESS) == ROM_INFO_SIGNATURE_0 &&
      MmioRead64(ROM_INFO_BLOCK_ADDRESS + 8) == ROM_INFO_SIGNATURE_1) {
    Text = ROM_INFO_TEXT_ADDRESS;
    while (Text + Length < ROM_INFO_TEXT_END && MmioRead8(Text + Length) != 0)
      ++Length;
  }
  A.Ok();
  A.U64(Text);
  A.U32(Length);
  A.U8(0);
}

// Only the processor that took the exception is known.
void ApplicationProcessor(DIAG_RECORD *, const UINT8 *Command, Answer &A) {
  if (ArgU32(Command, 3) != 0) {
    A.No();
    return;
  }
  const EFI_SYSTEM_CONTEXT_X64 *C = DbgSavedContext();
  A.Ok();
  A.U64(C->Rip);
  A.U64(C->Rbp);
}

void WaitRtcIdle(void) {
  for (UINT32 Poll = 0; Poll < kRtcPolls; ++Poll) {
    IoWrite8(CMOS_INDEX, RTC_REGISTER_A);
    if ((IoRead8(CMOS_DATA) & RTC_A_UIP) == 0)
      return;
    PmTimerStall(kRtcPollUs);
  }
}

void Reset(DIAG_RECORD *Record, const UINT8 *Command, Answer &A) {
  UINT8 Letter = Command[6];
  if (!DbgIsDevelopmentRom(Record)) {
    A.No();
    return;
  }
  switch (Letter) {
  case 'd':
  case 'o':
  case 'p':
  case 'r':
    WaitRtcIdle();
    IoWrite8(CMOS_HIGH_INDEX, kCmosResetLetter);
    IoWrite8(CMOS_HIGH_DATA, Letter);
    UpdateCmosChecksum();
    Record->PendingResetType = DEBUG_RESET_WARM;
    break;
  case 'h':
    Record->PendingResetType = DEBUG_RESET_COLD;
    break;
  default:
    A.No();
    return;
  }
  A.Ok();
}

void FeatureFlags(DIAG_RECORD *Record, const UINT8 *Command, Answer &A) {
  UINT8 Access = Command[4];
  if (Access == 'W' && DbgIsDevelopmentRom(Record))
    Record->DebugFeatureFlags = ArgU32(Command, 5);
  else if (Access != 'R') {
    A.No();
    return;
  }
  A.Ok();
  A.U32(Record->DebugFeatureFlags);
}

void MemOptions(DIAG_RECORD *Record, const UINT8 *Command, Answer &A) {
  UINT8 Access = Command[4];
  if (Access == 'W' && DbgIsDevelopmentRom(Record))
    Record->MemOptions = (UINT16)(Command[5] | Command[6] << 8);
  else if (Access != 'R') {
    A.No();
    return;
  }
  A.Ok();
  A.U8((UINT8)Record->MemOptions);
  A.U8((UINT8)(Record->MemOptions >> 8));
}

struct TextCommand {
  const CHAR8 *Word;
  CommandFunction Run;
};

// In the order they are recognised: a word is compared over its own
// length, so the first that begins the command wins.
constexpr TextCommand kCommands[] = {
    {"bootlog!", BootLog},  {"smckeyinfo!", SmcKeyInfo},   {"smckeyread!", SmcKeyRead},
    {"cpuid!", Cpuid},      {"stubinfo!", StubInfo},       {"watchpoint!", Watchpoint},
    {"rominfo!", RomInfo},  {"AP!", ApplicationProcessor}, {"reset!", Reset},
    {"dff!", FeatureFlags}, {"mem!", MemOptions},
};

UINT32 WordLength(const CHAR8 *Word) {
  UINT32 N = 0;
  while (Word[N] != '\0')
    ++N;
  return N;
}

} // namespace

void UpdateCmosChecksum(void) {
  UINT16 Sum = 0;
  for (UINT32 Index = kChecksumFirst; Index <= 0xFF; ++Index) {
    UINT8 Value = 0;
    if (Index != kChecksumHigh && Index != kChecksumLow) {
      WaitRtcIdle();
      BOOLEAN High = Index >= CMOS_HIGH_BANK;
      IoWrite8(High ? CMOS_HIGH_INDEX : CMOS_INDEX, (UINT8)Index);
      Value = IoRead8(High ? CMOS_HIGH_DATA : CMOS_DATA);
    }
    Sum ^= Value;
    for (UINT32 Shift = 0; Shift < kChecksumShifts; ++Shift) {
      BOOLEAN Out = (Sum & 1) != 0;
      Sum = (UINT16)(Sum >> 1);
      if (Out)
        Sum ^= kChecksumFeedback;
    }
  }
  WaitRtcIdle();
  IoWrite8(CMOS_INDEX, kChecksumHigh);
  IoWrite8(CMOS_DATA, (UINT8)(Sum >> 8));
  WaitRtcIdle();
  IoWrite8(CMOS_INDEX, kChecksumLow);
  IoWrite8(CMOS_DATA, (UINT8)Sum);
}

BOOLEAN DbgTextCommand(DIAG_RECORD *Record, DEBUGLINK_PACKET *Packet) {
  UINT8 Command[DEBUG_TEXT_COMMAND_SIZE];
  for (UINT8 &Byte : Command) {
    if (!DbgGetByte(&Byte))
      return FALSE;
  }
  // Any text command between "reset!" and the disconnect calls the reset
  // off.
  Record->PendingResetType = 0;
  UINT8 Bytes[DEBUG_TEXT_COMMAND_SIZE] = {};
  Answer A(Bytes);
  for (const TextCommand &C : kCommands) {
    if (CompareMem(Command, C.Word, WordLength(C.Word)) == 0) {
      C.Run(Record, Command, A);
      break;
    }
  }
  if (!DbgGetEndByte())
    return FALSE;
  DbgBeginReply(Packet, sizeof Bytes);
  for (UINT8 Byte : Bytes)
    DbgPutByte(Byte);
  DbgEndReply();
  return TRUE;
}
