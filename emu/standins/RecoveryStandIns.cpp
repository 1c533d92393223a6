// The recovery stand-ins' state, their board settings, the install entry,
// and the disk-image and boot-policy placeholders.
#include "emu/standins/RecoveryInternal.h"

namespace emu::standins {

namespace {

EFI_STATUS EFIAPI MountImage(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE *) {
  return internal::RecordCall("KorvaDiskImage.MountImage", 0, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetBootOptions(EFI_HANDLE, UINTN, EFI_DEVICE_PATH_PROTOCOL **) {
  return internal::RecordCall("KorvaBootPolicy.GetBootOptions", 0, EFI_UNSUPPORTED);
}

} // namespace

RecoveryStandInState &RecoveryStandIns() {
  // Made once and never destroyed, like the other stand-ins' state.
  static RecoveryStandInState *State = [] {
    auto *S = new RecoveryStandInState;
    internal::InitChunkManager(S->Chunks);
    internal::InitCacheManager(S->Cache);
    internal::InitRamDisks(S->RamDisks);
    internal::InitRamFileSystems(S->FileSystems);
    S->Korva.DiskImage = {{internal::UnsupportedMember, internal::UnsupportedMember}, MountImage};
    S->Korva.BootPolicy = {{internal::UnsupportedMember, internal::UnsupportedMember},
                           GetBootOptions};
    return S;
  }();
  return *State;
}

void ConfigureRecoveryStandIns(const Board &B) {
  RecoveryStandInState &S = RecoveryStandIns();
  if (!B.RamDiskScatter.empty())
    S.RamDisks.EntryLengths = B.RamDiskScatter;
  S.Chunks.ChunksPerSecond = B.ChunksPerSecond;
  S.FileSystems.Kind = B.RamFsKind;
  S.FileSystems.Format.Kind = B.RamFsKind;
}

EFI_STATUS EFIAPI InstallRecoveryStandIns(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  RecoveryStandInState &S = RecoveryStandIns();
  if (S.Chunks.Handle != nullptr)
    return EFI_ALREADY_STARTED;
  struct Install {
    EFI_HANDLE *Handle;
    const EFI_GUID *Guid;
    void *Interface;
  };
  // The decoy format goes first, so that a driver that takes the first
  // instance without looking at its signature is caught.
  const Install Installs[] = {
      {&S.Chunks.Handle, &gChunkManagerProtocolGuid, &S.Chunks.Protocol},
      {&S.Cache.Handle, &gCacheManagerProtocolGuid, &S.Cache.Protocol},
      {&S.RamDisks.Handle, &gRamDiskProtocolGuid, &S.RamDisks.Protocol},
      {&S.FileSystems.DecoyHandle, &gRamFileSystemFormatProtocolGuid, &S.FileSystems.Decoy},
      {&S.FileSystems.FormatHandle, &gRamFileSystemFormatProtocolGuid, &S.FileSystems.Format},
      {&S.Korva.DiskImageHandle, &gKorvaDiskImageProtocolGuid, &S.Korva.DiskImage},
      {&S.Korva.BootPolicyHandle, &gKorvaBootPolicyProtocolGuid, &S.Korva.BootPolicy},
  };
  EFI_STATUS First = EFI_SUCCESS;
  for (const Install &I : Installs) {
    Status = internal::InstallOnNewHandle(I.Handle, I.Guid, I.Interface);
    if (Status != EFI_SUCCESS && First == EFI_SUCCESS)
      First = Status;
  }
  return First;
}

namespace internal {

EFI_STATUS RecordCall(const char *Member, uint64_t AssetId, EFI_STATUS Status) {
  RecoveryStandIns().Calls.push_back({Member, AssetId, Status});
  return Status;
}

void RecordFault(const std::string &What) {
  RecoveryStandIns().Faults.push_back(What);
}

EFI_STATUS EFIAPI UnsupportedMember() {
  return EFI_UNSUPPORTED;
}

uint64_t AssetIdOf(const ASSET_ID *Asset) {
  return Asset != nullptr ? Asset->Id : 0;
}

} // namespace internal

} // namespace emu::standins
