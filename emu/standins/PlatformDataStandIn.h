// The platform-data stand-in: PlatformDataProtocol over the blobs the board
// file names (`PlatformData = KEY FILE`), for the chipset and platform
// drivers and their tests.
//
//   std::string Error;
//   if (!ConfigurePlatformData(Board, &Error)) ...;            // reads the files
//   InstallPlatformDataStandIn(ImageHandle, SystemTable);      // from its shim
//   PlatformDataStore().Blobs[gPcieTopologyKeyGuid] = Bytes;   // or set by a test
//
// GetSize gives a blob's length; GetData copies a blob only when it fits
// the caller's buffer (else EFI_BUFFER_TOO_SMALL, nothing copied) and says
// its length either way; an absent key is EFI_NOT_FOUND. Every call is
// logged.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PlatformData.h"
#include "emu/board/Board.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};

struct PlatformDataCall {
  bool GetData; // else GetSize
  EFI_GUID Key;
  uint64_t SizeIn;  // *Size on entry (GetData)
  uint64_t SizeOut; // *Size on return
  EFI_STATUS Status;
};

struct PlatformDataStandIn {
  PLATFORM_DATA_PROTOCOL Protocol;
  std::map<EFI_GUID, std::vector<uint8_t>, GuidLess> Blobs;
  std::vector<PlatformDataCall> Calls;
  // An injected failure of GetSize (EFI_SUCCESS: none), whatever the blobs,
  // after that many calls have succeeded.
  EFI_STATUS GetSizeFailure = EFI_SUCCESS;
  uint32_t GetSizeSuccessesLeft = 0;
  EFI_HANDLE Handle = nullptr;
};

PlatformDataStandIn &PlatformDataStore();

// The largest blob read from a file.
constexpr uint64_t kPlatformDataMaxBytes = 16ULL << 20;

// Loads the board's blobs, replacing what the store held: the board's
// default PCI patch list (PlatformPolicyStandIns.h), then the files the
// board names. FALSE, with a message naming the setting, the file and why
// ("Origin: platform data 'PATH' is a directory"), when one cannot be read.
bool ConfigurePlatformData(const Board &B, std::string *Error);
// EFI_INVALID_PARAMETER without a usable system table, EFI_ALREADY_STARTED
// the second time, else the status of the install.
EFI_STATUS EFIAPI InstallPlatformDataStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

} // namespace emu::standins
