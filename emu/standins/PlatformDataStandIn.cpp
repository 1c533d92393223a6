// The platform-data stand-in: blobs by key GUID.
#include "emu/standins/PlatformDataStandIn.h"

#include <cstring>

#include "emu/machine/HostFile.h"
#include "emu/standins/Internal.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformPolicyStandIns.h"

namespace emu::standins {

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return memcmp(&A, &B, sizeof A) < 0;
}

namespace {

void Log(bool GetData, const EFI_GUID *Key, uint64_t SizeIn, uint64_t SizeOut, EFI_STATUS Status) {
  PlatformDataStore().Calls.push_back(
      {GetData, Key != nullptr ? *Key : EFI_GUID{}, SizeIn, SizeOut, Status});
}

const std::vector<uint8_t> *Find(const EFI_GUID *Key) {
  auto &Blobs = PlatformDataStore().Blobs;
  auto It = Blobs.find(*Key);
  return It == Blobs.end() ? nullptr : &It->second;
}

EFI_STATUS EFIAPI Unused(PLATFORM_DATA_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetData(PLATFORM_DATA_PROTOCOL *This, const EFI_GUID *Key, VOID *Buffer,
                          UINTN *Size) {
  if (This != &PlatformDataStore().Protocol || Key == nullptr || Size == nullptr) {
    Log(true, Key, 0, 0, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  UINTN Accepts = *Size;
  const std::vector<uint8_t> *Blob = Find(Key);
  EFI_STATUS Status;
  if (Blob == nullptr) {
    Status = EFI_NOT_FOUND;
  } else if (Blob->size() > Accepts) {
    // Never more than the caller accepts: a longer blob is not copied at all.
    *Size = Blob->size();
    Status = EFI_BUFFER_TOO_SMALL;
  } else if (Buffer == nullptr && !Blob->empty()) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    if (!Blob->empty())
      memcpy(Buffer, Blob->data(), Blob->size());
    *Size = Blob->size();
    Status = EFI_SUCCESS;
  }
  Log(true, Key, Accepts, *Size, Status);
  return Status;
}

EFI_STATUS EFIAPI GetSize(PLATFORM_DATA_PROTOCOL *This, const EFI_GUID *Key, UINTN *Size) {
  EFI_STATUS Status;
  UINTN In = Size != nullptr ? *Size : 0;
  if (This != &PlatformDataStore().Protocol || Key == nullptr || Size == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (EFI_ERROR(PlatformDataStore().GetSizeFailure) &&
             PlatformDataStore().GetSizeSuccessesLeft-- == 0) {
    ++PlatformDataStore().GetSizeSuccessesLeft;
    Status = PlatformDataStore().GetSizeFailure;
  } else if (const std::vector<uint8_t> *Blob = Find(Key)) {
    *Size = Blob->size();
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_NOT_FOUND;
  }
  Log(false, Key, In, Size != nullptr ? *Size : 0, Status);
  return Status;
}

} // namespace

PlatformDataStandIn &PlatformDataStore() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static PlatformDataStandIn *State = [] {
    auto *S = new PlatformDataStandIn;
    S->Protocol = {Unused, GetData, GetSize};
    return S;
  }();
  return *State;
}

bool ConfigurePlatformData(const Board &B, std::string *Error) {
  // A blob is a small table the platform's drivers read; the bound keeps a
  // wrong path (a device, a huge file) from filling memory.
  static const InputFileRule kRule = {"platform data", kPlatformDataMaxBytes, true};
  std::map<EFI_GUID, std::vector<uint8_t>, GuidLess> Blobs;
  // What the board holds unless its file names another blob.
  Blobs[gPciConfigPatchListKeyGuid] = DefaultPciPatchList(B);
  for (auto &[Key, Blob] : DefaultPlatformBootBlobs(B))
    Blobs[Key] = Blob;
  for (size_t I = 0; I < B.PlatformData.size(); ++I) {
    const auto &[Key, Path] = B.PlatformData[I];
    std::vector<uint8_t> Bytes;
    std::string Why;
    if (!ReadInputFile(Path, kRule, &Bytes, &Why)) {
      *Error = B.OriginOf(kKeyPlatformData, I) + ": " + Why;
      return false;
    }
    Blobs[Key] = std::move(Bytes); // a later line for the same key wins
  }
  PlatformDataStore().Blobs = std::move(Blobs);
  return true;
}

EFI_STATUS EFIAPI InstallPlatformDataStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  PlatformDataStandIn &S = PlatformDataStore();
  return internal::InstallOnce(SystemTable, &S.Handle, &gPlatformDataProtocolGuid, &S.Protocol);
}

} // namespace emu::standins
