// The SMC key I/O stand-in over the board's SMC key store.
#include "emu/standins/SmcIoStandIn.h"

#include <cstring>

#include "emu/board/BoardDevices.h"
#include "emu/standins/Internal.h"

namespace emu::standins {

namespace {

// Every call is recorded, refusals included, so a test reads the last status from Calls.back(). It
// returns Status unchanged, so each member can return what it logs.
EFI_STATUS Logged(SmcIoMember Member, uint32_t Key, uint8_t Size, EFI_STATUS Status) {
  SmcIo().Calls.push_back({Member, Key, Size, Status});
  return Status;
}

// The SMC's answer as a status: a missing key, or another failure.
EFI_STATUS Failure(uint8_t Result) {
  // Only kSmcNoSuchKey becomes EFI_NOT_FOUND. Every other non-success result of the store becomes
  // EFI_DEVICE_ERROR.
  return Result == kSmcNoSuchKey ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
}

// Sizes a caller may pass: a value is 1 to 120 bytes.
bool ValidSize(UINT8 Size) {
  return Size != 0 && Size <= SMC_KEY_VALUE_MAX;
}

// This is a linear scan. A fault applies only when both the member and the key match, so a Read
// fault on a key leaves Write and GetKeyInfo on that key untouched.
bool Injected(SmcIoMember Member, uint32_t Key) {
  for (const SmcIoFault &F : SmcIo().Faults) {
    if (F.Member == Member && F.Key == Key)
      return true;
  }
  return false;
}

// One function fills every slot that callers do not use. The call is logged with key 0 and size 0,
// since the slots' own arguments are not read.
EFI_STATUS EFIAPI Unused(SMC_IO_PROTOCOL *) {
  return Logged(SmcIoMember::Unused, 0, 0, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ReadValue(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 Size, VOID *Value) {
  // This must be the record inside SmcIo(), so a copy of the protocol is refused. Argument checks
  // come before injected faults, and injected faults come before the store, so a bad call never
  // reaches the SMC.
  if (This != &SmcIo().Protocol || !ValidSize(Size) || Value == nullptr)
    return Logged(SmcIoMember::Read, Key, Size, EFI_INVALID_PARAMETER);
  if (Injected(SmcIoMember::Read, Key))
    return Logged(SmcIoMember::Read, Key, Size, EFI_DEVICE_ERROR);
  std::vector<uint8_t> Bytes;
  uint8_t Result = SmcIo().Keys->Read(Key, &Bytes);
  if (Result != kSmcSuccess)
    return Logged(SmcIoMember::Read, Key, Size, Failure(Result));
  // The smaller of the key's length and Size is copied. A 6-byte key read with Size 4 fills 4
  // bytes; read with Size 8, it fills 6 bytes and leaves the last 2 bytes of Value as they were.
  memcpy(Value, Bytes.data(), Bytes.size() < Size ? Bytes.size() : Size);
  return Logged(SmcIoMember::Read, Key, Size, EFI_SUCCESS);
}

EFI_STATUS EFIAPI WriteValue(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 Size, VOID *Value) {
  if (This != &SmcIo().Protocol || !ValidSize(Size) || Value == nullptr)
    return Logged(SmcIoMember::Write, Key, Size, EFI_INVALID_PARAMETER);
  if (Injected(SmcIoMember::Write, Key))
    return Logged(SmcIoMember::Write, Key, Size, EFI_DEVICE_ERROR);
  SmcKeyStore &Keys = *SmcIo().Keys;
  uint8_t Result = Keys.Write(Key, (const uint8_t *)Value, Size);
  if (Result == kSmcBadArgument) {
    // The SMC refuses a read-only key and a wrong length alike; the
    // caller learns which.
    const SmcKeyValue *Existing = Keys.Find(Key);
    EFI_STATUS Status = Existing == nullptr              ? EFI_DEVICE_ERROR
                        : !Existing->Writable            ? EFI_ACCESS_DENIED
                        : Existing->Value.size() != Size ? EFI_BAD_BUFFER_SIZE
                                                         : EFI_DEVICE_ERROR;
    return Logged(SmcIoMember::Write, Key, Size, Status);
  }
  // Only kSmcBadArgument is split up. Any other failure maps the same way it does for a read.
  return Logged(SmcIoMember::Write, Key, Size,
                Result == kSmcSuccess ? EFI_SUCCESS : Failure(Result));
}

EFI_STATUS EFIAPI GetKeyInfo(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 *Size, UINT32 *Type,
                             UINT8 *Attributes) {
  // Size is an output here, so failures log a size of 0. Success logs the length that was
  // returned.
  if (This != &SmcIo().Protocol || Size == nullptr || Type == nullptr || Attributes == nullptr)
    return Logged(SmcIoMember::Info, Key, 0, EFI_INVALID_PARAMETER);
  if (Injected(SmcIoMember::Info, Key))
    return Logged(SmcIoMember::Info, Key, 0, EFI_DEVICE_ERROR);
  SmcKeyValue Info;
  uint8_t Result = SmcIo().Keys->Info(Key, &Info);
  if (Result != kSmcSuccess)
    return Logged(SmcIoMember::Info, Key, 0, Failure(Result));
  *Size = (UINT8)Info.Value.size();
  *Type = Info.Type;
  *Attributes = Info.Attribute;
  return Logged(SmcIoMember::Info, Key, *Size, EFI_SUCCESS);
}

} // namespace

// The state is created on the first call, and the protocol record is filled there. This means
// every slot points into this file before any install, and tests can call the members without
// installing.
SmcIoStandIn &SmcIo() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static SmcIoStandIn *State = [] {
    auto *S = new SmcIoStandIn;
    S->Protocol = {Unused, ReadValue, WriteValue, Unused, Unused, Unused, GetKeyInfo};
    return S;
  }();
  return *State;
}

EFI_STATUS EFIAPI InstallSmcIoStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  SmcIoStandIn &S = SmcIo();
  // A store that a test bound earlier is kept. The board's store is taken only when none is bound
  // and board devices exist.
  if (S.Keys == nullptr && BoardDevicesInstalled())
    S.Keys = InstalledBoardDevices().SmcKeys.get();
  // The system table is checked only when there is no key store. With a store bound, a null table
  // goes on to InstallOnce.
  if (S.Keys == nullptr)
    return SystemTable == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_READY;
  return internal::InstallOnce(SystemTable, &S.Handle, &gSmcIoProtocolGuid, &S.Protocol);
}

} // namespace emu::standins
