// The SMC key I/O stand-in: SmcIoProtocol over the board's SMC key store,
// the same keys lib/smc reaches through the SMC's mailbox and ports, for
// the network, recovery and platform drivers and their tests.
//
//   InstallSmcIoStandIn(ImageHandle, SystemTable);   // from its shim
//   InstalledBoardDevices().SmcKeys->FailKey(SmcKeyName("RMAC"), 0x86); // an SMC fault
//   ... the driver reads RMAC: EFI_DEVICE_ERROR ...
//   EXPECT_EQ(SmcIo().Calls.back().Status, EFI_DEVICE_ERROR);
//
// ReadValue, WriteValue and GetKeyInfo (the members callers use) answer:
// EFI_NOT_FOUND for a key the SMC lacks, EFI_ACCESS_DENIED for a write to a
// read-only key, EFI_BAD_BUFFER_SIZE for a write of another length than
// the key's, EFI_INVALID_PARAMETER for a size of 0 or above 120 or a
// missing pointer, EFI_DEVICE_ERROR for any other failure of the SMC. A read
// stores min(Size, length) bytes. The other slots answer EFI_UNSUPPORTED.
// Every call is logged.
#pragma once
#include <cstdint>
#include <vector>

#include "SmcIo.h"
#include "emu/devices/SmcKeyStore.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

enum class SmcIoMember { Read, Write, Info, Unused };

struct SmcIoCall {
  SmcIoMember Member;
  uint32_t Key;
  uint8_t Size; // as passed (Read, Write); the length returned (Info)
  EFI_STATUS Status;
};

// An injected failure: a call of Member on Key answers EFI_DEVICE_ERROR
// without reaching the SMC. (Faults of the SMC itself, which every way in
// sees: SmcKeyStore::FailKey.)
struct SmcIoFault {
  SmcIoMember Member;
  uint32_t Key;
};

struct SmcIoStandIn {
  SMC_IO_PROTOCOL Protocol;
  // The keys: the board's store unless a test binds another.
  SmcKeyStore *Keys = nullptr;
  std::vector<SmcIoFault> Faults;
  std::vector<SmcIoCall> Calls;
  EFI_HANDLE Handle = nullptr;
};

SmcIoStandIn &SmcIo();

// EFI_INVALID_PARAMETER without a usable system table, EFI_NOT_READY when
// there is no key store (no board devices and none bound),
// EFI_ALREADY_STARTED the second time, else the status of the install.
EFI_STATUS EFIAPI InstallSmcIoStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

} // namespace emu::standins
