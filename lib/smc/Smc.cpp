// SMC key access: the memory-mapped mailbox when it answers, the legacy
// command and data ports otherwise.
#include "lib/hal/Hal.h"
#include "lib/smc/SmcInternal.h"

namespace {

UINT8 MailboxRead8(UINT64 Base, UINT64 Offset) {
  return MmioRead8((UINTN)(Base + Offset));
}

void MailboxWrite8(UINT64 Base, UINT64 Offset, UINT8 Value) {
  MmioWrite8((UINTN)(Base + Offset), Value);
}

UINT8 MailboxStatus(UINT64 Base) {
  return MailboxRead8(Base, SMC_MAILBOX_STATUS);
}

void MailboxWriteKey(UINT64 Base, SmcKey Key) {
  for (UINT32 I = 0; I < 4; ++I)
    MailboxWrite8(Base, SMC_MAILBOX_KEY + I, (UINT8)(Key >> (24 - 8 * I)));
}

// Looks at the status until Done says so, SMC_MAILBOX_TRIES times after the
// first look, one SmcStall100us before each.
template <class Predicate> EFI_STATUS MailboxWaitFor(UINT64 Base, Predicate Done) {
  // The first look costs no stall, so a mailbox already in the wanted state returns at once. A
  // status that never comes costs 1 + 1000 looks and 1000 stalls, about 100 ms.
  if (Done(MailboxStatus(Base)))
    return EFI_SUCCESS;
  for (UINT32 Try = 0; Try < SMC_MAILBOX_TRIES; ++Try) {
    SmcStall100us();
    if (Done(MailboxStatus(Base)))
      return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

BOOLEAN IsIdle(UINT8 Status) {
  return Status <= SMC_STATUS_IDLE_MAX;
}

BOOLEAN IsDone(UINT8 Status) {
  return (Status & SMC_STATUS_DONE) != 0;
}

// Passed as the Value to SmcPortWait with SMC_PORT_BUSY as the mask, so the wait ends when the
// busy bit is clear.
constexpr UINT8 kNotBusy = 0;

} // namespace

// ---- Mailbox ---------------------------------------------------------------------

UINT64 SmcMailboxBase(void) {
  // Read on every call: the flash decides, not a cached copy.
  return MmioRead8((UINTN)SMC_MAILBOX_SELECTOR_ADDRESS) == SMC_MAILBOX_SELECT_ALTERNATE
             ? SMC_MAILBOX_BASE_ALTERNATE
             : SMC_MAILBOX_BASE_DEFAULT;
}

EFI_STATUS SmcMailboxWaitIdle(UINT64 Base) {
  return MailboxWaitFor(Base, IsIdle);
}

EFI_STATUS SmcMailboxWaitDone(UINT64 Base) {
  return MailboxWaitFor(Base, IsDone);
}

// Worst case on a stuck mailbox: the idle wait runs out, the abort is written, then the done wait
// runs out too, about 200 ms in all. If the abort finishes, the result is collected and idle is
// awaited a second time.
EFI_STATUS SmcMailboxPrepare(UINT64 Base) {
  if (SmcMailboxWaitIdle(Base) == EFI_SUCCESS)
    return EFI_SUCCESS;
  // A hung mailbox is aborted; one that has merely finished a command
  // nobody collected is handed back by reading its result.
  if (MailboxStatus(Base) >= SMC_STATUS_STUCK) {
    MailboxWrite8(Base, SMC_MAILBOX_COMMAND, SMC_COMMAND_ABORT);
    if (!IsDone(MailboxStatus(Base)) && SmcMailboxWaitDone(Base) != EFI_SUCCESS)
      return EFI_TIMEOUT;
  }
  if (IsDone(MailboxStatus(Base)))
    (void)MailboxRead8(Base, SMC_MAILBOX_COMMAND);
  return SmcMailboxWaitIdle(Base);
}

// Steps in order: prepare, key, 0 to the reserved register, then the command last. Then wait for
// done and read the result code from the command register. A nonzero code such as 0x84 comes back
// as SMC_READ_REFUSED | 0x84.
UINT64 SmcMailboxReadKey(UINT64 Base, SmcKey Key, UINT8 *Length, void *Buffer) {
  if (SmcMailboxPrepare(Base) != EFI_SUCCESS)
    return SMC_READ_TIMEOUT;
  MailboxWriteKey(Base, Key);
  MailboxWrite8(Base, SMC_MAILBOX_RESERVED, 0);
  MailboxWrite8(Base, SMC_MAILBOX_COMMAND, SMC_COMMAND_READ);
  if (SmcMailboxWaitDone(Base) != EFI_SUCCESS)
    return SMC_READ_TIMEOUT;
  UINT8 Result = MailboxRead8(Base, SMC_MAILBOX_COMMAND);
  if (Result != 0)
    return SMC_READ_REFUSED | Result;
  // Taken before *Length is overwritten with the key's own length, which is also left set when the
  // length check fails.
  UINT8 Room = *Length;
  UINT8 KeyLength = MailboxRead8(Base, SMC_MAILBOX_LENGTH);
  *Length = KeyLength;
  // The length comes from the SMC: the copy below is bounded by it and by
  // the caller's room, never by one alone.
  if (KeyLength == 0 || KeyLength > SMC_KEY_VALUE_MAX)
    return SMC_READ_BAD_LENGTH;
  // A 32-byte key read with room for 2 copies 2 bytes and reports 32 in *Length.
  UINT8 Count = KeyLength < Room ? KeyLength : Room;
  for (UINT8 I = 0; I < Count; ++I)
    ((UINT8 *)Buffer)[I] = MailboxRead8(Base, SMC_MAILBOX_DATA + I);
  return 0;
}

// Any probe failure counts as no mailbox, whether a time-out, a refusal or a bad length. Because
// every key function probes first, a mailbox call issues two commands: the LDKN read and its own.
BOOLEAN SmcMailboxPresent(UINT64 Base) {
  if (MailboxStatus(Base) == SMC_STATUS_ABSENT)
    return FALSE;
  // A mailbox of the first generation (LDKN 1 or less) is not used.
  UINT8 Generation = 0;
  UINT8 Length = sizeof Generation;
  return SmcMailboxReadKey(Base, SMC_KEY_LDKN, &Length, &Generation) == 0 && Generation > 1;
}

// ---- Legacy ports ------------------------------------------------------------------

BOOLEAN SmcPortWait(UINT8 Mask, UINT8 Value) {
  // Polls the status port up to 1000 times, 100 µs apart on the PM timer. It returns TRUE at the
  // first match, so a condition that never holds costs about 100 ms.
  for (UINT32 Poll = 0; Poll < SMC_PORT_POLLS; ++Poll) {
    if ((IoRead8(SMC_PORT_COMMAND) & Mask) == Value)
      return TRUE;
    PmTimerStall(SMC_PORT_POLL_US);
  }
  return FALSE;
}

// The busy bit going set after the write is taken as the SMC's acknowledgement of the command.
BOOLEAN SmcPortCommand(UINT8 Command) {
  if (!SmcPortWait(SMC_PORT_INPUT_FULL, 0))
    return FALSE;
  IoWrite8(SMC_PORT_COMMAND, Command);
  return SmcPortWait(SMC_PORT_BUSY, SMC_PORT_BUSY);
}

// Each byte waits for the input buffer to drain, because all four go through the one data port.
BOOLEAN SmcPortWriteKey(SmcKey Key) {
  for (UINT32 I = 0; I < 4; ++I) {
    if (!SmcPortWait(SMC_PORT_INPUT_FULL, 0))
      return FALSE;
    IoWrite8(SMC_PORT_DATA, (UINT8)(Key >> (24 - 8 * I)));
  }
  return TRUE;
}

// A byte is taken only while the SMC is busy and has data ready. The trailing busy wait keeps the
// next read in step.
BOOLEAN SmcPortReadByte(UINT8 *Byte) {
  if (!SmcPortWait(SMC_PORT_BUSY, SMC_PORT_BUSY) ||
      !SmcPortWait(SMC_PORT_DATA_READY, SMC_PORT_DATA_READY))
    return FALSE;
  *Byte = IoRead8(SMC_PORT_DATA);
  return SmcPortWait(SMC_PORT_BUSY, SMC_PORT_BUSY);
}

// ---- The key functions ------------------------------------------------------------

BOOLEAN SmcReadKey(SmcKey Key, UINT8 Size, void *Buffer) {
  // Nowhere to put the value: refused before either path touches the SMC.
  if (Buffer == nullptr && Size != 0)
    return FALSE;
  UINT64 Base = SmcMailboxBase();
  if (SmcMailboxPresent(Base)) {
    UINT8 Length = Size;
    // Only a result of 0 counts; the cut to Size happens inside SmcMailboxReadKey.
    return SmcMailboxReadKey(Base, Key, &Length, Buffer) == 0;
  }
  if (!SmcPortWait(SMC_PORT_BUSY, kNotBusy) || !SmcPortCommand(SMC_COMMAND_READ) ||
      !SmcPortWriteKey(Key) || !SmcPortWait(SMC_PORT_INPUT_FULL, 0))
    return FALSE;
  // The requested Size goes to the SMC as the length. Exactly that many bytes are then read back.
  IoWrite8(SMC_PORT_DATA, Size);
  for (UINT8 I = 0; I < Size; ++I) {
    if (!SmcPortReadByte(&((UINT8 *)Buffer)[I]))
      return FALSE;
  }
  // The SMC going idle afterwards is not part of the answer.
  (void)SmcPortWait(SMC_PORT_BUSY, kNotBusy);
  return TRUE;
}

BOOLEAN SmcWriteKey(SmcKey Key, UINT8 Size, const void *Data) {
  // Refused alike on both paths, before any port or register is touched.
  if (Size == 0 || Size > SMC_KEY_VALUE_MAX || Data == nullptr)
    return FALSE;
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT64 Base = SmcMailboxBase();
  // Data, key, reserved byte and length are all written before the command register, so the
  // command is issued last.
  if (SmcMailboxPresent(Base)) {
    if (SmcMailboxPrepare(Base) != EFI_SUCCESS)
      return FALSE;
    for (UINT8 I = 0; I < Size; ++I)
      MailboxWrite8(Base, SMC_MAILBOX_DATA + I, Bytes[I]);
    MailboxWriteKey(Base, Key);
    MailboxWrite8(Base, SMC_MAILBOX_RESERVED, 0);
    MailboxWrite8(Base, SMC_MAILBOX_LENGTH, Size);
    MailboxWrite8(Base, SMC_MAILBOX_COMMAND, SMC_COMMAND_WRITE);
    if (SmcMailboxWaitDone(Base) != EFI_SUCCESS)
      return FALSE;
    // The SMC's result code; a refused write, such as one to a read-only key, gives FALSE here.
    return MailboxRead8(Base, SMC_MAILBOX_COMMAND) == 0;
  }
  // No result code is read back on the legacy path. A write the SMC drops still returns TRUE once
  // every byte was taken.
  if (!SmcPortWait(SMC_PORT_BUSY, kNotBusy) || !SmcPortCommand(SMC_COMMAND_WRITE) ||
      !SmcPortWait(SMC_PORT_BUSY, SMC_PORT_BUSY) || !SmcPortWriteKey(Key) ||
      !SmcPortWait(SMC_PORT_INPUT_FULL, 0))
    return FALSE;
  IoWrite8(SMC_PORT_DATA, Size);
  for (UINT8 I = 0; I < Size; ++I) {
    if (!SmcPortWait(SMC_PORT_INPUT_FULL, 0))
      return FALSE;
    IoWrite8(SMC_PORT_DATA, Bytes[I]);
  }
  (void)SmcPortWait(SMC_PORT_BUSY, kNotBusy);
  return TRUE;
}

BOOLEAN SmcGetKeyInfo(SmcKey Key, UINT8 *Length, UINT32 *Type, UINT8 *Attribute) {
  if (Length == nullptr || Type == nullptr || Attribute == nullptr)
    return FALSE;
  UINT64 Base = SmcMailboxBase();
  if (SmcMailboxPresent(Base)) {
    if (SmcMailboxPrepare(Base) != EFI_SUCCESS)
      return FALSE;
    MailboxWriteKey(Base, Key);
    MailboxWrite8(Base, SMC_MAILBOX_COMMAND, SMC_COMMAND_INFO);
    if (SmcMailboxWaitDone(Base) != EFI_SUCCESS || MailboxRead8(Base, SMC_MAILBOX_COMMAND) != 0)
      return FALSE;
    // Type bytes are shifted in first to most significant, so 'c','h','8','*' gives
    // SMC_KEY('c','h','8','*').
    UINT32 T = 0;
    for (UINT32 I = 0; I < 4; ++I)
      T = T << 8 | MailboxRead8(Base, SMC_MAILBOX_DATA + SMC_INFO_TYPE + I);
    *Type = T;
    *Length = MailboxRead8(Base, SMC_MAILBOX_DATA + SMC_INFO_LENGTH);
    *Attribute = MailboxRead8(Base, SMC_MAILBOX_DATA + SMC_INFO_ATTRIBUTE);
    return TRUE;
  }
  if (!SmcPortWait(SMC_PORT_BUSY, kNotBusy) || !SmcPortCommand(SMC_COMMAND_INFO) ||
      !SmcPortWriteKey(Key))
    return FALSE;
  // On the legacy path the SMC sends the length first, then the four type bytes, then the
  // attribute. The outputs are written only after all six bytes arrive, so a failure leaves the
  // caller's values unchanged.
  UINT8 L, A, TypeByte;
  UINT32 T = 0;
  if (!SmcPortReadByte(&L))
    return FALSE;
  for (UINT32 I = 0; I < 4; ++I) {
    if (!SmcPortReadByte(&TypeByte))
      return FALSE;
    T = T << 8 | TypeByte;
  }
  if (!SmcPortReadByte(&A))
    return FALSE;
  (void)SmcPortWait(SMC_PORT_BUSY, kNotBusy);
  *Length = L;
  *Type = T;
  *Attribute = A;
  return TRUE;
}
