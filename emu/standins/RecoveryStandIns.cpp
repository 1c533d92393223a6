// The recovery stand-ins' state, their board settings, the install entry
// and the report.
#include "QimBoot.h"
#include "emu/standins/RecoveryInternal.h"

namespace emu::standins {

namespace {

// BDS's recovery-boot request: a verified boot of the recovery folder, as
// a boot manager asks for it. What it returns is kept for the report (a
// boot that starts its image does not return here).
void RequestRecoveryBoot() {
  RecoveryStandInState &S = RecoveryStandIns();
  // BootRan is set and any earlier status cleared before the boot starts, so a boot that never
  // returns is reported by DescribeRecovery as "did not return" rather than with a stale status.
  S.BootRan = true;
  S.BootStatus.reset();
  QIM_BOOT_PROTOCOL *Qim = nullptr;
  EFI_STATUS Status =
      StandIns().BootServices->LocateProtocol(&gQimBootProtocolGuid, nullptr, (VOID **)&Qim);
  // A recovery driver that was found but has no recovery volume to boot (no folder configured, or
  // its install failed) is answered with EFI_NOT_FOUND without being called.
  if (Status == EFI_SUCCESS && S.RecoveryVolume == nullptr)
    Status = EFI_NOT_FOUND;
  // The boot targets the root ("\\") of the recovery volume, where the "qim" and "chunklist" files
  // are expected.
  if (Status == EFI_SUCCESS)
    Status = Qim->VerifiedQimBoot(Qim, S.RecoveryVolume, u"\\", nullptr, nullptr, nullptr, nullptr);
  S.BootStatus = Status;
}

} // namespace

// Each component's Init runs once, on the first call, so knobs a test sets before the install are
// kept when InstallRecoveryStandIns fills in the handles.
RecoveryStandInState &RecoveryStandIns() {
  // Made once and never destroyed, like the other stand-ins' state.
  static RecoveryStandInState *State = [] {
    auto *S = new RecoveryStandInState;
    internal::InitChunkManager(S->Chunks);
    internal::InitCacheManager(S->Cache);
    internal::InitRamDisks(S->RamDisks);
    internal::InitRamFileSystems(S->FileSystems);
    internal::InitKorva(S->Korva);
    internal::InitBooterHook(S->Booter);
    return S;
  }();
  return *State;
}

// Can be called more than once; the folder, scatter list and boot action are only replaced or
// added when the board names them.
void ConfigureRecoveryStandIns(const Board &B) {
  RecoveryStandInState &S = RecoveryStandIns();
  // Once a recovery volume is installed, the folder is not remade, so the installed volume's file
  // system stays alive.
  if (!B.RecoveryFolder.empty() && S.RecoveryVolume == nullptr)
    S.Folder =
        std::make_unique<HostFileSystem>(B.RecoveryFolder, VendorDevicePath(kRecoveryVolumeGuid));
  // An empty scatter list keeps the default EntryLengths.
  if (!B.RamDiskScatter.empty())
    S.RamDisks.EntryLengths = B.RamDiskScatter;
  S.Chunks.ChunksPerSecond = B.ChunksPerSecond;
  S.FileSystems.Kind = B.RamFsKind;
  S.FileSystems.Format.Kind = B.RamFsKind;
  // BootActionAdded keeps a second configure from queuing the boot twice.
  if (B.RecoveryBoot && !S.BootActionAdded) {
    S.BootActionAdded = true;
    StandIns().Bds.BootActions.push_back(RequestRecoveryBoot);
  }
}

// Lines come in a fixed order: RAM-disk events, mounts, booter runs, the boot outcome, then
// faults.
std::vector<std::string> DescribeRecovery() {
  const RecoveryStandInState &S = RecoveryStandIns();
  std::vector<std::string> Lines;
  for (const RamDiskEvent &E : S.RamDisks.Events) {
    // snprintf cuts a line longer than 127 characters rather than overflowing.
    char Line[128];
    if (E.Created)
      snprintf(Line, sizeof Line, "RAM disk %u made: %llu blocks, %llu bytes", E.Instance,
               (unsigned long long)E.BlockCount, (unsigned long long)E.TotalBytes);
    else
      snprintf(Line, sizeof Line, "RAM disk %u destroyed", E.Instance);
    Lines.push_back(Line);
  }
  for (const auto &M : S.Korva.Mounts)
    Lines.push_back("QIM image " + std::to_string(M->Number) +
                    " mounted: " + std::to_string(M->Container.Files.size()) + " files from " +
                    internal::DevicePathBytesText(M->ImagePath));
  for (const BooterRun &Run : S.Booter.Runs)
    Lines.push_back("booter ran from " + Run.FilePathText + ", returned " +
                    internal::StatusText(Run.Returned));
  // Only a status the boot returned is reported as one.
  if (S.BootStatus)
    Lines.push_back("recovery boot: " + internal::StatusText(*S.BootStatus));
  else if (S.BootRan)
    Lines.push_back("recovery boot: did not return");
  else if (S.BootActionAdded)
    Lines.push_back("recovery boot: not run");
  for (const std::string &Fault : S.Faults)
    Lines.push_back("recovery component fault: " + Fault);
  return Lines;
}

// Returns EFI_ALREADY_STARTED on a second install; a failed install still counts as started
// because the chunk manager handle is set first.
EFI_STATUS EFIAPI InstallRecoveryStandIns(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  RecoveryStandInState &S = RecoveryStandIns();
  // The chunk manager is installed first, so its handle marks a previous install.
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
      {&S.Booter.Handle, &gImageProbeProtocolGuid, &S.Booter.Protocol},
  };
  // Every install is attempted even after one fails; only the first failure's status is returned.
  EFI_STATUS First = EFI_SUCCESS;
  for (const Install &I : Installs) {
    Status = internal::InstallOnNewHandle(I.Handle, I.Guid, I.Interface);
    if (Status != EFI_SUCCESS && First == EFI_SUCCESS)
      First = Status;
  }
  // RecoveryVolume is only set when the folder installs, which is what lets RequestRecoveryBoot
  // tell "no volume" apart.
  if (S.Folder != nullptr) {
    Status = S.Folder->Install(SystemTable->BootServices);
    if (Status == EFI_SUCCESS)
      S.RecoveryVolume = S.Folder->Handle();
    else if (First == EFI_SUCCESS)
      First = Status;
  }
  return First;
}

namespace internal {

// Returns Status unchanged, so a member can record and answer in one statement.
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

// A null asset is recorded as Id 0, the "none" value of RecoveryCall.
uint64_t AssetIdOf(const ASSET_ID *Asset) {
  return Asset != nullptr ? Asset->Id : 0;
}

} // namespace internal

} // namespace emu::standins
